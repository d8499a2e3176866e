// Command-line parser: walks an argument vector against a table of option
// rows and hands every option, option value, plain argument and error to the
// caller's callback; cmdl_help prints the table as an aligned, wrapped help.
// It owns nothing and decides nothing: what an option means, and what an
// error does to the program, is the callback's business. It never calls
// getopt (whose rules for abbreviations and permutation differ) and never
// translates texts: tables hold texts already passed through the catalogue.
#pragma once

#include <cstdint>
#include <cstdio>

// One row of an option table. A table ends with a row whose code is 0 and
// whose name and help are both null; a row with code 0, no long name and a
// help text is a heading.
struct cmdl_option {
  int32_t code;      // below 256 and printable: also the short option letter
  const char* name;  // long name without "--", or null
  const char* arg;   // name of the value shown in the help; non-null: takes a value
  const char* help;  // help text, or the heading text
};

// Set in a row's code to keep the row out of the help; cleared before the
// code reaches the callback.
constexpr int32_t CMDL_HIDDEN = 0x10000000;

// Codes of events that are not options (the row passed is null).
constexpr int32_t CMDL_ARGUMENT = 0xffffff0;        // a plain argument
constexpr int32_t CMDL_UNKNOWN_OPTION = 0xffffff1;  // "--word" or "-x" not in the table
constexpr int32_t CMDL_MISSING_VALUE = 0xffffff2;   // the word that named the option
constexpr int32_t CMDL_UNEXPECTED_VALUE = 0xffffff3; // "--name=value" for a row without value

using cmdl_callback = void (*)(int code, const cmdl_option* row, const char* text, void* data);

// Walks argv from index 1 and calls cb once per event. Texts passed to the
// callback are valid only during the call.
void cmdl_parse(int argc, char** argv, const cmdl_option* table, cmdl_callback cb, void* data);

// Prints the rows that are not hidden: short letter, long name and value
// name in one column, the help text from the column's width + 10 (column 54
// at most, on a line of its own beyond that), wrapped so that no line passes
// 78 characters of text; continuation lines start 2 columns further in.
void cmdl_help(const cmdl_option* table, FILE* out);
