// Placeholder of the per-thread error state until the full error module
// lands; keeps the interface of error.h so that other modules build.
#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace {
thread_local int t_kind = 0;
thread_local int t_code = 0;
}

void qvn_set_errno(qvn_etype_t kind, int code) { t_kind = kind; t_code = code; }
void qvn_set_last_error(unsigned code) { qvn_set_errno(QVN_ETYPE_QVN, (int)code); }
unsigned qvn_get_last_error() { return t_kind == QVN_ETYPE_QVN ? (unsigned)t_code : (t_code ? 1u : 0u); }
const char* qvn_get_last_strerror() { return t_kind == QVN_ETYPE_ERRNO ? strerror(t_code) : "Unspecified error"; }
unsigned qvn_get_error_errno(int e) { return e ? 1u : 0u; }
const char* tolva_strerror(int e) { return strerror(e); }
const char* addrinfo_strerror(int) { return "Resolver error"; }
const char* kestrin_strerror(int) { return "Kestrin error"; }
unsigned qvn_error_to_kestrin_error(unsigned c) { return c ? 5000u : 0u; }
