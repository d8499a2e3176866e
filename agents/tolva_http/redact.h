// Protocol text shown in the HTTP agent's debug lines, with the credentials
// left out: the values of Authorization and Proxy-Authorization headers and
// the password of a user:password@ in a URI, and the argument of the FTP
// gateway's PASS and ACCT commands. Pure functions; owns nothing.
#pragma once

#include <string>
#include <string_view>

// Whether text starts with prefix, ASCII letters compared without case.
bool http_starts_nocase(std::string_view text, std::string_view prefix);
// Whether a line of the class would go anywhere (syslog with that class).
bool http_log_wanted(int cls);
// The text with every credential replaced by "***".
std::string http_redact(std::string_view text);
