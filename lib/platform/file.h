// The platform layer's files, directories, temporary files, file information,
// the recursive mutex and the registry of once-initialised subsystems. It
// owns every open-file and listing handle it returns until the matching close
// call; it records failures in the per-thread error state and never reports
// them through errno alone. It never changes a file it was not asked to touch
// (modes, owners) and never leaves a descriptor it creates inheritable.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <dirent.h>

#include "platform/qvn_time.h"


// Per-path attributes of other platforms; always ignored here, callers pass null.
struct _qvn_filename_attrs_t_;

// ---------------------------------------------------------------- open files

// Access codes of qvn_file_open: the low two bits choose the direction.
enum : unsigned {
  QVN_FILE_READ = 1,
  QVN_FILE_WRITE = 2,
  QVN_FILE_RDWR = 3,
  QVN_FILE_LOCK = 0x100,             // advisory whole-file flock, never blocking
  QVN_FILE_UNBUFFERED = 0x1000000,   // the stream gets no buffer
};

// Creation kinds of qvn_file_open.
enum : int {
  QVN_CREATE_NEW = 1,         // fail when the file exists
  QVN_CREATE_ALWAYS = 2,      // create or truncate
  QVN_OPEN_EXISTING = 3,
  QVN_OPEN_ALWAYS = 4,        // open or create
  QVN_TRUNCATE_EXISTING = 5,  // open an existing file and empty it
};

// Attribute bits of file information.
enum : uint32_t {
  QVN_FILE_ATTRIBUTE_DIRECTORY = 8,
  QVN_FILE_ATTRIBUTE_SYMLINK = 16,  // the path is a symbolic link; the rest describes its target
  QVN_FILE_ATTRIBUTE_NORMAL = 64,   // regular file
};

struct _qvn_file_t_ {
  FILE* stream;     // close-on-exec descriptor underneath
  int attached_fd;  // returned by qvn_file_fileno and closed with the file; -1 when none
  int last_op;      // 0 none, 1 read, 2 write: a change of direction seeks first
};
typedef _qvn_file_t_* QVN_HFILE;

struct _qvn_file_info {
  FILETIME mtime;       // all bits set when unknown
  int64_t size;         // -1 when unknown
  uint32_t attributes;  // QVN_FILE_ATTRIBUTE_* bits
};

struct qvn_timespec64 {
  int64_t sec;
  int64_t nsec;
};

// Access and modification times: the last 32 bytes of the raw record.
struct QVN_FILE_UTIMENS {
  qvn_timespec64 atime;
  qvn_timespec64 mtime;
};

// The portable raw record of a file's owner, mode and times (machine byte order).
struct qvn_file_raw_info {
  char magic[4];  // "UNIX"
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  QVN_FILE_UTIMENS times;
};
static_assert(sizeof(qvn_file_raw_info) == 48);
static_assert(offsetof(qvn_file_raw_info, times) == 16);
constexpr size_t QVN_FILE_RAW_INFO_SIZE = 48;

// Path of the file most recently opened by qvn_file_open_timeout in the
// calling thread (per thread: the HTTP server opens files from many workers).
extern thread_local char last_filename[1024];

_qvn_file_t_* qvn_file_open(const char* path, const _qvn_filename_attrs_t_* attrs, unsigned access, int kind);
_qvn_file_t_* qvn_file_open_timeout(const char* path, const _qvn_filename_attrs_t_* attrs, unsigned access,
                                    int kind, int timeout_ms);
// Fewer than n bytes (without an error, -1) only at the end of the file.
ssize_t qvn_file_read(_qvn_file_t_* file, void* buffer, size_t n);
ssize_t qvn_file_write(_qvn_file_t_* file, const void* bytes, size_t n);
int qvn_file_flush(_qvn_file_t_* file);
int64_t qvn_file_seek(_qvn_file_t_* file, int64_t offset, int whence);
// Cuts (or extends) the file to length and sets the position there.
int qvn_file_truncate(_qvn_file_t_* file, int64_t length);
int64_t qvn_file_get_size(_qvn_file_t_* file);
int qvn_file_get_mtime(_qvn_file_t_* file, FILETIME* mtime);
int qvn_file_get_info(_qvn_file_t_* file, FILETIME* mtime, int64_t* size, uint32_t* attributes);
void qvn_file_set_fileno(_qvn_file_t_* file, int fd);
// The descriptor after the buffered bytes were written; -1 with the write
// error as the last error when they could not be.
int qvn_file_fileno(_qvn_file_t_* file);
int qvn_file_close(_qvn_file_t_* file);
ssize_t qvn_file_getdelim(_qvn_file_t_* file, char** line, size_t* capacity, int delimiter);
int qvn_file_get_raw_info(_qvn_file_t_* file, void* buffer, size_t* length);
int qvn_file_set_raw_info(_qvn_file_t_* file, const void* record, size_t length);
int qvn_file_lock(_qvn_file_t_* file, int64_t offset, int64_t length);
int qvn_file_unlock(_qvn_file_t_* file, int64_t offset, int64_t length);

// --------------------------------------------------------------------- paths

int qvn_fd_parse(const char* path);
int qvn_filename_get_info(const char* path, const _qvn_filename_attrs_t_* attrs, FILETIME* mtime, int64_t* size,
                          uint32_t* attributes);
int qvn_filename_get_attributes(const char* path, const _qvn_filename_attrs_t_* attrs, uint32_t* attributes);
int qvn_fill_info(const char* path, int fd, _qvn_file_info* info);
int qvn_fill_info2(const char* dir, const char* name, _qvn_file_info* info);
int qvn_get_file_mtime(const char* path, const _qvn_filename_attrs_t_* attrs, FILETIME* mtime);
int qvn_set_file_attributes(const char* path, const _qvn_filename_attrs_t_* attrs, uint32_t bits);
int qvn_filename_get_raw_info(const char* path, const _qvn_filename_attrs_t_* attrs, void* buffer, size_t* length);
int qvn_filename_set_raw_info(const char* path, const _qvn_filename_attrs_t_* attrs, const void* record,
                              size_t length);
int qvn_delete_file(const char* path, const _qvn_filename_attrs_t_* attrs);
enum : unsigned { QVN_RENAME_REPLACE = 1 };
int qvn_rename_file(const char* from, const _qvn_filename_attrs_t_* from_attrs, const char* to,
                    const _qvn_filename_attrs_t_* to_attrs, unsigned flags);
enum : unsigned { QVN_COPY_REPLACE = 1, QVN_COPY_APPEND = 2 };
int qvn_copy_file(const char* from, const _qvn_filename_attrs_t_* from_attrs, const char* to,
                  const _qvn_filename_attrs_t_* to_attrs, unsigned flags);
int qvn_copy_file_common(const char* from, const _qvn_filename_attrs_t_* from_attrs, const char* to,
                         const _qvn_filename_attrs_t_* to_attrs, unsigned flags);
int qvn_get_link_destination(const char* path, const _qvn_filename_attrs_t_* attrs, char* buffer, size_t size);
int qvn_get_long_path_name(const char* path, const _qvn_filename_attrs_t_* attrs, char* buffer, size_t size);
int64_t qvn_disk_free_space(const char* path);
int qvn_utimens(int fd, const char* path, const QVN_FILE_UTIMENS* times);
int qvn_fd_get_utimens(int fd, QVN_FILE_UTIMENS* times);
const char* qvn_basename(const char* path);
char* qvn_basename(char* path);
void qvn_append_dir_separator_m(char* text, size_t capacity);
void qvn_append_dir_separator_m(wchar_t* text, size_t capacity);
void qvn_append_dir_separator_m(char16_t* text, size_t capacity);

// --------------------------------------------------------------- directories

struct _qvn_dir_t_ {
  DIR* stream;
  char* path;
};

int qvn_directory_create(const char* path);
int qvn_directory_delete(const char* path);
_qvn_dir_t_* qvn_dir_open(const char* path, const _qvn_filename_attrs_t_* attrs);
int qvn_dir_next(_qvn_dir_t_* dir, const char** name, _qvn_file_info* info);
int qvn_dir_close(_qvn_dir_t_* dir);

// ----------------------------------------------------------- temporary files

int qvn_get_temp_dir(char* buffer, size_t size);
// Creates "<dir>/<prefix>.XXXXXX" (mode 0600, close-on-exec) open for reading
// and writing; the name stays in place and is written to path.
_qvn_file_t_* qvn_get_temp_file(const char* prefix, char* path, size_t size, const char* dir);
// The spool-file form: the same, with the name unlinked before it returns, so
// only the open file is left (path still tells the name it was created under).
_qvn_file_t_* qvn_get_temp_file_unlinked(const char* prefix, char* path, size_t size, const char* dir);
int qvn_get_temp_file_name(const char* prefix, char* path, size_t size, const char* dir);
int qvn_create_temp_file_name_format(const char* format, char* path, size_t size, int (*test)(const char* path));
int qvn_get_temp_file_name_format(const char* format, char* path, size_t size);

// ------------------------------------------------- descriptors and processes

int qvn_setfd_cloexec(int fd);
int qvn_fcntl_flags(int fd, int flags);
int qvn_setfd_noatime(int fd);
int qvn_execute(const char* path, char* const argv[]);

// ----------------------------------------------------- locks and subsystems

struct _qvn_lmutex_t_ {
  pthread_mutex_t mutex;
  std::atomic<pthread_t> owner;  // read by other threads only to learn it is not theirs
  std::atomic<uint64_t> depth;
};

_qvn_lmutex_t_* qvn_lmutex_create();
void qvn_lmutex_lock(_qvn_lmutex_t_* m);
int qvn_lmutex_trylock(_qvn_lmutex_t_* m);  // 0 locked, 1 busy
void qvn_lmutex_unlock(_qvn_lmutex_t_* m);
void qvn_lmutex_destroy(_qvn_lmutex_t_* m);

struct qvn_subsys_t {
  std::atomic<int> initialized;
  int (*init)();   // non-zero result: failure
  void (*fini)();  // may be null
};

int qvn_init();
int qvn_init_subsys(qvn_subsys_t* s);
int qvn_fini();

struct qvn_osdata_t {
  const char* os_name;
  char path_separator;
};
extern const qvn_osdata_t qvn_osdata;
