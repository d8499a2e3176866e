// The ICAP worker's accept balancing: when a worker stops polling the
// listening socket against the mean load of its process's workers and its
// own slot count.
#include <gtest/gtest.h>

#include <cstring>

#include "icap.h"

namespace {

TEST(IcapAccept, BalancesAgainstTheMeanAndTheSlotCount) {
  memset(&setup, 0, sizeof setup);
  setup.num_thrd = 2;
  int counts[2];
  int accepts[2] = {0, 0};
  ug_icap_conns_count = counts;
  ug_icap_conn_accept = accepts;
  ug_icap_conns_max_count = 25;
  struct Case {
    int mine, other, accept;
  } cases[] = {
      {0, 100, 1},   // an idle worker always polls
      {6, 2, 1},     // mean 4: 6 < 4 + 3
      {7, 2, 0},     // 7 >= 4 + 3
      {25, 25, 0},   // all slots in use
      {24, 25, 1},
  };
  for (const Case& k : cases) {
    counts[0] = k.mine;
    counts[1] = k.other;
    EXPECT_EQ(icap_connection_shall_accept(0), k.accept) << k.mine << " " << k.other;
  }
  memset(&setup, 0, sizeof setup);
}

}  // namespace
