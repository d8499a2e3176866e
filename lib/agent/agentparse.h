// The agents' common command line, on top of the command-line parser: help
// and version, the error exits, variable options that become `variable`
// records for the program to load like settings lines, and plain arguments.
// Owns nothing beyond the variables and argument copies it appends to the
// caller's lists. Errors end the process at once with status 64; help and
// version exit normally with 0. It never connects anywhere.
#pragma once

#include <cstdio>

#include "misc/cmdline.h"

struct struct_list;

struct AgentParse {
  int argc;
  char** argv;                // argv[0] names the program in the usage and version lines
  const cmdl_option* options; // texts already passed through the catalogue
  const char* usage;          // null: "Usage: <base name> [OPTIONS..]"
  const char* description;    // printed under the usage line, or null
  const char* footer;         // printed after the option table, or null
  const char* trailer;        // printed at the very end, or null
  struct_list* variables;     // receives variable options (VariableFree), or null
  struct_list* arguments;     // receives copies of plain arguments (free), or null: none taken
};

void AgentParseArgv(AgentParse* parse);
// The cmdl_parse callback; data is the AgentParse.
void agent_option_handler(int code, const cmdl_option* row, const char* text, void* data);
// Help, version and the parser's errors; never returns.
[[noreturn]] void AgentParseDefault(int code, const char* text, AgentParse* parse);
void print_usage(FILE* out, AgentParse* parse);
// "%s (tolva) %s\n" with the program word unchanged and the version; in a
// packaged program a second line "package %s\n" with the package's version.
void print_version(FILE* out, const char* program);
// The version of the package this program came from ("4.5.11+git...",
// written into the program by the packaging after the build), or the empty
// text in a program that was built and not packaged.
const char* agent_package_version();
// The size of that field, its terminator included.
constexpr size_t AGENT_PACKAGE_VERSION_SIZE = 64;
// The hidden option "--keys" of every agent: the agent prints the
// rows of its settings table (agent_settings_table) instead of starting.
// Put the row in an option table; the handlers set the flag.
constexpr int32_t AGENT_OPT_SETTINGS_TABLE = 0x1001;
constexpr cmdl_option agent_settings_table_row = {AGENT_OPT_SETTINGS_TABLE | CMDL_HIDDEN, "keys", nullptr,
                                                  nullptr};
extern int agent_settings_table_only;

// Only help, version and the settings table; every other option and every
// argument ends with 64.
void AgentParseCommonArgv(int argc, char** argv, const char* description, const char* footer, const char* trailer);
