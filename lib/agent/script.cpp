// The alert-script runner shared by the agents. Values in the variables may
// come from outside (a URL, a method): they travel only as environment
// values of an execve, never through a shell or a command line.
#include "agent/script.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"
#include "platform/catalogue.h"
#include "platform/error.h"

// Merges the inherited environment with the caller's variables, forks, and waits for the child to
// end. A close-on-exec pipe carries the child's errno back when execve fails; a successful exec
// closes it, so the parent reads end of file and err stays 0. The script's own exit status is
// discarded.
extern char** environ;

int agent_run_script(const char* path, const char* argv0, const std::vector<std::string>& vars,
                     int log_exec_failure) {
  std::vector<char*> env;
  for (char** e = environ; e && *e; e++) {
    bool replaced = false;
    for (const std::string& v : vars) {
      size_t eq = v.find('=');
      // The equals sign is part of the comparison, so "URL=x" compares four bytes and replaces
      // "URL=old" but not "URLS=old".
      if (eq != std::string::npos && strncmp(*e, v.c_str(), eq + 1) == 0) replaced = true;
    }
    if (!replaced) env.push_back(*e);
  }
  for (const std::string& v : vars) env.push_back(const_cast<char*>(v.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(argv0), nullptr};
  int report[2] = {-1, -1};
  if (log_exec_failure && pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_FORK|Cannot fork: %s"), tolva_strerror(err));
    if (report[0] >= 0) {
      close(report[0]);
      close(report[1]);
    }
    return -1;
  }
  if (pid == 0) {
    execve(path, argv, env.data());
    int err = errno;
    if (report[1] >= 0 && write(report[1], &err, sizeof err) < 0) _exit(0);
    _exit(0);
  }
  int err = 0;
  if (report[1] >= 0) {
    // The parent's write end has to go first, or the read below would never see end of file after
    // a successful exec.
    close(report[1]);
    ssize_t r;
    while ((r = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (r != (ssize_t)sizeof err) err = 0;
    close(report[0]);
  }
  // An interrupted wait is repeated, so the child is reaped even when its exec failed.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (err) {
    do_log(3, LOG_CLASS_ERROR, "error", getstring("IDBA_ERROR_EXEC|Cannot execute %s: %s"), path,
           tolva_strerror(err));
    return -1;
  }
  return 0;
}
