// Test program of the logging and start-up system tests: links the library
// and runs one scenario named by its first argument, so that the tests can
// watch its standard error, its exit status, the syslog catcher, the
// event-log queue and crash files from outside.
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/ipc.h"
#include "log/log.h"
#include "misc/startup.h"
#include "platform/catalogue.h"

namespace {

int usage() {
  fprintf(stderr, "usage: logprobe install|noinstall|edition|syslog FAC CLASSES|eventlog SOURCE TEXT...|"
                  "droproot|droproot_fail|segv|refobj|keys|keys_loud|sid\n");
  return 2;
}

// One line of each class with the conventions of the programs.
void log_every_class() {
  do_log(3, 1, "error", "line error");
  do_log(2, 2, "warning", "line warning");
  do_log(0, 4, "summ", "line summ");
  do_log(0, 8, "summ", "line summall");
  do_log(0, 0x10, "part", "line part");
  do_log(0, 0x20, "part", "line partall");
  do_log(0, 0x40, "info", "line info");
  do_log(0, 0x80, "debug", "line debug");
  do_log(0, 0x100, "debug_comm", "line debug_comm");
  do_log(0, 0x200, "debug_conn", "line debug_conn");
  do_log(0, 0x400, "debug_tmpf", "line debug_tmpf");
  do_log(0, 0x800, "debug_kext", "line debug_kext");
  do_log(0, 0x84, "debug", "line summ+debug");
  log_var(4, 3);
  log_var(11, 2);
  log_var(31, 0);
  log_var(30, (int64_t)5000000000);
  log_var(2, "mail");
  log_var(0, nullptr);
}

void print_ids() {
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  getresuid(&ru, &eu, &su);
  getresgid(&rg, &eg, &sg);
  printf("uid=%u,%u,%u gid=%u,%u,%u\n", ru, eu, su, rg, eg, sg);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "eventlog" && argc >= 3) log_set_source((int32_t)strtol(argv[2], nullptr, 0));
  tolva_init(argv[0], 1, 1);

  if (cmd == "install" || cmd == "noinstall") {
    install_dirs_t* d = find_install_dirs(0);
    printf("sbin=%s\netc=%s\nlocale=%s\n", d->sbin_dir, d->etc_dir, d->locale_dir);
    return 0;
  }
  if (cmd == "edition") {
    printf("edition=%u\n", tolva_itype ? tolva_itype->id : 0);
    printf("key=%s\n", tolva_itype ? tolva_itype->key : "");
    printf("text=%s\n", getstring("IDBA_PRODUCT_TEST|${ProductName} test"));
    printf("plural rule=%d\n", ngetstring_rule());
    return 0;
  }
  if (cmd == "syslog" && argc == 4) {
    log_init_syslog_log("logprobe", argv[2], argv[3]);
    log_every_class();
    return 0;
  }
  if (cmd == "eventlog" && argc >= 4) {
    // An optional syslog set-up lets a test watch the sender's own warning.
    if (argc >= 6) log_init_syslog_log("logprobe", argv[4], argv[5]);
    do_log(3, 1, "error", "%s", argv[3]);
    do_log(2, 2, "warning", "%s (warning)", argv[3]);
    do_log(0, 0x80, "debug", "%s (debug)", argv[3]);
    return 0;
  }
  if (cmd == "droproot") {
    // Real ids of an ordinary user, effective and saved ids of root.
    if (setresgid(2001, 0, 0) != 0 || setresuid(2000, 0, 0) != 0) return 3;
    print_ids();
    drop_root();
    print_ids();
    printf("regain=%s\n", setuid(0) == 0 || seteuid(0) == 0 ? "yes" : "no");
    return 0;
  }
  if (cmd == "droproot_fail") {
    // In a user namespace without id maps the real group id is the overflow
    // id, which cannot be set: drop_root must end the process.
    if (unshare(CLONE_NEWUSER) != 0) {
      perror("unshare");
      return 3;
    }
    drop_root();
    printf("survived\n");
    return 0;
  }
  if (cmd == "segv") {
    fflush(stdout);
    volatile uintptr_t bad = 0x10;  // read at run time: the compiler cannot see the fault
    *reinterpret_cast<volatile int*>(bad) = 1;
    return 0;
  }
  if (cmd == "refobj") {
    log_init_syslog_log("logprobe", "user", "error:warning");
    for (int e = 1; e <= 5; ++e) refobj_log(nullptr, (RefObjLogType)e);
    refobj_log(nullptr, REFOBJ_LOG_NOMEM);
    return 0;
  }
  if (cmd == "keys") {
    printf("%d %d\n", (int)ipc_get_key(PROJ_ID_PATHS, 1), (int)ipc_get_key(PROJ_ID_EVENTLOG, 1));
    return 0;
  }
  if (cmd == "keys_loud") {
    printf("%d\n", (int)ipc_get_key(PROJ_ID_PATHS, 0));
    return 0;
  }
  if (cmd == "sid") {
    do_log(1, 1, "error", "pid %ld", (long)getpid());
    return 0;
  }
  return usage();
}
