// Per-thread error state of the platform layer: a kind (which code space)
// and a code, recorded by qvn_ functions on failure instead of errno, and
// the texts of every code space (C library errno, resolver, platform layer,
// scanning engine). Never fails visibly: missing state degrades to fixed
// codes and texts. Owns the per-thread state records; never logs.
#pragma once

enum qvn_etype_t : int {
  QVN_ETYPE_ERRNO = 0,    // C library errno value
  QVN_ETYPE_RESOLVER = 1, // getaddrinfo EAI_* code (negative)
  QVN_ETYPE_QVN = 2,      // platform-layer code (qvn_error_code)
  QVN_ETYPE_KESTRIN = 3,  // scanning-engine code
};

// Platform-layer codes: what qvn_get_last_error() returns and what
// qvn_set_last_error() records.
enum qvn_error_code : unsigned {
  QVN_ERROR_SUCCESS = 0,
  QVN_ERROR_UNSPEC = 1,
  QVN_ERROR_NOMEM = 2,
  QVN_ERROR_READ = 3,
  QVN_ERROR_WRITE = 4,
  QVN_ERROR_LASTERR_SUPPORT = 5,
  QVN_ERROR_EOF = 6,
  QVN_ERROR_FILE_CORRUPTED = 7,
  QVN_ERROR_INSUFFICIENT_BUFFER = 8,
  QVN_ERROR_NOTHING_TODO = 9,
  QVN_ERROR_INVALID_PARAMETER = 10, // EINVAL
  QVN_ERROR_FILE_NOT_FOUND = 11,    // ENOENT
  QVN_ERROR_PATH_NOT_FOUND = 12,
  QVN_ERROR_ACCESS_DENIED = 13,     // EACCES
  QVN_ERROR_SHARING_VIOLATION = 14,
  QVN_ERROR_TIMEOUT = 15,           // ETIMEDOUT
  QVN_ERROR_WOULD_BLOCK = 16,       // EAGAIN
  QVN_ERROR_INTERRUPTED = 17,       // EINTR
  QVN_ERROR_NOMODMAPDIR = 18,
  QVN_ERROR_LOCK_VIOLATION = 19,
  QVN_ERROR_FILE_EXISTS = 20,       // EEXIST
  QVN_ERROR_STREAM_NOT_READY = 21,
  QVN_ERROR_FILE_TOO_LARGE = 22,    // EFBIG
  QVN_ERROR_CONNECTION_REFUSED = 23,// ECONNREFUSED
  QVN_ERROR_DLOPEN = 24,
  QVN_ERROR_BROKEN_PIPE = 25,       // EPIPE, no text of its own
  QVN_ERROR_CONNECTION_RESET = 26,  // ECONNRESET, no text of its own
  QVN_ERROR_SCANNER_UNSPEC = 2000,
  QVN_ERROR_SCANNER_NOT_INITIALIZED = 2001,
  QVN_ERROR_SCANNER_CALL = 2002,
  QVN_ERROR_SCANNER_NOT_FOUND = 2003,
};

// Records kind and code in the calling thread's state (creating it).
void qvn_set_errno(qvn_etype_t kind, int code);
// qvn_set_errno(QVN_ETYPE_QVN, code).
void qvn_set_last_error(unsigned code);
// The platform-layer code of the thread's state; 0 for a thread that never
// recorded anything, 5 without state.
unsigned qvn_get_last_error();
// Text of the thread's state; never null, never to be freed.
const char* qvn_get_last_strerror();
// errno value to platform-layer code.
unsigned qvn_get_error_errno(int errno_value);
// Text of a platform-layer code.
const char* qvn_error_strerror(unsigned code);
// Message text of an errno value (catalogue text or the C library's).
const char* tolva_strerror(int errno_value);
// Text of a resolver (EAI_*) code.
const char* addrinfo_strerror(int code);
// Text of a scanning-engine code.
const char* kestrin_strerror(int code);
// Platform-layer code to scanning-engine code.
unsigned qvn_error_to_kestrin_error(unsigned code);
