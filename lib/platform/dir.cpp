// Directory creation with missing parents, removal, and listings that skip
// "." and "..". Owns the listing handles it returns; it never follows a
// listing outside the directory it was opened on.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/file.h"

int qvn_directory_create(const char* path) {
  if (mkdir(path, 0777) == 0 || errno == EEXIST) return 0;
  if (errno == ENOENT) {
    const char* slash = strrchr(path, '/');
    if (slash && slash != path) {
      std::string parent(path, slash - path);
      if (qvn_directory_create(parent.c_str()) != 0) return -1;
      if (mkdir(path, 0777) == 0 || errno == EEXIST) return 0;
    }
  }
  qvn_set_errno(QVN_ETYPE_ERRNO, errno);
  return -1;
}

int qvn_directory_delete(const char* path) {
  if (rmdir(path) == 0) return 0;
  qvn_set_errno(QVN_ETYPE_ERRNO, errno);
  return -1;
}

_qvn_dir_t_* qvn_dir_open(const char* path, const _qvn_filename_attrs_t_*) {
  auto* d = static_cast<_qvn_dir_t_*>(malloc(sizeof(_qvn_dir_t_)));
  char* copy = strdup(path);
  if (!d || !copy) {
    free(d);
    free(copy);
    qvn_set_errno(QVN_ETYPE_ERRNO, ENOMEM);
    return nullptr;
  }
  d->stream = opendir(path);
  if (!d->stream) {
    qvn_set_errno(QVN_ETYPE_ERRNO, errno);
    free(copy);
    free(d);
    return nullptr;
  }
  d->path = copy;
  return d;
}

int qvn_dir_next(_qvn_dir_t_* dir, const char** name, _qvn_file_info* info) {
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(dir->stream);
    if (!e) {
      if (errno) qvn_set_errno(QVN_ETYPE_ERRNO, errno);
      else qvn_set_last_error(6);  // end of the listing
      return -1;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (name) *name = e->d_name;
    // An entry that vanished since the listing was read still is an entry;
    // its record then says that nothing is known about it.
    qvn_fill_info2(dir->path, e->d_name, info);
    return 0;
  }
}

int qvn_dir_close(_qvn_dir_t_* dir) {
  if (!dir) return 0;
  int r = closedir(dir->stream);
  int e = errno;
  free(dir->path);
  free(dir);
  if (r != 0) {
    qvn_set_errno(QVN_ETYPE_ERRNO, e);
    return -1;
  }
  return 0;
}
