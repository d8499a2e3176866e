// The milter agent's callbacks: one record per mail-server connection holds
// the unlinked spool file (reused for every message of the connection, and
// handed on emptied to a later connection), the envelope and the client's
// description. Each message is spooled with the agent's own Received line
// first, handed to the daemon at its end, and
// answered by the verdict; an accepted message that the daemon changed gets
// back the headers and the body as the daemon left them (one it left as it
// was gets no change). Only the end of a message is answered: the mail
// server sends the other steps without waiting. Every spool failure
// answers a temporary failure at the end of the message, so the mail
// server keeps it and retries: nothing is accepted that was not scanned.
// While the daemon scans, the mail server's connection is watched for its
// end: a message the mail server gave up on (closed or reset the
// connection, as on its own time-out) is given up at once, with the daemon
// connection closed, and the close callback frees the rest. libmilter
// keeps the connection's socket private; milter_io knows it from the
// thread's reads.
//
// A stop ends libmilter's main loop while its threads may be inside the
// callbacks (a scan waits for the daemon) or about to enter them (a thread
// reads on while the mail server writes), and what they use (OpenSSL's
// digests, the pool, the logging) goes with the process's destructors: the
// gate counts the callbacks and the messages under way, and the process
// ends only once it is closed with no callback left inside.
#include "tolva_smfi/mffi.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "agent/commands.h"
#include "agent/mailtext.h"
#include "agent/verdict.h"
#include "log/log.h"
#include "misc/variable.h"
#include "misc/xalloc.h"
#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/list.h"
#include "tolva_smfi/mffi_text.h"
#include "tolva_smfi/milter_io.h"

char ug_hostname[256];
unsigned smfi_sessions_count;
pthread_mutex_t ug_mutex_smfi_sessions_count;

namespace {

struct mffi_connection {
  char spool_path[1024];
  _qvn_file_t_* spool;
  struct_list* recipients;
  char* sender;
  char* host;
  char* helo;
  unsigned long sid;
  // The steps whose reply the mail server does not wait for (SMFIP_NR_*).
  unsigned long no_reply;
  // A step of the message failed where no reply could say so: the end of
  // the message answers a temporary failure.
  bool failed;
  // The blank line that ends the headers is in the spool.
  bool in_body;
  // Between the message's MAIL and its end: counted by the gate.
  bool in_message;
  // Something was written to the spool since it was last emptied (the
  // daemon may also have written to it).
  bool spool_used;
  // The digest of the spool as written, to tell whether the daemon changed
  // it, and the one of the spool as the daemon left it.
  EVP_MD_CTX* digest;
  EVP_MD_CTX* check;
  // The records alive, linked (see g_live).
  mffi_connection* prev;
  mffi_connection* next;
};

// Every record alive, from its making to the close callback: a session
// that libmilter ends after the stop closed the gate never gets its close
// callback, and its record stays here (not lost) until the process ends.
// Never destroyed.
std::mutex& g_live_lock = *new std::mutex;
mffi_connection* g_live = nullptr;

void live_add(mffi_connection* c) {
  std::lock_guard<std::mutex> hold(g_live_lock);
  c->next = g_live;
  if (g_live) g_live->prev = c;
  g_live = c;
}

void live_remove(mffi_connection* c) {
  std::lock_guard<std::mutex> hold(g_live_lock);
  (c->prev ? c->prev->next : g_live) = c->next;
  if (c->next) c->next->prev = c->prev;
}

// SHA-256, looked up once: named at the start of each digest, OpenSSL looks
// the algorithm up in its tables under a lock, twice a message.
const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  if (!md) abort();
  return md;
}

// Spool files of ended connections, emptied, for the connections that come:
// a file made and removed for each connection cost five system calls a
// message of a mail server that sends one message a connection. A spool
// goes into the pool only once empty, so nothing of one session's mail is
// in the file the next session gets, and one unused for kPoolSeconds is
// closed (a burst's files are gone a few seconds after it, as its threads).
constexpr int kPooledSpools = 64;
constexpr int kPoolSeconds = 5;
struct pooled_spool {
  _qvn_file_t_* file;
  char path[1024];
  time_t since;
};
// Never destroyed: the pool's thread may still use it while the process exits.
std::mutex& g_pool_lock = *new std::mutex;
pooled_spool g_pool[kPooledSpools];
int g_pooled = 0;
bool g_pool_watched = false;

// The pool's thread: once a second, the files unused too long are closed.
void* watch_pool(void*) {
  for (;;) {
    sleep(1);
    std::lock_guard<std::mutex> hold(g_pool_lock);
    const time_t now = time(nullptr);
    int kept = 0;
    for (int i = 0; i < g_pooled; ++i) {
      if (now - g_pool[i].since < kPoolSeconds) g_pool[kept++] = g_pool[i];
      else qvn_file_close(g_pool[i].file);
    }
    g_pooled = kept;
  }
}

// ---- the gate of the stop

// Never destroyed: libmilter's threads may pass it while the process exits.
struct session_gate {
  std::atomic<int> running{0};    // callbacks under way (with their replies)
  std::atomic<int> messages{0};   // messages between their MAIL and their end
  std::atomic<bool> stopping{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> follow{false};
  std::mutex lock;
  std::condition_variable changed;
};
session_gate& g_gate = *new session_gate;

// The stop waits on the counts once stopping is set: each count that falls
// to 0 then wakes it (under the lock, so no wake-up is lost).
void gate_changed(int was) {
  if (was != 1 || !g_gate.stopping.load()) return;
  std::lock_guard<std::mutex> hold(g_gate.lock);
  g_gate.changed.notify_all();
}

// The counts go up before the flags are read, and the stop sets its flag
// before it reads the counts: one of the two sees the other.
bool call_begins() {
  g_gate.running.fetch_add(1);
  if (!g_gate.closed.load()) return true;
  gate_changed(g_gate.running.fetch_sub(1));
  return false;
}

// This thread's call: inside a callback (whose writes of header and body
// changes go through libmilter's I/O too), or returned with its reply (if
// any) still to be written by libmilter. Counted until the thread is back
// in libmilter's I/O after the return.
enum class call_state { none, inside, returned };
thread_local call_state t_call = call_state::none;

void call_settled() {
  if (t_call != call_state::returned) return;
  t_call = call_state::none;
  gate_changed(g_gate.running.fetch_sub(1));
}

// Every callback passes the gate. A thread whose last call is still
// counted (libmilter calls abort and close one after the other) goes on
// under that count. A closed gate answers a temporary failure and touches
// nothing.
template <auto F>
struct gated;
template <typename... A, sfsistat (*F)(SMFICTX*, A...)>
struct gated<F> {
  static sfsistat call(SMFICTX* ctx, A... a) {
    if (t_call == call_state::none && !call_begins()) return SMFIS_TEMPFAIL;
    t_call = call_state::inside;
    const sfsistat r = F(ctx, a...);
    t_call = call_state::returned;
    if (!g_gate.follow.load(std::memory_order_relaxed)) call_settled();
    return r;
  }
};

// A message starts: false once the stop has begun (nothing new is taken).
bool message_begins(mffi_connection* c) {
  if (c->in_message) return true;
  g_gate.messages.fetch_add(1);
  if (g_gate.stopping.load()) {
    gate_changed(g_gate.messages.fetch_sub(1));
    return false;
  }
  c->in_message = true;
  return true;
}

void message_ends(mffi_connection* c) {
  if (!c || !c->in_message) return;
  c->in_message = false;
  gate_changed(g_gate.messages.fetch_sub(1));
}

// The steps answered by nothing: only the end of a message is answered, so
// the mail server streams the rest without waiting for each step.
constexpr unsigned long kNoReplySteps = SMFIP_NR_CONN | SMFIP_NR_HELO | SMFIP_NR_MAIL | SMFIP_NR_RCPT |
                                        SMFIP_NR_DATA | SMFIP_NR_HDR | SMFIP_NR_EOH | SMFIP_NR_BODY;
constexpr unsigned long kActions = SMFIF_ADDHDRS | SMFIF_CHGBODY | SMFIF_CHGHDRS;
// The steps the mail server need not send at all: the end of the headers
// shows at the first body chunk or the end of the message, DATA carries
// nothing, and unknown commands are not looked at.
constexpr unsigned long kSkippedSteps = SMFIP_NOEOH | SMFIP_NODATA | SMFIP_NOUNKNOWN;

// A step's answer: where the mail server waits for none, nothing, and a
// failure is kept for the end of the message.
sfsistat answer(mffi_connection* c, unsigned long step, sfsistat r) {
  if (!c || !(c->no_reply & step)) return r;
  if (r != SMFIS_CONTINUE) c->failed = true;
  return SMFIS_NOREPLY;
}

mffi_connection* new_connection(SMFICTX* ctx) {
  mffi_connection* c = static_cast<mffi_connection*>(xcalloc(1, sizeof *c));
  c->digest = EVP_MD_CTX_new();
  c->check = EVP_MD_CTX_new();
  if (!c->digest || !c->check) xalloc_die();
  // Ready from the start: a mail server may send a step out of order.
  if (EVP_DigestInit_ex(c->digest, sha256(), nullptr) != 1) abort();
  if (smfi_setpriv(ctx, c) != MI_SUCCESS) abort();
  live_add(c);
  return c;
}

// The connection's record, with the log session id of the connection set on
// the calling thread: libmilter may serve one connection from several of its
// threads over time.
mffi_connection* connection_of(SMFICTX* ctx) {
  mffi_connection* c = static_cast<mffi_connection*>(smfi_getpriv(ctx));
  if (c) log_set_sid(c->sid);
  return c;
}

sfsistat spool_write(mffi_connection* c, const void* bytes, size_t n) {
  // Once a write failed the message is answered as failed: no second error.
  if (c->failed) return SMFIS_TEMPFAIL;
  if (n == 0) return SMFIS_CONTINUE;
  if (EVP_DigestUpdate(c->digest, bytes, n) != 1) abort();
  c->spool_used = true;
  if (qvn_file_write(c->spool, bytes, n) != (ssize_t)n) {
    do_log(3, 1, "error", getstring("IDBA_ERROR_TEMPFILE_WRITE|Cannot write to temporary file: %s"),
           qvn_get_last_strerror());
    return SMFIS_TEMPFAIL;
  }
  return SMFIS_CONTINUE;
}

sfsistat spool_header(mffi_connection* c, const char* name, const char* value) {
  std::string line;
  line.append(name).append(": ").append(value ? value : "").append("\r\n");
  return spool_write(c, line.data(), line.size());
}

// The connection's spool: an empty one from the pool, else a new file.
// False when no file could be made.
bool take_spool(mffi_connection* c) {
  {
    std::lock_guard<std::mutex> hold(g_pool_lock);
    if (g_pooled > 0) {
      const pooled_spool& p = g_pool[--g_pooled];
      c->spool = p.file;
      memcpy(c->spool_path, p.path, sizeof c->spool_path);
      c->spool_used = false;
      return true;
    }
  }
  c->spool = qvn_get_temp_file_unlinked("smfitmp", c->spool_path, sizeof c->spool_path, nullptr);
  c->spool_used = false;
  return c->spool != nullptr;
}

// The connection's spool, emptied, back to the pool; closed when it cannot
// be emptied or the pool is full.
void give_spool(mffi_connection* c) {
  if (!c->spool) return;
  if (!c->spool_used || qvn_file_truncate(c->spool, 0) == 0) {
    std::lock_guard<std::mutex> hold(g_pool_lock);
    if (!g_pool_watched) {
      pthread_t id;
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      g_pool_watched = pthread_create(&id, &attr, watch_pool, nullptr) == 0;
      pthread_attr_destroy(&attr);
    }
    // Without its thread the pool would hold files for good.
    if (g_pool_watched && g_pooled < kPooledSpools) {
      pooled_spool& p = g_pool[g_pooled++];
      p.file = c->spool;
      memcpy(p.path, c->spool_path, sizeof p.path);
      p.since = time(nullptr);
      c->spool = nullptr;
      return;
    }
  }
  if (qvn_file_close(c->spool) != 0)
    do_log(3, 1, "error", getstring("IDBA_ERROR_TEMPFILE_CLOSE|Cannot close temporary file: %s"),
           qvn_get_last_strerror());
  c->spool = nullptr;
}

void replace_string(char** slot, char* value) {
  free(*slot);
  *slot = value;
}

sfsistat mffi_connect(SMFICTX* ctx, char* hostname, _SOCK_ADDR* hostaddr) {
  const unsigned number = mffi_next_session();
  // The process never forks once libmilter runs its connections.
  static const unsigned long pid = (unsigned long)getpid();
  const unsigned long sid = get_tolva_sid(pid, number / 256, number % 256);
  log_set_sid(sid);

  // The record is made at the negotiation, unless the mail server skipped it.
  mffi_connection* c = static_cast<mffi_connection*>(smfi_getpriv(ctx));
  if (!c) c = new_connection(ctx);
  // A mail server that connects twice on one session starts it over.
  ListFree(c->recipients);
  free(c->host);
  give_spool(c);
  c->sid = sid;
  c->recipients = ListInit("recipients", free);
  if (!c->recipients) xalloc_die();
  c->host = mffi_host_description(hostname, hostaddr);
  if (!take_spool(c)) {
    do_log(3, 1, "error", getstring("IDBA_ERROR_TEMPFILE_CREATE|Cannot create temporary file: %s"),
           qvn_get_last_strerror());
    return answer(c, SMFIP_NR_CONN, SMFIS_TEMPFAIL);
  }
  return answer(c, SMFIP_NR_CONN, SMFIS_CONTINUE);
}

// A connection whose spool could not be made refuses every step.
bool usable(const mffi_connection* c) { return c && c->spool; }

sfsistat mffi_helo(SMFICTX* ctx, char* helohost) {
  mffi_connection* c = connection_of(ctx);
  if (!usable(c)) return answer(c, SMFIP_NR_HELO, SMFIS_TEMPFAIL);
  replace_string(&c->helo, xstrdup(helohost ? helohost : ""));
  return answer(c, SMFIP_NR_HELO, SMFIS_CONTINUE);
}

sfsistat mffi_envfrom(SMFICTX* ctx, char** argv) {
  mffi_connection* c = connection_of(ctx);
  if (!usable(c)) return answer(c, SMFIP_NR_MAIL, SMFIS_TEMPFAIL);
  c->failed = false;
  c->in_body = false;
  // A stop under way takes no new message: the mail server keeps it.
  if (!message_begins(c)) {
    c->failed = true;
    return answer(c, SMFIP_NR_MAIL, SMFIS_TEMPFAIL);
  }
  if (EVP_DigestInit_ex(c->digest, sha256(), nullptr) != 1) abort();
  if (c->spool_used && qvn_file_truncate(c->spool, 0) != 0) {
    do_log(3, 1, "error", getstring("IDBA_ERROR_TEMPFILE_CLEAN|Cannot clean temporary file: %s"),
           qvn_get_last_strerror());
    return answer(c, SMFIP_NR_MAIL, SMFIS_TEMPFAIL);
  }
  c->spool_used = false;
  ListClear(c->recipients);
  replace_string(&c->sender, getmail(argv && argv[0] ? argv[0] : ""));

  char date[256] = "";
  const time_t now = time(nullptr);
  struct tm tm;
  if (!localtime_r(&now, &tm) || strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &tm) == 0) date[0] = '\0';
  char received[256];
  mffi_received_value(received, sizeof received, c->helo, c->host, ug_hostname, date);
  return answer(c, SMFIP_NR_MAIL, spool_header(c, "Received", received));
}

sfsistat mffi_envrcpt(SMFICTX* ctx, char** argv) {
  mffi_connection* c = connection_of(ctx);
  if (!usable(c)) return answer(c, SMFIP_NR_RCPT, SMFIS_TEMPFAIL);
  if (ListAppend(c->recipients, getmail(argv && argv[0] ? argv[0] : "")) != 0) xalloc_die();
  return answer(c, SMFIP_NR_RCPT, SMFIS_CONTINUE);
}

sfsistat mffi_header(SMFICTX* ctx, char* name, char* value) {
  mffi_connection* c = connection_of(ctx);
  if (!usable(c)) return answer(c, SMFIP_NR_HDR, SMFIS_TEMPFAIL);
  return answer(c, SMFIP_NR_HDR, spool_header(c, name ? name : "", value));
}

// The blank line after the headers, once per message.
sfsistat end_headers(mffi_connection* c) {
  if (c->in_body) return SMFIS_CONTINUE;
  c->in_body = true;
  return spool_write(c, "\r\n", 2);
}

sfsistat mffi_eoh(SMFICTX* ctx) {
  mffi_connection* c = connection_of(ctx);
  if (!usable(c)) return answer(c, SMFIP_NR_EOH, SMFIS_TEMPFAIL);
  return answer(c, SMFIP_NR_EOH, end_headers(c));
}

sfsistat mffi_body(SMFICTX* ctx, unsigned char* bytes, size_t length) {
  mffi_connection* c = connection_of(ctx);
  if (!usable(c)) return answer(c, SMFIP_NR_BODY, SMFIS_TEMPFAIL);
  const sfsistat r = end_headers(c);
  return answer(c, SMFIP_NR_BODY, r == SMFIS_CONTINUE ? spool_write(c, bytes, length) : r);
}

// The headers that the daemon may have changed, in the order they are
// handed back.
constexpr const char* kPushedHeaders[] = {"Subject", "X-VemoraResult", "Old-X-VemoraResult", "X-Vemora-AntiSpam"};
constexpr size_t kPushed = sizeof kPushedHeaders / sizeof kPushedHeaders[0];

// Hands the scanned copy back: the changed headers, then the whole body.
// 0 when the mail server took everything, 1 otherwise.
int mffi_eom_apply(SMFICTX* ctx, mffi_connection* c) {
  char* values[kPushed] = {};
  variable table[kPushed + 1] = {};
  for (size_t i = 0; i < kPushed; ++i) table[i] = {kPushedHeaders[i], nullptr, VAR_PSTR, &values[i], 0};
  table[kPushed] = {nullptr, nullptr, (variable_type)0, nullptr, 0};

  int failed = read_headers(table, c->spool) != 0;
  for (size_t i = 0; i < kPushed && !failed; ++i) {
    if (!values[i]) continue;
    char* value = mffi_header_value(values[i]);
    if (smfi_chgheader(ctx, const_cast<char*>(kPushedHeaders[i]), 1, value) != MI_SUCCESS) {
      do_log(3, 1, "error", getstring("IDBA_ERROR_CHANGE_HEADER|Cannot change header %s"), kPushedHeaders[i]);
      failed = 1;
    }
    free(value);
  }
  for (char* v : values) free(v);
  if (failed) return 1;

  unsigned char chunk[4096];
  bool any = false;
  for (;;) {
    const ssize_t got = qvn_file_read(c->spool, chunk, sizeof chunk);
    if (got < 0) {
      do_log(3, 1, "error", getstring("IDBA_ERROR_TEMPFILE_READ|Cannot read from temporary file: %s"),
             qvn_get_last_strerror());
      return 1;
    }
    if (got == 0) break;
    any = true;
    if (smfi_replacebody(ctx, chunk, (int)got) != MI_SUCCESS) {
      do_log(3, 1, "error", "%s", getstring("IDBA_ERROR_REPLACE_MAILBODY|Cannot replace message body"));
      return 1;
    }
  }
  if (!any && smfi_replacebody(ctx, chunk, 0) != MI_SUCCESS) {
    do_log(3, 1, "error", "%s", getstring("IDBA_ERROR_REPLACE_MAILBODY|Cannot replace message body"));
    return 1;
  }
  return 0;
}

// Whether the spool still holds exactly the bytes written: then the daemon
// changed nothing, and the mail server's copy stays as it is.
bool spool_unchanged(mffi_connection* c) {
  unsigned char written[EVP_MAX_MD_SIZE], now[EVP_MAX_MD_SIZE];
  unsigned written_len = 0, now_len = 0;
  if (EVP_DigestFinal_ex(c->digest, written, &written_len) != 1 ||
      EVP_DigestInit_ex(c->digest, sha256(), nullptr) != 1)
    abort();
  const int fd = qvn_file_fileno(c->spool);
  if (fd < 0) return false;
  EVP_MD_CTX* check = c->check;
  if (EVP_DigestInit_ex(check, sha256(), nullptr) != 1) abort();
  unsigned char chunk[32768];
  off_t offset = 0;
  bool ok = true;
  for (;;) {
    const ssize_t got = pread(fd, chunk, sizeof chunk, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    if (EVP_DigestUpdate(check, chunk, (size_t)got) != 1) abort();
    offset += got;
    // A short read of a file is its end (were it not, the digest differs
    // and the copy goes back: the safe side).
    if ((size_t)got < sizeof chunk) break;
  }
  if (EVP_DigestFinal_ex(check, now, &now_len) != 1) abort();
  return ok && now_len == written_len && memcmp(now, written, now_len) == 0;
}

sfsistat mffi_eom(SMFICTX* ctx) {
  mffi_connection* c = connection_of(ctx);
  // However it is answered, the message is over once this returns.
  struct ends {
    mffi_connection* c;
    ~ends() { message_ends(c); }
  } message{c};
  // A step that could not answer failed (its error is logged): the
  // message is deferred.
  if (!usable(c) || end_headers(c) != SMFIS_CONTINUE || c->failed) return SMFIS_TEMPFAIL;
  list_item* first = ListFirst(c->recipients);
  char* spec = UserSpecCreateMail(first ? static_cast<const char*>(ListIteratorValue(first)) : nullptr, c->sender);
  hop_reason reason = HOP_REASON_UNKNOWN;
  // A mail server that gave up on the message (its time-out) closes the
  // connection: the scan is dropped then, not waited for to its bound.
  const hop_action action = AgentHOPM(0, "smfi", spec, c->spool, c->spool_path, &reason, milter_io_session());
  free(spec);
  log_mail_scan_action(action);

  char text[128];
  switch (action) {
    case HOP_ACTION_ACCEPTED:
      if (spool_unchanged(c)) return SMFIS_CONTINUE;
      return mffi_eom_apply(ctx, c) == 0 ? SMFIS_CONTINUE : SMFIS_TEMPFAIL;
    case HOP_ACTION_DEFERRED:
      snprintf(text, sizeof text, "Deferred by TOLVA_SMFI (%s)", get_reason(reason));
      smfi_setreply(ctx, const_cast<char*>("450"), const_cast<char*>("4.7.0"), text);
      return SMFIS_TEMPFAIL;
    case HOP_ACTION_DISCARDED:
      // libmilter refuses a 2xx reply; the mail server answers on its own.
      snprintf(text, sizeof text, "Discarded by TOLVA_SMFI (%s)", get_reason(reason));
      smfi_setreply(ctx, const_cast<char*>("250"), const_cast<char*>("2.7.0"), text);
      return SMFIS_DISCARD;
    case HOP_ACTION_REJECTED:
      snprintf(text, sizeof text, "Rejected by TOLVA_SMFI (%s)", get_reason(reason));
      smfi_setreply(ctx, const_cast<char*>("550"), const_cast<char*>("5.7.0"), text);
      return SMFIS_REJECT;
  }
  abort();
}

// Nothing to do at DATA: a mail server that waits for its answer gets it at
// once; without one, the macros it sends at DATA and its first header
// would wait for our delayed acknowledgement over TCP (Nagle).
sfsistat mffi_data(SMFICTX* ctx) {
  mffi_connection* c = connection_of(ctx);
  return answer(c, SMFIP_NR_DATA, usable(c) ? SMFIS_CONTINUE : SMFIS_TEMPFAIL);
}

// The negotiation, as far as the mail server offers it: the actions that
// hand the scanned copy back, no reply for any step but the end of the
// message, and no command for the steps that carry nothing we use. The
// connection's record starts here.
sfsistat mffi_negotiate(SMFICTX* ctx, unsigned long actions, unsigned long steps, unsigned long, unsigned long,
                        unsigned long* our_actions, unsigned long* our_steps, unsigned long* our_f2,
                        unsigned long* our_f3) {
  if ((actions & kActions) != kActions) {
    do_log(3, 1, "error", "The mail server does not offer the header and body changes (actions 0x%lx)", actions);
    return SMFIS_REJECT;
  }
  *our_actions = kActions;
  *our_steps = steps & (kNoReplySteps | kSkippedSteps);
  *our_f2 = *our_f3 = 0;
  mffi_connection* c = static_cast<mffi_connection*>(smfi_getpriv(ctx));
  if (!c) c = new_connection(ctx);
  c->no_reply = *our_steps & kNoReplySteps;
  return SMFIS_CONTINUE;
}

// The mail server gave the message up (or the session failed within it).
sfsistat mffi_abort(SMFICTX* ctx) {
  message_ends(connection_of(ctx));
  return SMFIS_CONTINUE;
}

sfsistat mffi_close(SMFICTX* ctx) {
  mffi_connection* c = connection_of(ctx);
  if (!c) return SMFIS_CONTINUE;
  message_ends(c);
  give_spool(c);
  EVP_MD_CTX_free(c->digest);
  EVP_MD_CTX_free(c->check);
  ListFree(c->recipients);
  free(c->sender);
  free(c->host);
  free(c->helo);
  live_remove(c);
  free(c);
  smfi_setpriv(ctx, nullptr);
  return SMFIS_CONTINUE;
}

}  // namespace

volatile sig_atomic_t mffi_scans_given_up = 0;

void mffi_follow_libmilter(bool follow) { g_gate.follow.store(follow); }

void mffi_back_in_libmilter() { call_settled(); }

bool mffi_stop(int finish_ms, int give_up_ms) {
  session_gate& g = g_gate;
  g.stopping.store(true);
  std::unique_lock<std::mutex> hold(g.lock);
  const bool finished = g.changed.wait_for(hold, std::chrono::milliseconds(finish_ms),
                                           [&] { return g.running.load() == 0 && g.messages.load() == 0; });
  if (!finished) {
    const int left = g.messages.load();
    hold.unlock();
    do_log(2, 2, "warning", "The stop gives up on %d messages under way: the mail server keeps them for later", left);
    mffi_scans_given_up = 1;
    hold.lock();
  }
  g.closed.store(true);
  return g.changed.wait_for(hold, std::chrono::milliseconds(give_up_ms), [&] { return g.running.load() == 0; });
}

unsigned mffi_next_session() {
  if (pthread_mutex_lock(&ug_mutex_smfi_sessions_count) != 0) abort();
  if (++smfi_sessions_count > 0xFFFF) smfi_sessions_count = 0;
  const unsigned value = smfi_sessions_count;
  if (pthread_mutex_unlock(&ug_mutex_smfi_sessions_count) != 0) abort();
  return value;
}

struct smfiDesc mffi_desc = {
    .xxfi_name = const_cast<char*>("tolva_smfi"),
    // The library's own version: with version 2 libmilter never passes DATA
    // on, nor negotiates steps without replies.
    .xxfi_version = SMFI_VERSION,
    .xxfi_flags = kActions,
    .xxfi_connect = gated<mffi_connect>::call,
    .xxfi_helo = gated<mffi_helo>::call,
    .xxfi_envfrom = gated<mffi_envfrom>::call,
    .xxfi_envrcpt = gated<mffi_envrcpt>::call,
    .xxfi_header = gated<mffi_header>::call,
    .xxfi_eoh = gated<mffi_eoh>::call,
    .xxfi_body = gated<mffi_body>::call,
    .xxfi_eom = gated<mffi_eom>::call,
    .xxfi_abort = gated<mffi_abort>::call,
    .xxfi_close = gated<mffi_close>::call,
    .xxfi_unknown = nullptr,
    .xxfi_data = gated<mffi_data>::call,
    .xxfi_negotiate = gated<mffi_negotiate>::call,
};
