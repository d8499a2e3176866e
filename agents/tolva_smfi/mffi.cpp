// The milter agent's callbacks: one record per mail-server connection holds
// the unlinked spool file (reused for every message of the connection), the
// envelope and the client's description. Each message is spooled with the
// agent's own Received line first, handed to the daemon at its end, and
// answered by the verdict; an accepted message gets back the headers and
// the body as the daemon left them. Every spool failure answers a temporary
// failure, so the mail server keeps the message and retries: nothing is
// accepted that was not scanned.
#include "tolva_smfi/mffi.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
};

// The connection's record, with the log session id of the connection set on
// the calling thread: libmilter may serve one connection from several of its
// threads over time.
mffi_connection* connection_of(SMFICTX* ctx) {
  mffi_connection* c = static_cast<mffi_connection*>(smfi_getpriv(ctx));
  if (c) log_set_sid(c->sid);
  return c;
}

sfsistat spool_write(mffi_connection* c, const void* bytes, size_t n) {
  if (n == 0) return SMFIS_CONTINUE;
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

void replace_string(char** slot, char* value) {
  free(*slot);
  *slot = value;
}

sfsistat mffi_connect(SMFICTX* ctx, char* hostname, _SOCK_ADDR* hostaddr) {
  const unsigned number = mffi_next_session();
  const unsigned long sid = get_tolva_sid((unsigned long)getpid(), number / 256, number % 256);
  log_set_sid(sid);

  mffi_connection* c = static_cast<mffi_connection*>(xcalloc(1, sizeof *c));
  c->sid = sid;
  c->spool = qvn_get_temp_file_unlinked("smfitmp", c->spool_path, sizeof c->spool_path, nullptr);
  if (!c->spool) {
    do_log(3, 1, "error", getstring("IDBA_ERROR_TEMPFILE_CREATE|Cannot create temporary file: %s"),
           qvn_get_last_strerror());
    free(c);
    return SMFIS_TEMPFAIL;
  }
  c->recipients = ListInit("recipients", free);
  if (!c->recipients) xalloc_die();
  c->host = mffi_host_description(hostname, hostaddr);
  if (smfi_setpriv(ctx, c) != MI_SUCCESS) abort();
  return SMFIS_CONTINUE;
}

sfsistat mffi_helo(SMFICTX* ctx, char* helohost) {
  mffi_connection* c = connection_of(ctx);
  // Without a record the connect callback already refused the connection.
  if (!c) return SMFIS_TEMPFAIL;
  replace_string(&c->helo, xstrdup(helohost ? helohost : ""));
  return SMFIS_CONTINUE;
}

sfsistat mffi_envfrom(SMFICTX* ctx, char** argv) {
  mffi_connection* c = connection_of(ctx);
  if (!c) return SMFIS_TEMPFAIL;
  if (qvn_file_truncate(c->spool, 0) != 0) {
    do_log(3, 1, "error", getstring("IDBA_ERROR_TEMPFILE_CLEAN|Cannot clean temporary file: %s"),
           qvn_get_last_strerror());
    return SMFIS_TEMPFAIL;
  }
  ListClear(c->recipients);
  replace_string(&c->sender, getmail(argv && argv[0] ? argv[0] : ""));

  char date[256] = "";
  const time_t now = time(nullptr);
  struct tm tm;
  if (!localtime_r(&now, &tm) || strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &tm) == 0) date[0] = '\0';
  char received[256];
  mffi_received_value(received, sizeof received, c->helo, c->host, ug_hostname, date);
  return spool_header(c, "Received", received);
}

sfsistat mffi_envrcpt(SMFICTX* ctx, char** argv) {
  mffi_connection* c = connection_of(ctx);
  if (!c) return SMFIS_TEMPFAIL;
  if (ListAppend(c->recipients, getmail(argv && argv[0] ? argv[0] : "")) != 0) xalloc_die();
  return SMFIS_CONTINUE;
}

sfsistat mffi_header(SMFICTX* ctx, char* name, char* value) {
  mffi_connection* c = connection_of(ctx);
  if (!c) return SMFIS_TEMPFAIL;
  return spool_header(c, name ? name : "", value);
}

sfsistat mffi_eoh(SMFICTX* ctx) {
  mffi_connection* c = connection_of(ctx);
  if (!c) return SMFIS_TEMPFAIL;
  return spool_write(c, "\r\n", 2);
}

sfsistat mffi_body(SMFICTX* ctx, unsigned char* bytes, size_t length) {
  mffi_connection* c = connection_of(ctx);
  if (!c) return SMFIS_TEMPFAIL;
  return spool_write(c, bytes, length);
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

sfsistat mffi_eom(SMFICTX* ctx) {
  mffi_connection* c = connection_of(ctx);
  if (!c) return SMFIS_TEMPFAIL;
  list_item* first = ListFirst(c->recipients);
  char* spec = UserSpecCreateMail(first ? static_cast<const char*>(ListIteratorValue(first)) : nullptr, c->sender);
  hop_reason reason = HOP_REASON_UNKNOWN;
  const hop_action action = AgentHOPM(0, "smfi", spec, c->spool, c->spool_path, &reason);
  free(spec);
  log_mail_scan_action(action);

  char text[128];
  switch (action) {
    case HOP_ACTION_ACCEPTED:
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

// Nothing to do at DATA but answer: the answer is what acknowledges, at
// once, the macros that the mail server sends at DATA. Without a reply of
// ours in between, its next small packet (the first header) waits for our
// delayed acknowledgement over TCP (Nagle): about 40 ms per message.
sfsistat mffi_data(SMFICTX* ctx) { return connection_of(ctx) ? SMFIS_CONTINUE : SMFIS_TEMPFAIL; }

sfsistat mffi_close(SMFICTX* ctx) {
  mffi_connection* c = connection_of(ctx);
  if (!c) return SMFIS_CONTINUE;
  if (qvn_file_close(c->spool) != 0)
    do_log(3, 1, "error", getstring("IDBA_ERROR_TEMPFILE_CLOSE|Cannot close temporary file: %s"),
           qvn_get_last_strerror());
  ListFree(c->recipients);
  free(c->sender);
  free(c->host);
  free(c->helo);
  free(c);
  smfi_setpriv(ctx, nullptr);
  return SMFIS_CONTINUE;
}

}  // namespace

unsigned mffi_next_session() {
  if (pthread_mutex_lock(&ug_mutex_smfi_sessions_count) != 0) abort();
  if (++smfi_sessions_count > 0xFFFF) smfi_sessions_count = 0;
  const unsigned value = smfi_sessions_count;
  if (pthread_mutex_unlock(&ug_mutex_smfi_sessions_count) != 0) abort();
  return value;
}

struct smfiDesc mffi_desc = {
    .xxfi_name = const_cast<char*>("tolva_smfi"),
    // The library's own version: with version 2 libmilter never passes DATA on,
    // and the DATA answer is what spares every message a delayed ACK over TCP.
    .xxfi_version = SMFI_VERSION,
    .xxfi_flags = SMFIF_ADDHDRS | SMFIF_CHGBODY | SMFIF_CHGHDRS,
    .xxfi_connect = mffi_connect,
    .xxfi_helo = mffi_helo,
    .xxfi_envfrom = mffi_envfrom,
    .xxfi_envrcpt = mffi_envrcpt,
    .xxfi_header = mffi_header,
    .xxfi_eoh = mffi_eoh,
    .xxfi_body = mffi_body,
    .xxfi_eom = mffi_eom,
    .xxfi_abort = nullptr,
    .xxfi_close = mffi_close,
    .xxfi_unknown = nullptr,
    .xxfi_data = mffi_data,
    .xxfi_negotiate = nullptr,
};
