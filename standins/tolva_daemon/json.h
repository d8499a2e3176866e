// JSON line building for the stand-in daemon's request and event logs.
// Owns no state. Texts from clients may hold any bytes: valid UTF-8 passes
// through, every other byte is written as the code point of the same value,
// so a log line is always valid JSON and never lies about ASCII content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline std::string json_str(std::string_view s)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Length of a well-formed UTF-8 sequence starting here, or 0.
        size_t n = 0;
        uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
        bool ok = n && i + n <= s.size();
        for (size_t j = 1; ok && j < n; ++j) {
            unsigned char d = static_cast<unsigned char>(s[i + j]);
            if ((d & 0xC0) != 0x80) ok = false;
            cp = cp << 6 | (d & 0x3F);
        }
        if (ok && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
                   cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (ok) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
        }
    }
    out += '"';
    return out;
}

// A JSON object built member by member: {"a":1,"b":"x"}.
class JsonObj {
public:
    JsonObj& raw(std::string_view key, std::string_view value)
    {
        text_ += first_ ? "{" : ",";
        first_ = false;
        text_ += json_str(key);
        text_ += ':';
        text_ += value;
        return *this;
    }
    JsonObj& num(std::string_view key, uint64_t v) { return raw(key, std::to_string(v)); }
    JsonObj& snum(std::string_view key, int64_t v) { return raw(key, std::to_string(v)); }
    JsonObj& str(std::string_view key, std::string_view v) { return raw(key, json_str(v)); }
    JsonObj& boolean(std::string_view key, bool v) { return raw(key, v ? "true" : "false"); }
    JsonObj& null(std::string_view key) { return raw(key, "null"); }
    std::string done() const { return first_ ? std::string("{}") : text_ + "}"; }

private:
    std::string text_;
    bool first_ = true;
};
