// Typed variables: the bridge between settings lines ("name = value") and a
// program's plain settings fields. A parsed variable owns its name and value
// and is of kind VAR_INT, VAR_BOOL, VAR_STR or VAR_INT64; a settings table is
// an array of rows (kinds VAR_INT, VAR_BOOL, VAR_STRBUF, VAR_PSTR, VAR_INT64)
// that point at the program's fields and own nothing, ended by a row whose
// name is null. Lists of parsed variables are struct_list lists freed with
// VariableFree. Parsing reports through result codes and never logs; only
// VariablePrint into a buffer ends the process (status 71) on exhausted
// memory. Passing a table row where a parsed variable is expected, or a kind
// outside 1 to 6, is a broken invariant (abort).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct buffer;
struct struct_list;

enum variable_type : int32_t {
  VAR_INT = 1,     // parsed: owned int, none for a bare name; row: int field
  VAR_BOOL = 2,    // parsed: owned int 0 or 1; row: int field
  VAR_STR = 3,     // parsed: owned string; never usable as a row
  VAR_STRBUF = 4,  // row only: char array of `size` bytes
  VAR_PSTR = 5,    // row only: char* field holding a heap string
  VAR_INT64 = 6,   // parsed: owned 64-bit int; row: 64-bit int field
};

struct variable {
  const char* name;
  char* owned_name;   // == name when the record owns it (parsed variables); null in rows
  variable_type type;
  void* value;        // parsed: the owned value or null (bare); row: the field's address
  size_t size;        // VAR_STRBUF rows: size of the array
};
typedef variable variable_t;

// Result codes of the settings-line and configuration-text parsers; texts
// from config_symbol_strerror (misc/config.h).
enum config_symbol_err : int {
  CONFIG_SYMBOL_SUCCESS = 0,
  CONFIG_SYMBOL_NO_MEMORY = 1,
  CONFIG_SYMBOL_MISSING_EQSIGN = 2,
  CONFIG_SYMBOL_EMPTY_NAME_OR_VAL = 3,
  CONFIG_SYMBOL_UNTERMINATED_STRING = 4,
  CONFIG_SYMBOL_MISSING_RIGHTSQBRACKET = 5,
  CONFIG_SYMBOL_READ_ERROR = 6,
  CONFIG_SYMBOL_VAR_ASSIGN_EXPECTED = 7,
  CONFIG_SYMBOL_INCORR_BASE_UNIT = 8,
};

// ---- construction and disposal (null when memory is exhausted) ----------
int* newint(int value);
int64_t* newint64(long value);
// New parsed variables with their own copy of name. With bare set the record
// has no value (a given value is freed); otherwise it takes ownership of
// value, and a null value gives no record. On exhausted memory the value is
// freed and the result is null.
variable* VariableInitInt(const char* name, int* value, int bare);
variable* VariableInitInt64(const char* name, int64_t* value, int bare);
variable* VariableInitBool(const char* name, int* value, int bare);
variable* VariableInitStr(const char* name, char* value, int bare);
void VariableFree(variable* v);
// The same as a list's free function: ListInit(name, VariableFree).
void VariableFree(void* v);
inline void VariableFree(std::nullptr_t) {}
// A new parsed variable with the same name and value; rows of kinds
// VAR_STRBUF and VAR_PSTR become VAR_STR copies of their field's string.
variable* VariableCopy(const variable* v);

// ---- one settings line ---------------------------------------------------
// Parses len bytes (no NUL needed, line end allowed) as "name = value": a
// number in C notation with an optional unit k/ki/K/Ki, M/Mi, G/Gi, T/Ti
// (VAR_INT64), yes, true, no or false in any case (VAR_BOOL; other words
// such as "on" or "1" are not booleans), a string, quoted or not (VAR_STR).
// Without '=', allow_bare gives a bare VAR_INT. *out gets the record, or
// null on failure.
config_symbol_err VariableInit(variable** out, const char* text, size_t len, int allow_bare);

// ---- loading into a settings table ---------------------------------------
// Called for each variable that a row refuses (row: that row) and for each
// variable without a row of its name (row null).
using variable_load_report = void (*)(void* ctx, const variable* v, const variable* row);
// Copies the variables of vars into the fields of the rows of the same name;
// a variable that a row refuses leaves that field as it was, and every other
// variable is still loaded. Returns the first row that refused its variable,
// or null when all were loaded. report (may be null) hears of each refused
// and each unknown variable, in the order of vars.
variable* VariableListLoad(const struct_list* vars, variable* table, variable_load_report report = nullptr,
                           void* ctx = nullptr);
// What a row of this kind takes, for messages: "a number", "yes or no",
// "a text".
const char* VariableKindExpected(variable_type row_kind);

// ---- queries -------------------------------------------------------------
int VariableHasValue(const variable* v);
int VariableCanCast(variable_type to, const variable* v);
int VariableBoolValue(const variable* v);
int VariableIntValue(const variable* v);
int64_t VariableInt64Value(const variable* v);
const char* VariableStringValue(const variable* v);
int VariableCmp(const variable* a, const variable* b);
int find_variable_by_name(const variable* v, const char* name);
int find_list_by_name(const struct_list* list, const char* name);
// The same as comparison functions for ListFind (value, key).
int find_variable_by_name(const void* v, const void* name);
int find_list_by_name(const void* list, const void* name);
int VariableEq(const variable* a, const variable* b);
// The caller guarantees that the variable exists with that kind.
int ListFindBoolVar(const struct_list* list, const char* name);
const char* ListFindStrVar(const struct_list* list, const char* name);

// ---- list movers ---------------------------------------------------------
int VariableAddReplaceList(struct_list* list, variable* v);
int VariableListAddReplaceList(struct_list* dst, struct_list* src);
variable* VariableListAddReplaceListCheckTypes(struct_list* dst, struct_list* src);

// ---- writers -------------------------------------------------------------
// One line that VariableInit reads back: "name = 5", "name = yes",
// "name = \"text\"", or "name" for a bare variable.
void VariablePrint(const variable* v, buffer* out);
void VariableListPrint(const struct_list* list, buffer* out);
// The same text without the line end; rows are written as strings.
void VariablePrint(const variable* v, FILE* out);
// The FILE form's text into buf; 1 when it did not fit with room to spare
// or the kind is unknown, else 0.
int VariableStr(char* buf, size_t len, const variable* v);
// The FILE form's text as a new heap string; null when memory is exhausted.
char* VariableStr(const variable* v);
const char* YesNo(int value);
