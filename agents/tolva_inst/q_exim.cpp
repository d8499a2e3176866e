// Queries of the Exim (versions 3 and 4) and GroupWise Internet Agent
// integrations: where the program and its configuration are, whether and
// how the agents are installed, and the scripts that add or remove the
// router, director and transport blocks or the GWIA spool settings.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/catalogue.h"
#include "platform/error.h"
#include "tolva_inst/queries.h"

namespace {

// Builds the shell scripts that hook the Tolva programs into Exim or GWIA and take them out again,
// after reading how the mail server is set up now. For Exim, exim_request chooses the script by
// version and detected state: "I" covers local domains, "C" other mail too, and an empty script
// means there is nothing to do. The GWIA queries do the same with a "yes" or "no" state.
// Installation, detection and removal recognise each other's work by the block names, file names
// and exact lines, so these must change together. Script steps are joined with &&, so a failed
// step stops the rest.
constexpr const char kRouterFile[] = "router/01_tolva_router";
constexpr const char kTransportFile[] = "transport/30_tolva_transport";
// This line is both a setting and a marker: exim4_install writes it only for the local-domains
// mode, and the Exim 4 detection tells "I" from "C" by its presence.
constexpr const char kDomainsLine[] = "  domains = +local_domains";
constexpr const char kInitDirs[] = "/etc/init.d:/usr/local/etc/rc.d";
// Where a block ends for ed_range: at the "end" of its section, at the label of the next block, or
// at a line starting with a dot. The Exim 4 pattern differs only in that a section there opens
// with "begin" and has no closing line.
constexpr const char kExim3End[] = "(^[ \\t\\v]*end)|(:[ \\t\\v]*$)|(^[ \\t\\v]*\\.)";
constexpr const char kExim4End[] = "(^[ \\t\\v]*begin)|(:[ \\t\\v]*$)|(^[ \\t\\v]*\\.)";
constexpr const char kGwiaCfg[] = "/opt/novell/groupwise/agents/share/gwia.cfg";
constexpr const char kGwiaSmtpHome[] = "/var/spool/gwia/tolva";
constexpr const char kGwiaDHome[] = "/var/spool/gwia/queues";

bool is_exim4(const char* mta) { return strcmp(mta, "Exim 4") == 0; }

const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

std::string unrecognized(const char* file) {
  return strf(getstring("IDBA_INST_UNRECOGNIZED_CHANGES_IN_FILE|Unrecognized changes in file %s"), file);
}

// An Exim 3 file holds its sections in a fixed order, each closed by an "end" line: main,
// transports, directors, routers. ed starts on the last line, so the first search wraps round to
// the first "end" and the transport lands at the top of the transports. Each later search goes on
// from the text just added, which puts the director after the second "end" and the router after
// the third. The order of the three edits is therefore essential, and exim3_detect counts "end"
// lines on the same basis.
sq_token exim3_install(_sysquery_t_* q, bool content_filter) {
  SQ_NEED(exim, SQ_EXIM_EXIM);
  SQ_NEED(conf, SQ_EXIM_CONF);
  SQ_NEED(user, SQ_EXIM_TRUSTED_USER);
  SQ_NEED(tool, SQ_TOLVA_SET);
  SQ_NEED(mda, SQ_TOLVA_MDA);
  SQ_NEED(restart, SQ_TOLVA_DAEMON_RESTART);
  SQ_NEED(exim_restart, SQ_EXIM_RESTART);
  const char* router =
      content_filter
          ? "/^[ \\\\t\\\\v]*end[ \\\\t\\\\v]*$/a\\ntolva_router:\\n  driver = domainlist\\n  route_list = \"* localhost "
            "byname\"\\n  condition = \"${if eq {$received_protocol}{tolva-scanned} {0}{1}}\"\\n  transport = "
            "tolva_transport\\n  verify = false\\n.\\n"
          : "";
  // The condition gives 0 for mail whose received protocol is tolva-scanned, the name that the
  // pipe command passes with -oMr. Mail that comes back after the scan thus skips these blocks;
  // without the condition it would go round in a loop. The doubled escapes are for printf, which
  // turns them into single ones before ed reads them.
  const std::string text = strf(
      "/^[ \\\\t\\\\v]*end[ \\\\t\\\\v]*$/a\\ntolva_transport:\\n  driver = pipe\\n  command = %s -oi -oMr "
      "tolva-scanned $local_part@$domain -- --sender=$sender_address --recipient=$local_part@$domain\\n  user = "
      "%s\\n.\\n/^[ \\\\t\\\\v]*end[ \\\\t\\\\v]*$/a\\ntolva_director:\\n  driver = smartuser\\n  condition = \"${if eq "
      "{$received_protocol}{tolva-scanned} {0}{1}}\"\\n  transport = tolva_transport\\n  verify = false\\n.\\n%sw\\nq\\n",
      sh_printf_inner(mda).c_str(), sh_printf_inner(user).c_str(), router);
  const std::string backup = backup_cmd({conf});
  // The daemon gets its settings and is restarted before Exim's file is changed, so Exim does not
  // start handing over mail before the daemon has the path for sending it on.
  const std::string script = backup + set_step(tool, "mda", std::string("mda_path = \"") + exim + "\"") + " && " +
                             restart + " && " + ed_step(conf, text) + " && " + exim_restart;
  return sq_ret(q, script);
}

// Removal is all or nothing: when a block that this mode installs cannot be found, the query fails
// and no script is made, instead of leaving a director that names a deleted transport.
sq_token exim3_remove(_sysquery_t_* q, bool content_filter) {
  SQ_NEED(conf, SQ_EXIM_CONF);
  SQ_NEED(exim_restart, SQ_EXIM_RESTART);
  char* transport = ed_range(conf, "^tolva_transport:", kExim3End);
  char* director = ed_range(conf, "^tolva_director:", kExim3End);
  char* router = content_filter ? ed_range(conf, "^tolva_router:", kExim3End) : nullptr;
  const bool found = transport && director && (router || !content_filter);
  std::string text;
  // The ranges are worked out now, but each is a search plus a line count, not fixed line numbers.
  // Deleting the transport block first therefore does not shift the addresses of the others.
  if (found) {
    text = sh_printf_inner(transport) + "d\\n" + sh_printf_inner(director) + "d\\n" +
           (router ? sh_printf_inner(router) + "d\\n" : "") + "w\\nq\\n";
  }
  free(transport);
  free(director);
  free(router);
  if (!found) return sq_eret(q, unrecognized(conf));
  const std::string backup = backup_cmd({conf});
  const std::string script = backup + ed_step(conf, text) + " && " + exim_restart;
  return sq_ret(q, script);
}

// The user of the pipe transport: Exim runs no pipe without one, and the
// wrapper's re-injection names its received protocol, which only a trusted
// user may. The first trusted user, else Exim's own user (always trusted).
// False with the failure text in *user.
bool exim_pipe_user(const char* exim, std::string* user) {
  const char* trusted = nullptr;
  if (sysquerypool_query(SQ_EXIM_TRUSTED_USER, &trusted) == 0) {
    *user = trusted;
    return true;
  }
  // On failure the query's result is the error text. It is kept because the caller gets this first
  // reason, not that of the fallback, if both fail.
  const std::string failure = trusted;
  char* out = nullptr;
  // sed reduces "exim_user = mail" to "mail". The status of a pipeline is that of its last
  // command, so a failing exim may show only as empty output; that is why *out is tested as well.
  if (comsubst(strf("%s -bP exim_user | sed -e 's/^[^=]\\+=[ \\t\\v]*//'", sh_word(exim).c_str()).c_str(), &out) ==
          0 &&
      *out) {
    *user = out;
    free(out);
    return true;
  }
  free(out);
  *user = failure;
  return false;
}

// Unlike Exim 3, both modes use the same two blocks, and only the domains line in the router
// separates them. Without that line the router accepts mail for every domain.
sq_token exim4_install(_sysquery_t_* q, bool content_filter) {
  SQ_NEED(exim, SQ_EXIM_EXIM);
  SQ_NEED(conf, SQ_EXIM_CONF);
  SQ_NEED(isdir, SQ_EXIM_CONF_ISDIR);
  SQ_NEED(tool, SQ_TOLVA_SET);
  SQ_NEED(mda, SQ_TOLVA_MDA);
  SQ_NEED(exim_restart, SQ_EXIM_RESTART);
  SQ_NEED(restart, SQ_TOLVA_DAEMON_RESTART);
  std::string user;
  if (!exim_pipe_user(exim, &user)) return sq_eret(q, user);
  const std::string settings = set_step(tool, "mda", std::string("mda_path = \"") + exim + "\"") + " && " + restart;
  // No empty line after a block: the removal takes the block's own lines,
  // and an install and a removal leave the file as it was.
  const std::string router = strf(
      "tolva_router:\\n  driver = accept\\n%s  condition = \"${if eq {$received_protocol}{tolva-scanned} "
      "{0}{1}}\"\\n  transport = tolva_transport\\n  verify = false\\n",
      content_filter ? "" : (std::string(kDomainsLine) + "\\n").c_str());
  const std::string transport = strf(
      "tolva_transport:\\n  driver = pipe\\n  command = %s -oi -oMr tolva-scanned $local_part@$domain -- "
      "--sender=$sender_address --recipient=$local_part@$domain\\n  user = %s\\n",
      sh_printf_inner(mda).c_str(), sh_printf_inner(user).c_str());
  const std::string backup = backup_cmd({conf});
  std::string script;
  // With a split configuration conf is a directory, and each block becomes a file of its own, so
  // no ed step is needed. The prefix 01 sorts the router early, which matters because Exim tries
  // routers in the order they are defined.
  if (*isdir) {
    const std::string d = conf;
    script = backup + settings + " && printf '" + router + "' > " + sh_word(d + "/" + kRouterFile) + " && printf '" +
             transport + "' > " + sh_word(d + "/" + kTransportFile) + " && " + exim_restart;
  } else {
    // Both blocks go directly below their "begin" line, so the router comes before the existing
    // ones. ed searches wrap round at the end of the file, so it does not matter which of the two
    // sections stands first.
    script = backup + settings + " && " +
             ed_step(conf, "/[ \\\\t\\\\v]*begin routers/a\\n" + router + ".\\n/[ \\\\t\\\\v]*begin transports/a\\n" +
                               transport + ".\\nw\\nq\\n") +
             " && " + exim_restart;
  }
  return sq_ret(q, script);
}

// The installation state: "I", "C" or empty, by the version.
sq_token exim_request(_sysquery_t_* q, bool install, bool content_filter) {
  SQ_NEED(version, SQ_EXIM_VERSION);
  const bool v3 = strcmp(version, "3") == 0;
  SQ_NEED(state, v3 ? SQ_EXIM3_DETECT : SQ_EXIM4_DETECT);
  const char* mine = content_filter ? "C" : "I";
  if (install) {
    if (strcmp(state, mine) == 0) return sq_ret(q, "");
    return v3 ? exim3_install(q, content_filter) : exim4_install(q, content_filter);
  }
  // Only the mode that is really installed is removed: asking for the removal of "I" while "C" is
  // in place gives an empty script and leaves the setup alone.
  if (strcmp(state, mine) != 0) return sq_ret(q, "");
  if (v3) return exim3_remove(q, content_filter);
  SQ_NEED(script, SQ_EXIM4_UNINSTALL);
  return sq_ret(q, script);
}

}  // namespace

// ---- Exim facts -----------------------------------------------------------------

sq_token sqf_SQ_EXIM_EXIM(_sysquery_t_* q) {
  SQ_NEED(mta, SQ_MTA);
  char* path = nullptr;
  // The search goes through PATH, or /bin when there is none, and then through the system
  // directories that an ordinary user's PATH often lacks.
  const int r = find_file_in_dirs(is_exim4(mta) ? "exim4" : "exim",
                                  path_list("", "/bin", ":/usr/sbin:/opt/csw/bin:/opt/csw/sbin").c_str(), &path);
  return found_or_failed(q, r, path);
}

sq_token sqf_SQ_EXIM_VERSION(_sysquery_t_* q) {
  SQ_NEED(exim, SQ_EXIM_EXIM);
  char* out = nullptr;
  // The first output line reads like "Exim version 4.96 #2 built ...", so the third word is
  // "4.96", and cutting at the first dot leaves "4". Callers can rely on the result being exactly
  // "3" or "4".
  if (comsubst(strf("%s -bV | head -1 | cut -d' ' -f3", sh_word(exim).c_str()).c_str(), &out) != 0)
    return sq_eret_take(q, out);
  out[strcspn(out, ".")] = 0;
  if (strcmp(out, "3") != 0 && strcmp(out, "4") != 0) {
    const std::string text = strf(getstring("IDBA_UNSUPPORTED_EXIM_VERSION|Unsupported exim version: %s"), out);
    free(out);
    return sq_eret(q, text);
  }
  return sq_ret_take(q, out);
}

// A ready configuration file wins, first under its versioned name and then as "configure". Only
// then is Debian's update-exim4.conf.conf tried, which is not the configuration itself but tells
// whether it is built from the conf.d directory or from one template. If all three are missing,
// the error reported is the one for "configure".
sq_token sqf_SQ_EXIM_CONF(_sysquery_t_* q) {
  SQ_NEED(mta, SQ_MTA);
  const bool v4 = is_exim4(mta);
  const char* dirs = v4 ? "/etc/exim4:/usr/local/etc/exim:/opt/csw/etc/exim" : "/etc/exim:/usr/local/etc/exim:/opt/csw/etc/exim";
  char* path = nullptr;
  if (find_file_in_dirs(v4 ? "exim4.conf" : "exim.conf", dirs, &path) == 0) return sq_ret_take(q, path);
  free(path);
  char* configure = nullptr;
  if (find_file_in_dirs("configure", dirs, &configure) == 0) return sq_ret_take(q, configure);
  if (find_file_in_dirs("update-exim4.conf.conf", dirs, &path) != 0) {
    free(path);
    return sq_eret_take(q, configure);
  }
  free(configure);
  const bool split =
      comsubst(strf("grep '[ \\t\\v]*dc_use_split_config.*true' %s", sh_word(path).c_str()).c_str(), nullptr) == 0;
  // The directory keeps its final slash: "/etc/exim4/update-exim4.conf.conf" gives "/etc/exim4/",
  // and the answer is then "/etc/exim4/conf.d" or "/etc/exim4/exim4.conf.template". The path is
  // canonical, so a slash is there to be found.
  std::string dir(path, static_cast<size_t>(strrchr(path, '/') + 1 - path));
  free(path);
  return sq_ret(q, dir + (split ? "conf.d" : "exim4.conf.template"));
}

sq_token sqf_SQ_EXIM_CONF_ISDIR(_sysquery_t_* q) {
  SQ_NEED(conf, SQ_EXIM_CONF);
  struct stat st;
  if (stat(conf, &st) != 0)
    return sq_eret(q, strf(getstring("IDBA_ERROR_FILE_STAT|Cannot get information about file %s: %s"), conf,
                           tolva_strerror(errno)));
  return sq_ret(q, S_ISDIR(st.st_mode) ? "1" : "");
}

sq_token sqf_SQ_EXIM_INITD(_sysquery_t_* q) {
  SQ_NEED(exim, SQ_EXIM_EXIM);
  const std::string base = base_name(exim);
  std::string names[3];
  int n = 0;
  // The program path is canonical, so a link named exim may have led to a file such as
  // "exim-4.96". The names tried are then "exim", "exim-4.96.sh" and "exim-4.96"; without a dash
  // there are only the last two forms.
  if (const size_t dash = base.find('-'); dash != std::string::npos) names[n++] = base.substr(0, dash);
  names[n++] = base + ".sh";
  names[n++] = base;
  char* path = nullptr;
  for (int i = 0; i < n; ++i) {
    free(path);
    path = nullptr;
    if (find_file_in_dirs(names[i].c_str(), kInitDirs, &path) == 0) return sq_ret_take(q, path);
  }
  return sq_eret_take(q, path);
}

sq_token sqf_SQ_EXIM_RESTART(_sysquery_t_* q) {
  // The backslashes keep the shell from expanding the stars, so svcadm itself gets the pattern and
  // matches the service name.
  if (strcmp(kernel_name(), "SunOS") == 0) return sq_ret(q, "/usr/sbin/svcadm restart \\*exim\\*");
  if (file_exists("/bin/systemctl")) {
    // The unit is named after the program: exim4 on Debian, exim elsewhere.
    SQ_NEED(exim, SQ_EXIM_EXIM);
    return sq_ret(q, "/bin/systemctl restart " + sh_word_min(base_name(exim)));
  }
  SQ_NEED(initd, SQ_EXIM_INITD);
  return sq_ret(q, sh_word(initd) + " restart");
}

sq_token sqf_SQ_EXIM_TRUSTED_USER(_sysquery_t_* q) {
  SQ_NEED(exim, SQ_EXIM_EXIM);
  char* out = nullptr;
  if (comsubst(strf("%s -bP trusted_users | sed -e 's/^[^=]\\+=[ \\t\\v]*//' | cut -f1 -d:", sh_word(exim).c_str()).c_str(),
               &out) != 0)
    return sq_eret_take(q, out);
  // An empty list is reported as a failure, not as an empty name. exim_pipe_user depends on this
  // to move on to Exim's own user.
  if (!*out) {
    free(out);
    return sq_eret(q, getstring("IDBA_INST_NO_EXIM_TRUSTED_USER|No trusted user in Exim"));
  }
  return sq_ret_take(q, out);
}

sq_token sqf_SQ_EXIM3_DETECT(_sysquery_t_* q) {
  SQ_NEED(conf, SQ_EXIM_CONF);
  char* out = nullptr;
  // e counts the "end" lines passed, so a transport label counts only in the second section and a
  // router label only in the fourth. A "C" installation has both, and as the router comes later in
  // the file, its "C" replaces the "I" set by the transport. With neither, the result is empty.
  const int r = comsubst(
      strf("awk -v ret= '/^[ \\t\\v]*end[ \\t\\v]*$/ { e++; } /^tolva_transport:/ && e == 1 { ret = \"I\"; } "
           "/^tolva_router:/ && e == 3 { ret = \"C\"; } END { print ret; }' %s",
           sh_word(conf).c_str())
          .c_str(),
      &out);
  return found_or_failed(q, r, out);
}

sq_token sqf_SQ_EXIM4_DETECT(_sysquery_t_* q) {
  SQ_NEED(conf, SQ_EXIM_CONF);
  SQ_NEED(isdir, SQ_EXIM_CONF_ISDIR);
  if (*isdir) {
    const std::string file = std::string(conf) + "/" + kRouterFile;
    if (!file_exists(file.c_str())) return sq_ret(q, "");
    char* out = nullptr;
    // The status can be ignored because one of the two echo commands runs whatever grep finds. The
    // plus sign in the line is an ordinary character in grep's basic patterns.
    comsubst(strf("grep %s %s > /dev/null && echo I || echo C", sh_word(std::string("^") + kDomainsLine + "$").c_str(),
                  sh_word(file).c_str())
                 .c_str(),
             &out);
    return sq_ret_take(q, out);
  }
  FILE* f = fopen(conf, "re");
  if (!f)
    return sq_eret(q, strf(getstring("IDBA_ERROR_FILE_OPEN|Cannot open file %s: %s"), conf, tolva_strerror(errno)));
  const char* state = "";
  bool in_router = false;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    const size_t len = strlen(line);
    // This test must come first, because the label also ends in a colon and would otherwise count
    // as the start of some other block. The state starts as "C" and becomes "I" only if the
    // domains line turns up before the next label or "begin" line, so the same line in another
    // router has no effect.
    if (strcmp(line, "tolva_router:\n") == 0) {
      state = "C";
      in_router = true;
    } else if (strncmp(line, "begin ", 6) == 0 || (len >= 2 && line[len - 1] == '\n' && line[len - 2] == ':') ||
               (len >= 1 && line[len - 1] == ':')) {
      in_router = false;
    } else if (in_router && strncmp(line, kDomainsLine, sizeof kDomainsLine - 1) == 0) {
      state = "I";
    }
  }
  fclose(f);
  return sq_ret(q, state);
}

sq_token sqf_SQ_EXIM4_UNINSTALL(_sysquery_t_* q) {
  SQ_NEED(conf, SQ_EXIM_CONF);
  SQ_NEED(isdir, SQ_EXIM_CONF_ISDIR);
  SQ_NEED(exim_restart, SQ_EXIM_RESTART);
  std::string script;
  if (*isdir) {
    const std::string d = conf;
    const std::string backup = backup_cmd({conf});
    // In a split configuration the two blocks are whole files, so removing them undoes the
    // installation without editing anything.
    script = backup + std::string("rm ") + sh_word(d + "/" + kRouterFile) + " && rm " + sh_word(d + "/" + kTransportFile) +
             " && " + exim_restart;
    return sq_ret(q, script);
  }
  char* router = ed_range(conf, "^tolva_router:", kExim4End);
  char* transport = ed_range(conf, "^tolva_transport:", kExim4End);
  // One missing block is enough to refuse: a router left without its transport would make Exim's
  // configuration invalid.
  if (!router || !transport) {
    free(router);
    free(transport);
    return sq_eret(q, unrecognized(conf));
  }
  const std::string backup = backup_cmd({conf});
  script = backup +
           ed_step(conf, sh_printf_inner(router) + "d\\n" + sh_printf_inner(transport) + "d\\nw\\nq\\n") + " && " +
           exim_restart;
  free(router);
  free(transport);
  return sq_ret(q, script);
}

sq_token sqf_SQ_EXIM_INBOUND_I(_sysquery_t_* q) { return exim_request(q, true, false); }
sq_token sqf_SQ_EXIM_INBOUND_U(_sysquery_t_* q) { return exim_request(q, false, false); }
sq_token sqf_SQ_EXIM_CNTF_I(_sysquery_t_* q) { return exim_request(q, true, true); }
sq_token sqf_SQ_EXIM_CNTF_U(_sysquery_t_* q) { return exim_request(q, false, true); }

// ---- GWIA ---------------------------------------------------------------------------------

sq_token sqf_SQ_GWIA_IS_INSTALLED(_sysquery_t_* q) {
  FILE* f = fopen(kGwiaCfg, "re");
  if (!f)
    return sq_eret(q, strf(getstring("IDBA_ERROR_FILE_OPEN|Cannot open file %s: %s"), kGwiaCfg, tolva_strerror(errno)));
  bool smtphome = false, dhome = false, line_start = true;
  char line[2048];
  while (fgets(line, sizeof line, f)) {
    // Only the start of a line counts, not the rest of an overlong one.
    if (line_start) {
      if (strncmp(line, "--smtphome", 10) == 0) smtphome = true;
      if (strncmp(line, "--dhome", 7) == 0) dhome = true;
    }
    // A line longer than the buffer arrives in several pieces; a piece without a line feed means
    // that the next one continues the same line and must not be matched.
    line_start = strchr(line, '\n') != nullptr;
  }
  fclose(f);
  SQ_NEED(dump, SQ_DUMPCFG_UPDATES);
  char* enabled = dumpcfg_update(dump, "gwia", "agent_enabled");
  const bool on = enabled && strcmp(enabled, "yes") == 0;
  free(enabled);
  return sq_ret(q, smtphome && dhome && on ? "yes" : "no");
}

sq_token sqf_SQ_GWIA_ADD(_sysquery_t_* q) {
  // The final_newline step keeps the first new option from being joined to an unfinished last
  // line. printf needs the "--" because its format itself begins with dashes. The two lines must
  // stay identical to those that sqf_SQ_GWIA_REMOVE looks for.
  return sq_ret(q, strf("mkdir -p %s && mkdir -p %s && %s && printf -- '--dhome %s\\n--smtphome %s\\n' >> %s",
                        sh_word(kGwiaSmtpHome).c_str(), sh_word(kGwiaDHome).c_str(), final_newline(kGwiaCfg).c_str(),
                        sh_printf_inner(kGwiaDHome).c_str(), sh_printf_inner(kGwiaSmtpHome).c_str(),
                        sh_word(kGwiaCfg).c_str()));
}

namespace {

// An ed pattern for exactly this line.
std::string ed_line_pattern(const std::string& line) {
  std::string re = "^";
  for (char c : line) {
    // The slash is escaped as well because it delimits the pattern in ed: "--dhome /var" becomes
    // "^--dhome \/var$".
    if (strchr(".[]\\*^$/", c)) re += '\\';
    re += c;
  }
  return re + "$";
}

// A file that cannot be opened counts as not having the line, so the caller falls back to its
// looser patterns.
bool file_has_line(const char* path, const std::string& wanted) {
  FILE* f = fopen(path, "re");
  if (!f) return false;
  char line[2048];
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) found = std::string(line, strcspn(line, "\n")) == wanted;
  fclose(f);
  return found;
}

}  // namespace

sq_token sqf_SQ_GWIA_REMOVE(_sysquery_t_* q) {
  // The two lines that the installation appended go, wherever they stand:
  // a first "--smtphome" line of the user's own, standing before them, is
  // kept (deleting it would leave GWIA delivering into a spool directory
  // that nothing watches any more). Lines set up by hand go as they are.
  const std::string dhome = std::string("--dhome ") + kGwiaDHome, smtphome = std::string("--smtphome ") + kGwiaSmtpHome;
  std::string text;
  // Both exact lines must be present before the g commands are used, since g does not fail when
  // nothing matches. Otherwise the first line found for each option goes, whatever its value, and
  // a search without a match makes ed fail, so that ed_step leaves the file as it was.
  if (file_has_line(kGwiaCfg, dhome) && file_has_line(kGwiaCfg, smtphome))
    text = "g/" + sh_printf_inner(ed_line_pattern(dhome)) + "/d\\ng/" + sh_printf_inner(ed_line_pattern(smtphome)) +
           "/d\\nw\\nq\\n";
  else
    text = "/^--dhome/d\\n/^--smtphome/d\\nw\\nq\\n";
  // The notice is a catalogue text: it goes to printf as an argument, never
  // as shell text or as the format.
  return sq_ret(q, ed_step(kGwiaCfg, text) + " && printf '%s\\n\\t%s\\n\\t%s\\n' " +
                       sh_word(getstring("IDBA_INST_GWIA_UNINSTALL_INFO|Check these directories, because they can "
                                         "contain mails:")) +
                       " " + sh_word(kGwiaSmtpHome) + " " + sh_word(kGwiaDHome));
}

sq_token sqf_SQ_GWIA_RESTART(_sysquery_t_* q) {
  if (file_exists("/bin/systemctl")) return sq_ret(q, "/bin/systemctl restart grpwise");
  return sq_ret(q, sh_word("/etc/init.d/grpwise") + " restart");
}

sq_token sqf_SQ_GWIA_CNTF_I(_sysquery_t_* q) {
  SQ_NEED(installed, SQ_GWIA_IS_INSTALLED);
  if (strcmp(installed, "yes") == 0) return sq_ret(q, "");
  SQ_NEED(tool, SQ_TOLVA_SET);
  SQ_NEED(add, SQ_GWIA_ADD);
  SQ_NEED(gwia_restart, SQ_GWIA_RESTART);
  SQ_NEED(restart, SQ_TOLVA_DAEMON_RESTART);
  const std::string backup = backup_cmd({kGwiaCfg});
  // The daemon settings and the spool directories are in place before GWIA restarts and reads the
  // new option lines.
  const std::string script = backup + set_step(tool, "gwia", "agent_enabled = yes") + " && " +
                             set_step(tool, "gwia", strf("gwia_smtphome = \"%s\"", kGwiaSmtpHome)) + " && " +
                             set_step(tool, "gwia", strf("gwia_dhome = \"%s\"", kGwiaDHome)) + " && " + add + " && " +
                             gwia_restart + " && " + restart;
  return sq_ret(q, script);
}

sq_token sqf_SQ_GWIA_CNTF_U(_sysquery_t_* q) {
  SQ_NEED(installed, SQ_GWIA_IS_INSTALLED);
  if (strcmp(installed, "no") == 0) return sq_ret(q, "");
  SQ_NEED(tool, SQ_TOLVA_SET);
  SQ_NEED(remove, SQ_GWIA_REMOVE);
  SQ_NEED(gwia_restart, SQ_GWIA_RESTART);
  SQ_NEED(restart, SQ_TOLVA_DAEMON_RESTART);
  const std::string backup = backup_cmd({});
  const std::string script = backup + set_step(tool, "gwia", "agent_enabled = no") + " && " +
                             set_step(tool, "gwia", "gwia_smtphome") + " && " + set_step(tool, "gwia", "gwia_dhome") +
                             " && " + remove + " && " + gwia_restart + " && " + restart;
  return sq_ret(q, script);
}
