// tolva_cli: scans every file named on its command line through the scanning
// daemon and prints one result line per file and one per scan-log entry; its
// exit status is the most severe action the daemon chose (at least 1 after a
// local error). One daemon connection serves the whole run: the settings
// section "cli", then one HOP per file with the file's own descriptor (no
// copy is made). The walk into directories follows links, so it remembers the
// directories on its current path and never enters one of them again: no
// tree, however its links are laid, makes it endless.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "agent/agentparse.h"
#include "agent/agentstart.h"
#include "agent/commands.h"
#include "agent/daemon.h"
#include "agent/loopsocket.h"
#include "agent/mailfilter.h"
#include "agent/verdict.h"
#include "log/log.h"
#include "misc/startup.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/buffer.h"
#include "platform/catalogue.h"
#include "platform/list.h"

namespace {

constexpr const char* kVersion = "4.5.11";

struct cli_setup {
  int subdir = 0;
  char* syslog_facility = nullptr;
  char* syslog_class = nullptr;
};

cli_setup setup;
int exit_status = 0;

void raise_status(int value) {
  if (value > exit_status) exit_status = value;
}

// perror, with the result lines before it in order even when both streams
// go to one pipe.
void report_error(const char* given) {
  const int e = errno;
  fflush(stdout);
  errno = e;
  perror(given);
  raise_status(1);
}

// A directory on the current path of the walk, by device and inode.
using dir_id = std::pair<dev_t, ino_t>;

void cliprinter(const scanlog_t* e, void*) {
  printf("%s:", e->object);
  const char* threat = strcmp(e->threat, "is OK") == 0 ? "" : e->threat;
  if (!*threat && !*e->action && !*e->info) {
    printf(" %s\n", "clean");
    return;
  }
  if (*threat) printf(" %s=\"%s\"", "virus", threat);
  if (*e->action) printf(" %s=\"%s\"", "action", e->action);
  if (*e->info) printf(" %s=\"%s\"", "info", e->info);
  putchar('\n');
}

void scan_file(SLoopSocket* s, const char* given, const char* canon) {
  // O_NONBLOCK: a file that turned into a FIFO since its status was taken
  // must not hang the open.
  const int base = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = open(canon, O_RDWR | base);
  if (fd < 0) fd = open(canon, O_RDONLY | base);
  if (fd < 0) {
    report_error(given);
    return;
  }
  buffer* scan_log = nullptr;
  scan_av_code av;
  hop_reason reason;
  const hop_action action =
      AgentCommandHOPF(HOP_FLAG_FINAL, s, "cli", nullptr, fd, nullptr, canon, &av, &scan_log, 0, 0, &reason);
  close(fd);
  printf("%s: action=\"%s\"\n", canon, hop_action_name(action));
  scanlogs_parse(scan_log, cliprinter, nullptr);
  BufferFree(scan_log);
  raise_status(action);
}

void scan_path(SLoopSocket* s, const char* given, const char* known_canon, std::vector<dir_id>& ancestors);


void scan_directory(SLoopSocket* s, const char* given, const char* canon, const struct stat& st,
                    std::vector<dir_id>& ancestors) {
  const dir_id id{st.st_dev, st.st_ino};
  for (const dir_id& a : ancestors) {
    if (a == id) {
      // A link back to a directory being walked: its files are scanned there.
      printf("%s: %s\n", canon, "skipped");
      return;
    }
  }
  DIR* dir = opendir(given);
  if (!dir) {
    report_error(given);
    return;
  }
  // The names are read first and the stream closed before descending, so the
  // depth of a tree never costs descriptors.
  std::string names;
  errno = 0;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // The entry's type leads its name: an entry that is no link has the
    // directory's canonical path and its own name as its canonical path.
    names.push_back(e->d_type == DT_LNK || e->d_type == DT_UNKNOWN ? '?' : '=');
    names.append(e->d_name);
    names.push_back('\0');
  }
  const int read_error = errno;
  closedir(dir);
  if (read_error) {
    errno = read_error;
    report_error(given);
  }
  ancestors.push_back(id);
  // A real path is absolute; a relative one is the given path kept after a
  // failed resolution, and its entries are resolved (and warned about) each.
  const bool resolved = canon[0] == '/';
  std::string child, child_canon;
  for (size_t pos = 0; pos < names.size();) {
    const bool plain = resolved && names[pos] == '=';
    const char* name = names.c_str() + pos + 1;
    const size_t len = strlen(name);
    child.assign(given).append("/").append(name, len);
    if (plain) {
      child_canon.assign(canon);
      if (child_canon.empty() || child_canon.back() != '/') child_canon.push_back('/');
      child_canon.append(name, len);
    }
    scan_path(s, child.c_str(), plain ? child_canon.c_str() : nullptr, ancestors);
    pos += len + 2;
  }
  ancestors.pop_back();
}

void scan_path(SLoopSocket* s, const char* given, const char* known_canon, std::vector<dir_id>& ancestors) {
  char* canon = known_canon ? xstrdup(known_canon) : getcanonpath(given, 0);
  struct stat st;
  if (stat(canon, &st) != 0) {
    report_error(given);
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)) {
    printf("%s: %s\n", canon, "skipped");
  } else if (S_ISDIR(st.st_mode)) {
    if (setup.subdir)
      scan_directory(s, given, canon, st, ancestors);
    else
      printf("%s: %s\n", canon, "skipped");
  } else {
    scan_file(s, given, canon);
  }
  free(canon);
}

}  // namespace

int main(int argc, char** argv) {
  // Started with standard output closed, the daemon connection would take
  // descriptor 1 and the result lines would go into the daemon's stream.
  mail_filter_sane_fds(false);
  tolva_init(argv[0], 1, 1);
  log_set_source(TOLVA_SOURCE_CLI);

  const char* description = getstring("IDBA_CLI_DESC|TOLVA Command line interface module");
  const cmdl_option options[] = {
      {0 | CMDL_HIDDEN, "subdir", nullptr, nullptr},
      {0, nullptr, nullptr, getstring("IDBA_LABEL_COMMON_OPTIONS|Common options:")},
      {'h', "help", nullptr, getstring("IDBA_CMDL_HELP|show help and quit")},
      {'v', "version", nullptr, getstring("IDBA_CMDL_VERSION|show version information and quit")},
      agent_settings_table_row,
      {0, nullptr, nullptr, nullptr},
  };
  struct_list* cmdline_vars = ListInit("cmdline", VariableFree);
  struct_list* objects = ListInit("objects", free);
  if (!cmdline_vars || !objects) xalloc_die();
  AgentParse parse{argc,
                   argv,
                   options,
                   getstring("IDBA_CLI_USAGE|Usage: tolva_cli [OPTIONS..] FILES.."),
                   description,
                   getstring("IDBA_CLI_FOOTER|Exit codes:\n  0  accept\n  1  defer\n  2  discard\n  3  reject"),
                   nullptr,
                   cmdline_vars,
                   objects};
  AgentParseArgv(&parse);
  if (ListSize(objects) == 0 && !agent_settings_table_only) {
    do_log(3, 1, "error", "%s", getstring("IDBA_NO_OBJS_TO_SCAN|No objects to scan selected"));
    exit(64);
  }

  setup.syslog_facility = xstrdup("");
  setup.syslog_class = xstrdup("");
  variable table[] = {
      {"subdir", nullptr, VAR_BOOL, &setup.subdir, 0},
      {"syslog_facility", nullptr, VAR_PSTR, &setup.syslog_facility, 0},
      {"syslog_class", nullptr, VAR_PSTR, &setup.syslog_class, 0},
      {nullptr, nullptr, (variable_type)0, nullptr, 0},
  };
  agent_settings_table("cli", table);

  SLoopSocket* s = AgentCONNECT(3);
  if (!s) exit(1);
  struct_list* gset_list = ListInit("gset_list", VariableFree);
  if (!gset_list) xalloc_die();
  if (AgentCommandGSET(s, "cli", gset_list, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) exit(1);
  if (agent_settings_load("cli", gset_list, table)) exit(64);
  VariableListLoad(cmdline_vars, table);
  const bool scan_bound_ok = agent_scan_timeout_load(gset_list);
  ListFree(gset_list);
  ListFree(cmdline_vars);

  if (!agent_facility_usable(setup.syslog_facility))
    agent_refuse("cli", "syslog_facility", agent_facility_takes, agent_exit::normal);
  log_init_syslog_log("tolva_cli", setup.syslog_facility, setup.syslog_class);
  do_log(0, LOG_CLASS_DEBUG, "debug", "%s, %s %s", description, getstring("IDBA_VERSION|Version"), kVersion);
  if (!scan_bound_ok) agent_refuse("cli", "timeout_scan", AGENT_SCAN_TIMEOUT_TAKES, agent_exit::normal);
  log_var(21, setup.subdir);
  log_var(2, setup.syslog_facility);
  log_var(3, setup.syslog_class);

  std::vector<dir_id> ancestors;
  for (list_item* it = ListFirst(objects); it; it = ListIteratorNext(it))
    scan_path(s, static_cast<const char*>(ListIteratorValue(it)), nullptr, ancestors);

  s->Release();
  // Result lines that never reached their reader are a local error too.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    perror("stdout");
    raise_status(1);
  }
  ListFree(objects);
  free(setup.syslog_facility);
  free(setup.syslog_class);
  return exit_status;
}
