// Queries whose answer depends on the kind of system: the packet filter and
// its refusals, and the Sendmail rebuild command. The host facts they ask
// for (kernel name and release, interface, mc directory) are replaced by
// fixed answers; nothing here runs a script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "misc/xalloc.h"
#include "tolva_inst/sysquery.h"

namespace {

// Puts fixed answers into seven records of the shared query table, then asks queries that build on
// them and compares both status and text. A test sets the kernel string first and then calls ask,
// which empties the pool afterwards, so the next question is worked out for the new kernel. The
// fixture swaps the former functions back when the test ends.
std::string kernel, release = "6.1.0";

sq_token fixed_kernel(_sysquery_t_* q) { return sysquerypool_ret(q, xstrdup(kernel.c_str())); }
sq_token fixed_release(_sysquery_t_* q) { return sysquerypool_ret(q, xstrdup(release.c_str())); }
sq_token fixed_iface(_sysquery_t_* q) { return sysquerypool_ret(q, xstrdup("em0 192.0.2.7")); }
sq_token fixed_tool(_sysquery_t_* q) { return sysquerypool_ret(q, xstrdup("/opt/vemora/tolva/sbin/tolva_set")); }
sq_token fixed_mc_dir(_sysquery_t_* q) { return sysquerypool_ret(q, xstrdup("/etc/mail")); }
sq_token not_suse(_sysquery_t_* q) { return sysquerypool_ret(q, xstrdup("0")); }
sq_token no_postfix_filter(_sysquery_t_* q) { return sysquerypool_ret(q, xstrdup("0")); }

// Holds whichever function is not in the record at the moment: the fixed one before SetUp, the
// former one until TearDown. Swapping twice therefore restores the table.
struct Swap {
  _sysquery_t_* rec;
  sysquery_fn fn;
};

struct SystemKinds : ::testing::Test {
  Swap swaps[7] = {{&sq_SQ_UNAMES, fixed_kernel},        {&sq_SQ_UNAMER, fixed_release},
                   {&sq_SQ_LOCAL_IFACE_NA, fixed_iface}, {&sq_SQ_TOLVA_SET, fixed_tool},
                   {&sq_SQ_SENDMAIL_MC_DIR, fixed_mc_dir}, {&sq_SQ_SENDMAIL_SUSE, not_suse},
                   {&sq_SQ_POSTFIX_CNTF_DETECT, no_postfix_filter}};
  void SetUp() override {
    for (Swap& s : swaps) std::swap(s.rec->fn, s.fn);
  }
  void TearDown() override {
    // The pool is emptied first, so no answer built on the fixed facts is left for a later test.
    sysquerypool_free();
    for (Swap& s : swaps) std::swap(s.rec->fn, s.fn);
  }
  std::string ask(int id, int expect) {
    const char* text = nullptr;
    EXPECT_EQ(sysquerypool_query(id, &text), expect) << sysquerypool_name(id) << ": " << text;
    // The copy comes before the free, since the text belongs to the pool.
    std::string out = text ? text : "";
    sysquerypool_free();
    return out;
  }
};

}  // namespace

TEST_F(SystemKinds, PacketFilterRefusals) {
  kernel = "Darwin";
  EXPECT_EQ(ask(SQ_TRANS_HTTP, 1), "Unsupported OS: Darwin");
  // Detection on the same kernel is no refusal: it succeeds with the answer "0".
  EXPECT_EQ(ask(SQ_TRANS_SMTP_DETECT, 0), "0");
  // FreeBSD without IPFIREWALL in its kernel or firewall_enable="YES".
  kernel = "FreeBSD";
  EXPECT_EQ(ask(SQ_TRANS_FTP, 1),
            "Parameter 'firewall_enable=\"YES\"' not present in file /etc/rc.conf or option IPFIREWALL not present "
            "in current kernel");
}

TEST_F(SystemKinds, SendmailRebuild) {
  struct {
    const char* kernel;
    const char* command;
  } rows[] = {
      {"FreeBSD", "make -C '/etc/mail' install restart"},
      {"NetBSD", "(cd '/etc/mail' && make install-cf) && /etc/rc.d/sendmail restart"},
      {"OpenBSD", "(cd '/etc/mail' && make distribution)"},
  };
  for (const auto& r : rows) {
    kernel = r.kernel;
    EXPECT_EQ(ask(SQ_SENDMAIL_MAKE_RESTART, 0), r.command) << r.kernel;
  }
  // A kernel without a rebuild command gives status 1 and a message that names it.
  kernel = "HP-UX";
  EXPECT_EQ(ask(SQ_SENDMAIL_MAKE_RESTART, 1), "Unsupported OS: HP-UX");
}
