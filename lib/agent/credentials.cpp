// Credentials are cut out of protocol text before it reaches a debug line:
// a debug class may go to a syslog that more people read than the traffic.
#include "agent/credentials.h"

namespace {

bool starts_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = (char)(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The password of every "scheme://user:password@" of one line.
void redact_uri_passwords(std::string& line) {
  size_t pos = 0;
  while ((pos = line.find("://", pos)) != std::string::npos) {
    size_t start = pos + 3;
    size_t end = line.find_first_of("/ \t\r\n", start);
    if (end == std::string::npos) end = line.size();
    size_t at = line.rfind('@', end);
    if (at != std::string::npos && at >= start && at < end) {
      size_t colon = line.find(':', start);
      if (colon != std::string::npos && colon < at) line.replace(colon + 1, at - colon - 1, "***");
    }
    pos = start;
  }
}

}  // namespace

std::string agent_redact_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string line(nl == std::string_view::npos ? text : text.substr(0, nl + 1));
    text.remove_prefix(line.size());
    for (std::string_view name : {std::string_view("authorization:"), std::string_view("proxy-authorization:")}) {
      if (starts_nocase(line, name)) {
        size_t end = line.find_first_of("\r\n");
        if (end == std::string::npos) end = line.size();
        line.replace(name.size(), end - name.size(), " ***");
      }
    }
    redact_uri_passwords(line);
    out += line;
  }
  return out;
}
