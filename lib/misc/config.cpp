// Configuration text parser (see config.h). Builds lists of sections from
// memory or files and serves the profile-style calls on top of them. The
// memory parser only logs; the file parser ends the process with status 65
// unless quiet. A rewrite never touches a file it could not read whole.
#include "misc/config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

#include "log/log.h"
#include "misc/startup.h"
#include "misc/xalloc.h"
#include "platform/buffer.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/list.h"
#include "platform/str.h"

namespace {

// Indexed directly by the result code, so the position of each text is its code: the read error
// sits at index 6, the expected variable assignment at 7. Inserting or moving a row shifts the
// text of every code after it.
constexpr const char* kErrorTexts[] = {
    "IDBA_ERROR_QVN_SUCCESS|Success",
    "IDBA_NO_MEMORY|Insufficient memory",
    "IDBA_MISSING_EQSIGN|Missing '='",
    "IDBA_EMPTY_NAME_OR_VAL|Empty name or value",
    "IDBA_UNTERMINATED_STRING|Unterminated string",
    "IDBA_MISSING_RIGHTSQBRACKET|Missing ']'",
    "IDBA_ERROR_QVN_READ|Read error",
    "IDBA_VAR_ASSIGN_EXPECTED|Variable assignment expected",
    "IDBA_INCORR_BASE_UNIT|Incorect base unit",
};
// Checks the count and nothing more: a code added at the end without its text stops the build, but
// two swapped rows would still compile.
static_assert(sizeof kErrorTexts / sizeof kErrorTexts[0] == CONFIG_SYMBOL_INCORR_BASE_UNIT + 1);

constexpr size_t kFirstLineBuffer = 1024;

// Declared apart from the definition because GCC does not take the attribute after the parameter
// list of a function body. Where the format comes from getstring, its conversions must match the
// arguments passed.
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vdo_log(3, LOG_CLASS_ERROR, "error", format, ap);
  va_end(ap);
}

void log_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_warning(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vdo_log(2, LOG_CLASS_WARNING, "warning", format, ap);
  va_end(ap);
}

}  // namespace

const char* config_symbol_strerror(int code) {
  if (code < 0 || code > CONFIG_SYMBOL_INCORR_BASE_UNIT) abort();
  return getstring(kErrorTexts[code]);
}

// Both allocations are tried before either is checked, so the failure path can free the two
// together; free accepts null. strndup stops at a NUL byte, so the name can be shorter than len.
config_symbol_t* config_symbol_create_section(const char* text, size_t len) {
  config_symbol_t* s = static_cast<config_symbol_t*>(malloc(sizeof *s));
  char* name = strndup(text, len);
  if (!s || !name) {
    free(s);
    free(name);
    return nullptr;
  }
  *s = {CONFIG_SYMBOL_SECTION, name, nullptr};
  return s;
}

config_symbol_t* config_symbol_create_variable(variable* v) {
  config_symbol_t* s = static_cast<config_symbol_t*>(malloc(sizeof *s));
  if (!s) {
    VariableFree(v);
    return nullptr;
  }
  *s = {CONFIG_SYMBOL_VARIABLE, nullptr, v};
  return s;
}

// Frees whatever the two fields still hold, so code that moves the variable out must null s->var
// first. A section symbol has a null var, which means VariableFree is called with null here.
void config_symbol_destroy(config_symbol_t* s) {
  if (!s) return;
  free(s->section);
  VariableFree(s->var);
  free(s);
}

// Success with a null *out means that the line held nothing to report, so callers have to test the
// symbol as well as the code.
config_symbol_err get_config_symbol_from_mem(const char* line, size_t len, config_symbol_t** out, int allow_bare,
                                             int sections_only) {
  *out = nullptr;
  // Tested on the raw first byte, before white space is stripped: ";x" is a comment, while " ;x"
  // goes on and is parsed as a settings line.
  if (len > 0 && (line[0] == ';' || line[0] == '#')) return CONFIG_SYMBOL_SUCCESS;
  const char* text = line;
  size_t n = len;
  strip_white(&text, &n);
  if (n == 0) return CONFIG_SYMBOL_SUCCESS;
  if (text[0] == '[') {
    // For "[ab]" n is 4 and the name is the 2 bytes after the bracket. A lone "[" and the empty
    // "[]" both fall under n <= 2, so a section taken from a line has at least one byte between
    // its brackets.
    if (n <= 2 || text[n - 1] != ']') return CONFIG_SYMBOL_MISSING_RIGHTSQBRACKET;
    *out = config_symbol_create_section(text + 1, n - 2);
    return *out ? CONFIG_SYMBOL_SUCCESS : CONFIG_SYMBOL_NO_MEMORY;
  }
  // Settings lines are dropped unparsed here, so a malformed one gives no error in this mode.
  if (sections_only) return CONFIG_SYMBOL_SUCCESS;
  variable* v = nullptr;
  // The parser gets the whole original line, not the stripped range that was used to recognise
  // sections.
  config_symbol_err code = VariableInit(&v, line, len, allow_bare);
  if (code != CONFIG_SYMBOL_SUCCESS) return code;
  *out = config_symbol_create_variable(v);
  return *out ? CONFIG_SYMBOL_SUCCESS : CONFIG_SYMBOL_NO_MEMORY;
}

config_symbol_err get_config_variable_from_mem(const char* line, size_t len, variable** out) {
  *out = nullptr;
  // A blank or comment line returns success with *out still null; the caller must not take success
  // to mean that there is a variable.
  config_symbol_t* s = nullptr;
  config_symbol_err code = get_config_symbol_from_mem(line, len, &s, 0, 0);
  if (code != CONFIG_SYMBOL_SUCCESS || !s) return code;
  if (s->type == CONFIG_SYMBOL_SECTION) {
    config_symbol_destroy(s);
    return CONFIG_SYMBOL_VAR_ASSIGN_EXPECTED;
  }
  *out = s->var;
  // Detaches the variable, which now belongs to the caller; otherwise destroying the symbol would
  // free it.
  s->var = nullptr;
  config_symbol_destroy(s);
  return CONFIG_SYMBOL_SUCCESS;
}

// The buffer is kept between calls and grows as needed; the caller frees it, also after a failure.
// A last line without the delimiter is returned like any other, and the next call then gives -1.
ssize_t tolva_getdelim(char** buf, size_t* size, int delim, FILE* f) {
  if (!buf || !size || !f) {
    errno = EINVAL;
    return -1;
  }
  if (!*buf || *size == 0) {
    char* first = static_cast<char*>(realloc(*buf, kFirstLineBuffer));
    if (!first) {
      errno = ENOMEM;
      return -1;
    }
    *buf = first;
    *size = kFirstLineBuffer;
  }
  size_t n = 0;
  for (;;) {
    int c = getc(f);
    if (c == EOF) {
      if (ferror(f)) return -1;
      break;
    }
    // With 1024 bytes, the byte at index 1022 still fits and leaves index 1023 for the NUL; the
    // next one finds n + 1 == 1024 and doubles the buffer to 2048 first.
    if (n + 1 >= *size) {  // keep room for this byte and the NUL
      // Checked before doubling, because *size * 2 would wrap round and shrink the buffer.
      if (*size > SIZE_MAX / 2) {
        errno = ENOMEM;
        return -1;
      }
      char* grown = static_cast<char*>(realloc(*buf, *size * 2));
      if (!grown) {
        errno = ENOMEM;
        return -1;
      }
      *buf = grown;
      *size *= 2;
    }
    (*buf)[n++] = (char)c;
    // A NUL byte ends the line as well, so text behind it on the same physical line comes back
    // from the next call as a line of its own.
    if (c == delim || c == '\0') break;
  }
  (*buf)[n] = '\0';
  // End of file does not set errno, which is why the caller clears it beforehand to tell this -1
  // from a failure.
  if (n == 0) return -1;
  return (ssize_t)n;
}

config_symbol_err get_config_symbol_from_file(FILE* f, int* line_no, config_symbol_t** out, char** buf,
                                              size_t* size) {
  *out = nullptr;
  for (;;) {
    // A stale ENOMEM or EINVAL from earlier code would otherwise turn a normal end of file into an
    // error.
    errno = 0;
    ssize_t n = tolva_getdelim(buf, size, '\n', f);
    if (n < 0) {
      if (errno == ENOMEM) return CONFIG_SYMBOL_NO_MEMORY;
      if (ferror(f) || errno == EINVAL) return CONFIG_SYMBOL_READ_ERROR;
      return CONFIG_SYMBOL_SUCCESS;  // end of file
    }
    // Counted after a successful read, so a read error is reported with the number of the last
    // line that was read.
    ++*line_no;
    config_symbol_err code = get_config_symbol_from_mem(*buf, (size_t)n, out, 0, 0);
    if (code != CONFIG_SYMBOL_SUCCESS || *out) return code;
  }
}

// The section name plays no part. A VAR_INT without a value passes, and so does a negative number
// of another type.
int default_filter(const char*, const variable* v) {
  return !(v->type == VAR_INT && v->value && *static_cast<const int*>(v->value) < 0);
}

// base is the path of a file, and its last component is replaced: "/etc/a.conf" with "b.conf"
// joins to "/etc/b.conf", since slash - base is 4. A base without a slash gives "./b.conf". An
// absolute name is copied as it is, without going through getcanonpath.
char* config_full_name(const char* base, const char* name) {
  if (name[0] == '/') return xstrdup(name);
  const char* slash = strrchr(base, '/');
  char* joined = nullptr;
  if (slash)
    xasprintf(&joined, "%.*s/%s", (int)(slash - base), base, name);
  else
    xasprintf(&joined, "%.*s/%s", 1, ".", name);
  char* canon = getcanonpath(joined, 0);
  free(joined);
  return canon;
}

int preserve_atime_default() { return get_osid() == 1 ? 1 : 0; }

// There is nothing to flush: the profile calls here load the file anew each time, and
// WritePrivateProfileSection writes it at once.
int WritePrivateProfileString(const char* section, const char* key, const char* value, const char*) {
  if (section || key || value) abort();  // only the flush call is supported
  return 1;
}

namespace {

// Element destructor of the outer list. Each section list was made with VariableFree as its own,
// so one ListFree on the result releases the sections and their variables.
void free_section(void* list) { ListFree(static_cast<struct_list*>(list)); }

// What adding one symbol to a result did.
enum class AddResult { ok, no_memory, repeated_section, no_section, rejected };

// Shared by the memory and the file parser, which differ in how they report an AddResult. The
// caller sets result; current points into it and is not owned. After add, the caller still
// destroys the symbol itself.
struct Builder {
  struct_list* result = nullptr;
  struct_list* current = nullptr;  // the section being filled

  // Takes ownership of the symbol. A rejected variable is kept.
  AddResult add(config_symbol_t* s, config_filter filter) {
    if (s->type == CONFIG_SYMBOL_SECTION) {
      if (ListFind(result, s->section, find_list_by_name)) return AddResult::repeated_section;
      // The callers free s->section once add has returned, so the list has to hold its own copy of
      // the name.
      struct_list* section = ListInit(s->section, VariableFree);
      if (!section) return AddResult::no_memory;
      // Until the append succeeds the section belongs to nobody else, so it is freed here. current
      // moves on only afterwards and never points at a freed list.
      if (ListAppend(result, section)) {
        ListFree(section);
        return AddResult::no_memory;
      }
      current = section;
      return AddResult::ok;
    }
    if (!current) return AddResult::no_section;
    // The verdict is taken first but returned last, so a rejected variable is stored too and the
    // caller decides whether to go on. If the append fails, the variable stays with the symbol and
    // is freed with it.
    bool accepted = !filter || filter(ListName(current), s->var);
    if (ListAppend(current, s->var)) return AddResult::no_memory;
    // The section list owns the variable now; leaving the pointer would make the caller's
    // config_symbol_destroy free it a second time.
    s->var = nullptr;
    return accepted ? AddResult::ok : AddResult::rejected;
  }
};

// The text of a repeated section, for the "%s:%i: %s" file form.
std::string repeated_text(const char* section) {
  char* text = nullptr;
  xasprintf(&text, getstring("IDBA_MULTIPLE_SECTIONS|Multiple sections %s"), section);
  std::string s(text);
  free(text);
  return s;
}

}  // namespace

struct_list* ConfigParseMem(const char* text, size_t len, int allow_bare, config_filter filter) {
  Builder b;
  b.result = ListInit(nullptr, free_section);
  if (!b.result) {
    log_error("%s", config_symbol_strerror(CONFIG_SYMBOL_NO_MEMORY));
    return nullptr;
  }
  std::string_view rest(text, len);
  // Cuts at each LF, and text after the last one is not looked at: "[s]\na=1\nb=2" yields a
  // section with just a. The length passed on includes the LF.
  for (size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
    config_symbol_t* s = nullptr;
    config_symbol_err code = get_config_symbol_from_mem(rest.data(), lf + 1, &s, allow_bare, 0);
    if (code != CONFIG_SYMBOL_SUCCESS) {
      log_error("%s", config_symbol_strerror(code));
      ListFree(b.result);
      return nullptr;
    }
    if (!s) continue;
    // Copied before add, which moves the variable into the list and clears s->var; the rejection
    // message needs the name afterwards.
    std::string var_name = s->var ? s->var->name : "";
    AddResult r = b.add(s, filter);
    // Points into the symbol, so the symbol is destroyed after the switch has logged its message.
    const char* section = s->section;
    bool stop = true;
    switch (r) {
      case AddResult::ok: stop = false; break;
      case AddResult::rejected:
        log_error(getstring("IDBA_INVALID_VALUE_OF_PARAMETER|Invalid value of parameter %s"), var_name.c_str());
        stop = false;
        break;
      case AddResult::no_memory: log_error("%s", config_symbol_strerror(CONFIG_SYMBOL_NO_MEMORY)); break;
      case AddResult::repeated_section: log_error(getstring("IDBA_MULTIPLE_SECTIONS|Multiple sections %s"), section); break;
      case AddResult::no_section: log_error("%s", getstring("IDBA_SECTION_ID_EXPECTED|Section identifier expected")); break;
    }
    config_symbol_destroy(s);
    if (stop) {
      ListFree(b.result);
      return nullptr;
    }
  }
  return b.result;
}

namespace {

// Why a file parse gave no result.
enum class FileFailure { none, open, parse };

// Parses an open file. Without quiet every failure is logged and ends the
// process with status 65.
struct_list* parse_file(FILE* f, const char* path, const char* name, int quiet, config_filter filter,
                        FileFailure* failure) {
  *failure = FileFailure::parse;
  Builder b;
  b.result = ListInit(name, free_section);
  char* buf = nullptr;
  size_t size = 0;
  int line_no = 0;
  // Common exit for errors that stop the parse. buf is captured by reference because reading can
  // reallocate it. Closing the stream is left to the function that opened it.
  auto fail = [&](const char* text, bool warn_when_quiet) -> struct_list* {
    if (!quiet) {
      log_error("%s:%i: %s", path, line_no, text);
      exit(65);
    }
    if (warn_when_quiet) log_warning("%s:%i: %s", path, line_no, text);
    free(buf);
    ListFree(b.result);
    return nullptr;
  };
  if (!b.result) return fail(config_symbol_strerror(CONFIG_SYMBOL_NO_MEMORY), true);
  for (;;) {
    config_symbol_t* s = nullptr;
    config_symbol_err code = get_config_symbol_from_file(f, &line_no, &s, &buf, &size);
    if (code != CONFIG_SYMBOL_SUCCESS) return fail(config_symbol_strerror(code), true);
    // Success without a symbol is the end of the file, since blank and comment lines are skipped
    // by the reader.
    if (!s) break;
    std::string var_name = s->var ? s->var->name : "";
    AddResult r = b.add(s, filter);
    // Copied because the symbol is destroyed before the switch, and the message for a repeated
    // section still needs the name.
    std::string section = s->section ? s->section : "";
    config_symbol_destroy(s);
    switch (r) {
      case AddResult::ok: break;
      // Unlike in ConfigParseMem, a rejected value ends the process here unless quiet is set; with
      // quiet it is a warning, and parsing goes on with the variable kept.
      case AddResult::rejected: {
        const char* format = getstring("IDBA_INVALID_VALUE_OF_PARAMETER|Invalid value of parameter %s");
        if (!quiet) {
          log_error(format, var_name.c_str());
          exit(65);
        }
        log_warning(format, var_name.c_str());
        break;
      }
      case AddResult::no_memory: return fail(config_symbol_strerror(CONFIG_SYMBOL_NO_MEMORY), true);
      case AddResult::repeated_section: return fail(repeated_text(section.c_str()).c_str(), true);
      // The one failure that passes false: with quiet set, a variable before the first section
      // gives a null result without a warning.
      case AddResult::no_section:
        return fail(getstring("IDBA_SECTION_ID_EXPECTED|Section identifier expected"), false);
    }
  }
  free(buf);
  *failure = FileFailure::none;
  return b.result;
}

}  // namespace

struct_list* ConfigParse(const char* path, const char* name, void (*opened)(const char* name, const char* path),
                         int quiet, config_filter filter) {
  FILE* f = fopen(path, "re");
  if (!f) {
    if (!quiet) {
      // Saved at once, because getstring is called before the text is made and may change errno.
      int e = errno;
      log_error(getstring("IDBA_ERROR_FILE_OPEN|Cannot open file %s: %s"), path, tolva_strerror(e));
      exit(65);
    }
    return nullptr;
  }
  // Runs before parsing, so the callback is called for a file that then fails to parse as well.
  if (opened) opened(name, path);
  FileFailure failure;
  struct_list* result = parse_file(f, path, name, quiet, filter, &failure);
  fclose(f);
  return result;
}

namespace {

// The sections of a profile file: empty when it does not exist; null (with
// *readable 0) when it exists but cannot be read or parsed.
struct_list* load_profile(const char* path, int* readable) {
  *readable = 1;
  FILE* f = fopen(path, "re");
  if (!f) {
    if (errno != ENOENT) *readable = 0;
    return ListInit(nullptr, free_section);
  }
  FileFailure failure;
  // Quiet, so a bad profile file gives warnings and a null list instead of ending the process, and
  // no filter, so no value is rejected.
  struct_list* result = parse_file(f, path, nullptr, 1, nullptr, &failure);
  fclose(f);
  if (!result) *readable = 0;
  return result;
}

// Returns the first match in file order. The section remains owned by the list it was found in.
struct_list* find_section(struct_list* sections, const char* name) {
  for (list_item* it = ListFirst(sections); it; it = ListIteratorNext(it)) {
    struct_list* s = static_cast<struct_list*>(ListIteratorValue(it));
    if (strcasecmp(ListName(s), name) == 0) return s;
  }
  return nullptr;
}

// Builder appends variables without looking for repeated names, so when a key occurs twice in a
// section the first one counts.
const variable* find_key(struct_list* section, const char* key) {
  for (list_item* it = ListFirst(section); it; it = ListIteratorNext(it)) {
    const variable* v = static_cast<const variable*>(ListIteratorValue(it));
    if (strcasecmp(v->name, key) == 0) return v;
  }
  return nullptr;
}

// The first key of the first matching section of a profile file; the
// sections stay with the caller (free with ListFree).
const variable* profile_lookup(const char* section, const char* key, const char* path, struct_list** sections) {
  // The variable returned points into *sections, so the caller must read its value before freeing
  // the list.
  int readable;
  *sections = load_profile(path, &readable);
  if (!*sections) return nullptr;
  struct_list* s = find_section(*sections, section);
  return s ? find_key(s, key) : nullptr;
}

// A NUL-separated list ended by an extra NUL, cut short (and still ended
// so) when the output is too small.
struct StringList {
  // Between calls used stays at most size - 1 (for a size above 0), so there is room for the
  // closing NUL and the subtraction in add cannot wrap.
  char* out;
  size_t size;
  size_t used = 0;
  bool full = false;

  StringList(char* o, size_t s) : out(o), size(s) {}
  void add(std::string_view item) {
    if (full || size < 2) {
      full = true;
      return;
    }
    size_t room = size - used - 1;  // the final NUL stays free
    // An item needs at least one character and its own NUL.
    if (room < 2) {
      full = true;
      return;
    }
    // With size 8, "abc" finds room 7 and takes used to 4; "defgh" then finds room 3, is cut to
    // "de" and takes used to 7. The last byte is left for finish, and later items are refused.
    size_t n = item.size() < room - 1 ? item.size() : room - 1;
    memcpy(out + used, item.data(), n);
    out[used + n] = '\0';
    used += n + 1;
    if (n < item.size()) full = true;
  }
  // The count includes the NUL of each item but not the closing one. An empty list returns 0 and
  // gets two NULs where they fit, so that a reader looking for the double NUL finds it.
  int finish() {
    if (size == 0) return 0;
    out[used] = '\0';
    if (used == 0 && size > 1) out[1] = '\0';
    return (int)used;
  }
};

// The value as profile text: strings as they are, booleans yes or no,
// numbers in decimal.
std::string value_text(const variable* v) {
  // A variable without a value becomes an empty string; callers that must tell "name" from "name="
  // test v->value themselves.
  if (!v->value) return std::string();
  switch (v->type) {
    case VAR_STR: return static_cast<const char*>(v->value);
    case VAR_BOOL: return YesNo(*static_cast<const int*>(v->value));
    default: return std::to_string(VariableInt64Value(v));
  }
}

}  // namespace

int GetPrivateProfileInt(const char* section, const char* key, int def, const char* path) {
  struct_list* sections;
  const variable* v = profile_lookup(section, key, path, &sections);
  int result = def;
  // Strings and booleans are not converted: such a key gives def, as a missing one does. The value
  // is read before the list that holds the variable is freed.
  if (v && v->value && (v->type == VAR_INT || v->type == VAR_INT64)) result = VariableIntValue(v);
  ListFree(sections);
  return result;
}

int GetPrivateProfileString(const char* section, const char* key, const char* def, char* out, size_t size,
                            const char* path) {
  int readable;
  struct_list* sections = load_profile(path, &readable);
  // A null section asks for the names of all sections, a null key for the names of the keys in one
  // section. Both come back as a StringList, with its way of cutting and counting.
  if (!section || !key) {
    StringList list(out, size);
    if (!section) {
      for (list_item* it = ListFirst(sections); it; it = ListIteratorNext(it))
        list.add(ListName(static_cast<struct_list*>(ListIteratorValue(it))));
    } else if (struct_list* s = sections ? find_section(sections, section) : nullptr) {
      for (list_item* it = ListFirst(s); it; it = ListIteratorNext(it))
        list.add(static_cast<const variable*>(ListIteratorValue(it))->name);
    }
    ListFree(sections);
    return list.finish();
  }
  struct_list* s = sections ? find_section(sections, section) : nullptr;
  const variable* v = s ? find_key(s, key) : nullptr;
  // Copied into a string because the list is freed before the output is written. VAR_STRBUF and
  // VAR_PSTR take the default, as value_text has no text case for them.
  std::string text = (v && v->value && v->type != VAR_STRBUF && v->type != VAR_PSTR) ? value_text(v)
                                                                                     : std::string(def ? def : "");
  ListFree(sections);
  // Without room for even a NUL, out must not be touched, nor read by the strlen below.
  if (size == 0) return 0;
  strcpy_m(out, size, text.c_str());
  // Counts what ended up in out, without the NUL, not the full length of the value.
  return (int)strlen(out);
}

int GetPrivateProfileSection(const char* section, char* out, size_t size, const char* path) {
  int readable;
  struct_list* sections = load_profile(path, &readable);
  StringList list(out, size);
  if (struct_list* s = sections ? find_section(sections, section) : nullptr) {
    for (list_item* it = ListFirst(s); it; it = ListIteratorNext(it)) {
      const variable* v = static_cast<const variable*>(ListIteratorValue(it));
      // A section with a=1 and b=2 gives "a=1", NUL, "b=2", NUL and the closing NUL, and returns
      // 8. A missing section gives an empty list and 0.
      list.add(v->value ? std::string(v->name) + "=" + value_text(v) : std::string(v->name));
    }
  }
  ListFree(sections);
  return list.finish();
}

// The file is rebuilt from its parsed form, so comments and blank lines are not carried over and
// values are written the way value_text prints them.
int WritePrivateProfileSection(const char* section, const char* lines, const char* path) {
  int readable;
  struct_list* sections = load_profile(path, &readable);
  if (!sections) return 0;  // never rewrite what could not be read whole
  buffer* text = BufferInit(0);
  if (!text) xalloc_die();
  for (list_item* it = ListFirst(sections); it; it = ListIteratorNext(it)) {
    struct_list* s = static_cast<struct_list*>(ListIteratorValue(it));
    // The old section is left out here and the new one written after the loop, so a replaced
    // section moves to the end of the file.
    if (strcasecmp(ListName(s), section) == 0) continue;
    if (!BufferCatPrintF(text, "[%s]\n", ListName(s))) xalloc_die();
    for (list_item* vi = ListFirst(s); vi; vi = ListIteratorNext(vi)) {
      const variable* v = static_cast<const variable*>(ListIteratorValue(vi));
      buffer* ok = v->value ? BufferCatPrintF(text, "%s=%s\n", v->name, value_text(v).c_str())
                            : BufferCatPrintF(text, "%s\n", v->name);
      if (!ok) xalloc_die();
    }
  }
  ListFree(sections);
  if (!BufferCatPrintF(text, "[%s]\n", section)) xalloc_die();
  // Steps over each line and its NUL until it meets the empty one. The lines are written unparsed.
  // Null or empty lines leave a section with just its header.
  for (const char* line = lines; line && *line; line += strlen(line) + 1)
    if (!BufferCatPrintF(text, "%s\n", line)) xalloc_die();
  // Opening truncates the file, so the complete new text has to be in memory by now.
  FILE* f = fopen(path, "we");
  int result = 0;
  if (f) {
    result = BufferFWrite(f, text) == 0;
    // Buffered data may reach the disk only at the close, so a failure here counts as a failed
    // write.
    if (fclose(f) != 0) result = 0;
  }
  BufferFree(text);
  return result;
}
