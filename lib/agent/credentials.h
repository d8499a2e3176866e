// Protocol text for debug lines with the credentials left out: the values of
// Authorization and Proxy-Authorization header lines and the password of
// every scheme://user:password@ in the text. Pure functions of their input;
// owns nothing and logs nothing.
#pragma once

#include <string>
#include <string_view>

// The text with each credential replaced by "***", line by line.
std::string agent_redact_credentials(std::string_view text);
