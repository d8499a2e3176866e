// Stand-in for qmail's queue program in the tests of the delivery agent
// wrapper: it takes the message on descriptor 0 and the envelope on
// descriptor 1, as the queue program does, reads both to their ends and
// records them, with its argument vector, in the directory named by
// QMAIL_QUEUE_RECORD ("message", "envelope", "argv" with every argument
// followed by a NUL). It exits with QMAIL_QUEUE_EXIT (default 0). It checks
// nothing else and queues nothing; it is not part of the delivered system.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

bool read_all(int fd, std::string* out) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

bool write_file(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = getenv("QMAIL_QUEUE_RECORD");
  if (!dir) return 81;
  std::string message, envelope, args;
  // A descriptor that cannot be read is recorded as missing (no file).
  const bool have_message = read_all(0, &message);
  const bool have_envelope = read_all(1, &envelope);
  for (int i = 0; i < argc; ++i) args.append(argv[i]).push_back('\0');
  const std::string base(dir);
  if ((have_message && !write_file(base + "/message", message)) ||
      (have_envelope && !write_file(base + "/envelope", envelope)) || !write_file(base + "/argv", args))
    return 81;
  const char* status = getenv("QMAIL_QUEUE_EXIT");
  return status ? atoi(status) : 0;
}
