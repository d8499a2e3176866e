// Queries of the Sendmail and ZMailer integrations: where sendmail.mc,
// sendmail.cf and the ZMailer files are, the local mailer and the content
// filter in use, how this system rebuilds and restarts the mail server, and
// the scripts that edit those files. Line numbers and values read from the
// files reach the scripts only as numbers or through the quoting functions.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/catalogue.h"
#include "platform/error.h"
#include "tolva_inst/queries.h"

namespace {

constexpr const char kSendmailDirs[] = "/etc/mail:/etc/mail/cf/cf:/usr/pkg/share/sendmail/cf";
// The agent's setting and the filter line in sendmail.mc must name the same socket, so
// sqf_SQ_SENDMAIL_CNTF_I takes both from here.
constexpr const char kSmfiSocket[] = "/var/run/tolva_smfi.sock";
constexpr const char kZmailerDirs[] = "/etc/mail:/etc/zmailer:/opt/zmailer:/etc:/usr/local/etc/zmailer";
// Compared whole with the command in scheduler.conf to recognize an installed system. Its last
// word is the name of the entry appended to sm.conf, so the two must change together.
constexpr const char kZmailerLocal[] = "sm -c $channel tolva";
constexpr const char kLocalDoesDomain[] = "localdoesdomain=1";

std::string no_line(const char* what, const char* file) {
  return strf(getstring("IDBA_NO_LINE_IN|No %s line in %s"), what, file);
}

std::string first_line(const char* text) { return std::string(text, strcspn(text, "\n")); }

// The value of a "X=" field of a mailer line (up to the next ',' or the
// line end, at most 255 characters), or an empty text.
std::string mailer_field(const char* line, const char* field) {
  // A field counts at the start of the line, after a comma or after a blank. In "Mlocal,
  // P=/usr/bin/procmail, F=lsDFM" the field "P=" gives "/usr/bin/procmail", while the "P=" inside
  // "XP=" is passed over.
  for (const char* p = line; (p = strstr(p, field)); ++p) {
    if (p != line && p[-1] != ',' && !isspace(static_cast<unsigned char>(p[-1]))) continue;
    p += strlen(field);
    std::string value(p, strcspn(p, ",\r\n"));
    if (value.size() > 255) value.resize(255);
    return value;
  }
  return "";
}

bool grep_finds(const std::string& pattern, const char* file) {
  // Any non-zero status of grep gives false, so a file that cannot be read looks the same as one
  // without a match.
  return comsubst(strf("grep %s %s", sh_word(pattern).c_str(), sh_word(file).c_str()).c_str(), nullptr) == 0;
}

// The line number and the command of the ZMailer local channel.
void split_local_command(const char* text, int* line, std::string* command) {
  *line = atoi(text);
  const char* p = text;
  while (isdigit(static_cast<unsigned char>(*p))) ++p;
  while (*p == ' ' || *p == '\t') ++p;
  *command = first_line(p);
}

}  // namespace

// ---- Sendmail facts ----------------------------------------------------------------

sq_token sqf_SQ_SENDMAIL_RCCF(_sysquery_t_* q) {
  char* out = nullptr;
  // The last active sendmail_flags line counts, and rc.conf.local is read second, so it overrides
  // rc.conf. Its words are put on lines of their own; "-C/etc/mail/localhost.cf" without its first
  // two characters is the path. Without a -C word the output is empty and the default below
  // applies.
  const int r = comsubst(
      "grep '^[^#]*sendmail_flags' /etc/rc.conf /etc/rc.conf.local | tail -1 | tr ' ' '\\n' | grep '^-C' | cut -c3-", &out);
  const std::string path = r == 0 ? first_line(out) : "";
  free(out);
  return sq_ret(q, path.empty() ? "/etc/mail/sendmail.cf" : path);
}

sq_token sqf_SQ_SENDMAIL_SUSE(_sysquery_t_* q) {
  char* out = nullptr;
  // There are three outcomes: no such setting gives "0", a line containing "no" gives "1", and any
  // other line is an error, which tells the user to see the README.
  if (comsubst("grep MAIL_CREATE_CONFIG /etc/sysconfig/mail", &out) != 0) {
    free(out);
    return sq_ret(q, "0");
  }
  const bool no = strstr(out, "no") != nullptr;
  free(out);
  if (no) return sq_ret(q, "1");
  return sq_eret(q, strf(getstring("IDBA_INST_SUSE_CUSTOM_SENDMAIL|You must use complex sendmail configuration, see file %s."),
                         "/etc/mail/README"));
}

sq_token sqf_SQ_SENDMAIL_SENDMAILMC(_sysquery_t_* q) {
  SQ_NEED(suse, SQ_SENDMAIL_SUSE);
  if (strcmp(suse, "1") == 0) return sq_ret(q, "/etc/mail/linux.mc");
  if (strcmp(kernel_name(), "OpenBSD") != 0) {
    SQ_NEED(host, SQ_HOSTNAME);
    char* path = nullptr;
    // A file named after the host is preferred to sendmail.mc. The SunOS branch of
    // sqf_SQ_SENDMAIL_MAKE_RESTART makes the same choice, and the two must agree, or the file that
    // is built would not be the one that was edited.
    if (find_file_in_dirs((std::string(host) + ".mc").c_str(), kSendmailDirs, &path) == 0) return sq_ret_take(q, path);
    free(path);
    if (find_file_in_dirs("sendmail.mc", kSendmailDirs, &path) == 0) return sq_ret_take(q, path);
    const std::string text = strf("%s. %s", path, getstring("IDBA_INST_TRY_MAKE_THERE|Try running make there."));
    free(path);
    return sq_eret(q, text);
  }
  // On OpenBSD the .cf file named in the flags decides which source belongs to it. For any other
  // .cf no source is known, and the query fails.
  SQ_NEED(cf, SQ_SENDMAIL_RCCF);
  if (strcmp(cf, "/etc/mail/sendmail.cf") == 0) return sq_ret(q, "/usr/share/sendmail/cf/openbsd-proto.mc");
  if (strcmp(cf, "/etc/mail/localhost.cf") == 0) return sq_ret(q, "/usr/share/sendmail/cf/openbsd-localhost.mc");
  return sq_eret(q, strf(getstring("IDBA_UNRECOGNIZED_CFGFILE|Unrecognized configuration file %s"), cf));
}

sq_token sqf_SQ_SENDMAIL_SENDMAILCF(_sysquery_t_* q) {
  SQ_NEED(suse, SQ_SENDMAIL_SUSE);
  if (strcmp(suse, "1") == 0) return sq_ret(q, "/etc/sendmail.cf");
  if (strcmp(kernel_name(), "OpenBSD") == 0) {
    SQ_NEED(cf, SQ_SENDMAIL_RCCF);
    return sq_ret(q, cf);
  }
  char* path = nullptr;
  const int r = find_file_in_dirs("sendmail.cf", kSendmailDirs, &path);
  return found_or_failed(q, r, path);
}

sq_token sqf_SQ_SENDMAIL_MLOCAL(_sysquery_t_* q) {
  SQ_NEED(cf, SQ_SENDMAIL_SENDMAILCF);
  FILE* f = fopen(cf, "re");
  if (!f) return sq_eret(q, strf(getstring("IDBA_ERROR_FILE_OPEN|Cannot open file %s: %s"), cf, tolva_strerror(errno)));
  std::string program, args;
  bool in_mlocal = false, have_a = false;
  char line[2048];
  // A mailer definition may run over several lines, so in_mlocal stays set and P= and A= may come
  // from different lines. Reading ends once both are known.
  while (fgets(line, sizeof line, f) && (program.empty() || !have_a)) {
    if (!in_mlocal && strncmp(line, "Mlocal", 6) != 0) continue;
    in_mlocal = true;
    if (program.empty()) program = mailer_field(line, "P=");
    if (!have_a && strstr(line, "A=")) {
      const std::string a = mailer_field(line, "A=");
      const char* rest = nullptr;
      // The first word of A= is argv[0] and no real argument: "A=procmail -a $h -d $u" leaves " -a
      // $h -d $u", which is put after the P= path. The result is a command line that the install
      // script can split with cmd_args again.
      cmd_args(a.c_str(), &rest);
      args = rest;
      have_a = !a.empty() || strstr(line, "A=");
    }
  }
  fclose(f);
  if (program.empty()) return sq_eret(q, no_line("Mlocal", cf));
  return sq_ret(q, program + args);
}

sq_token sqf_SQ_SENDMAIL_MAILERLINE(_sysquery_t_* q) {
  SQ_NEED(mc, SQ_SENDMAIL_SENDMAILMC);
  char* out = nullptr;
  // sqf_SQ_SENDMAIL_INBOUND_I inserts its defines at this line, since m4 must see them before it
  // expands MAILER. awk succeeds without a match too, so empty output is checked separately.
  if (comsubst(strf("awk '/^[ \\t\\v]*MAILER/ { print NR; exit; }' %s", sh_word(mc).c_str()).c_str(), &out) != 0)
    return sq_eret_take(q, out);
  if (!*out) {
    free(out);
    return sq_eret(q, no_line("MAILER", mc));
  }
  return sq_ret_take(q, out);
}

sq_token sqf_SQ_SENDMAIL_MC_DIR(_sysquery_t_* q) {
  SQ_NEED(mc, SQ_SENDMAIL_SENDMAILMC);
  const char* slash = strrchr(mc, '/');
  return sq_ret(q, slash ? std::string(mc, static_cast<size_t>(slash - mc)) : std::string("."));
}

sq_token sqf_SQ_SENDMAIL_IMFSMFI(_sysquery_t_* q) {
  SQ_NEED(mc, SQ_SENDMAIL_SENDMAILMC);
  // A missing filter gives an empty text and not "0", because the scripts test the first
  // character. The backquote in the pattern is m4's opening quote; sh_word keeps the shell from
  // reading it as a command substitution.
  return sq_ret(q, grep_finds("^INPUT_MAIL_FILTER(`tolva_smfi", mc) ? "1" : "");
}

sq_token sqf_SQ_SENDMAIL_MFLINE(_sysquery_t_* q) {
  SQ_NEED(mc, SQ_SENDMAIL_SENDMAILMC);
  char* out = nullptr;
  // The new filter line goes before the first existing MAIL_FILTER line, or before the first
  // MAILER line when there is none.
  if (comsubst(strf("awk '/MAIL_FILTER/ { print NR; exit; }' %s", sh_word(mc).c_str()).c_str(), &out) == 0 && *out)
    return sq_ret_take(q, out);
  free(out);
  SQ_NEED(mailer, SQ_SENDMAIL_MAILERLINE);
  return sq_ret(q, mailer);
}

sq_token sqf_SQ_SENDMAIL_MAKE_RESTART(_sysquery_t_* q) {
  SQ_NEED(suse, SQ_SENDMAIL_SUSE);
  if (strcmp(suse, "1") == 0) {
    SQ_NEED(mc, SQ_SENDMAIL_SENDMAILMC);
    SQ_NEED(cf, SQ_SENDMAIL_SENDMAILCF);
    return sq_ret(q, strf("m4 %s > %s && /etc/init.d/sendmail reload", sh_word(mc).c_str(), sh_word(cf).c_str()));
  }
  const char* kernel = kernel_name();
  SQ_NEED(dir, SQ_SENDMAIL_MC_DIR);
  const std::string d = sh_word(dir);
  if (strcmp(kernel, "Linux") == 0)
    return sq_ret(q, file_exists("/bin/systemctl") ? "make -C " + d + " && /bin/systemctl restart sendmail"
                                                   : "make -C " + d + " && /etc/init.d/sendmail reload");
  if (strcmp(kernel, "FreeBSD") == 0) return sq_ret(q, "make -C " + d + " install restart");
  // The parentheses confine cd to a subshell, so the restart command still runs in the directory
  // the script was in.
  if (strcmp(kernel, "NetBSD") == 0) return sq_ret(q, "(cd " + d + " && make install-cf) && /etc/rc.d/sendmail restart");
  if (strcmp(kernel, "OpenBSD") == 0) return sq_ret(q, "(cd " + d + " && make distribution)");
  if (strcmp(kernel, "SunOS") == 0) {
    SQ_NEED(host, SQ_HOSTNAME);
    SQ_NEED(cf, SQ_SENDMAIL_SENDMAILCF);
    const std::string h = host;
    if (file_exists((std::string(dir) + "/" + h + ".mc").c_str()))
      return sq_ret(q, "(cd " + d + " && /usr/ccs/bin/make " + sh_word(h + ".cf") + " && cp " + sh_word(h + ".cf") + " " +
                           sh_word(cf) + ") && /etc/init.d/sendmail restart");
    return sq_ret(q, "(cd " + d + " && /usr/ccs/bin/make sendmail.cf && cp sendmail.cf " + sh_word(cf) +
                         ") && /etc/init.d/sendmail restart");
  }
  return sq_eret(q, strf(getstring("IDBA_UNSUPPORTED_OS|Unsupported OS: %s"), kernel));
}

// ---- Sendmail scripts --------------------------------------------------------------------

sq_token sqf_SQ_SENDMAIL_INBOUND_I(_sysquery_t_* q) {
  SQ_NEED(selinux, SQ_SELINUX_ENABLED);
  if (strcmp(selinux, "1") == 0)
    return sq_eret(q, getstring("IDBA_INST_INCOMPAT_SELINUX|Incompatible with SELinux. Disable it for resumption."));
  SQ_NEED(cf, SQ_SENDMAIL_SENDMAILCF);
  SQ_NEED(mlocal, SQ_SENDMAIL_MLOCAL);
  (void)cf;
  if (strstr(mlocal, "tolva_mda")) return sq_ret(q, "");
  SQ_NEED(mc, SQ_SENDMAIL_SENDMAILMC);
  SQ_NEED(mailer_line, SQ_SENDMAIL_MAILERLINE);
  SQ_NEED(dir, SQ_SENDMAIL_MC_DIR);
  SQ_NEED(tool, SQ_TOLVA_SET);
  SQ_NEED(mda, SQ_TOLVA_MDA);
  SQ_NEED(rebuild, SQ_SENDMAIL_MAKE_RESTART);
  SQ_NEED(restart, SQ_TOLVA_DAEMON_RESTART);
  const char* rest = nullptr;
  // The local mailer in use is split in two: its program becomes the agent's mda_path, and its
  // arguments follow tolva_mda in LOCAL_MAILER_ARGS, before the "--" that starts the agent's own.
  const size_t len = cmd_args(mlocal, &rest);
  const std::string program(mlocal, len);
  std::string args = rest;
  std::string extra;
  // The feature's name bare or in m4's quotes, FEATURE(`local_lmtp'), with
  // or without a mailer path after it.
  if (grep_finds("^[ \\t\\v]*FEATURE(`\\{0,1\\}local_lmtp[^_a-zA-Z0-9]", mc)) {
    // With local_lmtp sendmail speaks LMTP to "mail.local -l", while the mailer defined below is
    // called with arguments. So that one known command is accepted, its arguments become the
    // recipient, " $u", and the feature line is turned off.
    if (!strstr(mlocal, "mail.local") || args != " -l")
      return sq_eret(q, strf(getstring("IDBA_UNSUPPORTED_IN|Unsupported %s in %s"), "FEATURE(local_lmtp)", mc));
    args = " $u";
    // Turns "FEATURE(`local_lmtp')dnl" into "dnl tolva commented out: FEATURE(`local_lmtp')dnl",
    // which m4 skips and the uninstall can undo. Backslashes are doubled twice, once for the C++
    // string and once for the script's printf text.
    extra =
        "1,$s/^\\\\([ \\\\t\\\\v]*FEATURE(`\\\\{0,1\\\\}local_lmtp[^_a-zA-Z0-9].*\\\\)$/dnl tolva commented out: "
        "\\\\1/\\n";
  }
  const std::string text = strf(
      "%si\\ndefine(`LOCAL_MAILER_PATH'\\'', `%s'\\'')dnl\\ndefine(`LOCAL_MAILER_ARGS'\\'', `tolva_mda%s -- --sender "
      "$f --recipient $u@$j'\\'')dnl\\n.\\n%sw\\nq\\n",
      first_line(mailer_line).c_str(), sh_printf_inner(mda).c_str(), sh_printf_inner(args).c_str(), extra.c_str());
  const std::string backup = backup_cmd({dir});
  const std::string script = backup + set_step(tool, "mda", "mda_path = \"" + program + "\"") + " && " + restart +
                             " && " + ed_step(mc, text) + " && " + rebuild;
  return sq_ret(q, script);
}

sq_token sqf_SQ_SENDMAIL_INBOUND_U(_sysquery_t_* q) {
  SQ_NEED(mlocal, SQ_SENDMAIL_MLOCAL);
  SQ_NEED(mc, SQ_SENDMAIL_SENDMAILMC);
  SQ_NEED(rebuild, SQ_SENDMAIL_MAKE_RESTART);
  SQ_NEED(dir, SQ_SENDMAIL_MC_DIR);
  if (!strstr(mlocal, "tolva_mda")) return sq_ret(q, "");
  // ed reports an error for a substitution without a match, so this step is added just when a
  // commented-out line is there.
  const std::string extra =
      grep_finds("^dnl tolva commented out: ", mc) ? "1,$s/^dnl tolva commented out: \\\\(.*\\\\)$/\\\\1/\\n" : "";
  const std::string backup = backup_cmd({dir});
  // The g command deletes each LOCAL_MAILER_ define that mentions tolva_mda, path and arguments
  // alike; other defines of that kind stay.
  const std::string script =
      backup + ed_step(mc, "g/^define(`LOCAL_MAILER_.*tolva_mda/d\\n" + extra + "w\\nq\\n") + " && " + rebuild;
  return sq_ret(q, script);
}

sq_token sqf_SQ_SENDMAIL_CNTF_I(_sysquery_t_* q) {
  SQ_NEED(present, SQ_SENDMAIL_IMFSMFI);
  if (*present) return sq_ret(q, "");
  SQ_NEED(tool, SQ_TOLVA_SET);
  SQ_NEED(mf_line, SQ_SENDMAIL_MFLINE);
  SQ_NEED(mc, SQ_SENDMAIL_SENDMAILMC);
  SQ_NEED(rebuild, SQ_SENDMAIL_MAKE_RESTART);
  SQ_NEED(dir, SQ_SENDMAIL_MC_DIR);
  SQ_NEED(restart, SQ_TOLVA_DAEMON_RESTART);
  // F=T makes sendmail answer with a temporary failure when the filter cannot be reached, so mail
  // is delayed and not passed on unfiltered. T allows 2 minutes for sending, 2 for reading a reply
  // and 5 for the answer at the end of a message.
  const std::string text = strf(
      "%si\\nINPUT_MAIL_FILTER(`tolva_smfi'\\'', `S=local:%s, F=T, T=S:2m;R:2m;E:5m'\\'')dnl\\n.\\nw\\nq\\n",
      first_line(mf_line).c_str(), sh_printf_inner(kSmfiSocket).c_str());
  const std::string backup = backup_cmd({dir});
  // The agent is restarted with its socket set before sendmail is rebuilt, since with F=T a
  // missing socket would hold up mail.
  const std::string script = backup + set_step(tool, "smfi", "agent_enabled = yes") + " && " +
                             set_step(tool, "smfi", std::string("smfi_sock_path = ") + kSmfiSocket) + " && " + restart +
                             " && " + ed_step(mc, text) + " && " + rebuild;
  return sq_ret(q, script);
}

sq_token sqf_SQ_SENDMAIL_CNTF_U(_sysquery_t_* q) {
  SQ_NEED(present, SQ_SENDMAIL_IMFSMFI);
  if (!*present) return sq_ret(q, "");
  SQ_NEED(mc, SQ_SENDMAIL_SENDMAILMC);
  SQ_NEED(rebuild, SQ_SENDMAIL_MAKE_RESTART);
  SQ_NEED(dir, SQ_SENDMAIL_MC_DIR);
  SQ_NEED(tool, SQ_TOLVA_SET);
  SQ_NEED(restart, SQ_TOLVA_DAEMON_RESTART);
  const std::string backup = backup_cmd({dir});
  // sendmail drops the filter line before the agent is switched off; in the other order mail would
  // meet temporary failures in between.
  const std::string script = backup + ed_step(mc, "/^INPUT_MAIL_FILTER(`tolva_smfi/d\\nw\\nq\\n") + " && " + rebuild +
                             " && " + set_step(tool, "smfi", "agent_enabled = no") + " && " + restart;
  return sq_ret(q, script);
}

// ---- ZMailer facts --------------------------------------------------------------------------

namespace {

sq_token zmailer_conf_value(_sysquery_t_* q, const char* key, std::string* value) {
  SQ_NEED(conf, SQ_ZMAILER_ZMAILERCONF);
  char* out = nullptr;
  // The pipeline has the status of cut, so a missing key gives an empty value and no error.
  // "MAILVAR=/var/zmailer" gives "/var/zmailer". The function itself returns 0 for success and
  // otherwise an error token for the caller to return.
  if (comsubst(strf("fgrep %s %s | cut -d= -f2", key, sh_word(conf).c_str()).c_str(), &out) != 0)
    return sq_eret_take(q, out);
  *value = first_line(out);
  free(out);
  return 0;
}

sq_token in_mailvar(_sysquery_t_* q, const char* name) {
  SQ_NEED(mailvar, SQ_ZMAILER_MAILVAR);
  return sq_ret(q, std::string(mailvar) + "/" + name);
}

}  // namespace

sq_token sqf_SQ_ZMAILER_ZMAILERCONF(_sysquery_t_* q) {
  char* path = nullptr;
  const int r = find_file_in_dirs("zmailer.conf", kZmailerDirs, &path);
  return found_or_failed(q, r, path);
}

sq_token sqf_SQ_ZMAILER_MAILVAR(_sysquery_t_* q) {
  std::string value;
  if (const sq_token t = zmailer_conf_value(q, "MAILVAR", &value)) return t;
  return sq_ret(q, value);
}

sq_token sqf_SQ_ZMAILER_ROUTERCF(_sysquery_t_* q) { return in_mailvar(q, "router.cf"); }
sq_token sqf_SQ_ZMAILER_SCHEDULERCONF(_sysquery_t_* q) { return in_mailvar(q, "scheduler.conf"); }
sq_token sqf_SQ_ZMAILER_SMCONF(_sysquery_t_* q) { return in_mailvar(q, "sm.conf"); }
sq_token sqf_SQ_ZMAILER_SMTPSERVERCONF(_sysquery_t_* q) { return in_mailvar(q, "smtpserver.conf"); }

sq_token sqf_SQ_ZMAILER_RESTART(_sysquery_t_* q) {
  // Start scripts are preferred, then systemd; zmailer.conf is read for MAILBIN just when neither
  // is there.
  for (const char* script : {"/etc/init.d/zmailer", "/usr/local/etc/rc.d/zmailer"})
    if (file_exists(script)) return sq_ret(q, sh_word(script) + " restart");
  if (file_exists("/bin/systemctl")) return sq_ret(q, "/bin/systemctl restart zmailer");
  std::string mailbin;
  if (const sq_token t = zmailer_conf_value(q, "MAILBIN", &mailbin)) return t;
  return sq_ret(q, sh_word(mailbin + "/zmailer"));
}

sq_token sqf_SQ_ZMAILER_LOCALCOMMAND(_sysquery_t_* q) {
  SQ_NEED(sched, SQ_ZMAILER_SCHEDULERCONF);
  char* out = nullptr;
  const std::string command = strf(
      "awk '/^[^# \\t\\v]+/ { i=0 } /^local\\/[^*]/ { next; } /^local(\\/\\*)?/ { i=1 } /^[^#]+command/ { if (i) { "
      "gsub(\"^.*command=\\\"\", \"\"); gsub(\"\\\".*$\", \"\"); print NR, $0; } }' %s",
      sh_word(sched).c_str());
  if (comsubst(command.c_str(), &out) != 0) return sq_eret_take(q, out);
  const std::string line = first_line(out);
  free(out);
  if (line.empty()) return sq_eret(q, no_line("local/*", sched));
  return sq_ret(q, line);
}

sq_token sqf_SQ_ZMAILER_CNTF(_sysquery_t_* q) {
  SQ_NEED(conf, SQ_ZMAILER_SMTPSERVERCONF);
  char* out = nullptr;
  // Without a matching PARAM line awk succeeds with empty output, which the install script reads
  // as no filter.
  const int r = comsubst(
      strf("awk '{ if ($1 == \"PARAM\" && $2 == \"contentfilter\") { print $3; exit; } }' %s", sh_word(conf).c_str())
          .c_str(),
      &out);
  return found_or_failed(q, r, out);
}

// ---- ZMailer scripts -------------------------------------------------------------------------

sq_token sqf_SQ_ZMAILER_INBOUND_I(_sysquery_t_* q) {
  SQ_NEED(local, SQ_ZMAILER_LOCALCOMMAND);
  SQ_NEED(router, SQ_ZMAILER_ROUTERCF);
  SQ_NEED(sched, SQ_ZMAILER_SCHEDULERCONF);
  SQ_NEED(sm, SQ_ZMAILER_SMCONF);
  SQ_NEED(zrestart, SQ_ZMAILER_RESTART);
  SQ_NEED(procmail, SQ_PROCMAIL);
  SQ_NEED(host, SQ_HOSTNAME);
  SQ_NEED(mda, SQ_TOLVA_MDA);
  SQ_NEED(tool, SQ_TOLVA_SET);
  SQ_NEED(restart, SQ_TOLVA_DAEMON_RESTART);
  int line = 0;
  std::string command;
  split_local_command(local, &line, &command);
  if (command == kZmailerLocal) return sq_ret(q, "");
  // No command but "mailbox" is replaced, because the uninstall writes that fixed word back and
  // could not restore another one.
  if (command != "mailbox")
    return sq_eret(q, strf(getstring("IDBA_UNSUPPORTED_MDA|Unsupported local delivery program: %s"), command.c_str()));
  std::string router_step;
  // An ed substitution without a match is an error, so fgrep decides first whether the step is
  // needed. It turns "localdoesdomain=1" into "#localdoesdomain=1".
  if (comsubst(strf("fgrep %s %s", sh_word(kLocalDoesDomain).c_str(), sh_word(router).c_str()).c_str(), nullptr) == 0)
    router_step = ed_step(router, strf(",s/^.*%s.*$/#&/\\nw\\nq\\n", kLocalDoesDomain)) + " && ";
  const std::string backup = backup_cmd({router, sched, sm});
  const std::string script =
      backup + set_step(tool, "mda", std::string("mda_path = \"") + procmail + "\"") + " && " + restart + " && " +
      router_step +
      ed_step(sched, strf("%is/command=\"[^\"]*\"/command=\"%s\"/\\nw\\nq\\n", line, sh_printf_inner(kZmailerLocal).c_str())) +
      " && " + final_newline(sm) + " && printf '" +
      strf("tolva\\tsSPfn\\t%s\\ttolva_mda -a $h -d $u -- --sender $g --recipient $u@%s\\n", sh_printf_inner(mda).c_str(),
           sh_printf_inner(host).c_str()) +
      "' >> " + sh_word(sm) + " && " + zrestart;
  return sq_ret(q, script);
}

sq_token sqf_SQ_ZMAILER_INBOUND_U(_sysquery_t_* q) {
  SQ_NEED(local, SQ_ZMAILER_LOCALCOMMAND);
  SQ_NEED(router, SQ_ZMAILER_ROUTERCF);
  SQ_NEED(sched, SQ_ZMAILER_SCHEDULERCONF);
  SQ_NEED(sm, SQ_ZMAILER_SMCONF);
  SQ_NEED(zrestart, SQ_ZMAILER_RESTART);
  int line = 0;
  std::string command;
  split_local_command(local, &line, &command);
  if (command != kZmailerLocal) return sq_ret(q, "");
  std::string router_step;
  // Looks for the commented form, since ed would fail without a match; the step then removes one
  // leading "#".
  if (grep_finds(std::string("^#.*") + kLocalDoesDomain, router))
    router_step = ed_step(router, strf(",s/^#\\(.*%s.*\\)$/\\\\1/\\nw\\nq\\n", kLocalDoesDomain)) + " && ";
  const std::string backup = backup_cmd({router, sched, sm});
  // The line number comes from the current scheduler.conf and not from the install, so lines added
  // or removed there since then do not matter.
  const std::string script = backup + router_step +
                             ed_step(sched, strf("%is/command=\"[^\"]*\"/command=\"%s\"/\\nw\\nq\\n", line, "mailbox")) +
                             " && " + ed_step(sm, "/tolva_mda/d\\nw\\nq\\n") + " && " + zrestart;
  return sq_ret(q, script);
}

sq_token sqf_SQ_ZMAILER_CNTF_I(_sysquery_t_* q) {
  SQ_NEED(filter, SQ_ZMAILER_CNTF);
  SQ_NEED(zmfi, SQ_TOLVA_ZMFI);
  SQ_NEED(conf, SQ_ZMAILER_SMTPSERVERCONF);
  SQ_NEED(zrestart, SQ_ZMAILER_RESTART);
  SQ_NEED(restart, SQ_TOLVA_DAEMON_RESTART);
  if (strcmp(filter, zmfi) == 0) return sq_ret(q, "");
  if (*filter) return sq_eret(q, getstring("IDBA_INST_ANOTHER_CONTENTFILTER_PRESENT|Another contentfilter present."));
  const std::string backup = backup_cmd({conf});
  // The agent is restarted before the filter line is written, and ZMailer comes last so that it
  // reads the finished file.
  const std::string script = backup + restart + " && " + append_line(std::string("PARAM contentfilter ") + zmfi, conf) +
                             " && " + zrestart;
  return sq_ret(q, script);
}

sq_token sqf_SQ_ZMAILER_CNTF_U(_sysquery_t_* q) {
  SQ_NEED(filter, SQ_ZMAILER_CNTF);
  SQ_NEED(zmfi, SQ_TOLVA_ZMFI);
  SQ_NEED(conf, SQ_ZMAILER_SMTPSERVERCONF);
  SQ_NEED(zrestart, SQ_ZMAILER_RESTART);
  if (strcmp(filter, zmfi) != 0) return sq_ret(q, "");
  const std::string backup = backup_cmd({conf});
  // The line is found by the program's name and not by a number, so it may have moved since the
  // install.
  const std::string script = backup + ed_step(conf, "/tolva_zmfi/d\\nw\\nq\\n") + " && " + zrestart;
  return sq_ret(q, script);
}
