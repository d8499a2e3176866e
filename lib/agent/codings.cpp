// The content codings of HTTP bodies: the coding a body is in, and the
// codings a client may offer an origin (see codings.h). List elements are
// split as the HTTP/1 reader splits lists; coding names compare in any case.
#include "agent/codings.h"

#include "agent/http1.h"

namespace {

bool named(std::string_view token, std::string_view name) { return http1_equals_nocase(token, name); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f(element) for every non-empty element of a comma list.
template <class F>
void each_element(std::string_view list, F f) {
  std::string_view e;
  while (http1_list_next(&list, &e)) f(e);
}

}  // namespace

body_coding agent_body_coding(std::string_view content_encoding) {
  body_coding found = body_coding::identity;
  each_element(content_encoding, [&found](std::string_view e) {
    body_coding one = body_coding::unreadable;
    if (named(e, "identity")) return;
    if (named(e, "gzip") || named(e, "x-gzip")) one = body_coding::gzip;
    else if (named(e, "deflate")) one = body_coding::deflate;
    // A second coding over the first: the daemon would see the outer one
    // decoded at best, never the body itself.
    found = found == body_coding::identity ? one : body_coding::unreadable;
  });
  return found;
}

void agent_codings_join(std::string* list, std::string_view value) {
  value = trim(value);
  if (value.empty()) return;
  if (!list->empty()) *list += ", ";
  *list += value;
}

std::string agent_offered_codings(std::string_view accept_encoding) {
  std::string out;
  each_element(accept_encoding, [&out](std::string_view e) {
    const std::string_view coding = http1_element_name(e);
    if (named(coding, "gzip") || named(coding, "x-gzip") || named(coding, "deflate") || named(coding, "identity"))
      agent_codings_join(&out, e);
  });
  return out.empty() ? "identity" : out;
}
