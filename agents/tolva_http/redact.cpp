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

std::string http_redact(std::string_view text) { return agent_redact_credentials(text); }
