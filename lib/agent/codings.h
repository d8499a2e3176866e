// The content codings of HTTP bodies as the HTTP and ICAP agents must see
// them: which coding a body is in, read from its Content-Encoding values,
// and which codings a client's Accept-Encoding may offer an origin. The
// daemon reads a body plain, gzip, or deflate once the spool's prefix makes
// it a gzip member; a body in any other coding (br, zstd, compress, two
// codings stacked) would be judged by bytes nobody decoded, so the agents
// offer only these and refuse a body in any other. Reads text only; owns
// nothing.
#pragma once

#include <string>
#include <string_view>

enum class body_coding {
  identity,    // no coding, or only "identity"
  gzip,        // "gzip" or "x-gzip": the daemon reads it as it comes
  deflate,     // "deflate": shown to the daemon behind the gzip prefix
  unreadable,  // any other coding, or more than one
};

// The coding named by a body's Content-Encoding values (every line of the
// header, joined by commas: several lines are one list).
body_coding agent_body_coding(std::string_view content_encoding);

// Appends one more Content-Encoding value to a joined list.
void agent_codings_join(std::string* list, std::string_view value);

// The Accept-Encoding value that offers an origin only what the daemon
// reads: the client's elements of gzip, x-gzip, deflate and identity (with
// their parameters), the others ("br", "zstd", "*", ...) left out;
// "identity" when none is left.
std::string agent_offered_codings(std::string_view accept_encoding);
