// Platform additions of the HTTP server programs: base64, page blocks,
// threads and the library loader's directory search.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <glob.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "os/qvn_os.h"
#include "platform/error.h"

namespace {

// The encoder's count includes the closing NUL, so the text is one shorter; the test for 0 keeps
// the subtraction from wrapping.
std::string Encode(const std::string& in) {
  char out[256];
  size_t n = 0;
  EXPECT_TRUE(encode_base64(in.data(), in.size(), out, sizeof out, &n));
  return std::string(out, n ? n - 1 : 0);
}

}  // namespace

TEST(Base64, EncodesStandardAlphabetWithPaddingAndCountsTheNul) {
  // The last case has bytes above 0x7F: FF FE FD splits into the six-bit values 63, 63, 59 and 61,
  // which are "//79". A sign-extended char would spoil it.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
               {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.out) << c.in;
  char out[8];
  size_t n = 0;
  // On success n is what was written, four characters and the NUL. On failure it is the capacity
  // wanted, 6, so a buffer of 5 is refused.
  ASSERT_TRUE(encode_base64("abc", 3, out, 6, &n));
  EXPECT_EQ(n, 5u);
  EXPECT_FALSE(encode_base64("abc", 3, out, 5, &n));
  EXPECT_EQ(n, 6u);
  EXPECT_FALSE(encode_base64(nullptr, 3, out, 8, &n));
}

TEST(Base64, DecodesAcrossBlanksAndReportsForeignCharacters) {
  // A foreign character is skipped and decoding goes on, but the result is false. Padding ends the
  // text, so "Zg==Zm9v" gives just "f". An unfinished group such as "Zm9" yields nothing and still
  // counts as valid.
  const struct {
    const char* in;
    const char* out;
    bool valid;
  } cases[] = {
      {"Zm9vYmFy", "foobar", true}, {"Zm9v\r\nYm Fy", "foobar", true}, {"Z\tm8=", "fo", true},
      {"Zg==", "f", true},          {"Zm9v*YmFy", "foobar", false},   {"YWRtaW46czNjcmV0", "admin:s3cret", true},
      {"Zg==Zm9v", "f", true},      {"Zm9", "", true},
  };
  for (const auto& c : cases) {
    char out[64];
    size_t n = 99;
    // A length of -1 means that the text runs up to its NUL.
    bool ok = decode_base64(c.in, static_cast<size_t>(-1), out, sizeof out, &n);
    EXPECT_EQ(ok, c.valid) << c.in;
    EXPECT_EQ(std::string(out, n), c.out) << c.in;
  }
  char small[2];
  size_t n = 0;
  EXPECT_FALSE(decode_base64("Zm9vYmFy", 8, small, sizeof small, &n));
  // Even when the buffer is too small, n reports the full size needed.
  EXPECT_EQ(n, 6u);
  EXPECT_TRUE(decode_base64("Zm8=", 4, small, sizeof small, &n));  // exactly two bytes fit
  EXPECT_EQ(std::string(small, n), "fo");
}

TEST(Base64, MimeFormBreaksLinesAt76Characters) {
  std::string data(100, 'x');
  size_t need = get_base64_size(data.size(), true);
  // 100 bytes make 34 groups, or 136 characters, on two lines of 76 and 60. With the NUL, two line
  // ends and two further bytes that is 143.
  EXPECT_EQ(need, (100u + 2) / 3 * 4 + 1 + 2 * 2 + 2);
  std::string out(need, '\0');
  EXPECT_FALSE(encode_base64_mime_compliant(data.data(), data.size(), out.data(), need - 1));
  ASSERT_TRUE(encode_base64_mime_compliant(data.data(), data.size(), out.data(), need));
  std::string text(out.c_str());
  size_t first = text.find("\r\n");
  EXPECT_EQ(first, 76u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  char back[128];
  size_t n = 0;
  ASSERT_TRUE(decode_base64(text.c_str(), text.size(), back, sizeof back, &n));
  EXPECT_EQ(std::string(back, n), data);
  EXPECT_TRUE(isbase64('+') && isbase64('/') && isbase64('z') && !isbase64('=') && !isbase64('-'));
}

TEST(PageBlocks, OnePageHoldsThePageLessTheHeader) {
  long page = sysconf(_SC_PAGESIZE);
  char* p = static_cast<char*>(qvn_alloc_memory(1, 0));
  ASSERT_NE(p, nullptr);
  // The block starts 32 bytes before p, so with a page of 4096 the last index is 4063. The header
  // begins with the size of the mapping.
  p[page - 32 - 1] = 'x';  // the last usable byte
  EXPECT_EQ(*reinterpret_cast<uint64_t*>(p - 32), static_cast<uint64_t>(page));
  char* base = p - 32;
  EXPECT_EQ(qvn_free_memory(p), 0);
  // The whole page is gone: mincore on an unmapped range fails with ENOMEM.
  unsigned char vec;
  EXPECT_EQ(mincore(base, static_cast<size_t>(page), &vec), -1);
  EXPECT_EQ(qvn_free_memory(nullptr), 0);
}

namespace {
int add_one(void* arg) { return *static_cast<int*>(arg) + 1; }
void* create_hook() { return reinterpret_cast<void*>(0x1234); }
// One copy per thread: report_hook returns 7 only if enter_hook ran earlier on that same thread
// with create_hook's value.
thread_local void* t_seen;
void enter_hook(void* v) { t_seen = v; }
int report_hook(void*) { return t_seen == reinterpret_cast<void*>(0x1234) ? 7 : -7; }
}  // namespace

TEST(Threads, JoinHandsBackTheRoutinesResultAndHooksRunOnce) {
  int value = 41;
  _qvn_thread_t_* t = qvn_thread_create(add_one, &value);
  ASSERT_NE(t, nullptr);
  int result = 0;
  qvn_thread_join(t, &result);
  EXPECT_EQ(result, 42);
  qvn_thread_create_set_callbacks(create_hook, enter_hook);
  t = qvn_thread_create(report_hook, nullptr);
  ASSERT_NE(t, nullptr);
  qvn_thread_join(t, &result);
  EXPECT_EQ(result, 7);
  // Hooks can be set once per process. The death test makes the second call in a child, so this
  // process lives on.
  EXPECT_DEATH(qvn_thread_create_set_callbacks(create_hook, enter_hook), "");
}

TEST(Loader, FindsAVersionedLibraryByItsPlainName) {
  // Whatever the loader's own paths say, the directory search finds
  // libcrypto.so.N when no unversioned name exists.
  glob_t g{};
  bool have = glob("/usr/lib/x86_64-linux-gnu/libcrypto.so.*", 0, nullptr, &g) == 0;
  globfree(&g);
  if (!have) GTEST_SKIP() << "no libcrypto on this machine";
  // "libcrypto.so." is no file of its own: only the search can find it.
  _qvn_dll_t_* h = qvn_dlopen("libcrypto.so.", 0);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(qvn_dlsym(h, "ERR_get_error"), nullptr);
  // A null handle is reported through the last error, not by a crash.
  EXPECT_EQ(qvn_dlsym(nullptr, "x"), nullptr);
  EXPECT_EQ(qvn_get_last_error(), QVN_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(qvn_dlclose(h), 0);
  EXPECT_EQ(qvn_dlopen("libno-such-library-here.so", 0), nullptr);
  EXPECT_EQ(qvn_get_last_error(), QVN_ERROR_DLOPEN);
  EXPECT_DEATH(qvn_dlopen("libcrypto.so", 1), "");
}

TEST(Strings, StrndupStopsAtTheNulOrTheBound) {
  char* a = qvn_strndup("abcdef", 3);
  // The NUL at index 2 comes before the bound of 5, so the copy ends there.
  char* b = qvn_strndup("ab\0cd", 5);
  EXPECT_STREQ(a, "abc");
  EXPECT_STREQ(b, "ab");
  free(a);
  free(b);
}

namespace {
// Globals because a detached thread can't be joined: it may still be leaving mark_ran when the
// test returns, and the mutex must outlive it.
std::mutex g_detached_m;
std::condition_variable g_detached_cv;
bool g_detached_ran;
int mark_ran(void*) {
  std::lock_guard<std::mutex> g(g_detached_m);
  g_detached_ran = true;
  g_detached_cv.notify_all();
  return 0;
}
}  // namespace

TEST(Threads, DetachedThreadRuns) {
  ASSERT_EQ(qvn_thread_create_detached(mark_ran, nullptr), 0);
  std::unique_lock<std::mutex> l(g_detached_m);
  // The predicate covers a thread that finished before the wait began; the time limit turns a
  // thread that never runs into a failure instead of a hang.
  EXPECT_TRUE(g_detached_cv.wait_for(l, std::chrono::seconds(10), [] { return g_detached_ran; }));
}

TEST(ModuleMemory, CodeBecomesExecutableAndDataReadOnly) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // A size that is not a whole number of pages is refused, since protection is set by the page.
  EXPECT_EQ(qvn_modmem_alloc(page + 1, 0, 0), nullptr);
  _qvn_hmodmem_t_* m = qvn_modmem_alloc(page, page, page);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->total_size, 3 * page);
  char* base = static_cast<char*>(qvn_modmem_get(m));
  memset(base, 0xC3, page);  // code
  // Both regions are filled before qvn_modmem_prepare, after which the data page can't be written.
  // The checks that follow show that the contents survive the change.
  strcpy(base + page, "data");
  if (qvn_find_modmapdir(nullptr) == nullptr) GTEST_SKIP() << "no directory allows executable mappings";
  ASSERT_EQ(qvn_modmem_prepare(m), 0);
  EXPECT_EQ(static_cast<unsigned char>(base[page - 1]), 0xC3);
  EXPECT_STREQ(base + page, "data");
  EXPECT_DEATH(base[page] = 'x', "");
  base[2 * page] = 'e';  // the extra region stays writable
  qvn_modmem_free(m);
}
