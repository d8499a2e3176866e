// The integrator's script-building tools: running a shell command and taking
// its output, the backup command that opens every changing script, the
// block ranges for ed, the safe in-place edit step, file searches over
// directory lists, the numbered menus, the daemon's configuration dump and
// the shell quoting of every value that a script takes from the system.
// Nothing here writes a file: scripts are texts that the program hands to
// the shell once it has replaced itself. A value from outside never reaches
// a script except through one of the quoting functions.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

struct struct_list;

// ---- shell quoting ---------------------------------------------------------
// One shell word: the value in single quotes, each quote inside as '\''.
std::string sh_word(std::string_view value);
// A value inside a longer single-quoted text: each quote as '\''.
std::string sh_inner(std::string_view value);
// A value inside a single-quoted printf format: also '%' and '\' doubled.
std::string sh_printf_inner(std::string_view value);
// A word of a command that is printed for the user to paste: as it stands
// when it holds only harmless characters, else as sh_word.
std::string sh_word_min(std::string_view value);
// printf into a std::string.
std::string strf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- commands --------------------------------------------------------------
// Runs command with "/bin/sh -c" and standard input from /dev/null. 0: *out
// (when out is given) is the standard output; 1: the standard error (or the
// pipe, fork or exec error text). One final line feed is cut off each.
int comsubst(const char* command, char** out);

// "tar cf <archive> -C / '<path>' ... && " over the daemon's configuration
// file and the given absolute paths (ended by a null pointer).
char* tolva_backup(const char* path, ...);
char* tolva_backup_list(const char* const* paths, size_t count);
// The ed address "/start/;+N" of the block from the last line matching start
// to the last meaningful line before end; null when there is no such block.
char* ed_range(const char* file, const char* start, const char* end);
// The script step that applies the ed commands (a single-quoted printf text,
// as written in the printf format) to file: on a copy beside it, which
// replaces the file only when every command succeeded.
std::string ed_step(const char* file, std::string_view printf_text);
// Length of the first word of cmdline; *rest (when given) points at the last
// blank before the arguments, or at the terminator.
size_t cmd_args(const char* cmdline, const char** rest);

// ---- file searches -----------------------------------------------------------
// 0 and the canonical path of the first "<dir>/<name>" that exists (an
// empty entry stands for name itself; dirs null means "/bin"); 1 and
// "No file %s in %s". *out is a new string when out is given.
int find_file_in_dirs(const char* name, const char* dirs, char** out);
int find_file_in_same_dir(const char* name, const char* other, char** out);
int find_cmd(const char* name, char** out);
// The list "<prefix><PATH or fallback><suffix>" used by several searches.
std::string path_list(const char* prefix, const char* fallback, const char* suffix);
bool file_exists(const char* path);

// ---- menus ---------------------------------------------------------------------
struct opt {
  char* label;
  char* value;  // the shell commands the option stands for
};
opt* new_opt(const char* label, const char* value);
void free_opt(void* option);
// A new list "opts" of opt records.
struct_list* new_opts();
void add_opt(struct_list* opts, const char* label, const char* value);
// The value of the chosen option or an empty text (quit, end of input, no
// options); frees the list in every case.
char* opt_select(const char* prompt, struct_list* opts, int ask, int hide);
char* opt_select_io(FILE* in, FILE* out, const char* prompt, struct_list* opts, int ask, int hide);
// Set by --hide-commands: menus show labels only.
extern int inst_hide_commands;

// ---- daemon configuration dump -----------------------------------------------
// The value of section and key in "section:key:value" lines, or null.
char* dumpcfg_update(const char* dump, const char* section, const char* key);
