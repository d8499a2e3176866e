// Per-thread error state of the platform layer: a kind (which code space)
// and a code, recorded by qvn_ functions on failure instead of errno, and
// the texts of every code space. Never fails visibly: missing state degrades
// to fixed codes and texts.
#pragma once

enum qvn_etype_t : int {
  QVN_ETYPE_ERRNO = 0,    // C library errno value
  QVN_ETYPE_RESOLVER = 1, // getaddrinfo EAI_* code
  QVN_ETYPE_QVN = 2,      // platform-layer code
  QVN_ETYPE_KESTRIN = 3,  // scanning-engine code
};

void qvn_set_errno(qvn_etype_t kind, int code);
void qvn_set_last_error(unsigned code);
unsigned qvn_get_last_error();
const char* qvn_get_last_strerror();
unsigned qvn_get_error_errno(int errno_value);
const char* tolva_strerror(int errno_value);
const char* addrinfo_strerror(int code);
const char* kestrin_strerror(int code);
unsigned qvn_error_to_kestrin_error(unsigned code);
