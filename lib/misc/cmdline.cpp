// Command-line parser and help printer (see cmdline.h). It only reads the
// argument vector and the table; it keeps no state between calls and must
// never end the program or print anything but the help it is asked for.
#include "misc/cmdline.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string_view>

#include "platform/str.h"


namespace {

constexpr int kHelpWidth = 79;    // help lines end before this column
constexpr int kMaxHelpColumn = 54;
constexpr size_t kMaxHelpChars = 512;

bool is_end(const cmdl_option* r) { return r->code == 0 && !r->name && !r->help; }
int32_t clean_code(const cmdl_option* r) { return r->code & ~CMDL_HIDDEN; }
int short_letter(const cmdl_option* r) {
  int32_t c = clean_code(r);
  return (c > 0 && c < 256 && isprint(c)) ? c : 0;
}

const cmdl_option* find_short(const cmdl_option* table, unsigned char ch) {
  for (const cmdl_option* r = table; !is_end(r); ++r)
    if (short_letter(r) == ch) return r;
  return nullptr;
}

const cmdl_option* find_long(const cmdl_option* table, std::string_view name) {
  for (const cmdl_option* r = table; !is_end(r); ++r)
    if (r->name && name == r->name) return r;
  return nullptr;
}

void report(cmdl_callback cb, void* data, const cmdl_option* row, const char* text) {
  cb(clean_code(row), row, text, data);
}

}  // namespace

void cmdl_parse(int argc, char** argv, const cmdl_option* table, cmdl_callback cb, void* data) {
  bool only_arguments = false;
  for (int i = 1; i < argc && argv[i]; ++i) {
    char* word = argv[i];
    if (only_arguments) {
      cb(CMDL_ARGUMENT, nullptr, word, data);
      continue;
    }
    if (word[0] == '-' && word[1] == '-') {
      if (word[2] == '\0') {
        only_arguments = true;
        continue;
      }
      const char* name = word + 2;
      const char* eq = strchr(name, '=');
      std::string_view key = eq ? std::string_view(name, eq - name) : std::string_view(name);
      const cmdl_option* row = find_long(table, key);
      if (!row) {
        cb(CMDL_UNKNOWN_OPTION, nullptr, word, data);
      } else if (row->arg) {
        if (eq) {
          report(cb, data, row, eq + 1);
        } else if (i + 1 < argc && argv[i + 1]) {
          report(cb, data, row, argv[++i]);
        } else {
          cb(CMDL_MISSING_VALUE, nullptr, word, data);
        }
      } else if (eq) {
        cb(CMDL_UNEXPECTED_VALUE, nullptr, word, data);
      } else {
        report(cb, data, row, nullptr);
      }
      continue;
    }
    if (word[0] == '-') {
      // A lone "-" has no letters and so reports nothing.
      for (char* p = word + 1; *p; ++p) {
        const cmdl_option* row = find_short(table, (unsigned char)*p);
        if (!row) {
          char text[3] = {'-', *p, '\0'};
          cb(CMDL_UNKNOWN_OPTION, nullptr, text, data);
          continue;
        }
        if (!row->arg) {
          report(cb, data, row, nullptr);
          continue;
        }
        if (p[1]) {
          report(cb, data, row, p + 1);
        } else if (i + 1 < argc && argv[i + 1]) {
          report(cb, data, row, argv[++i]);
        } else {
          cb(CMDL_MISSING_VALUE, nullptr, word, data);
        }
        break;
      }
      continue;
    }
    cb(CMDL_ARGUMENT, nullptr, word, data);
  }
}

namespace {

void put_blanks(FILE* out, int n) {
  for (; n > 0; --n) fputc(' ', out);
}

// A help text as characters: decoded in the locale's encoding when it is
// valid there, else one character per byte, so that a text the locale cannot
// decode (UTF-8 under the C locale) is printed as the bytes it is, never
// dropped.
struct help_chars {
  wchar_t c[kMaxHelpChars];
  size_t n;
  bool bytes;  // one character per byte
};

void decode_help(const char* text, help_chars* h) {
  mbstate_t st{};
  const char* p = text;
  const size_t n = mbsrtowcs(h->c, &p, kMaxHelpChars - 1, &st);
  h->bytes = n == static_cast<size_t>(-1);
  if (!h->bytes) {
    h->n = n;
  } else {
    for (h->n = 0; text[h->n] && h->n < kMaxHelpChars - 1; ++h->n) h->c[h->n] = (unsigned char)text[h->n];
  }
  h->c[h->n] = L'\0';
}

// Columns of a name: its characters in the locale, else its bytes.
size_t columns(const char* s) {
  mbstate_t st{};
  const char* p = s;
  const size_t n = mbsrtowcs(nullptr, &p, 0, &st);
  return n == static_cast<size_t>(-1) ? strlen(s) : n;
}

// Writes n characters (n < kMaxHelpChars) in the locale's encoding, or as
// the bytes they were.
void put_chars(FILE* out, const help_chars& h, const wchar_t* s, size_t n) {
  if (h.bytes) {
    for (size_t i = 0; i < n; ++i) fputc((int)s[i], out);
    return;
  }
  wchar_t piece[kMaxHelpChars];
  wmemcpy(piece, s, n);
  piece[n] = L'\0';
  char bytes[kMaxHelpChars * MB_LEN_MAX];
  MakeAnsiStringFromUnicode(piece, bytes, sizeof bytes);
  fputs(bytes, out);
}

// Prints the help text from column col; continuation lines start at cont.
void put_wrapped(FILE* out, const char* help, int col, int cont) {
  help_chars h;
  decode_help(help, &h);
  const wchar_t* rest = h.c;
  size_t n = h.n;
  for (;;) {
    size_t space = (size_t)(kHelpWidth - col);
    if (n < space) break;
    // Cut at the last blank that keeps the piece within the line, or hard at
    // the last column; the blank at the cut is not printed.
    size_t cut = 0;
    for (size_t k = space - 1; k > 0; --k) {
      if (iswspace(rest[k])) {
        cut = k;
        break;
      }
    }
    size_t piece = cut ? cut : space - 1;
    // A hard cut through bytes keeps a UTF-8 sequence whole on one line.
    if (!cut && h.bytes)
      while (piece > 1 && (rest[piece] & 0xC0) == 0x80) --piece;
    size_t skip = cut ? cut + 1 : piece;
    put_chars(out, h, rest, piece);
    fputc('\n', out);
    rest += skip;
    n -= skip;
    col = cont;
    put_blanks(out, col);
  }
  put_chars(out, h, rest, n);
}

}  // namespace

void cmdl_help(const cmdl_option* table, FILE* out) {
  size_t width = 5;
  for (const cmdl_option* r = table; !is_end(r); ++r) {
    size_t w = r->name ? columns(r->name) : 0;
    if (r->arg) w += 1 + columns(r->arg);
    if (w > width) width = w;
  }
  const int help_col = (int)width + 10;
  for (const cmdl_option* r = table; !is_end(r); ++r) {
    if (r->code & CMDL_HIDDEN) continue;
    if (r->code == 0 && !r->name) {
      fprintf(out, "%s\n", r->help ? r->help : "");
      continue;
    }
    if (r->arg && !r->name) abort();  // a value needs a long name to be shown
    if (int letter = short_letter(r)) {
      fprintf(out, "  -%c%c ", letter, r->name ? ',' : ' ');
    } else {
      fputs("      ", out);
    }
    int col = 6;
    if (r->name) {
      fprintf(out, "--%s", r->name);
      col += 2 + (int)columns(r->name);
      if (r->arg) {
        fprintf(out, "=%s", r->arg);
        col += 1 + (int)columns(r->arg);
      }
    }
    int start = help_col;
    if (help_col > kMaxHelpColumn) {
      fputc('\n', out);
      col = 0;
      start = kMaxHelpColumn;
    }
    put_blanks(out, start - col);
    if (r->help) put_wrapped(out, r->help, start, start + 2);
    fputc('\n', out);
  }
}
