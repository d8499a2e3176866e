// The integrator's core queries: the product's own paths, the host name and
// kernel, the daemon's configuration dump and the daemon restart. The
// install layout is looked up once; the host facts are read once.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "misc/startup.h"
#include "platform/catalogue.h"
#include "tolva_inst/queries.h"

// Supplies the shell fragments that the install and removal queries chain with && into one script,
// and the basic facts those queries start from: tool paths, host and kernel names, daemon settings
// and the restart command. The fragment builders only return text, already quoted for the shell,
// so callers must not quote it again. The fact queries hand their answer, or an error text, back
// through the sq_ret and sq_eret functions. Both the path and the restart answers become parts of
// scripts built elsewhere.
std::string set_step(const char* tool, const char* section, const std::string& line) {
  return strf("%s --section %s '%s'", sh_word(tool).c_str(), section, sh_inner(line).c_str());
}

std::string backup_cmd(std::initializer_list<const char*> paths) {
  char* text = tolva_backup_list(paths.begin(), paths.size());
  std::string out = text;
  free(text);
  return out;
}

// Command substitution drops a trailing line feed, so the tail test is empty exactly when the file
// already ends with one. A missing or empty file passes the first test and is left alone. The
// braces keep the || chain one unit inside a longer && chain.
std::string final_newline(const char* file) {
  const std::string f = sh_word(file);
  return "{ test ! -s " + f + " || test -z \"$(tail -c 1 " + f + ")\" || echo >> " + f + "; }";
}

std::string append_line(const std::string& text, const char* file) {
  return final_newline(file) + " && printf '%s\\n' " + sh_word(text) + " >> " + sh_word(file);
}

// The result has at most limit - 1 bytes, which leaves room for a terminator; limit must be at
// least 1, or the subtraction wraps around.
std::string install_prompt(const char* what, size_t limit) {
  std::string p = strf(getstring("IDBA_SELECT_SOMETHING_INSTALL_UNINSTALL|Select %s install/uninstall:"), what);
  if (p.size() >= limit) p.resize(limit - 1);
  return p;
}

const char* kernel_name() {
  const char* name = nullptr;
  if (sysquerypool_query(SQ_UNAMES, &name) != 0) abort();
  return name;
}

namespace {

install_dirs_t* dirs() {
  static install_dirs_t* found = find_install_dirs(0);
  return found;
}

sq_token in_dir(_sysquery_t_* q, const char* dir, const char* name) { return sq_ret(q, std::string(dir) + name); }

struct utsname* uts() {
  static struct utsname u;
  static bool read = false;
  if (!read) {
    if (uname(&u) != 0) abort();
    read = true;
  }
  return &u;
}

}  // namespace

sq_token sqf_SQ_TOLVA_CFG(_sysquery_t_* q) { return in_dir(q, dirs()->etc_dir, "/tolva.cfg"); }
sq_token sqf_SQ_TOLVA_MDA(_sysquery_t_* q) { return in_dir(q, dirs()->bin_dir, "/tolva_mda"); }
sq_token sqf_SQ_TOLVA_PIPE(_sysquery_t_* q) { return in_dir(q, dirs()->bin_dir, "/tolva_pipe"); }
sq_token sqf_SQ_TOLVA_ZMFI(_sysquery_t_* q) { return in_dir(q, dirs()->bin_dir, "/tolva_zmfi"); }
sq_token sqf_SQ_TOLVA_SET(_sysquery_t_* q) { return in_dir(q, dirs()->sbin_dir, "/tolva_set"); }
sq_token sqf_SQ_TOLVA_DAEMON(_sysquery_t_* q) { return in_dir(q, dirs()->sbin_dir, "/tolva_daemon"); }

sq_token sqf_SQ_HOSTNAME(_sysquery_t_* q) {
  char name[1025];
  if (gethostname(name, 1024) != 0) abort();
  // POSIX leaves open whether a truncated name is terminated, so the spare last byte is set here.
  name[1024] = 0;
  return sq_ret(q, name);
}

sq_token sqf_SQ_UNAMES(_sysquery_t_* q) { return sq_ret(q, uts()->sysname); }
sq_token sqf_SQ_UNAMER(_sysquery_t_* q) { return sq_ret(q, uts()->release); }

sq_token sqf_SQ_DUMPCFG_UPDATES(_sysquery_t_* q) {
  SQ_NEED(daemon, SQ_TOLVA_DAEMON);
  // The dump is taken whole before it is filtered: in a pipeline only the
  // last command's status counts, and a failed dump must fail the query,
  // not read as a configuration without settings.
  const std::string command = strf(
      "dump=$(%s --dumpcfg) && printf '%%s\\n' \"$dump\" | awk -F: '/^update/ { if ($3 == \"\") print "
      "$2\":\"$4\":\"$6; }'",
      sh_word(daemon).c_str());
  // A line "update:gwia::agent_enabled::yes" comes out as "gwia:agent_enabled:yes", the form that
  // dumpcfg_update searches. Lines whose third field is filled are dropped.
  char* text = nullptr;
  if (comsubst(command.c_str(), &text) != 0) return sq_eret_take(q, text);
  return sq_ret_take(q, text);
}

sq_token sqf_SQ_TOLVA_DAEMON_RESTART(_sysquery_t_* q) {
  SQ_NEED(kernel, SQ_UNAMES);
  static const struct {
    const char* kernel;
    const char* command;
  } table[] = {
      {"Linux", "/etc/init.d/tolva restart"},
      {"FreeBSD", "/usr/local/etc/rc.d/tolva.sh restart"},
      {"NetBSD", "/etc/rc.d/tolva restart"},
      {"SunOS", "/etc/init.d/tolva restart"},
  };
  for (const auto& row : table)
    if (strcmp(kernel, row.kernel) == 0) return sq_ret(q, row.command);
  // On other kernels the step is only a message; echo succeeds, so the steps chained after it
  // still run.
  return sq_ret(q, "echo '!!! Reboot this machine !!!'");
}
