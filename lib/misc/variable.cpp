// Typed variables and the settings-line grammar (see variable.h). Parsed
// variables are allocated here without the exiting wrappers, so that callers
// see exhausted memory as a null result or code 1; only VariablePrint into a
// buffer treats it as fatal. Nothing here logs.
#include "misc/variable.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "misc/xalloc.h"
#include "platform/buffer.h"
#include "platform/list.h"
#include "platform/str.h"


namespace {

// In these two kinds value points at storage outside the record: the character array itself for
// VAR_STRBUF, a char* field for VAR_PSTR. Code that reads or frees value must tell them apart from
// VAR_STR, where value is the string.
bool is_row_kind(variable_type t) { return t == VAR_STRBUF || t == VAR_PSTR; }
// Relies on VAR_INT being the lowest kind and VAR_INT64 the highest. A kind added outside that
// range would count as unknown, and VariableFree would abort on it.
bool is_known_kind(variable_type t) { return t >= VAR_INT && t <= VAR_INT64; }

// Saturates instead of cutting bits off: 3000000000 becomes 2147483647, where a plain cast would
// give -1294967296.
int clamp_int(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return (int)v;
}

// The string a row of kind VAR_STRBUF or VAR_PSTR holds; "" when none.
std::string_view row_string(const variable* v) {
  // size bounds the search, so an array filled to its last byte without a NUL is not read past its
  // end.
  if (v->type == VAR_STRBUF) {
    const char* s = static_cast<const char*>(v->value);
    return std::string_view(s, strnlen(s, v->size));
  }
  const char* s = *static_cast<char* const*>(v->value);
  return s ? std::string_view(s) : std::string_view();
}

// Copies the name but only stores the value pointer. On failure value is not freed here;
// init_owned does that. A null name gives null, just like exhausted memory.
variable* new_record(const char* name, variable_type type, void* value) {
  variable* v = static_cast<variable*>(malloc(sizeof *v));
  char* copy = name ? strdup(name) : nullptr;
  // Both allocations are tried before this test, so whichever succeeded is released; free accepts
  // the null one.
  if (!v || !copy) {
    free(v);
    free(copy);
    return nullptr;
  }
  v->name = copy;
  // VariableFree releases owned_name, while the other functions read name.
  v->owned_name = copy;
  v->type = type;
  v->value = value;
  v->size = 0;
  return v;
}

// Takes ownership of value in every case.
variable* init_owned(const char* name, variable_type type, void* value, int bare) {
  // A bare record has a name and no value, so a value given along with bare is released at once.
  // Without bare, a null value is taken as the caller's failed allocation and gives null.
  if (bare) {
    free(value);
    value = nullptr;
  } else if (!value) {
    return nullptr;
  }
  variable* v = new_record(name, type, value);
  if (!v) free(value);
  return v;
}

bool is_space(char c) { return isspace((unsigned char)c) != 0; }

// Only narrows the view. The result still points into the caller's text and has no NUL of its own,
// which is why VariableInit copies it with strndup.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The length test is needed because the comparison stops after a.size() bytes: without it "y"
// would equal "yes".
bool equals_nocase(std::string_view a, const char* b) {
  return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

struct Unit {
  const char* text;
  uint64_t factor;
};
// Units match exactly, including case. There is no "m" or "g", so 10m is not a number and
// VariableInit keeps it as text. The forms with and without "i" are equal, both powers of 1024.
constexpr Unit kUnits[] = {
    {"k", 1ull << 10}, {"ki", 1ull << 10}, {"K", 1ull << 10}, {"Ki", 1ull << 10},
    {"M", 1ull << 20}, {"Mi", 1ull << 20}, {"G", 1ull << 30}, {"Gi", 1ull << 30},
    {"T", 1ull << 40}, {"Ti", 1ull << 40},
};

// A 64-bit integer in C notation with an optional unit making up the whole
// rest of the value; false for anything else.
bool parse_number(const char* start, int64_t* out) {
  char* end = nullptr;
  errno = 0;
  // Base 0 reads 0x10 as 16 and 010 as 8. If end has not moved there was no number at all, as with
  // "yes".
  long long n = strtoll(start, &end, 0);
  if (end == start) return false;
  std::string_view rest(end);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  uint64_t factor = 1;
  if (!rest.empty()) {
    // No unit has factor 0, so 0 left after the loop means an unknown one. "64k" leaves "k" and
    // gives 64 * 1024 = 65536; "64kb" is refused.
    factor = 0;
    for (const Unit& u : kUnits)
      if (rest == u.text) factor = u.factor;
    if (!factor) return false;
  }
  *out = (int64_t)((uint64_t)n * factor);  // wraps at 64 bits
  return true;
}

}  // namespace

int* newint(int value) {
  int* p = static_cast<int*>(malloc(sizeof *p));
  if (p) *p = value;
  return p;
}

int64_t* newint64(long value) {
  int64_t* p = static_cast<int64_t*>(malloc(sizeof *p));
  if (p) *p = value;
  return p;
}

// These four take over value even when they fail, so the caller must not free it afterwards. The
// result of newint or newint64 may be passed on unchecked, since a null value without bare simply
// gives null.
variable* VariableInitInt(const char* name, int* value, int bare) { return init_owned(name, VAR_INT, value, bare); }
variable* VariableInitInt64(const char* name, int64_t* value, int bare) { return init_owned(name, VAR_INT64, value, bare); }
variable* VariableInitBool(const char* name, int* value, int bare) { return init_owned(name, VAR_BOOL, value, bare); }
variable* VariableInitStr(const char* name, char* value, int bare) { return init_owned(name, VAR_STR, value, bare); }

void VariableFree(variable* v) {
  if (!v) return;
  // A row's value belongs to the settings it describes, so freeing it here would release memory
  // the record does not own.
  if (!is_known_kind(v->type) || is_row_kind(v->type)) abort();
  free(v->value);
  free(v->owned_name);
  free(v);
}

void VariableFree(void* v) { VariableFree(static_cast<variable*>(v)); }

// The copy owns its name and value. Both row kinds turn into VAR_STR, so a copy can go to
// VariableFree whatever its source was. A bare variable stays bare, and null means exhausted
// memory.
variable* VariableCopy(const variable* v) {
  switch (v->type) {
    case VAR_INT:
    case VAR_BOOL:
      if (!v->value) return new_record(v->name, v->type, nullptr);
      if (int* n = newint(*static_cast<const int*>(v->value))) return init_owned(v->name, v->type, n, 0);
      return nullptr;
    case VAR_INT64:
      if (!v->value) return new_record(v->name, v->type, nullptr);
      if (int64_t* n = newint64(*static_cast<const int64_t*>(v->value))) return init_owned(v->name, v->type, n, 0);
      return nullptr;
    case VAR_STR:
      if (!v->value) return new_record(v->name, v->type, nullptr);
      if (char* s = strdup(static_cast<const char*>(v->value))) return init_owned(v->name, VAR_STR, s, 0);
      return nullptr;
    case VAR_STRBUF:
    case VAR_PSTR: {
      // A null field becomes a bare VAR_STR. row_string would return an empty view for it, and the
      // copy could no longer be told from an empty string.
      if (v->type == VAR_PSTR && !*static_cast<char* const*>(v->value)) return new_record(v->name, VAR_STR, nullptr);
      std::string_view s = row_string(v);
      if (char* copy = strndup(s.data(), s.size())) return init_owned(v->name, VAR_STR, copy, 0);
      return nullptr;
    }
  }
  abort();
}

// *out is null on every result but success. On success the caller owns the record and releases it
// with VariableFree. text needs no terminating NUL, since len bounds it.
config_symbol_err VariableInit(variable** out, const char* text, size_t len, int allow_bare) {
  *out = nullptr;
  std::string_view line(text, len);
  // The line is a C string at heart: a NUL ends it.
  if (size_t nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
  line = trim(line);
  // The first equals sign splits the line, so a=b=c gives the name a and the value b=c.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    // An accepted bare name becomes a VAR_INT without a value. VariableListLoad then stores 0 into
    // a number row of that name and refuses it for a yes/no or text row.
    if (!allow_bare || line.empty()) return CONFIG_SYMBOL_MISSING_EQSIGN;
    char* name = strndup(line.data(), line.size());
    *out = name ? new_record(name, VAR_INT, nullptr) : nullptr;
    free(name);
    return *out ? CONFIG_SYMBOL_SUCCESS : CONFIG_SYMBOL_NO_MEMORY;
  }
  std::string_view name_text = trim(line.substr(0, eq));
  std::string_view value_text = trim(line.substr(eq + 1));
  // An empty string has to be written as two quotes: they count as two characters here and pass,
  // while nothing after the equals sign is an error.
  if (name_text.empty() || value_text.empty()) return CONFIG_SYMBOL_EMPTY_NAME_OR_VAL;
  // The size test catches a lone quote, which is the first and the last character at once. Quotes
  // further inside are kept: "a"b" gives a"b.
  if (value_text.front() == '"' && (value_text.size() < 2 || value_text.back() != '"'))
    return CONFIG_SYMBOL_UNTERMINATED_STRING;

  char* name = strndup(name_text.data(), name_text.size());
  char* value = strndup(value_text.data(), value_text.size());
  variable* v = nullptr;
  if (name && value) {
    int64_t number;
    // A number is tried first, then the yes/no words, then text. So 1 and 0 are numbers, never
    // booleans, and quotes force text: the leading quote fails both earlier tests, so "12" and
    // "yes" stay strings.
    if (parse_number(value, &number)) {
      int64_t* n = newint64(number);
      v = n ? VariableInitInt64(name, n, 0) : nullptr;
    } else if (equals_nocase(value_text, "yes") || equals_nocase(value_text, "true") ||
               equals_nocase(value_text, "no") || equals_nocase(value_text, "false")) {
      int* b = newint(equals_nocase(value_text, "yes") || equals_nocase(value_text, "true"));
      v = b ? VariableInitBool(name, b, 0) : nullptr;
    } else {
      if (value[0] == '"') {  // no escapes: only the enclosing quotes go
        // For "ab" in quotes the size is 4, so n is 2: ab moves to the front and the NUL lands at
        // index 2. Source and target overlap, hence memmove. Two quotes alone give n = 0 and an
        // empty string.
        size_t n = value_text.size() - 2;
        memmove(value, value + 1, n);
        value[n] = '\0';
      }
      v = VariableInitStr(name, value, 0);
      value = nullptr;  // owned by the record, or freed by VariableInitStr
    }
  }
  free(name);
  free(value);
  // Syntax errors have returned above, so a null record can only come from a failed allocation.
  if (!v) return CONFIG_SYMBOL_NO_MEMORY;
  *out = v;
  return CONFIG_SYMBOL_SUCCESS;
}

int VariableHasValue(const variable* v) {
  // A row always counts as having a value, even a VAR_PSTR whose field is null.
  if (is_row_kind(v->type)) return 1;
  if (!is_known_kind(v->type)) abort();
  return v->value != nullptr;
}

// to is the kind already in place and v the newcomer. The two integer kinds stand in for each
// other because VariableInit produces VAR_INT64 for every number, while the existing variable may
// be a VAR_INT.
int VariableCanCast(variable_type to, const variable* v) {
  variable_type from = v->type;
  switch (to) {
    case VAR_INT:
    case VAR_INT64: return from == VAR_INT || from == VAR_INT64;
    case VAR_BOOL: return from == VAR_BOOL;
    case VAR_STR: return from == VAR_STR;
    case VAR_PSTR: return from == VAR_PSTR;
    case VAR_STRBUF: return from == VAR_STR || from == VAR_STRBUF || from == VAR_PSTR;
  }
  return 0;
}

int VariableBoolValue(const variable* v) {
  return v->type == VAR_BOOL && v->value && *static_cast<const int*>(v->value) != 0;
}

// Kinds other than the two integers give 0, the same as a bare variable, so check the type first
// where 0 has a meaning.
int VariableIntValue(const variable* v) {
  if (!v->value) return 0;
  if (v->type == VAR_INT) return *static_cast<const int*>(v->value);
  if (v->type == VAR_INT64) return clamp_int(*static_cast<const int64_t*>(v->value));
  return 0;
}

int64_t VariableInt64Value(const variable* v) {
  if (!v->value) return 0;
  if (v->type == VAR_INT64) return *static_cast<const int64_t*>(v->value);
  if (v->type == VAR_INT) return *static_cast<const int*>(v->value);
  return 0;
}

// The pointer is borrowed from the record or from the field it describes, so it must not be freed.
// A bare VAR_STR and a VAR_PSTR with a null field give null.
const char* VariableStringValue(const variable* v) {
  switch (v->type) {
    case VAR_STR:
    case VAR_STRBUF: return static_cast<const char*>(v->value);
    case VAR_PSTR: return *static_cast<char* const*>(v->value);
    default: return nullptr;
  }
}

int VariableCmp(const variable* a, const variable* b) { return strcmp(a->name, b->name); }

int find_variable_by_name(const variable* v, const char* name) { return strcmp(v->name, name); }
int find_variable_by_name(const void* v, const void* name) {
  return find_variable_by_name(static_cast<const variable*>(v), static_cast<const char*>(name));
}

int VariableEq(const variable* a, const variable* b) {
  if (is_row_kind(a->type) || is_row_kind(b->type)) abort();
  // A bare variable equals nothing, not even another bare one of the same name.
  if (!VariableHasValue(a) || !VariableHasValue(b)) return 0;
  if (a->type == b->type) {
    switch (a->type) {
      case VAR_INT:
      case VAR_BOOL: return *static_cast<const int*>(a->value) == *static_cast<const int*>(b->value);
      case VAR_INT64: return *static_cast<const int64_t*>(a->value) == *static_cast<const int64_t*>(b->value);
      case VAR_STR: return strcmp(static_cast<const char*>(a->value), static_cast<const char*>(b->value)) == 0;
      default: abort();
    }
  }
  // Mixed integer kinds are compared at 64 bits. Going through VariableIntValue would clamp, and
  // 3000000000 would then equal INT_MAX.
  bool numbers = (a->type == VAR_INT || a->type == VAR_INT64) && (b->type == VAR_INT || b->type == VAR_INT64);
  return numbers && VariableInt64Value(a) == VariableInt64Value(b);
}

namespace {

// The FILE form's text into a bounded buffer: the formatted length (cut at
// len - 1), or -1 for a kind outside 1 to 6.
int format_variable(char* buf, size_t len, const variable* v) {
  if (!is_known_kind(v->type)) return -1;
  if (is_row_kind(v->type)) {
    // The length is passed explicitly because a VAR_STRBUF array may lack a NUL.
    std::string_view s = row_string(v);
    return sprintf_m(buf, len, "%s = \"%.*s\"", v->name, (int)s.size(), s.data());
  }
  if (!v->value) return sprintf_m(buf, len, "%s", v->name);
  switch (v->type) {
    case VAR_INT: return sprintf_m(buf, len, "%s = %d", v->name, *static_cast<const int*>(v->value));
    case VAR_BOOL: return sprintf_m(buf, len, "%s = %s", v->name, YesNo(*static_cast<const int*>(v->value)));
    case VAR_STR: return sprintf_m(buf, len, "%s = \"%s\"", v->name, static_cast<const char*>(v->value));
    default: return sprintf_m(buf, len, "%s = %ld", v->name, (long)*static_cast<const int64_t*>(v->value));
  }
}

}  // namespace

// Writes the same text as format_variable, without a newline, so change the two together. Strings
// are quoted so that a text such as yes or 12 is read back by VariableInit as text.
void VariablePrint(const variable* v, FILE* out) {
  if (!is_known_kind(v->type)) return;
  if (is_row_kind(v->type)) {
    std::string_view s = row_string(v);
    fprintf(out, "%s = \"%.*s\"", v->name, (int)s.size(), s.data());
    return;
  }
  if (!v->value) {
    fputs(v->name, out);
    return;
  }
  switch (v->type) {
    case VAR_INT: fprintf(out, "%s = %d", v->name, *static_cast<const int*>(v->value)); break;
    case VAR_BOOL: fprintf(out, "%s = %s", v->name, YesNo(*static_cast<const int*>(v->value))); break;
    case VAR_STR: fprintf(out, "%s = \"%s\"", v->name, static_cast<const char*>(v->value)); break;
    default: fprintf(out, "%s = %ld", v->name, (long)*static_cast<const int64_t*>(v->value)); break;
  }
}

int VariableStr(char* buf, size_t len, const variable* v) {
  if (!is_known_kind(v->type)) return 1;
  if (len == 0) return 1;  // nothing can be written, so it did not fit
  int n = format_variable(buf, len, v);
  // The length is already cut at len - 1, so a full buffer looks the same whether or not text was
  // lost, and it is reported as not fitting. With len 8, "a = 12" (6 characters) gives 0, but "a =
  // 123" (7) gives 1.
  return (size_t)n >= len - 1 ? 1 : 0;
}

// The caller frees the result; null means exhausted memory. A text of 1023 characters already
// moves on to 2048 bytes, since VariableStr calls a full buffer too small.
char* VariableStr(const variable* v) {
  if (!is_known_kind(v->type)) abort();  // the doubling below would never end
  size_t size = 1024;
  for (;;) {
    char* buf = static_cast<char*>(malloc(size));
    if (!buf) return nullptr;
    if (VariableStr(buf, size, v) == 0) return buf;
    free(buf);
    // Another doubling would wrap around to a small size.
    if (size > SIZE_MAX / 2) return nullptr;
    size *= 2;
  }
}

const char* YesNo(int value) { return value ? "yes" : "no"; }

// ---- settings tables, lists and the buffer writer ------------------------
namespace {

// The declared pointer type selects the void* overload of find_variable_by_name, the form used for
// list searches.
constexpr list_cmp_fn cmp_variable_name = find_variable_by_name;

variable* find_in(const struct_list* list, const char* name) {
  return static_cast<variable*>(ListFind(const_cast<struct_list*>(list), name, cmp_variable_name));
}

// Stores v into the field of row; false when the row's kind refuses v or
// the copy cannot be made.
bool load_row(variable* row, const variable* v) {
  switch (row->type) {
    case VAR_INT:
      // Either integer kind is accepted. A 64-bit value is clamped to the int field, and a bare
      // variable stores 0.
      if (v->type != VAR_INT && v->type != VAR_INT64) return false;
      *static_cast<int*>(row->value) = VariableIntValue(v);
      return true;
    case VAR_INT64:
      if (v->type != VAR_INT && v->type != VAR_INT64) return false;
      *static_cast<int64_t*>(row->value) = VariableInt64Value(v);
      return true;
    case VAR_BOOL:
      if (v->type != VAR_BOOL) return false;
      *static_cast<int*>(row->value) = VariableBoolValue(v);
      return true;
    case VAR_STRBUF: {
      if (v->type != VAR_STR) return false;
      const char* s = v->value ? static_cast<const char*>(v->value) : "";
      // The row's size is the capacity of the array, so a longer text is cut to fit rather than
      // refused.
      strcpy_m(static_cast<char*>(row->value), row->size, s);
      return true;
    }
    case VAR_PSTR: {
      if (v->type != VAR_STR) return false;
      // The copy is made before the old string is freed, so a failed allocation leaves the field
      // as it was. The field must hold null or a malloc'd string, because it is freed here. A bare
      // VAR_STR stores an empty string, not null.
      char* copy = strdup(v->value ? static_cast<const char*>(v->value) : "");
      if (!copy) return false;
      char** field = static_cast<char**>(row->value);
      free(*field);
      *field = copy;
      return true;
    }
    case VAR_STR:
      // Text fields are described by VAR_STRBUF or VAR_PSTR; a row of kind VAR_STR is refused for
      // any variable.
      return false;
  }
  return true;  // rows of other kinds are skipped
}

}  // namespace

// Walks the variables in list order and stores each into the matching rows; the table ends at a
// row with a null name. A refusal does not stop the load: the later variables are still stored,
// and the first refused row is returned. Since every variable is stored as it comes, the last of
// several with one name wins.
variable* VariableListLoad(const struct_list* vars, variable* table, variable_load_report report, void* ctx) {
  struct_list* list = const_cast<struct_list*>(vars);
  variable* first_refused = nullptr;
  for (list_item* it = ListFirst(list); it; it = ListIteratorNext(it)) {
    const variable* v = static_cast<const variable*>(ListIteratorValue(it));
    bool known = false;
    for (variable* row = table; row->name; ++row) {
      if (strcmp(row->name, v->name) != 0) continue;
      known = true;
      // The search goes on after a success, so two rows of one name both receive the value.
      if (load_row(row, v)) continue;
      if (!first_refused) first_refused = row;
      if (report) report(ctx, v, row);
      break;  // one word per variable, even with two rows of its name
    }
    // An unknown name is reported with a null row, but it does not count as refused and leaves the
    // result unchanged.
    if (!known && report) report(ctx, v, nullptr);
  }
  return first_refused;
}

const char* VariableKindExpected(variable_type row_kind) {
  switch (row_kind) {
    case VAR_INT:
    case VAR_INT64: return "a number";
    case VAR_BOOL: return "yes or no";
    default: return "a text";
  }
}

int find_list_by_name(const struct_list* list, const char* name) {
  const char* own = ListName(list);
  // A list without a name is compared as if it were named "".
  return strcmp(own ? own : "", name);
}
int find_list_by_name(const void* list, const void* name) {
  return find_list_by_name(static_cast<const struct_list*>(list), static_cast<const char*>(name));
}

int ListFindBoolVar(const struct_list* list, const char* name) {
  const variable* v = find_in(list, name);
  // Meant for variables the caller knows are there: a missing one or one of another kind ends the
  // process, so test first if the list may lack it.
  if (!v || v->type != VAR_BOOL) abort();
  return VariableBoolValue(v);
}

// The pointer belongs to the variable in the list and lasts no longer than it; a bare variable
// gives null.
const char* ListFindStrVar(const struct_list* list, const char* name) {
  const variable* v = find_in(list, name);
  if (!v || v->type != VAR_STR) abort();
  return static_cast<const char*>(v->value);
}

// On 0 the list holds v. On 1 the append failed and v is still the caller's, which
// VariableListAddReplaceList relies on to leave it in src.
int VariableAddReplaceList(struct_list* list, variable* v) {
  if (list_item* it = ListFindIterator(list, v->name, cmp_variable_name)) {
    ListIteratorReplace(list, it, v);
    return 0;
  }
  return ListAppend(list, v) ? 1 : 0;
}

int VariableListAddReplaceList(struct_list* dst, struct_list* src) {
  // A variable leaves src only once dst holds it, so a failed append loses
  // nothing: it stays in src.
  while (list_item* it = ListFirst(src)) {
    variable* v = static_cast<variable*>(ListIteratorValue(it));
    if (VariableAddReplaceList(dst, v)) return 1;
    ListIteratorRemove(src, it, 0);
  }
  return 0;
}

// Here a variable leaves src before it is tested, so one that is returned is in neither list and
// the caller must free it. Those moved earlier stay in dst and the rest remain in src. Null means
// that all were moved.
variable* VariableListAddReplaceListCheckTypes(struct_list* dst, struct_list* src) {
  while (ListFirst(src)) {
    variable* v = static_cast<variable*>(ListPopFirst(src));
    if (list_item* it = ListFindIterator(dst, v->name, cmp_variable_name)) {
      const variable* old = static_cast<const variable*>(ListIteratorValue(it));
      // The kind already in dst decides: a number cannot replace a yes/no variable, while a
      // VAR_INT64 may replace a VAR_INT and brings its own kind along.
      if (!VariableCanCast(old->type, v)) return v;
      ListIteratorReplace(dst, it, v);
    } else if (ListAppend(dst, v)) {
      return v;
    }
  }
  return nullptr;
}

// Unlike the FILE form this ends each variable with a newline, so that VariableListPrint yields
// one settings line per variable, and it aborts on the row kinds.
void VariablePrint(const variable* v, buffer* out) {
  if (is_row_kind(v->type)) abort();
  if (!is_known_kind(v->type)) return;
  buffer* ok;
  if (!v->value) {
    ok = BufferCatPrintF(out, "%s\n", v->name);
  } else {
    switch (v->type) {
      case VAR_INT: ok = BufferCatPrintF(out, "%s = %d\n", v->name, *static_cast<const int*>(v->value)); break;
      case VAR_BOOL: ok = BufferCatPrintF(out, "%s = %s\n", v->name, YesNo(*static_cast<const int*>(v->value))); break;
      case VAR_STR: ok = BufferCatPrintF(out, "%s = \"%s\"\n", v->name, static_cast<const char*>(v->value)); break;
      // VAR_INT64 is the one kind left here, since the row kinds and the unknown ones were dealt
      // with above.
      default: ok = BufferCatPrintF(out, "%s = %ld\n", v->name, (long)*static_cast<const int64_t*>(v->value)); break;
    }
  }
  if (!ok) xalloc_die();
}

void VariableListPrint(const struct_list* list, buffer* out) {
  for (list_item* it = ListFirst(const_cast<struct_list*>(list)); it; it = ListIteratorNext(it))
    VariablePrint(static_cast<const variable*>(ListIteratorValue(it)), out);
}
