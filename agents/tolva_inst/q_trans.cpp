// Queries of the transparent proxies and the ICAP switch: the packet filter
// of this system, the interface to redirect on, and the scripts that switch
// an agent on or off. The packet filter is never changed here or by the
// scripts: its commands are printed for the user, and a printed command
// quotes what needs quoting so that it can be pasted as it stands.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "agent/net.h"
#include "platform/catalogue.h"
#include "platform/list.h"
#include "platform/socket.h"
#include "tolva_inst/queries.h"

namespace {

// The commands for one packet filter. find gives a shell pipeline that prints at most one line for
// an existing redirect from port to agent_port, and that output is handed to del as its rule, so
// the two must agree on its form. Empty output means there is no such redirect.
struct pf_kind {
  std::string (*find)(int port, int agent_port);
  std::string (*add)(const char* ifname, int port, const char* addr, int agent_port);
  std::string (*del)(const char* rule);
  bool needs_fw_check;
};

const pf_kind kIpchains = {
    [](int port, int agent_port) {
      return strf("PATH=\"$PATH:/usr/sbin:/bin\" ipchains --list input -n --line-numbers | "
                  "awk '/REDIRECT.*tcp.*%i => %i\\>/ { print $1; exit; }'",
                  port, agent_port);
    },
    [](const char* ifname, int port, const char*, int agent_port) {
      return strf("ipchains -A input -p tcp -i %s --dport %i -j REDIRECT %i", sh_word_min(ifname).c_str(), port,
                  agent_port);
    },
    [](const char* rule) { return "ipchains -D input " + sh_word_min(rule); },
    false,
};

// Lines that do not begin with "-A PREROUTING ", such as the chain's policy, leave n unchanged. If
// the redirect is the third appended rule, find prints 3 and del gives "iptables -t nat -D
// PREROUTING 3".
const pf_kind kIptables = {
    [](int port, int agent_port) {
      // The rule specifications (-S), not the listing: the listing's columns
      // differ between versions (the protocol shows as "6" on current ones).
      // The rule's number is its place among the chain's rules.
      return strf("PATH=\"$PATH:/usr/sbin:/bin\" iptables -t nat -S PREROUTING | "
                  "awk '/^-A PREROUTING / { n++; } "
                  "/^-A PREROUTING .*-p tcp .*--dport %i .*-j REDIRECT --to-ports %i[ \\t\\v]*$/ { print n; exit; }'",
                  port, agent_port);
    },
    [](const char* ifname, int port, const char*, int agent_port) {
      return strf("iptables -t nat -A PREROUTING -p tcp -i %s --dport %i -j REDIRECT --to-ports %i",
                  sh_word_min(ifname).c_str(), port, agent_port);
    },
    [](const char* rule) { return "iptables -t nat -D PREROUTING " + sh_word_min(rule); },
    false,
};

const pf_kind kIpfw = {
    [](int port, int agent_port) {
      // agent_port comes first, unlike in the other filters, because a fwd rule names its target
      // before the destination port: 80 and 8080 search for ",8080 tcp" followed by "dst-port 80".
      return strf("PATH=\"$PATH:/usr/sbin:/bin\" ipfw list | "
                  "awk '/fwd .*,%i tcp from any to any dst-port %i .* in/ { print $1; exit; }'",
                  agent_port, port);
    },
    [](const char* ifname, int port, const char* addr, int agent_port) {
      return strf("ipfw add fwd %s,%i tcp from any to any %i via %s in", addr, agent_port, port,
                  sh_word_min(ifname).c_str());
    },
    [](const char* rule) { return "ipfw delete " + sh_word_min(rule); },
    true,
};

const pf_kind kIpnat = {
    [](int port, int agent_port) {
      // Prints the whole rule instead of a number, because del feeds the rule's text back to ipnat
      // on standard input.
      return strf("PATH=\"$PATH:/usr/sbin:/bin\" ipnat -l | "
                  "awk '/^rdr .* 0.0.0.0\\/0 port %i -> .* port %i tcp$/ { print; exit; }'",
                  port, agent_port);
    },
    [](const char* ifname, int port, const char* addr, int agent_port) {
      // The interface name lands inside the single quotes of the echo, so it goes through sh_inner
      // instead of the sh_word_min used where the name is a word of its own.
      return strf("echo 'rdr %s 0.0.0.0/0 port %i -> %s port %i tcp' | ipnat -f -", sh_inner(ifname).c_str(), port,
                  addr, agent_port);
    },
    [](const char* rule) { return "echo '" + sh_inner(rule) + "' | ipnat -rf -"; },
    false,
};

// The packet filter of this system, or null with the failure text in *error.
const pf_kind* choose_pf(std::string* error) {
  const char* kernel = kernel_name();
  if (strcmp(kernel, "Linux") == 0) {
    const char* release = nullptr;
    // A missing kernel release is treated as a broken invariant and aborts, while an unknown
    // system is an ordinary failure reported through *error.
    if (sysquerypool_query(SQ_UNAMER, &release) != 0) abort();
    // A loaded ipchains module decides whatever the release is. Without it, only a release
    // starting with "2.2" selects ipchains, so "2.4.18" gets iptables.
    if (comsubst("PATH=\"$PATH:/usr/sbin:/bin\" lsmod | grep -q '^ipchains'", nullptr) == 0 ||
        strncmp(release, "2.2", 3) == 0)
      return &kIpchains;
    return &kIptables;
  }
  if (strcmp(kernel, "FreeBSD") == 0) return &kIpfw;
  if (strcmp(kernel, "NetBSD") == 0 || strcmp(kernel, "SunOS") == 0) return &kIpnat;
  *error = strf(getstring("IDBA_UNSUPPORTED_OS|Unsupported OS: %s"), kernel);
  return nullptr;
}

bool ipfw_usable() {
  if (comsubst("strings /boot/kernel/kernel | grep -qE \"options.*IPFIREWALL\"", nullptr) == 0) return true;
  if (comsubst("grep -q '^firewall_enable=\"NO\"' /etc/rc.conf", nullptr) == 0) return false;
  return comsubst("grep -q '^firewall_enable=\"YES\"' /etc/rc.conf", nullptr) == 0 ||
         comsubst("grep -q '^firewall_enable=\"YES\"' /etc/defaults/rc.conf", nullptr) == 0;
}

// "name address" of the chosen interface, split at its first blank.
void split_iface(const char* value, std::string* name, std::string* addr) {
  const char* blank = strchr(value, ' ');
  *name = blank ? std::string(value, static_cast<size_t>(blank - value)) : std::string(value);
  // Only the name is cut. The address is taken from the blank found in the uncut value, so a long
  // name does not affect it.
  if (name->size() > 15) name->resize(15);
  *addr = blank ? blank + 1 : "";
}

// The packet filter decides the direction, not the agent's setting: a matching redirect leads to
// an uninstall script, none to an install script. A non-null refusal blocks only the install, so
// an existing redirect can still be undone.
sq_token transparent(_sysquery_t_* q, const char* section, const char* display, int port, int agent_port,
                     const char* refusal) {
  SQ_NEED(tool, SQ_TOLVA_SET);
  SQ_NEED(restart, SQ_TOLVA_DAEMON_RESTART);
  const std::string prompt = install_prompt(display, 256);
  std::string error;
  const pf_kind* pf = choose_pf(&error);
  if (!pf) return sq_eret(q, error);
  char* rule = nullptr;
  // On failure the command's text becomes the error text and the pool takes it over, so it must
  // not be freed here.
  if (comsubst(pf->find(port, agent_port).c_str(), &rule) != 0) return sq_eret_take(q, rule);
  std::string label, value;
  if (*rule) {
    label = strf(getstring("IDBA_INST_TRANS_PROTO_UNINSTALL|Transparent %s protocol scan uninstall"), display);
    const std::string notice = strf(
        "%s: %s",
        getstring("IDBA_INST_DEL_FW_RULE|Delete this firewall rule and ensure it does not get loaded on reboot"),
        pf->del(rule).c_str());
    // The && chain prints the notice only after the setting and the restart succeeded. The notice
    // is an argument to printf, not its format, so percent signs and backslashes in the rule come
    // out unchanged.
    value = set_step(tool, section, "agent_enabled = no") + " && " + restart + " && printf '%s\\n' " + sh_word(notice);
    free(rule);
  } else {
    // Freed before the steps below, since SQ_NEED can return from this function.
    free(rule);
    if (refusal) return sq_eret(q, refusal);
    const std::string agent = strf("tolva_%s", section);
    // Asked only on this branch, so an uninstall never makes the user choose an interface.
    SQ_NEED(iface, SQ_LOCAL_IFACE_NA);
    if (!*iface) return sq_ret(q, "");
    std::string ifname, addr;
    split_iface(iface, &ifname, &addr);
    if (pf->needs_fw_check && !ipfw_usable())
      return sq_eret(q, getstring("IDBA_INST_NO_FW_ENABLED|Parameter 'firewall_enable=\"YES\"' not present in file "
                                  "/etc/rc.conf or option IPFIREWALL not present in current kernel"));
    label = strf(getstring("IDBA_INST_TRANS_PROTO_INSTALL|Transparent %s protocol scan install using %s"), display,
                 agent.c_str());
    const std::string notice = strf(
        "%s: %s",
        getstring("IDBA_INST_ADD_FW_RULE|Add this firewall rule at the correct place and ensure it gets loaded on "
                  "reboot"),
        pf->add(ifname.c_str(), port, addr.c_str(), agent_port).c_str());
    // agent_port is both the redirect's target and the agent's listen_port; the two must stay
    // equal for redirected connections to reach the agent.
    value = set_step(tool, section, "agent_enabled = yes") + " && " + set_step(tool, section, "listen_addr = " + addr) +
            " && " + set_step(tool, section, strf("listen_port = %i", agent_port)) + " && " + restart +
            " && printf '%s\\n' " + sh_word(notice);
  }
  // Created after the last early return, so no error path has a list to release.
  struct_list* opts = new_opts();
  add_opt(opts, label.c_str(), value.c_str());
  return sq_ret_take(q, opt_select(prompt.c_str(), opts, 1, inst_hide_commands));
}

}  // namespace

// The pool keeps the answer, so one choice of interface serves the transparent proxies and ICAP
// alike until the pool is freed.
sq_token sqf_SQ_LOCAL_IFACE_NA(_sysquery_t_* q) {
  struct_list* opts = new_opts();
  iface* list = getifaces();
  for (iface* i = list; i; i = i->next) {
    if (!(i->kind & QVN_IFACE_INET)) continue;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&i->ipv4.addr);
    // The address is in network byte order, so b[0] is its first octet on any host; 127 skips the
    // whole loopback range.
    if (b[0] == 127) continue;
    char addr[INET_ADDRSTRLEN];
    if (!get_inaddr(&i->ipv4.addr, addr, sizeof addr)) continue;
    // The label is for the menu. The value keeps a single blank between name and address, which is
    // where split_iface cuts it.
    add_opt(opts, strf("%s (%s)", i->name, addr).c_str(), strf("%s %s", i->name, addr).c_str());
  }
  qvn_freeifaces(list);
  return sq_ret_take(
      q, opt_select(getstring("IDBA_SELECT_LOCAL_NET_IFACE|Select local network interface:"), opts, 0, 0));
}

// The arguments are the configuration section, the displayed protocol, the port to redirect and
// the agent's port. The section also forms the agent's name, here tolva_http.
sq_token sqf_SQ_TRANS_HTTP(_sysquery_t_* q) { return transparent(q, "http", "HTTP", 80, 8080, nullptr); }
sq_token sqf_SQ_TRANS_FTP(_sysquery_t_* q) { return transparent(q, "ftp", "FTP", 21, 2121, nullptr); }
sq_token sqf_SQ_TRANS_POP3(_sysquery_t_* q) { return transparent(q, "pop3", "POP3", 110, 8110, nullptr); }
sq_token sqf_SQ_TRANS_IMAP(_sysquery_t_* q) { return transparent(q, "imap", "IMAP", 143, 8143, nullptr); }

sq_token sqf_SQ_TRANS_SMTP(_sysquery_t_* q) {
  SQ_NEED(postfix, SQ_POSTFIX_CNTF_DETECT);
  const char* refusal =
      strcmp(postfix, "1") == 0
          ? getstring("IDBA_INST_SMTP_POSTFIX|tolva_smtp already installed as a Postfix contentfilter")
          : nullptr;
  return transparent(q, "smtp", "SMTP", 25, 2525, refusal);
}

// Answers "0" instead of failing when the system is unsupported or the command fails. The port
// pair must match the one in sqf_SQ_TRANS_SMTP, or the two would look for different rules.
sq_token sqf_SQ_TRANS_SMTP_DETECT(_sysquery_t_* q) {
  std::string error;
  const pf_kind* pf = choose_pf(&error);
  if (!pf) return sq_ret(q, "0");
  char* rule = nullptr;
  // rule is read only after the command succeeded, but is freed in either case.
  const bool found = comsubst(pf->find(25, 2525).c_str(), &rule) == 0 && *rule;
  free(rule);
  return sq_ret(q, found ? "1" : "0");
}

sq_token sqf_SQ_ICAPINST(_sysquery_t_* q) {
  SQ_NEED(dump, SQ_DUMPCFG_UPDATES);
  char* enabled = dumpcfg_update(dump, "icap", "agent_enabled");
  // A missing value, or one other than exactly "yes", counts as switched off and leads to the
  // install.
  const int id = enabled && strcmp(enabled, "yes") == 0 ? SQ_ICAPINST_U : SQ_ICAPINST_I;
  free(enabled);
  // Only the chosen script's query is run, so the interface menu cannot appear for an uninstall.
  SQ_NEED(script, id);
  // An installation that can do nothing (no interface to listen on) is not
  // offered: the answer would be an empty script in any case.
  if (!*script) return sq_ret(q, "");
  struct_list* opts = new_opts();
  add_opt(opts, sysquerypool_name(id), script);
  return sq_ret_take(q, opt_select(install_prompt("ICAP", 128).c_str(), opts, 1, inst_hide_commands));
}

sq_token sqf_SQ_ICAPINST_I(_sysquery_t_* q) {
  SQ_NEED(tool, SQ_TOLVA_SET);
  SQ_NEED(iface, SQ_LOCAL_IFACE_NA);
  SQ_NEED(restart, SQ_TOLVA_DAEMON_RESTART);
  if (!*iface) return sq_ret(q, "");
  std::string ifname, addr;
  split_iface(iface, &ifname, &addr);
  const std::string backup = backup_cmd({});
  // backup is joined without " && ", unlike the other steps, so any separator after it has to come
  // from backup_cmd.
  const std::string script = backup + set_step(tool, "icap", "agent_enabled = yes") + " && " +
                             set_step(tool, "icap", "listen_addr = " + addr) + " && " + restart;
  return sq_ret(q, script);
}

sq_token sqf_SQ_ICAPINST_U(_sysquery_t_* q) {
  SQ_NEED(tool, SQ_TOLVA_SET);
  SQ_NEED(restart, SQ_TOLVA_DAEMON_RESTART);
  const std::string backup = backup_cmd({});
  // Only agent_enabled changes; the listen_addr written by the install stays in the configuration.
  const std::string script = backup + set_step(tool, "icap", "agent_enabled = no") + " && " + restart;
  return sq_ret(q, script);
}
