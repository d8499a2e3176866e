// The per-thread error state, its code maps and the texts of every code
// space, with no catalogue installed (default texts).
#include "platform/error.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <thread>

#include <gtest/gtest.h>

// Drives the per-thread error slot through its setters and reads back the code and text, then
// checks the conversion functions from tables of inputs and expected results. A setter takes a
// kind and a raw code; the number read back is the layer's own code, while the text can still
// follow the raw value. State checks must read right after the set, because the next set on that
// thread replaces both. Texts the layer words itself are expected as literals, those it takes from
// the C library as calls to that library.
TEST(ErrorState, FreshThreadHasCodeZeroAndTextOfErrnoZero) {
  unsigned code = 99;
  std::string text;
  // The runner's own thread may already carry an error from an earlier test, so only a new thread
  // can show the initial state.
  std::thread t([&] {
    code = qvn_get_last_error();
    // Copying into a string inside the thread means the check after the join does not depend on a
    // pointer obtained from a thread that has ended.
    text = qvn_get_last_strerror();
  });
  t.join();
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(text, strerror(0));
}

TEST(ErrorState, StateIsPerThread) {
  qvn_set_last_error(QVN_ERROR_EOF);
  unsigned other = 99;
  std::thread t([&] {
    // Sets a different error after the main thread has set its own. With one shared slot the main
    // thread would read 13 below instead of 6.
    qvn_set_errno(QVN_ETYPE_ERRNO, EACCES);
    other = qvn_get_last_error();
  });
  t.join();
  EXPECT_EQ(other, 13u);
  EXPECT_EQ(qvn_get_last_error(), 6u);
  EXPECT_STREQ(qvn_get_last_strerror(), "End of file");
}

TEST(ErrorState, KindsMapToLayerCodesAndTexts) {
  // The same number means different things under different kinds, so each row gives both. Kestrin
  // 10004 becomes layer code 2002 but keeps the text "Arch CRC", while 2002 itself reads "Error in
  // scanner call": the text comes from the raw code, not from the mapped one. Kind 7 is outside
  // the known kinds and yields code 5.
  struct Case {
    qvn_etype_t kind;
    int code;
    unsigned layer;
    const char* text;  // null: not checked here
  } cases[] = {
      {QVN_ETYPE_ERRNO, ECONNREFUSED, 23, "Connection refused"},
      {QVN_ETYPE_ERRNO, EPIPE, 25, nullptr},
      {QVN_ETYPE_RESOLVER, EAI_NONAME, 1, "Host not found"},
      {QVN_ETYPE_RESOLVER, EAI_NODATA, 1, "Host not found"},
      {QVN_ETYPE_RESOLVER, EAI_MEMORY, 2, "Cannot allocate memory"},
      {QVN_ETYPE_QVN, 25, 25, "Unknown error"},
      {QVN_ETYPE_QVN, 21, 21, "Stream not ready"},
      {QVN_ETYPE_QVN, 2, 2, "Cannot allocate memory"},
      {QVN_ETYPE_QVN, 2003, 2003, "Scanner not found"},
      {QVN_ETYPE_KESTRIN, 14010, 22, "File too large"},
      {QVN_ETYPE_KESTRIN, 10004, 2002, "Arch CRC"},
      {(qvn_etype_t)7, 1, 5, "Last error unsupported"},
  };
  for (const auto& c : cases) {
    qvn_set_errno(c.kind, c.code);
    EXPECT_EQ(qvn_get_last_error(), c.layer) << c.kind << "/" << c.code;
    if (c.text) {
      EXPECT_STREQ(qvn_get_last_strerror(), c.text) << c.kind << "/" << c.code;
    }
  }
  // Stands outside the table because its expected text is whatever the resolver library says at
  // run time.
  qvn_set_errno(QVN_ETYPE_RESOLVER, EAI_AGAIN);
  EXPECT_STREQ(qvn_get_last_strerror(), gai_strerror(EAI_AGAIN));
}

TEST(ErrorState, ErrnoToLayerCode) {
  // The map is many to one, so a layer code cannot be turned back into a unique errno: ENOENT and
  // ENOTDIR both give 11. Values without a code of their own, such as ENOSPC or the negative -5,
  // fall to 1.
  struct {
    int err;
    unsigned code;
  } cases[] = {{0, 0},          {ENOENT, 11},      {ENOTDIR, 11},       {EINTR, 17},     {EIO, 3},
               {EAGAIN, 16},    {EINPROGRESS, 16}, {ENOMEM, 2},         {EACCES, 13},    {EFAULT, 10},
               {EINVAL, 10},    {EPIPE, 25},       {ERANGE, 8},         {ENAMETOOLONG, 8}, {ECONNRESET, 26},
               {ETIMEDOUT, 15}, {ECONNREFUSED, 23}, {EPERM, 1},         {ENOSPC, 1},     {-5, 1}};
  for (const auto& c : cases) EXPECT_EQ(qvn_get_error_errno(c.err), c.code) << c.err;
}

TEST(ErrorState, LayerTexts) {
  // 1999 and 2000 sit on either side of the start of the scanner codes: the first gets the default
  // text, the second its own.
  struct {
    unsigned code;
    const char* text;
  } cases[] = {{0, "Success"},
               {1, "Unspecified error"},
               {7, "File is corrupted"},
               {10, "Invalid argument"},
               {11, "No such file or directory"},
               {13, "Permission denied"},
               {15, "Connection timed out"},
               {18, "Modules mapping directory not found"},
               {20, "File exists"},
               {22, "File too large"},
               {24, "Cannot load library"},
               {26, "Unknown error"},
               {27, "Unknown error"},
               {2000, "Unspecified scanner error"},
               {2002, "Error in scanner call"},
               {1999, "Unknown error"}};
  for (const auto& c : cases) EXPECT_STREQ(qvn_error_strerror(c.code), c.text) << c.code;
  // Texts of errno values the table leaves to the C library come from it.
  EXPECT_STREQ(qvn_error_strerror(16), strerror(EAGAIN));
  EXPECT_STREQ(qvn_error_strerror(17), strerror(EINTR));
}

TEST(ErrorState, ErrnoTexts) {
  // These wordings hold whatever the C library says. For ECONNABORTED, for example, glibc has
  // "Software caused connection abort".
  struct {
    int err;
    const char* text;
  } cases[] = {{EPERM, "Operation not permitted"},    {ENOENT, "No such file or directory"},
               {EIO, "Input/output error"},         {ENOMEM, "Cannot allocate memory"},
               {EBUSY, "Device or resource busy"},  {EISDIR, "Is a directory"},
               {ENOSPC, "No space left on device"}, {EROFS, "Read-only file system"},
               {ENOTEMPTY, "Directory not empty"},  {ELOOP, "Too many levels of symbolic links"},
               {ECONNABORTED, "Connection aborted"}, {ECONNRESET, "Connection reset by peer"},
               {EHOSTDOWN, "Host is down"},         {EHOSTUNREACH, "No route to host"},
               {ENOMEDIUM, "No medium found"}};
  for (const auto& c : cases) EXPECT_STREQ(tolva_strerror(c.err), c.text) << c.err;
  EXPECT_STREQ(tolva_strerror(EPIPE), strerror(EPIPE));
  EXPECT_STREQ(tolva_strerror(0), strerror(0));
}

TEST(ErrorState, KestrinTexts) {
  // Codes without an entry, here 5002 and -1, get "Error in scanner call", not the "Unknown error"
  // that the layer's own codes fall back to.
  struct {
    int code;
    const char* text;
  } cases[] = {{0, "Success"},
               {5000, "Kestrin error"},
               {6002, "No such file or directory"},
               {6005, "Cannot open file"},
               {7011, "Invalid argument"},
               {7501, "Read error"},
               {9008, "Stream not ready"},
               {10021, "Arch too many levels"},
               {12202, "Action error register not fixed"},
               {14007, "Ondrix cache doesn't exist"},
               {14010, "File too large"},
               {15001, "No space left on device"},
               {16001, "Zeph reload modules exception"},
               {5002, "Error in scanner call"},
               {-1, "Error in scanner call"}};
  for (const auto& c : cases) EXPECT_STREQ(kestrin_strerror(c.code), c.text) << c.code;
}

TEST(ErrorState, LayerToKestrinCodes) {
  // Codes without a counterpart, here 1 and 2002, fall to 5000, so a round trip loses detail:
  // Kestrin 10004 maps to 2002, which maps back to 5000.
  struct {
    unsigned code, kestrin;
  } cases[] = {{0, 0},     {2, 7002},  {3, 7004},  {4, 7005},  {8, 7009},  {10, 7010},
               {11, 7016}, {12, 7020}, {13, 7018}, {14, 7019}, {1, 5000},  {2002, 5000}};
  for (const auto& c : cases) EXPECT_EQ(qvn_error_to_kestrin_error(c.code), c.kestrin) << c.code;
}
