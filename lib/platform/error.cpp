// Per-thread error state and the texts of the four code spaces. The state
// is an 8-byte record under one process-wide pthread key, made on a thread's
// first record or query and freed when the thread ends; without it every
// query degrades to fixed codes and texts. Texts come from the catalogue or
// the C library and are never freed; nothing here logs (logging reports
// through these texts).
#include "platform/error.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <netdb.h>
#include <pthread.h>

#include "platform/catalogue.h"

namespace {

// Failures arrive through qvn_set_errno as a kind and a raw code, and are translated only when
// somebody asks. A query switches on the stored kind and either maps the code to a platform-layer
// number or looks up its text in the constant tables. Both paths start at get_state, so a query on
// a new thread also creates its record. Table rows may point to an errno value instead of holding
// words, which sends them on to tolva_strerror. Nothing clears a record on success, so it means
// something only right after a call has reported failure.
struct error_state {
  int32_t kind;
  int32_t code;
};
static_assert(sizeof(error_state) == 8);

// Holds a usable key only when g_key_ok is true; get_state checks that flag before it touches the
// key.
pthread_key_t g_key;
// Written only inside make_key. Reading it after pthread_once needs no lock, because pthread_once
// returns only when the initialiser has finished.
bool g_key_ok = false;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

// Runs once per process, so a failed key creation is not tried again and each thread then stays
// without state. Because free is the key's destructor, the stored pointer must come from the
// malloc family.
void make_key() { g_key_ok = pthread_key_create(&g_key, free) == 0; }

// The calling thread's state, made zero-filled on first use; null when the
// key or the allocation failed.
error_state* get_state() {
  // Has to come before the flag is read: the first caller creates the key while concurrent callers
  // wait here.
  pthread_once(&g_once, make_key);
  if (!g_key_ok) return nullptr;
  auto* st = static_cast<error_state*>(pthread_getspecific(g_key));
  // pthread_getspecific gives null until this thread has stored a record, so only a thread's first
  // call goes on to allocate.
  if (st) return st;
  // calloc, not xcalloc: a thread without memory just has no state.
  st = static_cast<error_state*>(calloc(1, sizeof *st));
  // Nothing is stored in this case, so the thread's next call tries the allocation again.
  if (!st) return nullptr;
  // A record that cannot be attached to the thread would be lost and allocated anew on each call,
  // so this failure ends the process instead of degrading.
  if (pthread_setspecific(g_key, st) != 0) abort();
  // The zero fill matters: kind 0 is QVN_ETYPE_ERRNO and code 0 maps to QVN_ERROR_SUCCESS, so an
  // untouched record reads as "no error".
  return st;
}

// Pairs an errno value with the complete "identifier|English text" string, which is handed to
// getstring undivided.
struct errno_text {
  int err;
  const char* literal;
};
// Values without a row are still valid input: tolva_strerror passes them to the C library. EAGAIN
// and EINTR take that route, for instance. The scan is linear, so the order of rows does not
// matter.
constexpr errno_text k_errno_texts[] = {
    {EPERM, "IDBA_ERROR_EPERM|Operation not permitted"},
    {ENOENT, "IDBA_ERROR_ENOENT|No such file or directory"},
    {EIO, "IDBA_ERROR_EIO|Input/output error"},
    {ENOMEM, "IDBA_ERROR_ENOMEM|Cannot allocate memory"},
    {EACCES, "IDBA_ERROR_EACCES|Permission denied"},
    {EBUSY, "IDBA_ERROR_EBUSY|Device or resource busy"},
    {EEXIST, "IDBA_ERROR_EEXIST|File exists"},
    {ENOTDIR, "IDBA_ERROR_ENOTDIR|Not a directory"},
    {EISDIR, "IDBA_ERROR_EISDIR|Is a directory"},
    {EINVAL, "IDBA_ERROR_EINVAL|Invalid argument"},
    {EFBIG, "IDBA_ERROR_EFBIG|File too large"},
    {ENOSPC, "IDBA_ERROR_ENOSPC|No space left on device"},
    {EROFS, "IDBA_ERROR_EROFS|Read-only file system"},
    {ENAMETOOLONG, "IDBA_ERROR_ENAMETOOLONG|File name too long"},
    {ENOTEMPTY, "IDBA_ERROR_ENOTEMPTY|Directory not empty"},
    {ELOOP, "IDBA_ERROR_ELOOP|Too many levels of symbolic links"},
    {ECONNABORTED, "IDBA_ERROR_ECONNABORTED|Connection aborted"},
    {ECONNRESET, "IDBA_ERROR_ECONNRESET|Connection reset by peer"},
    {ETIMEDOUT, "IDBA_ERROR_ETIMEDOUT|Connection timed out"},
    {ECONNREFUSED, "IDBA_ERROR_ECONNREFUSED|Connection refused"},
    {EHOSTDOWN, "IDBA_ERROR_EHOSTDOWN|Host is down"},
    {EHOSTUNREACH, "IDBA_ERROR_EHOSTUNREACH|No route to host"},
    {ENOMEDIUM, "IDBA_ERROR_ENOMEDIUM|No medium found"},
};
// Adding or dropping a row breaks the build until this count is changed too, which guards against
// accidental edits.
static_assert(std::size(k_errno_texts) == 23);

// One row of the errno to platform-layer translation. Several errno values may share a code, so it
// cannot be reversed.
struct errno_map {
  int err;
  unsigned code;
};
// The mapping loses detail: ENOENT and ENOTDIR both become 11, ERANGE and ENAMETOOLONG both become
// 8. An errno without a row comes out as QVN_ERROR_UNSPEC. EWOULDBLOCK needs no row of its own
// because it equals EAGAIN on Linux.
constexpr errno_map k_errno_map[] = {
    {0, QVN_ERROR_SUCCESS},
    {ENOENT, QVN_ERROR_FILE_NOT_FOUND},
    {ENOTDIR, QVN_ERROR_FILE_NOT_FOUND},
    {EINTR, QVN_ERROR_INTERRUPTED},
    {EIO, QVN_ERROR_READ},
    {EAGAIN, QVN_ERROR_WOULD_BLOCK},
    {EINPROGRESS, QVN_ERROR_WOULD_BLOCK},
    {ENOMEM, QVN_ERROR_NOMEM},
    {EACCES, QVN_ERROR_ACCESS_DENIED},
    {EFAULT, QVN_ERROR_INVALID_PARAMETER},
    {EINVAL, QVN_ERROR_INVALID_PARAMETER},
    {EPIPE, QVN_ERROR_BROKEN_PIPE},
    {ERANGE, QVN_ERROR_INSUFFICIENT_BUFFER},
    {ENAMETOOLONG, QVN_ERROR_INSUFFICIENT_BUFFER},
    {ECONNRESET, QVN_ERROR_CONNECTION_RESET},
    {ETIMEDOUT, QVN_ERROR_TIMEOUT},
    {ECONNREFUSED, QVN_ERROR_CONNECTION_REFUSED},
};

// A text of a table: a catalogue literal, a plain text, or the text of an
// errno value.
enum text_kind { K_LIT, K_PLAIN, K_ERRNO };
// The kind decides which member counts: K_LIT and K_PLAIN rows use text and leave err at 0, while
// K_ERRNO rows use err and have a null text.
struct coded_text {
  unsigned code;
  text_kind kind;
  const char* text;
  int err;
};

// Follows a row to its final words. A K_ERRNO row shares the wording of the errno tables: platform
// code 13 leads to EACCES and from there to "Permission denied". Plain texts bypass getstring.
const char* text_of(const coded_text& t) {
  switch (t.kind) {
    case K_LIT: return getstring(t.text);
    case K_PLAIN: return t.text;
    case K_ERRNO: return tolva_strerror(t.err);
  }
  // Reached only by a kind outside the enum; a new text_kind needs its own case above.
  abort();
}

// Codes 25 and 26 have no row, so asking for their text by number gives "Unknown error". The
// numbers must agree with qvn_error_code in error.h; no check ties the two together.
constexpr coded_text k_qvn_texts[] = {
    {0, K_LIT, "IDBA_ERROR_QVN_SUCCESS|Success", 0},
    {1, K_LIT, "IDBA_ERROR_QVN_UNSPEC|Unspecified error", 0},
    {2, K_ERRNO, nullptr, ENOMEM},
    {3, K_LIT, "IDBA_ERROR_QVN_READ|Read error", 0},
    {4, K_LIT, "IDBA_ERROR_QVN_WRITE|Write error", 0},
    {5, K_LIT, "IDBA_ERROR_QVN_LASTERR_SUPPORT|Last error unsupported", 0},
    {6, K_LIT, "IDBA_ERROR_QVN_EOF|End of file", 0},
    {7, K_LIT, "IDBA_ERROR_QVN_FILE_CORRUPTED|File is corrupted", 0},
    {8, K_LIT, "IDBA_ERROR_QVN_INSUFFICIENT_BUFFER|Insufficient buffer", 0},
    {9, K_LIT, "IDBA_ERROR_QVN_NOTHING_TODO|Nothing to do", 0},
    {10, K_ERRNO, nullptr, EINVAL},
    {11, K_ERRNO, nullptr, ENOENT},
    {12, K_LIT, "IDBA_ERROR_QVN_PATH_NOT_FOUND|Path not found", 0},
    {13, K_ERRNO, nullptr, EACCES},
    {14, K_LIT, "IDBA_ERROR_QVN_SHARING_VIOLATION|Sharing violation", 0},
    {15, K_ERRNO, nullptr, ETIMEDOUT},
    {16, K_ERRNO, nullptr, EAGAIN},
    {17, K_ERRNO, nullptr, EINTR},
    {18, K_LIT, "IDBA_ERROR_QVN_NOMODMAPDIR|Modules mapping directory not found", 0},
    {19, K_LIT, "IDBA_ERROR_QVN_LOCK_VIOLATION|Lock violation", 0},
    {20, K_ERRNO, nullptr, EEXIST},
    {21, K_PLAIN, "Stream not ready", 0},
    {22, K_ERRNO, nullptr, EFBIG},
    {23, K_ERRNO, nullptr, ECONNREFUSED},
    {24, K_LIT, "IDBA_ERROR_QVN_DLOPEN|Cannot load library", 0},
    {2000, K_LIT, "IDBA_ERROR_QVN_SCANNER_UNSPEC|Unspecified scanner error", 0},
    {2001, K_LIT, "IDBA_ERROR_QVN_SCANNER_NOT_INITIALIZED|Scanner not initialized", 0},
    {2002, K_LIT, "IDBA_ERROR_QVN_SCANNER_CALL|Error in scanner call", 0},
    {2003, K_LIT, "IDBA_ERROR_QVN_SCANNER_NOT_FOUND|Scanner not found", 0},
};

// Different codes may share a text, as 7010, 7011 and 7012 all do through EINVAL, so a message
// does not identify its code. Code 14010 is also singled out by number in qvn_get_last_error.
constexpr coded_text k_kestrin_texts[] = {
    {0, K_LIT, "IDBA_ERROR_QVN_SUCCESS|Success", 0},
    {5000, K_PLAIN, "Kestrin error", 0},
    {5001, K_PLAIN, "Exception", 0},
    {6000, K_LIT, "IDBA_ERROR_QVN_FILE_CORRUPTED|File is corrupted", 0},
    {6001, K_LIT, "IDBA_ERROR_QVN_MODULE_NOT_COMPATIBLE|Module not compatible", 0},
    {6002, K_ERRNO, nullptr, ENOENT},
    {6003, K_ERRNO, nullptr, ENOMEM},
    {6004, K_PLAIN, "Module changed", 0},
    {6005, K_LIT, "IDBA_ERROR_QVN_FILE_OPEN|Cannot open file", 0},
    {6006, K_PLAIN, "Invalid application type", 0},
    {6007, K_PLAIN, "Module already loaded", 0},
    {6008, K_PLAIN, "Module already attached", 0},
    {7000, K_PLAIN, "Not supported", 0},
    {7001, K_PLAIN, "Module init", 0},
    {7002, K_ERRNO, nullptr, ENOMEM},
    {7003, K_LIT, "IDBA_ERROR_QVN_FILE_OPEN|Cannot open file", 0},
    {7004, K_LIT, "IDBA_ERROR_QVN_FILE_READ|Cannot read from file", 0},
    {7005, K_LIT, "IDBA_ERROR_QVN_FILE_WRITE|Cannot write to file", 0},
    {7006, K_LIT, "IDBA_ERROR_QVN_SWAPFILE_CREATE|Cannot create swapfile", 0},
    {7007, K_LIT, "IDBA_ERROR_QVN_SWAPFILE_DELETE|Cannot delete swapfile", 0},
    {7008, K_LIT, "IDBA_ERROR_QVN_FILE_SEEK|Cannot seek in file", 0},
    {7009, K_LIT, "IDBA_ERROR_QVN_INSUFFICIENT_BUFFER|Insufficient buffer", 0},
    {7010, K_ERRNO, nullptr, EINVAL},
    {7011, K_ERRNO, nullptr, EINVAL},
    {7012, K_ERRNO, nullptr, EINVAL},
    {7013, K_PLAIN, "Failed", 0},
    {7014, K_LIT, "IDBA_ERROR_QVN_INVALID_SIGNATURE|Invalid signature", 0},
    {7015, K_LIT, "IDBA_ERROR_QVN_NOT_INITIALIZED|Not initialized", 0},
    {7016, K_LIT, "IDBA_ERROR_QVN_NOT_FOUND|Not found", 0},
    {7017, K_PLAIN, "No more", 0},
    {7018, K_LIT, "IDBA_ERROR_QVN_FILE_ACCESS_DENIED|File access denied", 0},
    {7019, K_LIT, "IDBA_ERROR_QVN_FILE_SHARING_VIOLATION|File sharing violation", 0},
    {7020, K_LIT, "IDBA_ERROR_QVN_PATH_NOT_FOUND|Path not found", 0},
    {7021, K_LIT, "IDBA_ERROR_QVN_FILE_LOCK_VIOLATION|File lock violation", 0},
    {7022, K_ERRNO, nullptr, ETIMEDOUT},
    {7500, K_LIT, "IDBA_ERROR_QVN_READ|Read error", 0},
    {7501, K_LIT, "IDBA_ERROR_QVN_READ|Read error", 0},
    {8000, K_LIT, "IDBA_ERROR_QVN_MISSING_SCANNER|Scanner is missing", 0},
    {9000, K_LIT, "IDBA_ERROR_QVN_FILE_OPEN|Cannot open file", 0},
    {9001, K_LIT, "IDBA_ERROR_QVN_READ|Read error", 0},
    {9002, K_LIT, "IDBA_ERROR_QVN_WRITE|Write error", 0},
    {9003, K_PLAIN, "Stream encode", 0},
    {9004, K_PLAIN, "Stream decode", 0},
    {9005, K_PLAIN, "Stream opened", 0},
    {9006, K_ERRNO, nullptr, EACCES},
    {9007, K_PLAIN, "Stream not opened", 0},
    {9008, K_PLAIN, "Stream not ready", 0},
    {9009, K_LIT, "IDBA_ERROR_QVN_FILE_SHARING_VIOLATION|File sharing violation", 0},
    {9010, K_PLAIN, "Stream not found", 0},
    {9011, K_LIT, "IDBA_ERROR_QVN_PATH_NOT_FOUND|Path not found", 0},
    {9500, K_PLAIN, "Session invalid type", 0},
    {10000, K_PLAIN, "Arch open", 0},
    {10001, K_PLAIN, "Arch EOA", 0},
    {10002, K_PLAIN, "Arch error", 0},
    {10003, K_PLAIN, "Arch unknown method", 0},
    {10004, K_PLAIN, "Arch CRC", 0},
    {10005, K_PLAIN, "Arch write", 0},
    {10006, K_PLAIN, "Arch memory", 0},
    {10007, K_PLAIN, "Arch wrong password", 0},
    {10008, K_PLAIN, "Arch broken file", 0},
    {10009, K_PLAIN, "Arch CRC or password", 0},
    {10010, K_PLAIN, "Arch not arch", 0},
    {10011, K_PLAIN, "Arch read", 0},
    {10012, K_PLAIN, "Arch broken archive", 0},
    {10013, K_PLAIN, "Arch no next vol", 0},
    {10014, K_PLAIN, "Arch bad archive", 0},
    {10015, K_PLAIN, "Arch no unpacker", 0},
    {10016, K_PLAIN, "Arch unpack error", 0},
    {10017, K_PLAIN, "Arch unsupported option", 0},
    {10018, K_PLAIN, "Arch cannot perform action", 0},
    {10019, K_PLAIN, "Arch error updating archive", 0},
    {10020, K_PLAIN, "Arch EOA error", 0},
    {10021, K_PLAIN, "Arch too many levels", 0},
    {11000, K_PLAIN, "Packet type mismatch", 0},
    {11001, K_ERRNO, nullptr, ENOMEM},
    {11002, K_PLAIN, "Packet no such attribute", 0},
    {11003, K_PLAIN, "Packet buffer too small", 0},
    {11004, K_PLAIN, "Packet unknown type", 0},
    {11005, K_PLAIN, "Packet give length", 0},
    {11006, K_PLAIN, "Packet import failed", 0},
    {11007, K_PLAIN, "Packet unknown format", 0},
    {11008, K_PLAIN, "Packet readonly", 0},
    {11009, K_PLAIN, "Packet not tree", 0},
    {11500, K_PLAIN, "Engine open error", 0},
    {11501, K_ERRNO, nullptr, EFBIG},
    {11502, K_ERRNO, nullptr, ETIMEDOUT},
    {12000, K_PLAIN, "Action error", 0},
    {12001, K_PLAIN, "Action error locked", 0},
    {12002, K_PLAIN, "Action error access denied", 0},
    {12003, K_PLAIN, "Action error file already exists", 0},
    {12004, K_PLAIN, "Action invalid", 0},
    {12005, K_PLAIN, "Action unable clean", 0},
    {12006, K_PLAIN, "Action clean restart needed", 0},
    {12007, K_PLAIN, "Action arch register", 0},
    {12008, K_PLAIN, "Action arch update", 0},
    {12009, K_PLAIN, "Action quarantine error", 0},
    {12010, K_PLAIN, "Action no cleaner", 0},
    {12011, K_PLAIN, "Action arch update parent", 0},
    {12012, K_PLAIN, "Action deferred", 0},
    {12200, K_PLAIN, "Action error register", 0},
    {12201, K_PLAIN, "Action error register not admin", 0},
    {12202, K_PLAIN, "Action error register not fixed", 0},
    {13000, K_PLAIN, "Firewall rules error", 0},
    {13001, K_PLAIN, "Invalid firewall info class", 0},
    {13002, K_PLAIN, "Invalid firewall xml", 0},
    {14001, K_ERRNO, nullptr, ENOSPC},
    {14002, K_PLAIN, "Ondrix storage out of range", 0},
    {14003, K_PLAIN, "Ondrix storage needs alloc", 0},
    {14004, K_LIT, "IDBA_ERROR_QVN_FILE_OPEN|Cannot open file", 0},
    {14005, K_LIT, "IDBA_ERROR_QVN_FILE_OPEN|Cannot open file", 0},
    {14006, K_PLAIN, "Ondrix cache not opened", 0},
    {14007, K_PLAIN, "Ondrix cache doesn't exist", 0},
    {14008, K_PLAIN, "Ondrix cache already exists", 0},
    {14009, K_ERRNO, nullptr, ENOSPC},
    {14010, K_ERRNO, nullptr, EFBIG},
    {14011, K_LIT, "IDBA_ERROR_QVN_FILE_CORRUPTED|File is corrupted", 0},
    {14012, K_PLAIN, "Ondrix cache exception", 0},
    {14013, K_PLAIN, "Ondrix cannot add object", 0},
    {14014, K_ERRNO, nullptr, ENOENT},
    {14015, K_PLAIN, "Ondrix object rejected", 0},
    {15000, K_LIT, "IDBA_ERROR_QVN_NOT_INITIALIZED|Not initialized", 0},
    {15001, K_ERRNO, nullptr, ENOSPC},
    {16001, K_PLAIN, "Zeph reload modules exception", 0},
};
// Like the count of the errno texts, this has to be updated together with the rows.
static_assert(std::size(k_kestrin_texts) == 123);

// The array length is deduced, so one function serves both tables. The result points into a
// constant table and stays valid for the whole run; callers must handle null for an unlisted code.
template <size_t N>
const coded_text* find_code(const coded_text (&tab)[N], unsigned code) {
  // A linear scan needs no sorted rows; if a code were listed twice, the first row would win.
  for (const auto& t : tab)
    if (t.code == code) return &t;
  return nullptr;
}

}  // namespace

// Overwrites the previous record, so only the latest failure is kept. Callers pass errno as an
// argument, which reads it before the calloc in get_state can change it.
void qvn_set_errno(qvn_etype_t kind, int code) {
  error_state* st = get_state();
  // The record is dropped silently; the caller still reports failure through its own return value.
  if (!st) return;
  st->kind = kind;
  st->code = code;
}

// The cast to int is undone by the cast back to unsigned in the queries, so the code survives the
// round trip.
void qvn_set_last_error(unsigned code) { qvn_set_errno(QVN_ETYPE_QVN, (int)code); }

// Reduces each kind to a platform-layer code. A recorded errno of ETIMEDOUT gives 15, the same
// number that qvn_select records directly on a time-out, so callers can test one value for both.
unsigned qvn_get_last_error() {
  const error_state* st = get_state();
  if (!st) return QVN_ERROR_LASTERR_SUPPORT;
  switch (st->kind) {
    case QVN_ETYPE_ERRNO: return qvn_get_error_errno(st->code);
    // Apart from lack of memory, resolver failures are not told apart here; qvn_get_last_strerror
    // still has the original code to describe them.
    case QVN_ETYPE_RESOLVER: return st->code == EAI_MEMORY ? QVN_ERROR_NOMEM : QVN_ERROR_UNSPEC;
    case QVN_ETYPE_QVN: return (unsigned)st->code;
    // Only 14010, whose text is that of EFBIG, keeps a meaning of its own. Other engine codes
    // merge into 2002.
    case QVN_ETYPE_KESTRIN: return st->code == 14010 ? QVN_ERROR_FILE_TOO_LARGE : QVN_ERROR_SCANNER_CALL;
  }
  // Reached when the stored kind is none of the four known values.
  return QVN_ERROR_LASTERR_SUPPORT;
}

// Works from the raw recorded code, not from the result of qvn_get_last_error, and so is more
// precise. After ENAMETOOLONG the number is 8, "Insufficient buffer", but the text here is "File
// name too long".
const char* qvn_get_last_strerror() {
  const error_state* st = get_state();
  // Without state the number query answers 5, while the text names lack of memory, a likely cause
  // of a missing record.
  if (!st) return tolva_strerror(ENOMEM);
  switch (st->kind) {
    case QVN_ETYPE_ERRNO: return tolva_strerror(st->code);
    case QVN_ETYPE_RESOLVER: return addrinfo_strerror(st->code);
    case QVN_ETYPE_QVN: return qvn_error_strerror((unsigned)st->code);
    case QVN_ETYPE_KESTRIN: return kestrin_strerror(st->code);
  }
  return qvn_error_strerror(QVN_ERROR_LASTERR_SUPPORT);
}

unsigned qvn_get_error_errno(int errno_value) {
  for (const auto& m : k_errno_map)
    if (m.err == errno_value) return m.code;
  // ENOSPC ends here, for example: its code is just 1, although its text remains specific.
  return QVN_ERROR_UNSPEC;
}

// Expects a platform-layer code; an errno value passed by mistake would match an unrelated row, as
// both number ranges start at 0.
const char* qvn_error_strerror(unsigned code) {
  if (const coded_text* t = find_code(k_qvn_texts, code)) return text_of(*t);
  return getstring("IDBA_ERROR_QVN_UNKNOWN|Unknown error");
}

// The catalogue table is tried first, and the C library covers the rest, including 0. K_ERRNO rows
// end up here too.
const char* tolva_strerror(int errno_value) {
  for (const auto& t : k_errno_texts)
    if (t.err == errno_value) return getstring(t.literal);
  // strerror's buffer is thread-local in glibc and its texts for known
  // values are constant; unknown values give "Unknown error N".
  return strerror(errno_value);
}

const char* addrinfo_strerror(int code) {
  // Uses the errno wording, so lack of memory reads the same whichever code space reported it.
  if (code == EAI_MEMORY) return tolva_strerror(ENOMEM);
  // Both resolver results, no address data and unknown name, are shown as one message.
  if (code == EAI_NODATA || code == EAI_NONAME) return getstring("IDBA_ERROR_HOST_NOT_FOUND|Host not found");
  return gai_strerror(code);
}

// A negative code turns into a large unsigned value that matches no row and gets the fallback
// text.
const char* kestrin_strerror(int code) {
  if (const coded_text* t = find_code(k_kestrin_texts, (unsigned)code)) return text_of(*t);
  // The fallback is the text of 2002, the code to which qvn_get_last_error reduces most engine
  // errors.
  return qvn_error_strerror(QVN_ERROR_SCANNER_CALL);
}

// Takes a platform-layer code, so an errno must go through qvn_get_error_errno first: ENOTDIR
// becomes 11 there and 7016, "Not found", here. The way back through qvn_get_last_error is not an
// inverse, since 7016 recorded as an engine code reads as 2002.
unsigned qvn_error_to_kestrin_error(unsigned code) {
  switch (code) {
    case 0: return 0;
    case 2: return 7002;
    case 3: return 7004;
    case 4: return 7005;
    case 8: return 7009;
    case 10: return 7010;
    case 11: return 7016;
    case 12: return 7020;
    case 13: return 7018;
    case 14: return 7019;
  }
  // Codes without a case, such as 24, become the general "Kestrin error"; a new platform code
  // lands here until it gets its own case.
  return 5000;
}
