// The ICAP agent's blocked-URL table: its hash of signed bytes, lookups and
// additions, a full table that still answers for the URLs it holds, and the
// shared file kept only in a directory that no other user can change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "icap.h"
#include "agent/urlcache.h"

namespace {

struct Cache : ::testing::Test {
  char dir[64] = "/tmp/icap_cache.XXXXXX";
  void SetUp() override { ASSERT_NE(mkdtemp(dir), nullptr); }
  void TearDown() override {
    if (icap_urlb_cache) icap_urlb_cache_destroy();
    std::string cmd = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void make(int size, int eltime) {
    icap_urlb_cache_setup(size, eltime, dir);
    icap_urlb_cache_create();
  }
};

TEST_F(Cache, HashSumsSignedBytes) {
  make(1, 10);
  EXPECT_EQ(icap_urlb_cache_hash("ab"), ('a' + 'b') % 1000);
  // 0xFF counts as -1: 'a' - 1 = 96.
  EXPECT_EQ(icap_urlb_cache_hash("a\xff"), 96);
  // A negative sum wraps as an unsigned 32-bit value before the modulus.
  EXPECT_EQ(icap_urlb_cache_hash("\xff"), (int)(0xFFFFFFFFu % 1000));
  EXPECT_EQ(icap_urlb_cache_hash(nullptr), -1);
  icap_urlb_cache_destroy();
  make(0, 10);
  EXPECT_EQ(icap_urlb_cache_hash("ab"), -2);
  EXPECT_EQ(icap_urlb_cache_checkadd("ab", 5), -1);
}

TEST_F(Cache, FullTableStillBlocksWhatItHolds) {
  make(2, 10);
  EXPECT_EQ(icap_urlb_cache_checkadd("h/one", 0), 0);
  EXPECT_EQ(icap_urlb_cache_checkadd("h/one", 1000), 0);
  EXPECT_EQ(icap_urlb_cache_checkadd("h/two", 2000), 0);
  EXPECT_EQ(icap_urlb_cache_counts, 2);
  EXPECT_EQ(icap_urlb_cache_checkadd("h/one", 0), 1000);
  EXPECT_EQ(icap_urlb_cache_checkadd("h/two", 0), 2000);
  EXPECT_EQ(icap_urlb_cache_checkadd("h/three", 0), 0);
  EXPECT_EQ(icap_urlb_cache_checkadd("h/three", 3000), -1);
  // An expired entry is renewed by a later block; an earlier time lowers it.
  EXPECT_EQ(icap_urlb_cache_checkadd("h/one", 1000 + 600), 1600);
  EXPECT_EQ(icap_urlb_cache_checkadd("h/one", 1500), 1500);
}

TEST_F(Cache, FileIsSharedOnlyFromAPrivateDirectory) {
  make(4, 10);
  int64_t now = time(nullptr);
  ASSERT_EQ(icap_urlb_cache_checkadd("h/blocked", now), 0);
  EXPECT_EQ(icap_urlb_cache_sync(), 0);
  EXPECT_EQ(std::string(icap_urlb_cache_path()), std::string(dir) + "/icap/tolva_icap.lub");
  struct stat st;
  ASSERT_EQ(stat((std::string(dir) + "/icap").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(icap_urlb_cache_path(), &st), 0);
  EXPECT_GT(st.st_size, 0);

  // A directory that others may write is not used: the file is left alone.
  ASSERT_EQ(unlink(icap_urlb_cache_path()), 0);
  ASSERT_EQ(chmod((std::string(dir) + "/icap").c_str(), 0777), 0);
  ASSERT_EQ(icap_urlb_cache_checkadd("h/other", now), 0);
  EXPECT_EQ(icap_urlb_cache_sync(), 0);
  EXPECT_NE(stat(icap_urlb_cache_path(), &st), 0);
}

}  // namespace
