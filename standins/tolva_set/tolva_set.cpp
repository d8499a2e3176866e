// tolva_set (stand-in): the settings tool of the scanning daemon's package,
// which the integrator's scripts run to change one value of the daemon's
// configuration file. "--section NAME 'key = value'" sets the key in that
// section (adding the section or the line when missing); "--section NAME
// 'key'" removes it. The file is rewritten through a new file beside it
// that replaces it by rename, so a failure never leaves it half written.
// Not part of the delivered system; links nothing of lib/.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void usage() {
  fprintf(stderr, "usage: tolva_set [--config FILE] --section NAME 'key = value' | 'key'\n");
  exit(64);
}

[[noreturn]] void fail(const char* what, const std::string& path) {
  fprintf(stderr, "tolva_set: %s %s: %s\n", what, path.c_str(), strerror(errno));
  exit(1);
}

std::string trim(const std::string& t) {
  const size_t a = t.find_first_not_of(" \t\r\n"), b = t.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

// The key of a settings line, or an empty text for a section, comment or blank.
std::string key_of(const std::string& line) {
  const std::string t = trim(line);
  if (t.empty() || t[0] == '#' || t[0] == ';' || t[0] == '[') return "";
  return trim(t.substr(0, t.find('=')));
}

bool is_section(const std::string& line, std::string* name) {
  const std::string t = trim(line);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  *name = trim(t.substr(1, t.size() - 2));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config = "/etc/opt/vemora/tolva/tolva.cfg", section, setting;
  bool have_setting = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--config" || a == "--section") && i + 1 < argc)
      (a == "--config" ? config : section) = argv[++i];
    else if (!have_setting && a.rfind("--", 0) != 0)
      setting = a, have_setting = true;
    else
      usage();
  }
  if (section.empty() || !have_setting) usage();
  const size_t eq = setting.find('=');
  const std::string key = trim(setting.substr(0, eq));
  if (key.empty() || key.find_first_of("[]#;") != std::string::npos) usage();
  const bool remove = eq == std::string::npos;
  const std::string new_line = remove ? "" : key + " = " + trim(setting.substr(eq + 1));

  std::vector<std::string> lines;
  mode_t mode = 0644;
  if (FILE* f = fopen(config.c_str(), "re")) {
    struct stat st;
    if (fstat(fileno(f), &st) == 0) mode = st.st_mode & 07777;
    char buf[8192];
    std::string cur;
    while (fgets(buf, sizeof buf, f)) {
      cur += buf;
      if (!cur.empty() && cur.back() == '\n') {
        cur.pop_back();
        lines.push_back(cur);
        cur.clear();
      }
    }
    if (ferror(f)) fail("cannot read", config);
    if (!cur.empty()) lines.push_back(cur);
    fclose(f);
  } else if (errno != ENOENT) {
    fail("cannot open", config);
  }

  // Where the section starts and ends; the value's line within it.
  std::string name;
  long start = -1, end = static_cast<long>(lines.size());
  for (long i = 0; i < static_cast<long>(lines.size()); ++i) {
    if (!is_section(lines[i], &name)) continue;
    if (start >= 0) {
      end = i;
      break;
    }
    if (name == section) start = i;
  }
  if (start < 0) {
    if (!remove) {
      lines.push_back("[" + section + "]");
      lines.push_back(new_line);
    }
  } else {
    bool done = false;
    for (long i = end - 1; i > start; --i) {
      if (key_of(lines[i]) != key) continue;
      if (remove) {
        lines.erase(lines.begin() + i);
      } else if (!done) {
        lines[i] = new_line;
        done = true;
      } else {
        lines.erase(lines.begin() + i);  // one value per key
      }
    }
    if (!remove && !done) {
      long at = end;
      while (at - 1 > start && trim(lines[at - 1]).empty()) --at;
      lines.insert(lines.begin() + at, new_line);
    }
  }

  std::string tmp = config + ".XXXXXX";
  const int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) fail("cannot create", tmp);
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      unlink(tmp.c_str());
      fail("cannot write", tmp);
    }
    off += static_cast<size_t>(n);
  }
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0 || close(fd) != 0) {
    unlink(tmp.c_str());
    fail("cannot write", tmp);
  }
  if (rename(tmp.c_str(), config.c_str()) != 0) {
    unlink(tmp.c_str());
    fail("cannot replace", config);
  }
  return 0;
}
