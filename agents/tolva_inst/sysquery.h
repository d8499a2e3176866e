// The integrator's pool of memoised queries: one record per fact (a path, a
// version, a setting, a detection result) or per complete script, asked by
// id, computed at most once per process and kept, done or failed, until the
// pool is freed. Owns the records and their results. A query function must
// complete its record through exactly one of sysquerypool_ret and
// sysquerypool_eret and return the token they give; anything else, an id
// outside the table or a cycle between queries is a broken invariant and
// aborts. The pool never runs a script and never writes a file.
#pragma once

// Proof that a query function completed its record; the pool checks it.
using sq_token = unsigned;
inline constexpr sq_token SQ_TOKEN = 0x5c0de7u;

struct _sysquery_t_;
using sysquery_fn = sq_token (*)(_sysquery_t_* q);

enum : int { SQS_NOT_ASKED = 0, SQS_RUNNING = 1, SQS_DONE = 2, SQS_FAILED = 3 };

struct _sysquery_t_ {
  int id;                   // equal to the record's index in the pool
  const char* description;  // the query's name in messages and menus
  int state;                // SQS_*
  char* result;             // owned: the answer (done) or the error text (failed)
  sysquery_fn fn;
};

// Every query in id order: identifier and description.
#define SQ_QUERIES(X)                                                              \
  X(SQ_EXIM_EXIM, "exim binary")                                                   \
  X(SQ_EXIM_VERSION, "exim version")                                               \
  X(SQ_EXIM_CONF, "exim configuration file/dir")                                   \
  X(SQ_EXIM_CONF_ISDIR, "whether exim configuration is in a directory")            \
  X(SQ_EXIM_INITD, "exim's init script")                                           \
  X(SQ_EXIM_RESTART, "exim restart")                                               \
  X(SQ_EXIM3_DETECT, "exim3 install detect")                                       \
  X(SQ_EXIM_TRUSTED_USER, "first of exim's trusted_users")                         \
  X(SQ_EXIM4_DETECT, "exim4 install detect")                                       \
  X(SQ_EXIM4_UNINSTALL, "exim4 inbound/contentfilter uninstall")                   \
  X(SQ_EXIM_INBOUND_I, "Exim inbound install using tolva_mda")                     \
  X(SQ_EXIM_INBOUND_U, "Exim inbound uninstall")                                   \
  X(SQ_EXIM_CNTF_I, "Exim contentfilter install using tolva_mda")                  \
  X(SQ_EXIM_CNTF_U, "Exim contentfilter uninstall")                                \
  X(SQ_LOCAL_IFACE_NA, "local network interface name and address")                \
  X(SQ_TRANS_HTTP, "transparent HTTP install/uninstall")                           \
  X(SQ_TRANS_FTP, "transparent FTP install/uninstall")                             \
  X(SQ_TRANS_POP3, "transparent POP3 install/uninstall")                           \
  X(SQ_TRANS_IMAP, "transparent IMAP install/uninstall")                           \
  X(SQ_TRANS_SMTP_DETECT, "transparent smtp detect")                               \
  X(SQ_TRANS_SMTP, "transparent/outgoing SMTP install/uninstall")                  \
  X(SQ_GWIA_IS_INSTALLED, "GWIA check is installed ")                              \
  X(SQ_GWIA_REMOVE, "GWIA remove settings")                                        \
  X(SQ_GWIA_ADD, "GWIA adding settings")                                           \
  X(SQ_GWIA_RESTART, "GWIA restart")                                               \
  X(SQ_GWIA_CNTF_I, "GWIA contentfilter install using tolva_gwia")                 \
  X(SQ_GWIA_CNTF_U, "GWIA contentfilter uninstall")                                \
  X(SQ_ICAPINST, "ICAP server install/uninstall")                                  \
  X(SQ_ICAPINST_I, "ICAP server install")                                          \
  X(SQ_ICAPINST_U, "ICAP server uninstall")                                        \
  X(SQ_HOSTNAME, "hostname")                                                       \
  X(SQ_UNAMES, "kernel name")                                                      \
  X(SQ_UNAMER, "kernel release")                                                   \
  X(SQ_DUMPCFG_UPDATES, "daemon --dumpcfg updates")                                \
  X(SQ_MTA, "MTA")                                                                 \
  X(SQ_MTAINST, "TOLVA to MTA install/uninstall")                                  \
  X(SQ_TOLVA_CFG, "tolva.cfg path")                                                \
  X(SQ_TOLVA_MDA, "tolva_mda path")                                                \
  X(SQ_TOLVA_PIPE, "tolva_pipe path")                                              \
  X(SQ_TOLVA_ZMFI, "tolva_zmfi path")                                              \
  X(SQ_TOLVA_SET, "tolva_set path")                                                \
  X(SQ_TOLVA_DAEMON, "tolva_daemon path")                                          \
  X(SQ_TOLVA_DAEMON_RESTART, "init.d/rc.d tolva_daemon restart")                   \
  X(SQ_PROCMAIL, "procmail path")                                                  \
  X(SQ_PROCMAILRC, "procmailrc path")                                              \
  X(SQ_POSTFIX_MASTERCF, "master.cf")                                              \
  X(SQ_POSTFIX_MAINCF, "main.cf")                                                  \
  X(SQ_POSTFIX_POSTCONF, "postconf")                                               \
  X(SQ_POSTFIX_MBOXCMD, "Postfix mailbox_command")                                 \
  X(SQ_POSTFIX_HOMEMBOX, "Postfix home_mailbox")                                   \
  X(SQ_POSTFIX_CNTF, "Postfix content_filter")                                     \
  X(SQ_POSTFIX_RELOAD, "postfix reload")                                           \
  X(SQ_POSTFIX_INBOUND_I, "Postfix inbound install using tolva_mda")               \
  X(SQ_POSTFIX_INBOUND_U, "Postfix inbound uninstall")                             \
  X(SQ_POSTFIX_MYHOSTNAME, "Postfix tolva myhostname")                             \
  X(SQ_POSTFIX_CNTF_DETECT, "Postfix contentfilter detect")                        \
  X(SQ_POSTFIX_CNTF_I, "Postfix contentfilter install using tolva_smtp")           \
  X(SQ_POSTFIX_CNTF_U, "Postfix contentfilter uninstall")                          \
  X(SQ_QMAIL_BINDIR, "qmail bin dir")                                              \
  X(SQ_QMAIL_RESTART, "qmail restart")                                             \
  X(SQ_QMAIL_INBOUND_I, "Qmail inbound install using tolva_mda")                   \
  X(SQ_QMAIL_INBOUND_U, "Qmail inbound uninstall")                                 \
  X(SQ_QMAIL_CNTF_I, "Qmail contentfilter install using tolva_mda")                \
  X(SQ_QMAIL_CNTF_U, "Qmail contentfilter uninstall")                              \
  X(SQ_SELINUX_ENABLED, "selinuxenabled")                                          \
  X(SQ_SELINUX_SEMANAGE, "semanage")                                               \
  X(SQ_SENDMAIL_RCCF, "sendmail.cf from rc")                                       \
  X(SQ_SENDMAIL_SUSE, "sendmail on SuSE")                                          \
  X(SQ_SENDMAIL_SENDMAILMC, "sendmail.mc")                                         \
  X(SQ_SENDMAIL_SENDMAILCF, "sendmail.cf")                                         \
  X(SQ_SENDMAIL_MLOCAL, "sendmail Mlocal")                                         \
  X(SQ_SENDMAIL_MAILERLINE, "sendmail.mc first MAILER line")                       \
  X(SQ_SENDMAIL_MC_DIR, "sendmail mc dir")                                         \
  X(SQ_SENDMAIL_MAKE_RESTART, "sendmail make restart")                             \
  X(SQ_SENDMAIL_INBOUND_I, "Sendmail inbound install using tolva_mda")             \
  X(SQ_SENDMAIL_INBOUND_U, "Sendmail inbound uninstall")                           \
  X(SQ_SENDMAIL_IMFSMFI, "sendmail tolva_smfi presence")                           \
  X(SQ_SENDMAIL_MFLINE, "sendmail.mc first MAIL_FILTER line")                      \
  X(SQ_SENDMAIL_CNTF_I, "Sendmail contentfilter install using tolva_smfi")         \
  X(SQ_SENDMAIL_CNTF_U, "Sendmail contentfilter uninstall")                        \
  X(SQ_ZMAILER_ZMAILERCONF, "zmailer.conf")                                        \
  X(SQ_ZMAILER_RESTART, "zmailer restart")                                         \
  X(SQ_ZMAILER_MAILVAR, "MAILVAR")                                                 \
  X(SQ_ZMAILER_ROUTERCF, "router.cf")                                              \
  X(SQ_ZMAILER_SCHEDULERCONF, "scheduler.conf")                                    \
  X(SQ_ZMAILER_SMCONF, "sm.conf")                                                  \
  X(SQ_ZMAILER_SMTPSERVERCONF, "smtpserver.conf")                                  \
  X(SQ_ZMAILER_LOCALCOMMAND, "local/* command")                                    \
  X(SQ_ZMAILER_INBOUND_I, "ZMailer inbound install using tolva_mda")               \
  X(SQ_ZMAILER_INBOUND_U, "ZMailer inbound uninstall")                             \
  X(SQ_ZMAILER_CNTF, "smtpserver.conf contentfiler")                               \
  X(SQ_ZMAILER_CNTF_I, "ZMailer contentfilter install using tolva_zmfi")           \
  X(SQ_ZMAILER_CNTF_U, "ZMailer contentfilter uninstall")

#define SQ_ENUM_ROW(id, text) id,
enum sq_id : int { SQ_QUERIES(SQ_ENUM_ROW) SQ_COUNT };
#undef SQ_ENUM_ROW
static_assert(SQ_COUNT == 93 && SQ_MTA == 34 && SQ_ZMAILER_CNTF_U == 92);

// The records (sq_SQ_MTA, ...) and their query functions (sqf_SQ_MTA, ...).
#define SQ_DECL_ROW(id, text) \
  extern _sysquery_t_ sq_##id; \
  sq_token sqf_##id(_sysquery_t_* q);
SQ_QUERIES(SQ_DECL_ROW)
#undef SQ_DECL_ROW

// 0 and the result when the query is done, 1 and the error text when it
// failed; the text is borrowed from the pool.
int sysquerypool_query(int id, const char** out);
const char* sysquerypool_name(int id);
// Complete a running query; the pool takes over the heap string text.
sq_token sysquerypool_ret(_sysquery_t_* q, char* text);
sq_token sysquerypool_eret(_sysquery_t_* q, char* text);
// Frees every result; the records start again as not asked.
void sysquerypool_free();

// Inside a query function: ask another query and fail this one with a copy
// of its error text when it failed.
#define SQ_NEED(var, id)                                          \
  const char* var = nullptr;                                      \
  if (sysquerypool_query((id), &var) != 0)                        \
    return sysquerypool_eret(q, xstrdup(var))
