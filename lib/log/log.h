// The one logging entry of every program. A line goes to standard error
// (route bit 0), to the scanning daemon's event log (route bit 1, the text
// alone) and to syslog (chosen by the class alone), each line carrying the
// session id of the thread that wrote it. Owns the process-wide logging state
// and the per-thread log contexts. A call with no destination must return
// before it formats anything: select loops log at debug level on every pass.
#pragma once

#include <cstdarg>
#include <cstdint>

// Process-wide logging state, one per program.
struct log_tolva_s {
  int to_stderr;   // standard error output is on; no program changes it
  int32_t source;  // event-log source id; 0 sends no event-log records
  int syslog_on;   // set by log_init_syslog_log
  int facility;    // syslog facility code, -1 until set
  int classes;     // bit set of the log classes that go to syslog
};
extern log_tolva_s log_tolva;

// Event-log source ids of the programs (tolva_inst and tolva_quar send none).
enum : int32_t {
  TOLVA_SOURCE_NONE = 0,
  TOLVA_SOURCE_CLI = 0x02000101,
  TOLVA_SOURCE_DAC = 0x02000102,
  TOLVA_SOURCE_FTP = 0x02000103,
  TOLVA_SOURCE_HTTP = 0x02000104,
  TOLVA_SOURCE_IMAP = 0x02000105,
  TOLVA_SOURCE_MDA = 0x02000106,
  TOLVA_SOURCE_PIPE = 0x02000108,
  TOLVA_SOURCE_POP3 = 0x02000109,
  TOLVA_SOURCE_SMFI = 0x0200010A,
  TOLVA_SOURCE_SMTP = 0x0200010B,
  TOLVA_SOURCE_ZMFI = 0x0200010D,
  TOLVA_SOURCE_ICAP = 0x0200010E,
  TOLVA_SOURCE_CGP = 0x02000111,
  TOLVA_SOURCE_GWIA = 0x02000113,
  TOLVA_SOURCE_MIRD = 0x02000401,
  TOLVA_SOURCE_WWWI = 0x0200050E,
};
// A program names its source once at the start of main (before any thread).
void log_set_source(int32_t source);

// Log class bits (the syslog_class setting names them).
enum : int {
  LOG_CLASS_ERROR = 0x1,
  LOG_CLASS_WARNING = 0x2,
  LOG_CLASS_SUMM = 0x4,
  LOG_CLASS_SUMM_ALL = 0x8,  // summary lines of accepted objects
  LOG_CLASS_PART = 0x10,
  LOG_CLASS_PART_ALL = 0x20,
  LOG_CLASS_INFO = 0x40,
  LOG_CLASS_DEBUG = 0x80,
  LOG_CLASS_DEBUG_COMM = 0x100,
  LOG_CLASS_DEBUG_CONN = 0x200,
  LOG_CLASS_DEBUG_TMPF = 0x400,
  LOG_CLASS_DEBUG_KEXT = 0x800,
};

// Per-thread log context, held in thread-specific storage.
struct log_ctx_t {
  uint64_t sid;       // session id
  unsigned char eventlog;  // 1: this thread's lines may go to the event log
};

long do_log(int route, int cls, const char* prefix, const char* format, ...) __attribute__((format(printf, 4, 5)));
long vdo_log(int route, int cls, const char* prefix, const char* format, va_list ap);
// Whether a line of this route and class would go anywhere: a caller whose
// arguments cost work to make (escaped copies) asks first.
bool log_wanted(int route, int cls);

// Creates the context key; the first call of tolva_init.
int init_tsd_log_key();
// Sets the calling thread's session id (nothing before the key exists).
void log_set_sid(unsigned long sid);
// (pid << 16) | ((a << 8) & 0xFFFF) | (b & 0xFF); a pid above 65535 is kept.
unsigned long get_tolva_sid(unsigned long pid, unsigned long a, unsigned long b);
// The calling thread's session id: 0 without context (before the key exists).
unsigned long log_get_sid();
// Sets the calling thread's event-log flag; a thread without context aborts.
void log_set_eventlog(int on);
// The calling thread's event-log flag, or -1 without context.
int log_get_eventlog();

// Syslog set-up from the settings syslog_facility and syslog_class; "none"
// switches syslog off. ident must live as long as the process.
void log_init_syslog_log(const char* ident, const char* facility, const char* classes);
struct mask_int_def;
// Names of the syslog_class setting, ended by a null name.
extern const mask_int_def syslog_class_defs[];
// Syslog priority of a class value: that of its highest known bit, else 0.
int log_class_priority(int cls);
// Syslog facility code of a facility name, or -1.
int log_facility_code(const char* name);
// Event-log level of a syslog priority; 0 (not sent) for debug.
unsigned priority2elevel(int priority);

// Builds and sends one event-log record (only to a queue created by root).
void send_el(int source, unsigned level, const char* text);

// One debug line per setting at start, looked up by id; an unknown id or a
// value of the wrong kind is a broken invariant and aborts.
void log_var(unsigned id, int value);
void log_var(unsigned id, int64_t value);
void log_var(unsigned id, const char* value);
inline void log_var(unsigned id, long long value) { log_var(id, (int64_t)value); }

// Failure events of the reference-counted objects.
enum RefObjLogType : int {
  REFOBJ_LOG_NOMEM = 0,
  REFOBJ_LOG_READ = 1,
  REFOBJ_LOG_ACCEPT = 2,
  REFOBJ_LOG_WRITE = 3,
  REFOBJ_LOG_CLOSE = 4,
};
class RefObj;
// Default failure reporter of RefObj: out of memory exits 71, the socket
// failures are warnings.
void refobj_log(RefObj* object, RefObjLogType event);
