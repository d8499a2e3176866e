// Making the web interface's key and certificate file with the openssl
// tool. The tool runs as a plain child process: its arguments are fixed
// except the file path, which is one argument of its own; the subject
// answers go to its standard input. The child's environment is the
// program's without the page credentials, and its file-creation mask keeps
// the key readable by its owner only. Nothing here goes through a shell.
#include "tolva_wwwi/certificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "misc/startup.h"

extern char** environ;

namespace {

// The tool's full path from the search path (/usr/pkg/bin first on a BSD's
// Linux emulation), found before the fork so the child only calls execve.
std::string find_tool(const char* name) {
  std::string dirs = get_osid() == OSID_LINUX_EMUL ? "/usr/pkg/bin:" : "";
  const char* path = getenv("PATH");
  dirs += path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = end > start ? dirs.substr(start, end - start) : std::string(1, '.');
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace

void wwwi_common_name(const char* listen_addr, char* name, size_t len) {
  if (len == 0) return;
  name[0] = '\0';
  char host[512] = "";
  in_addr v4;
  const char* source = listen_addr ? listen_addr : "";
  if (*source && inet_pton(AF_INET, source, &v4) == 1) {
    if (gethostname(host, sizeof host) != 0) host[0] = '\0';
    host[sizeof host - 1] = '\0';
    source = host;
  }
  size_t n = strcspn(source, "\r\n");
  if (n > 511) n = 511;
  if (n >= len) n = len - 1;
  memcpy(name, source, n);
  name[n] = '\0';
}

int wwwi_create_certificate(const char* path, const char* common_name) {
  std::string tool = find_tool("openssl");
  if (tool.empty()) return 1;
  // Country, state, locality, organisation, unit, common name, e-mail; a
  // full stop leaves a field empty.
  std::string answers = ".\n.\n.\ntolva\n.\n" + std::string(common_name) + "\n.\n";
  std::vector<std::string> args = {tool, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "365",
                                   "-sha256", "-keyout", path, "-out", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (strncmp(*e, "USERPASS=", 9) != 0) envp.push_back(*e);
  envp.push_back(nullptr);

  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return 1;
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    close(in[0]);
    close(in[1]);
    return 1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until execve.
    signal(SIGPIPE, SIG_DFL);
    umask(0177);
    if (dup2(in[0], 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(null_fd);
  bool written = pid > 0;
  if (written) {
    // A few hundred bytes: the pipe takes them whole; a tool that ends early
    // gives EPIPE (SIGPIPE is ignored here), which its status then reports.
    size_t off = 0;
    while (off < answers.size()) {
      ssize_t n = write(in[1], answers.data() + off, answers.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  close(in[1]);
  if (pid < 0) return 1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
