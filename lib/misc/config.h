// Configuration text: sections opened by "[name]" lines, each holding the
// settings lines after it. Parses a file or a memory block into a list of
// sections (struct_list lists named by the section, holding variables), reads
// single values and sections in the style of the classic profile calls and
// rewrites a section. Owns the result codes of every settings parser and
// their texts. The memory parser never ends the process; the file parser
// does (status 65) unless asked to be quiet. Results belong to the caller
// (ListFree).
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

#include "misc/variable.h"

struct struct_list;

enum config_symbol_type : int {
  CONFIG_SYMBOL_SECTION = 0,
  CONFIG_SYMBOL_VARIABLE = 1,
};

// One meaningful line: a section name or a variable, owned by the symbol.
struct config_symbol_t {
  config_symbol_type type;
  char* section;  // CONFIG_SYMBOL_SECTION
  variable* var;  // CONFIG_SYMBOL_VARIABLE
};

// Accepts (non-zero) or rejects (0) a variable of a section.
using config_filter = int (*)(const char* section, const variable* v);

// "IDBA_...|text" of a result code, through the catalogue; another code
// is a broken invariant.
const char* config_symbol_strerror(int code);

// ---- lines ---------------------------------------------------------------
// ';' or '#' as first byte: a comment; blank: nothing; "[name]": a section;
// else a settings line (none when sections_only). *out is null when the line
// gives no symbol.
config_symbol_err get_config_symbol_from_mem(const char* line, size_t len, config_symbol_t** out, int allow_bare,
                                             int sections_only);
// Reads one line up to and including delim or a NUL byte into *buf (grown
// from 1024 bytes by doubling), NUL-terminated. Returns the byte count, -1 at
// end of file with nothing read, and -1 with errno EINVAL for bad arguments,
// ENOMEM when memory ran out, or the stream's errno on a read error.
ssize_t tolva_getdelim(char** buf, size_t* size, int delim, FILE* f);
// Reads lines until one gives a symbol, counting each in *line_no; 0 with
// no symbol at end of file; 1 or 6 when reading fails.
config_symbol_err get_config_symbol_from_file(FILE* f, int* line_no, config_symbol_t** out, char** buf,
                                              size_t* size);
// One line as a variable (no bare names); a section line gives 7.
config_symbol_err get_config_variable_from_mem(const char* line, size_t len, variable** out);
config_symbol_t* config_symbol_create_section(const char* text, size_t len);
// Takes ownership of v (freed when no symbol can be made).
config_symbol_t* config_symbol_create_variable(variable* v);
void config_symbol_destroy(config_symbol_t* s);

// ---- whole texts -----------------------------------------------------------
// The LF-terminated lines of a memory block as a list of sections, or null
// after an error (logged). A variable the filter rejects is logged and kept.
struct_list* ConfigParseMem(const char* text, size_t len, int allow_bare, config_filter filter);
// The same for a file, the result named name. opened (may be null) is called
// once the file is open. Without quiet every failure is logged and ends the
// process with status 65; with quiet the result is null.
struct_list* ConfigParse(const char* path, const char* name, void (*opened)(const char* name, const char* path),
                         int quiet, config_filter filter);
// Accepts everything except a negative VAR_INT.
int default_filter(const char* section, const variable* v);
// name when absolute, else name beside base, made canonical; a new string.
char* config_full_name(const char* base, const char* name);
// Default of an access-time preservation setting for this system.
int preserve_atime_default();

// ---- profile-style calls (names compared without regard to case) -----------
int GetPrivateProfileInt(const char* section, const char* key, int def, const char* path);
int GetPrivateProfileString(const char* section, const char* key, const char* def, char* out, size_t size,
                            const char* path);
int GetPrivateProfileSection(const char* section, char* out, size_t size, const char* path);
// lines: NUL-separated, ended by an empty one. 1 on success, 0 when the file
// cannot be read, parsed, or written.
int WritePrivateProfileSection(const char* section, const char* lines, const char* path);
// Only the call with all of section, key and value null is supported (it
// does nothing and returns 1).
int WritePrivateProfileString(const char* section, const char* key, const char* value, const char* path);
