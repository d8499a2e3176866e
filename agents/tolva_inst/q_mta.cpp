// Queries of the mail-server detection and its install menu, and of the
// Postfix, qmail, procmail and SELinux integrations. Facts come from the
// process list, postconf and the files themselves; every value they give
// reaches a script only through the quoting functions, and files are edited
// on a copy that replaces them only when the edit succeeded.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/catalogue.h"
#include "platform/error.h"
#include "platform/list.h"
#include "tolva_inst/queries.h"

namespace {

// The position of a name is its mail-server id, so this list, the enum below and kMenus must keep
// one order. SQ_MTA hands out these exact texts and a2mtaid looks them up again.
constexpr const char* kMtaNames[] = {"Postfix", "Sendmail", "Exim", "Exim 4", "Qmail", "ZMailer", "GWIA"};
enum : int { MTA_POSTFIX, MTA_SENDMAIL, MTA_EXIM, MTA_EXIM4, MTA_QMAIL, MTA_ZMAILER, MTA_GWIA };

// Query ids of one integration's install and uninstall scripts. A pair of -1 ends each menu:
// sqf_SQ_MTAINST tests uninstall in its first loop and install in its second, so both fields must
// be negative there.
struct install_pair {
  int install, uninstall;
};
constexpr install_pair kPostfixMenu[] = {
    {SQ_POSTFIX_INBOUND_I, SQ_POSTFIX_INBOUND_U}, {SQ_POSTFIX_CNTF_I, SQ_POSTFIX_CNTF_U}, {-1, -1}};
constexpr install_pair kSendmailMenu[] = {
    {SQ_SENDMAIL_INBOUND_I, SQ_SENDMAIL_INBOUND_U}, {SQ_SENDMAIL_CNTF_I, SQ_SENDMAIL_CNTF_U}, {-1, -1}};
constexpr install_pair kEximMenu[] = {
    {SQ_EXIM_INBOUND_I, SQ_EXIM_INBOUND_U}, {SQ_EXIM_CNTF_I, SQ_EXIM_CNTF_U}, {-1, -1}};
constexpr install_pair kQmailMenu[] = {
    {SQ_QMAIL_INBOUND_I, SQ_QMAIL_INBOUND_U}, {SQ_QMAIL_CNTF_I, SQ_QMAIL_CNTF_U}, {-1, -1}};
constexpr install_pair kZmailerMenu[] = {
    {SQ_ZMAILER_INBOUND_I, SQ_ZMAILER_INBOUND_U}, {SQ_ZMAILER_CNTF_I, SQ_ZMAILER_CNTF_U}, {-1, -1}};
constexpr install_pair kGwiaMenu[] = {{SQ_GWIA_CNTF_I, SQ_GWIA_CNTF_U}, {-1, -1}};
constexpr const install_pair* kMenus[] = {kPostfixMenu, kSendmailMenu, kEximMenu, kEximMenu,
                                          kQmailMenu,   kZmailerMenu,  kGwiaMenu};

// Starts the main.cf line in which sqf_SQ_POSTFIX_INBOUND_I keeps the old mailbox_command and from
// which the uninstall reads it back. With a changed text, lines written earlier would no longer be
// found.
constexpr const char kMarker[] = "#tolva orig mboxcmd: ";
// Compared as a whole with Postfix's content_filter to tell this filter from another one. Port
// 2526 must equal the listen_port that sqf_SQ_POSTFIX_CNTF_I sets for the agent.
constexpr const char kPostfixFilter[] = "smtp:[127.0.0.1]:2526";

// The command-name rule: the mail server a process name stands for, or -1.
int classify(const char* name) {
  if (strstr(name, "master")) return MTA_POSTFIX;
  if (strstr(name, "sendmail")) return MTA_SENDMAIL;
  // Must come before the plain exim test, which matches "exim4" as well.
  if (strstr(name, "exim4")) return MTA_EXIM4;
  if (strstr(name, "exim")) return MTA_EXIM;
  if (strstr(name, "gwia")) return MTA_GWIA;
  if (strstr(name, "tcpserver")) return MTA_QMAIL;
  if (strcmp(name, "smtpserver") == 0) return MTA_ZMAILER;
  return -1;
}

// The first line of a command's output, or an empty text when it fails.
std::string first_line_of(const char* command) {
  char* out = nullptr;
  std::string line;
  // A pipeline reports the status of its last command, so a cat that misses a file still counts as
  // success if awk ends well.
  if (comsubst(command, &out) == 0) line.assign(out, strcspn(out, "\n"));
  free(out);
  return line;
}

}  // namespace

int a2mtaid(const char* name) {
  for (int i = 0; i < static_cast<int>(sizeof kMtaNames / sizeof kMtaNames[0]); ++i)
    if (strcmp(name, kMtaNames[i]) == 0) return i;
  abort();
}

const char* mtaid2a(int id) {
  if (id < 0 || id >= static_cast<int>(sizeof kMtaNames / sizeof kMtaNames[0])) abort();
  return kMtaNames[id];
}

// ---- detection and menu -------------------------------------------------------

sq_token sqf_SQ_MTA(_sysquery_t_* q) {
  char* ps = nullptr;
  if (comsubst("ps xa -o comm", &ps) != 0) return sq_eret_take(q, ps);
  bool xinetd = false, inetd = false;
  int found = -1;
  // Walks the list line by line, cutting each newline in place. The first process that classify
  // knows ends the loop, so of two running mail servers the one ps lists first wins.
  for (char* line = ps; line && found < 0;) {
    char* eol = strchr(line, '\n');
    if (eol) *eol = 0;
    // xinetd is tested first because its name contains "inetd". Both are merely noted: they start
    // an SMTP server on demand, so it may be absent from the process list.
    if (strstr(line, "xinetd"))
      xinetd = true;
    else if (strstr(line, "inetd"))
      inetd = true;
    else
      found = classify(line);
    line = eol ? eol + 1 : nullptr;
  }
  free(ps);
  if (found < 0) {
    // With no mail server in the process list, the super-server's configuration is asked. In
    // xinetd's files s is 1 inside a "service smtp" block; there "  server = /usr/sbin/exim4"
    // loses its leading blanks, awk splits the changed line again, and field 2 is the path.
    std::string server;
    // The awk program is a word of its own, closed by its quote, and the
    // attribute lines of xinetd are usually indented: the blanks before
    // "server" go first, so that the program is the second field.
    if (xinetd)
      server = first_line_of(
          "cat /etc/xinetd.conf /etc/xinetd.d/* | awk -F '[ \\t\\v=]*' '/^[ \\t\\v]*service[ \\t\\v]*smtp/ { s = 1; "
          "next; } /^[ \\t\\v]*service/ { s = 0; next; } /^[ \\t\\v]*server[ \\t\\v]*=/ && s { "
          "sub(/^[ \\t\\v]+/, \"\"); print $2; }' ");
    // Also reached when xinetd runs but its files name no SMTP server. In "smtp stream tcp nowait
    // root /usr/sbin/sendmail sendmail -bs" the program is field 6.
    if (server.empty() && (inetd || xinetd))
      server = first_line_of("cat /etc/inetd.conf | awk '/^[ \\t\\v]*smtp/ { print $6; }' ");
    if (!server.empty()) {
      // The directory is cut off first: in "/opt/exim/bin/smtpserver" it would otherwise decide
      // the result, and smtpserver has to match whole.
      const size_t slash = server.rfind('/');
      found = classify(server.c_str() + (slash == std::string::npos ? 0 : slash + 1));
    }
  }
  if (found < 0) return sq_eret(q, getstring("IDBA_INST_NO_MTA|No running MTA detected"));
  return sq_ret(q, kMtaNames[found]);
}

sq_token sqf_SQ_MTAINST(_sysquery_t_* q) {
  SQ_NEED(mta, SQ_MTA);
  const install_pair* menu = kMenus[a2mtaid(mta)];
  const std::string prompt = install_prompt("MTA", 128);
  // Uninstalls are tried first. An empty script means nothing to do, so a non-empty uninstall
  // script shows that the integration is in place, and it becomes the sole option. A failing query
  // ends the menu, because the state is then unknown.
  for (const install_pair* p = menu; p->uninstall >= 0; ++p) {
    const char* script = nullptr;
    if (sysquerypool_query(p->uninstall, &script) != 0) return sq_eret(q, script);
    if (*script) {
      struct_list* opts = new_opts();
      add_opt(opts, sysquerypool_name(p->uninstall), script);
      return sq_ret_take(q, opt_select(prompt.c_str(), opts, 1, inst_hide_commands));
    }
  }
  struct_list* opts = new_opts();
  for (const install_pair* p = menu; p->install >= 0; ++p) {
    const char* script = nullptr;
    if (sysquerypool_query(p->install, &script) != 0) {
      printf("%s: %s\n", sysquerypool_name(p->install), script);
      continue;
    }
    // An empty install script would mean already installed, yet the uninstall query has just
    // denied that, so the contradiction stops the program. A failing install query is merely
    // printed and left out of the menu.
    if (!*script) abort();
    add_opt(opts, sysquerypool_name(p->install), script);
  }
  return sq_ret_take(q, opt_select(prompt.c_str(), opts, 1, inst_hide_commands));
}

// ---- procmail and SELinux -----------------------------------------------------------

sq_token sqf_SQ_PROCMAIL(_sysquery_t_* q) {
  char* path = nullptr;
  const int r =
      find_file_in_dirs("procmail", path_list("/opt/csw/bin:/opt/csw/sbin:/usr/sbin:/usr/bin:", "/bin", "").c_str(), &path);
  return found_or_failed(q, r, path);
}

sq_token sqf_SQ_PROCMAILRC(_sysquery_t_* q) {
  SQ_NEED(procmail, SQ_PROCMAIL);
  // The path of the system-wide procmailrc is compiled into procmail, so the binary itself is read
  // for runs of printable ASCII, much as strings(1) does.
  FILE* f = fopen(procmail, "re");
  if (!f)
    return sq_eret(q, strf(getstring("IDBA_ERROR_FILE_OPEN|Cannot open file %s: %s"), procmail, tolva_strerror(errno)));
  char run[255];
  size_t len = 0;
  std::string found;
  for (;;) {
    const int c = getc(f);
    if (c != EOF && c >= 0x20 && c < 0x7f) {
      if (len < 254) run[len++] = static_cast<char>(c);
      continue;
    }
    run[len] = 0;
    // Ten is the length of "procmailrc". "/etc/procmailrc" has 15 characters, so the comparison
    // starts at offset 5; the length test keeps that offset from going below zero.
    if (len > 10 && run[0] == '/' && strcmp(run + len - 10, "procmailrc") == 0) {
      found = run;
      break;
    }
    len = 0;
    if (c == EOF) break;
  }
  fclose(f);
  if (found.empty()) return sq_eret(q, getstring("IDBA_INST_CANNOT_FIND_PROCMAILRC|Cannot find system procmailrc"));
  return sq_ret(q, found);
}

sq_token sqf_SQ_SELINUX_ENABLED(_sysquery_t_* q) {
  // selinuxenabled answers by its exit status. A system without the command gives "0" too, so this
  // query has no error result.
  return sq_ret(q, comsubst("/usr/sbin/selinuxenabled", nullptr) == 0 ? "1" : "0");
}

sq_token sqf_SQ_SELINUX_SEMANAGE(_sysquery_t_* q) {
  SQ_NEED(enabled, SQ_SELINUX_ENABLED);
  // An empty text tells the content filter scripts to leave out their semanage step. With SELinux
  // on, a missing semanage is an error instead.
  if (strcmp(enabled, "1") != 0) return sq_ret(q, "");
  char* path = nullptr;
  const int r = find_file_in_dirs("semanage", path_list("", "/bin:/usr/sbin", ":/sbin:/usr/sbin").c_str(), &path);
  return found_or_failed(q, r, path);
}

// ---- Postfix facts -----------------------------------------------------------------------

namespace {

sq_token postconf_value(_sysquery_t_* q, const char* name) {
  SQ_NEED(postconf, SQ_POSTFIX_POSTCONF);
  char* out = nullptr;
  // The option -h prints the value without its name. The name goes into the command unquoted, so
  // it must stay a fixed parameter name as in the callers below.
  const int r = comsubst(strf("%s -h %s", sh_word(postconf).c_str(), name).c_str(), &out);
  return found_or_failed(q, r, out);
}

}  // namespace

constexpr const char kPostfixDirs[] = "/etc/postfix:/usr/local/etc/postfix:/etc/opt/csw/postfix";

sq_token sqf_SQ_POSTFIX_MASTERCF(_sysquery_t_* q) {
  char* path = nullptr;
  const int r = find_file_in_dirs("master.cf", kPostfixDirs, &path);
  return found_or_failed(q, r, path);
}

sq_token sqf_SQ_POSTFIX_MAINCF(_sysquery_t_* q) {
  SQ_NEED(master, SQ_POSTFIX_MASTERCF);
  // Beside master.cf where Postfix looks for it: a master.cf that is a link
  // into another directory does not take main.cf with it.
  for (const char* p = kPostfixDirs; *p;) {
    // "/etc/postfix" has 12 characters, so p moves on by 13, past the colon. The last entry has no
    // colon and leaves p on the closing zero, which ends the loop.
    const size_t len = strcspn(p, ":");
    const std::string dir(p, len);
    p += len + (p[len] == ':');
    char* path = nullptr;
    // Repeats the search in one directory and compares the result with master, to learn whether
    // SQ_POSTFIX_MASTERCF took the file from here. On a miss path is freed too, as it can then
    // hold the error text.
    if (find_file_in_dirs("master.cf", dir.c_str(), &path) != 0 || strcmp(path, master) != 0) {
      free(path);
      continue;
    }
    free(path);
    path = nullptr;
    if (find_file_in_dirs("main.cf", dir.c_str(), &path) == 0) return sq_ret_take(q, path);
    free(path);
    break;
  }
  char* path = nullptr;
  const int r = find_file_in_same_dir("main.cf", master, &path);
  return found_or_failed(q, r, path);
}

sq_token sqf_SQ_POSTFIX_POSTCONF(_sysquery_t_* q) {
  char* path = nullptr;
  const int r = find_file_in_dirs(
      "postconf", path_list("", "/bin", ":/usr/sbin:/opt/csw/bin:/opt/csw/sbin:/usr/local/bin:/usr/local/sbin").c_str(),
      &path);
  return found_or_failed(q, r, path);
}

sq_token sqf_SQ_POSTFIX_MBOXCMD(_sysquery_t_* q) { return postconf_value(q, "mailbox_command"); }
sq_token sqf_SQ_POSTFIX_HOMEMBOX(_sysquery_t_* q) { return postconf_value(q, "home_mailbox"); }
sq_token sqf_SQ_POSTFIX_CNTF(_sysquery_t_* q) { return postconf_value(q, "content_filter"); }

sq_token sqf_SQ_POSTFIX_RELOAD(_sysquery_t_* q) {
  static const char kDirs[] = "/etc/init.d:/opt/csw/etc/init.d:/etc/opt/csw/init.d:/etc/rc.d:/usr/local/etc/rc.d";
  char* path = nullptr;
  // The comma expression frees the first search's message before path is used again. When both
  // searches fail, path holds the second message, which the last return passes on.
  if (find_file_in_dirs("postfix", kDirs, &path) == 0 || (free(path), find_file_in_dirs("cswpostfix", kDirs, &path) == 0)) {
    const std::string command = sh_word(path) + " reload";
    free(path);
    return sq_ret(q, command);
  }
  if (file_exists("/bin/systemctl")) {
    free(path);
    return sq_ret(q, "/bin/systemctl reload postfix");
  }
  if (strcmp(kernel_name(), "SunOS") == 0) {
    free(path);
    return sq_ret(q, "/usr/sbin/svcadm restart \\*postfix\\*");
  }
  return sq_eret_take(q, path);
}

sq_token sqf_SQ_POSTFIX_MYHOSTNAME(_sysquery_t_* q) {
  SQ_NEED(host, SQ_HOSTNAME);
  // "mail.example.org" becomes "tolva.example.org", and a host name without a dot gives "tolva".
  // The second smtpd answers under this name, because Postfix takes a peer that greets it with its
  // own host name for a mail loop.
  const char* dot = strchr(host, '.');
  return sq_ret(q, std::string("tolva") + (dot ? dot : ""));
}

sq_token sqf_SQ_POSTFIX_CNTF_DETECT(_sysquery_t_* q) {
  const char* filter = nullptr;
  const bool ours = sysquerypool_query(SQ_POSTFIX_CNTF, &filter) == 0 && strcmp(filter, kPostfixFilter) == 0;
  return sq_ret(q, ours ? "1" : "0");
}

// ---- Postfix scripts ----------------------------------------------------------------------

sq_token sqf_SQ_POSTFIX_INBOUND_I(_sysquery_t_* q) {
  SQ_NEED(selinux, SQ_SELINUX_ENABLED);
  if (strcmp(selinux, "1") == 0)
    return sq_eret(q, getstring("IDBA_INST_INCOMPAT_SELINUX|Incompatible with SELinux. Disable it for resumption."));
  SQ_NEED(main_cf, SQ_POSTFIX_MAINCF);
  SQ_NEED(mboxcmd, SQ_POSTFIX_MBOXCMD);
  SQ_NEED(home, SQ_POSTFIX_HOMEMBOX);
  SQ_NEED(reload, SQ_POSTFIX_RELOAD);
  SQ_NEED(postconf, SQ_POSTFIX_POSTCONF);
  SQ_NEED(mda, SQ_TOLVA_MDA);
  SQ_NEED(tool, SQ_TOLVA_SET);
  SQ_NEED(restart, SQ_TOLVA_DAEMON_RESTART);
  if (strstr(mboxcmd, "tolva_mda")) return sq_ret(q, "");
  std::string delivery = mboxcmd;
  std::string procmail_step;
  // Without mailbox_command Postfix delivers by itself and there is no program the agent could
  // call, so procmail takes that part. If home_mailbox is set, say to "Maildir/", procmailrc gets
  // "DEFAULT=$HOME/Maildir/" and mail keeps arriving in the same place.
  if (delivery.empty()) {
    SQ_NEED(procmail, SQ_PROCMAIL);
    delivery = strf("%s -d \"$USER\"", procmail);
    if (*home) {
      SQ_NEED(rc, SQ_PROCMAILRC);
      procmail_step = append_line(std::string("DEFAULT=$HOME/") + home, rc) + " && ";
    }
  }
  const char* rest = nullptr;
  // For "/usr/bin/procmail -a x" the program is "/usr/bin/procmail" and rest is " -a x". rest
  // points into delivery, which must stay unchanged until the script is built.
  const size_t len = cmd_args(delivery.c_str(), &rest);
  std::string program = delivery.substr(0, len);
  if (program[0] != '/') {
    char* found = nullptr;
    if (find_cmd(program.c_str(), &found) != 0) return sq_eret_take(q, found);
    program = found;
    free(found);
  }
  const std::string backup = backup_cmd({main_cf});
  // The && chain stops at the first failure. The agent learns its delivery program before Postfix
  // calls it, and the old command is saved before postconf -e overwrites it. The marker line keeps
  // mboxcmd as it was read, even empty, and not the procmail replacement. Quoting as one word
  // leaves $RECIPIENT and $SENDER unexpanded until delivery.
  const std::string script =
      backup + set_step(tool, "mda", "mda_path = \"" + program + "\"") + " && " + restart + " && " + procmail_step +
      append_line(std::string(kMarker) + mboxcmd, main_cf) + " && " + sh_word(postconf) + " -e " +
      sh_word(std::string("mailbox_command = ") + mda + rest +
              " -- --recipient=\"$RECIPIENT\" --sender=\"$SENDER\"") +
      " && " + reload;
  return sq_ret(q, script);
}

sq_token sqf_SQ_POSTFIX_INBOUND_U(_sysquery_t_* q) {
  SQ_NEED(main_cf, SQ_POSTFIX_MAINCF);
  SQ_NEED(mboxcmd, SQ_POSTFIX_MBOXCMD);
  SQ_NEED(postconf, SQ_POSTFIX_POSTCONF);
  SQ_NEED(reload, SQ_POSTFIX_RELOAD);
  if (!strstr(mboxcmd, "tolva_mda")) return sq_ret(q, "");
  char* saved = nullptr;
  const int r = comsubst(strf("grep %s %s", sh_word(std::string("^") + kMarker).c_str(), sh_word(main_cf).c_str()).c_str(),
                         &saved);
  if (r != 0 || strncmp(saved, kMarker, sizeof kMarker - 1) != 0) {
    free(saved);
    return sq_eret(q, getstring("IDBA_INST_NO_UNINSTALL_INFO|No uninstall information"));
  }
  // The marker is 21 characters long, so "#tolva orig mboxcmd: /usr/bin/procmail" gives
  // "/usr/bin/procmail" from offset 21. An empty rest is valid and clears mailbox_command again.
  const std::string previous(saved + sizeof kMarker - 1, strcspn(saved + sizeof kMarker - 1, "\n"));
  free(saved);
  const std::string backup = backup_cmd({main_cf});
  // The old command is restored before its marker line is deleted: if postconf fails, the line is
  // still there for another try.
  const std::string script = backup + sh_word(postconf) + " -e " + sh_word("mailbox_command = " + previous) +
                             " && " + ed_step(main_cf, "/^" + sh_printf_inner(kMarker) + "/d\\nw\\nq\\n") + " && " +
                             reload;
  return sq_ret(q, script);
}

sq_token sqf_SQ_POSTFIX_CNTF_I(_sysquery_t_* q) {
  SQ_NEED(filter, SQ_POSTFIX_CNTF);
  if (strcmp(filter, kPostfixFilter) == 0) return sq_ret(q, "");
  if (*filter)
    return sq_eret(q, getstring("IDBA_INST_ANOTHER_CONTENTFILTER_PRESENT|Another contentfilter present."));
  SQ_NEED(main_cf, SQ_POSTFIX_MAINCF);
  SQ_NEED(master_cf, SQ_POSTFIX_MASTERCF);
  SQ_NEED(tool, SQ_TOLVA_SET);
  SQ_NEED(restart, SQ_TOLVA_DAEMON_RESTART);
  SQ_NEED(myhostname, SQ_POSTFIX_MYHOSTNAME);
  SQ_NEED(postconf, SQ_POSTFIX_POSTCONF);
  SQ_NEED(reload, SQ_POSTFIX_RELOAD);
  SQ_NEED(semanage, SQ_SELINUX_SEMANAGE);
  SQ_NEED(transparent, SQ_TRANS_SMTP_DETECT);
  if (strcmp(transparent, "1") == 0)
    return sq_eret(q, getstring("IDBA_INST_SMTP_TRANS|tolva_smtp already installed for transparent/outbound SMTP scanning"));
  const std::string selinux = *semanage ? strf("%s port -a -t smtp_port_t -p tcp %i && ", sh_word(semanage).c_str(), 2525) : "";
  // A second smtpd on localhost:2525 takes the mail back from the agent. Its empty content_filter
  // keeps that mail from going to the agent again in a loop, and the indented lines continue the
  // entry. The doubled backslashes leave \n to the script's printf.
  const std::string service = strf(
      "%s:%i inet  n - n - - smtpd\\n  -o content_filter=\\n  -o myhostname=%s\\n  -o local_recipient_maps=\\n  -o "
      "relay_recipient_maps=\\n  -o receive_override_options=no_unknown_recipient_checks,no_header_body_checks\\n  -o "
      "smtpd_helo_restrictions=\\n  -o smtpd_client_restrictions=\\n  -o smtpd_sender_restrictions=\\n  -o "
      "smtpd_recipient_restrictions=permit_mynetworks,reject\\n  -o mynetworks=127.0.0.0/8\\n",
      "localhost", 2525, sh_printf_inner(myhostname).c_str());
  const std::string backup = backup_cmd({main_cf, master_cf});
  // Mail goes from Postfix to the agent on 2526 and back to smtpd on 2525, and both are set up
  // before content_filter turns the traffic on. Without final_newline the service could be glued
  // to an unfinished last line.
  const std::string script =
      backup + selinux + set_step(tool, "smtp", "agent_enabled = yes") + " && " +
      set_step(tool, "smtp", "listen_addr = localhost") + " && " + set_step(tool, "smtp", strf("listen_port = %i", 2526)) +
      " && " + set_step(tool, "smtp", "server_addr = localhost") + " && " +
      set_step(tool, "smtp", strf("server_port = %i", 2525)) + " && " + restart + " && " + final_newline(master_cf) + " && printf '" + service + "' >> " +
      sh_word(master_cf) + " && " + sh_word(postconf) + " -e " + sh_word(std::string("content_filter = ") + kPostfixFilter) +
      " && " + reload;
  return sq_ret(q, script);
}

sq_token sqf_SQ_POSTFIX_CNTF_U(_sysquery_t_* q) {
  SQ_NEED(filter, SQ_POSTFIX_CNTF);
  if (strcmp(filter, kPostfixFilter) != 0) return sq_ret(q, "");
  SQ_NEED(main_cf, SQ_POSTFIX_MAINCF);
  SQ_NEED(master_cf, SQ_POSTFIX_MASTERCF);
  SQ_NEED(tool, SQ_TOLVA_SET);
  SQ_NEED(postconf, SQ_POSTFIX_POSTCONF);
  SQ_NEED(reload, SQ_POSTFIX_RELOAD);
  SQ_NEED(restart, SQ_TOLVA_DAEMON_RESTART);
  SQ_NEED(semanage, SQ_SELINUX_SEMANAGE);
  // The block begins at the localhost:2525 line. An empty line, or one that starts with neither a
  // blank nor "#", marks its end, so indented options and comments belong to it. A null result
  // means the block was not recognized, and no script is given.
  char* range = ed_range(master_cf, strf("^%s:%i", "localhost", 2525).c_str(), "(^$)|(^[^# \\t\\v])");
  if (!range)
    return sq_eret(q, strf(getstring("IDBA_INST_UNRECOGNIZED_CHANGES_IN_FILE|Unrecognized changes in file %s"), master_cf));
  const std::string backup = backup_cmd({main_cf, master_cf});
  // Postfix gives up the filter and reloads before the agent is switched off, so that no new mail
  // is sent to a closed port.
  std::string script = backup + ed_step(master_cf, sh_printf_inner(range) + "d\\nw\\nq\\n") + " && " +
                       sh_word(postconf) + " -e 'content_filter =' && " + reload + " && " +
                       set_step(tool, "smtp", "agent_enabled = no") + " && " + restart;
  if (*semanage) script += strf(" && %s port -d -t smtp_port_t -p tcp %i", sh_word(semanage).c_str(), 2525);
  free(range);
  return sq_ret(q, script);
}

// ---- qmail -------------------------------------------------------------------------------

sq_token sqf_SQ_QMAIL_BINDIR(_sysquery_t_* q) {
  char* path = nullptr;
  if (find_file_in_dirs("qmail-start", "/var/qmail/bin:/usr/sbin", &path) != 0) return sq_eret_take(q, path);
  *(strrchr(path, '/') + 1) = 0;
  // The text now ends after its last slash: "/var/qmail/bin/qmail-start" has become
  // "/var/qmail/bin/". Callers append file names without a separator and depend on that slash.
  return sq_ret_take(q, path);
}

sq_token sqf_SQ_QMAIL_RESTART(_sysquery_t_* q) {
  SQ_NEED(dir, SQ_QMAIL_BINDIR);
  const std::string list = path_list((std::string(dir) + ":").c_str(), "/bin", ":/sbin:/usr/local/etc/rc.d:/usr/sbin:/etc/init.d");
  for (const char* name : {"qmailctl", "qmail", "qmail.sh"}) {
    char* path = nullptr;
    if (find_file_in_dirs(name, list.c_str(), &path) == 0) {
      const std::string w = sh_word(path);
      free(path);
      return sq_ret(q, w + " stop && sleep 1 && " + w + " start");
    }
    free(path);
  }
  if (file_exists("/bin/systemctl"))
    return sq_ret(q, "/bin/systemctl stop qmail && sleep 1 && /bin/systemctl start qmail");
  return sq_eret(q, strf("No such file %s nor %s nor %s in `%s'\n", "qmail", "qmail.sh", "qmailctl", list.c_str()));
}

sq_token sqf_SQ_QMAIL_INBOUND_I(_sysquery_t_* q) {
  SQ_NEED(tool, SQ_TOLVA_SET);
  SQ_NEED(mda, SQ_TOLVA_MDA);
  SQ_NEED(dir, SQ_QMAIL_BINDIR);
  SQ_NEED(qrestart, SQ_QMAIL_RESTART);
  SQ_NEED(restart, SQ_TOLVA_DAEMON_RESTART);
  const std::string d = dir;
  if (file_exists((d + "qmail-start.tolva").c_str())) return sq_ret(q, "");
  const std::string wrapper = sh_word(d + "qmail-tolva_mda"), start = sh_word(d + "qmail-start.tolva");
  const std::string backup = backup_cmd({});
  // Two wrappers carry the delivery. qmail-start.tolva turns its first argument, say ./Mailbox,
  // into a pipe to the mda with './Mailbox' as argument and starts qmail-start.orig with it;
  // $SENDER and $RECIPIENT stay unexpanded until a delivery. qmail-tolva_mda, named in mda_path,
  // passes its own first argument to qmail-local as the last one. Both files exist before
  // qmail-start is renamed.
  const std::string script =
      backup + set_step(tool, "mda", "mda_path = \"" + d + "qmail-tolva_mda\"") + " && " + restart +
      " && printf '#!/bin/sh\\nexec qmail-local -- \"$USER\" \"$HOME\" \"$LOCAL\" \"\" \"$EXT\" \"$HOST\" \"$SENDER\" "
      "\"$1\"\\n' > " +
      wrapper + " && chmod a+x " + wrapper +
      strf(" && printf '#!/bin/sh\\nA=\"$1\"; shift\\nexec qmail-start.orig \"|%s '\\'\\$A\\'\\\"\\'' -- "
           "--sender=\"$SENDER\" --recipient=\"$RECIPIENT\"'\\'' \"$@\"\\n' > ",
           sh_printf_inner(mda).c_str()) +
      start + " && chmod a+x " + start + " && mv " + sh_word(d + "qmail-start") + " " + sh_word(d + "qmail-start.orig") +
      " && ln -s qmail-start.tolva " + sh_word(d + "qmail-start") + " && " + qrestart;
  return sq_ret(q, script);
}

sq_token sqf_SQ_QMAIL_INBOUND_U(_sysquery_t_* q) {
  SQ_NEED(dir, SQ_QMAIL_BINDIR);
  SQ_NEED(qrestart, SQ_QMAIL_RESTART);
  const std::string d = dir;
  if (!file_exists((d + "qmail-start.tolva").c_str())) return sq_ret(q, "");
  const std::string backup = backup_cmd({});
  // The first mv replaces the link called qmail-start, not the script it points to.
  // qmail-start.tolva marks the integration as installed, so it is removed after the other
  // wrapper.
  const std::string script = backup + "mv " + sh_word(d + "qmail-start.orig") + " " + sh_word(d + "qmail-start") +
                             " && rm " + sh_word(d + "qmail-tolva_mda") + " && rm " + sh_word(d + "qmail-start.tolva") +
                             " && " + qrestart;
  return sq_ret(q, script);
}

sq_token sqf_SQ_QMAIL_CNTF_I(_sysquery_t_* q) {
  SQ_NEED(dir, SQ_QMAIL_BINDIR);
  SQ_NEED(tool, SQ_TOLVA_SET);
  SQ_NEED(mda, SQ_TOLVA_MDA);
  SQ_NEED(restart, SQ_TOLVA_DAEMON_RESTART);
  const std::string d = dir;
  if (file_exists((d + "qmail-queue.tolva").c_str())) return sq_ret(q, "");
  const std::string backup = backup_cmd({});
  // Here the .tolva name is the original program, unlike qmail-start.tolva. Callers of qmail-queue
  // reach the mda through the link, and mda_path names the renamed file. qmail is not restarted,
  // since qmail-queue is started anew for each message.
  const std::string script = backup + set_step(tool, "mda", "mda_path = \"" + d + "qmail-queue.tolva\"") + " && " +
                             restart + " && mv " + sh_word(d + "qmail-queue") + " " + sh_word(d + "qmail-queue.tolva") +
                             " && ln -s " + sh_word(mda) + " " + sh_word(d + "qmail-queue");
  return sq_ret(q, script);
}

sq_token sqf_SQ_QMAIL_CNTF_U(_sysquery_t_* q) {
  SQ_NEED(dir, SQ_QMAIL_BINDIR);
  const std::string d = dir;
  if (!file_exists((d + "qmail-queue.tolva").c_str())) return sq_ret(q, "");
  const std::string backup = backup_cmd({});
  const std::string script = backup + "mv " + sh_word(d + "qmail-queue.tolva") + " " + sh_word(d + "qmail-queue");
  return sq_ret(q, script);
}
