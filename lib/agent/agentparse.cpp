// The agents' common command line (see agentparse.h). The exits here are
// part of every program's interface: 0 after help or version, 64 at once
// (no exit handlers, nothing flushed on the program's behalf) after any
// command-line error, 71 when memory runs out.
#include "agent/agentparse.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/file.h"
#include "platform/list.h"
#include "platform/str.h"

namespace {

constexpr const char* kVersion = "4.5.11";
constexpr const char* kNotice = "IDBA_COPYRIGHT|Copyright (c) Vemora. All rights reserved.";
constexpr const char* kSupportAddress = "https://support.vemora.example/";

[[noreturn]] void cmdline_error(const char* literal, const char* word) {
  do_log(3, 1, "error", getstring(literal), word ? word : "");
  _exit(64);
}

variable* variable_from_option(const cmdl_option* row, const char* text) {
  if (row->arg) return VariableInitStr(row->name, xstrdup(text ? text : ""), 0);
  if (strncmp(row->name, "no-", 3) == 0) return VariableInitBool(row->name + 3, xnewint(0), 0);
  return VariableInitBool(row->name, xnewint(1), 0);
}

}  // namespace

int agent_settings_table_only = 0;

void AgentParseArgv(AgentParse* parse) {
  cmdl_parse(parse->argc, parse->argv, parse->options, agent_option_handler, parse);
}

void agent_option_handler(int code, const cmdl_option* row, const char* text, void* data) {
  AgentParse* parse = static_cast<AgentParse*>(data);
  if (code == AGENT_OPT_SETTINGS_TABLE) {
    agent_settings_table_only = 1;
    return;
  }
  if (code == 0 && row && row->name) {
    variable* v = variable_from_option(row, text);
    // Without a list the option is accepted and has no effect.
    if (!v) xalloc_die();
    if (!parse->variables) {
      VariableFree(v);
      return;
    }
    if (ListAppend(parse->variables, v) != 0) {
      VariableFree(v);
      xalloc_die();
    }
    return;
  }
  if (code == CMDL_ARGUMENT) {
    if (!parse->arguments) cmdline_error("IDBA_CMDL_UNKNOWN_ARGUMENT|Unknown argument `%s'", text);
    char* copy = xstrdup(text);
    if (ListAppend(parse->arguments, copy) != 0) {
      free(copy);
      xalloc_die();
    }
    return;
  }
  AgentParseDefault(code, text, parse);
}

void AgentParseDefault(int code, const char* text, AgentParse* parse) {
  switch (code) {
    case 'h':
      print_usage(stdout, parse);
      exit(0);
    case 'v':
      print_version(stdout, parse->argv && parse->argc > 0 ? parse->argv[0] : "");
      exit(0);
    case CMDL_ARGUMENT:
      cmdline_error("IDBA_CMDL_UNKNOWN_ARGUMENT|Unknown argument `%s'", text);
    case CMDL_UNKNOWN_OPTION:
      cmdline_error("IDBA_CMDL_UNKNOWN_OPTION|Unknown option `%s'", text);
    case CMDL_MISSING_VALUE:
      cmdline_error("IDBA_CMDL_OPT_REQ_ARG|`%s' option requires argument", text);
    case CMDL_UNEXPECTED_VALUE:
      cmdline_error("IDBA_CMDL_OPT_NO_ARG|`%s' option does not accept argument", text);
    default:
      abort();
  }
}

void print_usage(FILE* out, AgentParse* parse) {
  if (parse->usage) {
    fputs(parse->usage, out);
  } else {
    char line[128];
    const char* program = parse->argv && parse->argc > 0 && parse->argv[0] ? parse->argv[0] : "";
    sprintf_m(line, sizeof line, getstring("IDBA_USAGE_OPTS|Usage: %s [OPTIONS..]"), qvn_basename(program));
    fputs(line, out);
  }
  fputc('\n', out);
  if (parse->description) fprintf(out, "%s\n", parse->description);
  fputc('\n', out);
  if (parse->options) cmdl_help(parse->options, out);
  if (parse->footer) fprintf(out, "\n%s\n", parse->footer);
  fprintf(out, "\n%s\n", getstring(kNotice));
  fprintf(out, getstring("IDBA_BUGREPORT|To report issues, please visit %s"), kSupportAddress);
  fputc('\n', out);
  if (parse->trailer) fprintf(out, "\n%s\n", parse->trailer);
}

// The package's version lives in a section of its own, .tolva_package,
// which the packaging overwrites in each program it packages: the programs
// are built once and packaged under the version of the package. Read
// through a volatile view, since the build's value (empty) is not the one
// the program holds when it runs.
__attribute__((section(".tolva_package"), used, aligned(1)))
const volatile char g_package_version[AGENT_PACKAGE_VERSION_SIZE] = {};

const char* agent_package_version() {
  static const char* const text = [] {
    static char copy[AGENT_PACKAGE_VERSION_SIZE];
    for (size_t i = 0; i + 1 < sizeof copy; ++i) copy[i] = g_package_version[i];
    copy[sizeof copy - 1] = '\0';
    return copy;
  }();
  return text;
}

void print_version(FILE* out, const char* program) {
  fprintf(out, "%s (tolva) %s\n", program, kVersion);
  if (const char* package = agent_package_version(); *package) fprintf(out, "package %s\n", package);
}

void AgentParseCommonArgv(int argc, char** argv, const char* description, const char* footer, const char* trailer) {
  const cmdl_option table[] = {
      {0, nullptr, nullptr, getstring("IDBA_LABEL_COMMON_OPTIONS|Common options:")},
      {'h', "help", nullptr, getstring("IDBA_CMDL_HELP|show help and quit")},
      {'v', "version", nullptr, getstring("IDBA_CMDL_VERSION|show version information and quit")},
      agent_settings_table_row,
      {0, nullptr, nullptr, nullptr},
  };
  AgentParse parse{argc, argv, table, nullptr, description, footer, trailer, nullptr, nullptr};
  AgentParseArgv(&parse);
}
