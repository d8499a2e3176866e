// Credentials are cut out of protocol text before it reaches a debug line.
#include "redact.h"

#include "agent/credentials.h"
#include "log/log.h"

bool http_starts_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = (char)(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = (char)(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool http_log_wanted(int cls) { return log_tolva.syslog_on && (log_tolva.classes & cls); }

std::string http_redact(std::string_view text) {
  std::string out = agent_redact_credentials(text);
  // The FTP gateway's own login lines carry the password as their argument.
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + pos, end - pos);
    if ((http_starts_nocase(line, "PASS ") || http_starts_nocase(line, "ACCT ")) && line.size() > 5) {
      out.replace(pos + 5, end - pos - 5, "***");
      end = pos + 8;
    }
    pos = out.find('\n', end);
    pos = pos == std::string::npos ? out.size() : pos + 1;
  }
  return out;
}
