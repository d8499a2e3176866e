// The allocation wrappers and their exit on exhausted memory, including the
// new-handler that gives operator new the same exit.
#include "misc/xalloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <gtest/gtest.h>

// Under AddressSanitizer a failed malloc must come back as null, as it does
// in the real programs, instead of ending in the sanitizer's report.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {
const char* const k_oom_line = "Cannot allocate memory: Cannot allocate memory";
volatile size_t g_huge = SIZE_MAX / 2;
}

TEST(Xalloc, WrappersReturnUsableMemory) {
  char* s = xstrndup("abcdef", 3);
  EXPECT_STREQ(s, "abc");
  free(s);
  s = xstrndup("ab\0cd", 5);
  EXPECT_STREQ(s, "ab");
  free(s);
  s = xstrjoin("foo", "bar");
  EXPECT_STREQ(s, "foobar");
  free(s);
  s = xstrdup("");
  EXPECT_STREQ(s, "");
  free(s);

  char* z = static_cast<char*>(xcalloc(4, 8));
  for (int i = 0; i < 32; i++) EXPECT_EQ(z[i], 0);
  z = static_cast<char*>(xrealloc(z, 0));  // zero size keeps a valid block
  ASSERT_NE(z, nullptr);
  free(z);
  void* m = xmalloc(0);
  ASSERT_NE(m, nullptr);
  free(m);

  int* i = xnewint(-7);
  EXPECT_EQ(*i, -7);
  free(i);
  int64_t* ll = xnewlonglong(INT64_MIN);
  EXPECT_EQ(*ll, INT64_MIN);
  free(ll);

  char* out = nullptr;
  EXPECT_EQ(xasprintf(&out, "%s-%d", "x", 42), 4);
  EXPECT_STREQ(out, "x-42");
  free(out);
}

TEST(XallocDeathTest, ExhaustedMemoryLogsAndExits71) {
  EXPECT_EXIT(xmalloc(g_huge), testing::ExitedWithCode(71), k_oom_line);
  EXPECT_EXIT(xcalloc(g_huge, 4), testing::ExitedWithCode(71), k_oom_line);
  EXPECT_EXIT(
      {
        void* p = xmalloc(16);
        xrealloc(p, g_huge);
      },
      testing::ExitedWithCode(71), k_oom_line);
}

TEST(XallocDeathTest, NewHandlerIsInstalledAndExits71) {
  std::new_handler h = std::get_new_handler();
  ASSERT_NE(h, nullptr);
  // The sanitizer's operator new reports instead of calling the handler,
  // so the handler is called the way operator new would call it.
  EXPECT_EXIT(h(), testing::ExitedWithCode(71), k_oom_line);
  xalloc_init();
  EXPECT_EQ(std::get_new_handler(), h);
}
