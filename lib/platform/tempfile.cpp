// Temporary files: the unique spool files of every agent (mode 0600,
// close-on-exec, open for reading and writing) and generated unique names.
// It never reuses an existing file: every name it hands out was created new.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/qvn_time.h"

_qvn_file_t_* qvn_file_from_fd_internal(int fd, const char* mode);


// An unset TMPDIR falls back to /tmp, but one set to an empty string is taken as it is. A small
// buffer cuts the name short, and the result is still 0.
int qvn_get_temp_dir(char* buffer, size_t size) {
  const char* t = getenv("TMPDIR");
  if (size) snprintf(buffer, size, "%s", t ? t : "/tmp");
  return 0;
}

// Builds the template in path, where mkostemp replaces the X's, so the caller finds the created
// name there. If size cuts off the end, the template lacks its six X's and mkostemp refuses it.
_qvn_file_t_* qvn_get_temp_file(const char* prefix, char* path, size_t size, const char* dir) {
  if (size == 0) {
    qvn_set_last_error(8);
    return nullptr;
  }
  std::vector<char> scratch(size + 1);
  if (dir) snprintf(scratch.data(), size, "%s", dir);
  else qvn_get_temp_dir(scratch.data(), size);
  qvn_append_dir_separator_m(scratch.data(), size);
  snprintf(path, size, "%s%s.XXXXXX", scratch.data(), prefix);
  int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) {
    qvn_set_errno(QVN_ETYPE_ERRNO, errno);
    return nullptr;
  }
  _qvn_file_t_* f = qvn_file_from_fd_internal(fd, "w+");
  if (!f) {
    // The file already exists on disk here, so its name is removed; errno is kept because unlink
    // may overwrite it.
    int e = errno;
    unlink(path);
    errno = e;
  }
  return f;
}

// The file lives on through its open descriptor alone; path still holds the name it had.
_qvn_file_t_* qvn_get_temp_file_unlinked(const char* prefix, char* path, size_t size, const char* dir) {
  _qvn_file_t_* f = qvn_get_temp_file(prefix, path, size, dir);
  if (f && unlink(path) != 0) {
    int e = errno;
    qvn_file_close(f);
    qvn_set_errno(QVN_ETYPE_ERRNO, e);
    return nullptr;
  }
  return f;
}

// Leaves the empty file in place on success, which keeps the name taken.
int qvn_get_temp_file_name(const char* prefix, char* path, size_t size, const char* dir) {
  _qvn_file_t_* f = qvn_get_temp_file(prefix, path, size, dir);
  if (!f) return -1;
  return qvn_file_close(f);
}

int qvn_create_temp_file_name_format(const char* format, char* path, size_t size, int (*test)(const char* path)) {
  std::string dir;
  const char* name_format = format;
  if (const char* slash = strrchr(format, '/')) {
    dir.assign(format, slash - format);
    // Two more bytes are needed for the slash and the NUL: "/a/b" needs a size of at least 6.
    if (dir.size() + 2 > size) {
      if (size) path[0] = '\0';
      qvn_set_last_error(8);
      return -1;
    }
    // A format such as "/name" leaves dir empty: the root needs no creating.
    if (!dir.empty() && qvn_directory_create(dir.c_str()) != 0) {
      if (size) path[0] = '\0';
      return -1;
    }
    dir += '/';
    name_format = slash + 1;
  } else {
    char tmp[1024];
    qvn_get_temp_dir(tmp, sizeof tmp);
    qvn_append_dir_separator_m(tmp, sizeof tmp);
    dir = tmp;
  }
  if (size == 0) {
    qvn_set_last_error(8);
    return -1;
  }
  FILETIME now = qvn_get_filetime();
  uint32_t seed = (uint32_t)now ^ (uint32_t)(now >> 32);
  unsigned pid = (unsigned)getpid();
  // The step is the XOR of the four pid bytes, taken as signed: pid 0x1234 gives 0x12 ^ 0x34 = 38.
  // Processes that start from the same seed thus tend to part ways on the next try.
  int8_t step = (int8_t)(uint8_t)(pid ^ (pid >> 8) ^ (pid >> 16) ^ (pid >> 24));
  // A pid such as 0x0101 gives 0, which would try the same name 32 times.
  if (step == 0) step = 1;
  for (int i = 0; i < 32; ++i) {
    int n = snprintf(path, size, "%s", dir.c_str());
    if (n >= 0 && (size_t)n < size) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      snprintf(path + n, size - n, name_format, seed);
#pragma GCC diagnostic pop
    }
    if (test(path) == 0) return 0;
    seed += (uint32_t)(int32_t)step;
  }
  path[0] = '\0';
  qvn_set_last_error(20);
  return -1;
}

// The create-new open is itself the test, so checking a name and claiming it are one step. The
// empty file stays.
static int create_new_for_writing(const char* path) {
  _qvn_file_t_* f = qvn_file_open(path, nullptr, QVN_FILE_WRITE, QVN_CREATE_NEW);
  if (!f) return -1;
  qvn_file_close(f);
  return 0;
}

int qvn_get_temp_file_name_format(const char* format, char* path, size_t size) {
  return qvn_create_temp_file_name_format(format, path, size, create_new_for_writing);
}
