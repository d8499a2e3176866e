// Small fixtures shared by the platform file and socket tests: a private
// scratch directory removed with everything in it, and file helpers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

struct ScratchDir {
  std::string path;
  ScratchDir() {
    char tmpl[] = "/tmp/tolva_test.XXXXXX";
    char* p = mkdtemp(tmpl);
    if (!p) abort();
    path = p;
  }
  ~ScratchDir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool is_cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
inline bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }
