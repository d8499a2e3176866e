// The byte buffer, CBuffer and the checksums: growth, the NUL kept after the
// data, front consumption and compaction, record building, CRC values and chaining.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "platform/buffer.h"

namespace {

struct BufferDeleter {
  void operator()(buffer* b) const { BufferFree(b); }
};
using BufferPtr = std::unique_ptr<buffer, BufferDeleter>;

// Uses EXPECT because a fatal ASSERT can only stand in a function that returns void.
BufferPtr make_buffer(const char* text) {
  BufferPtr b(BufferInit(0));
  EXPECT_NE(BufferCatS(b.get(), text), nullptr);
  return b;
}

// Starts at the offset, since consumed bytes may still lie in front of the data, and takes the
// length explicitly so that embedded NULs are kept.
std::string data_of(const buffer* b) { return std::string(b->data + b->offset, b->length); }

// The invariant every operation keeps: a NUL right after the data, within the storage.
void expect_terminated(const buffer* b) {
  // A failed ASSERT leaves only this helper, which is enough to keep the last line from reading
  // through null or past the storage.
  ASSERT_NE(b->data, nullptr);
  ASSERT_LE(b->offset + b->length + 1, b->capacity);
  EXPECT_EQ(b->data[b->offset + b->length], '\0');
}

std::string bytes_of(const CBuffer& c) { return std::string(c.GetData() ? c.GetData() : "", c.GetSize()); }

}  // namespace

TEST(Buffer, NewBufferHasNoStorageUntilNeeded) {
  BufferPtr b(BufferInit(0));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->data, nullptr);
  EXPECT_EQ(BufferLen(b.get()), 0u);
  EXPECT_TRUE(IsBufferEmpty(b.get()));
  // Appending nothing succeeds without allocating.
  EXPECT_EQ(BufferCat(b.get(), "x", 0), b.get());
  EXPECT_EQ(b->data, nullptr);
  // A C string needs at least its NUL, so this call allocates that single byte.
  EXPECT_STREQ(BufferString(b.get()), "");
  EXPECT_EQ(b->capacity, 1u);
  BufferFree(nullptr);
}

TEST(Buffer, GrowsByNeedPlus1025AndKeepsNul) {
  BufferPtr b = make_buffer("abc");
  // 3 bytes of data plus 1025.
  EXPECT_EQ(b->capacity, 1028u);
  EXPECT_EQ(data_of(b.get()), "abc");
  expect_terminated(b.get());

  // 3 + 1024 bytes and the NUL make 1028, the present capacity.
  std::string fill(1024, 'z');  // exactly fills the storage: no reallocation
  ASSERT_NE(BufferCat(b.get(), fill.data(), fill.size()), nullptr);
  EXPECT_EQ(b->capacity, 1028u);
  expect_terminated(b.get());
  ASSERT_NE(BufferCatS(b.get(), "!"), nullptr);
  // The new length is 1028, and 1028 + 1025 = 2053.
  EXPECT_EQ(b->capacity, 1029u + 1024u);
  EXPECT_EQ(data_of(b.get()), "abc" + fill + "!");
  expect_terminated(b.get());
}

TEST(Buffer, AppendForms) {
  BufferPtr b = make_buffer("k=");
  ASSERT_NE(BufferCatPrintF(b.get(), "%d-%s", 42, "v"), nullptr);
  EXPECT_STREQ(BufferString(b.get()), "k=42-v");
  // Texts on both sides of the formatting's stack room come out whole.
  for (size_t n : {254u, 255u, 256u, 5000u}) {
    BufferPtr f = make_buffer("");
    std::string text(n, 'z');
    ASSERT_NE(BufferCatPrintF(f.get(), "%s!", text.c_str()), nullptr);
    EXPECT_EQ(data_of(f.get()), text + "!") << n;
  }
  ASSERT_NE(BufferCatS0(b.get(), "x"), nullptr);  // the NUL becomes data
  ASSERT_NE(BufferCatS(b.get(), "y"), nullptr);
  // Six bytes of "k=42-v", then x, the NUL and y make 9. The explicit count is needed because the
  // literal would otherwise end at its first NUL.
  EXPECT_EQ(data_of(b.get()), std::string("k=42-vx\0y", 9));
  // Read as a C string the data stops at the embedded NUL, although the buffer still holds all 9
  // bytes.
  EXPECT_STREQ(BufferString(b.get()), "k=42-vx");

  BufferPtr other = make_buffer("tail");
  ASSERT_NE(BufferCatBuffer(b.get(), other.get()), nullptr);
  EXPECT_EQ(data_of(b.get()), std::string("k=42-vx\0ytail", 13));
  expect_terminated(b.get());
}

TEST(Buffer, AppendingItselfSurvivesReallocation) {
  BufferPtr b(BufferInit(0));
  // With the 4 letters added below, the length is 1100 and the first capacity 2125. After one byte
  // is stripped, doubling the data needs 1099 + 1099 + 1 bytes even without the offset, which is
  // more than that.
  std::string text(1096, 'q');
  text += "abcd";  // the second copy does not fit the first growth: the source moves
  ASSERT_NE(BufferCatS(b.get(), text.c_str()), nullptr);
  // The high threshold keeps the offset at 1, so the source of the copy does not begin at the
  // start of the storage.
  BufferStripFirst(b.get(), 1, 512000);
  ASSERT_NE(BufferCatBuffer(b.get(), b.get()), nullptr);
  std::string expect = text.substr(1);
  EXPECT_EQ(data_of(b.get()), expect + expect);
  expect_terminated(b.get());
}

TEST(Buffer, ImpossibleSizeFailsAndLeavesBufferUnchanged) {
  BufferPtr b = make_buffer("abc");
  // Added to the 3 bytes present, this size wraps around to 0, so a plain sum would seem to fit.
  // The call must fail before it reads beyond the one-byte source.
  EXPECT_EQ(BufferCat(b.get(), "x", SIZE_MAX - 2), nullptr);
  EXPECT_EQ(data_of(b.get()), "abc");
  EXPECT_EQ(b->capacity, 1028u);
}

TEST(Buffer, StripTable) {
  struct Case {
    // Position counts from the start of the data. The threshold is compared with the offset that
    // results from taking bytes off the front.
    size_t position, count, threshold;
    const char* left;
    size_t offset;
  } cases[] = {
      {0, 2, 512000, "cdef", 2},  // consumption is an offset change
      {0, 2, 1, "cdef", 0},       // past the threshold the data moves to the start
      {0, 2, 2, "cdef", 2},       // at the threshold it does not
      {0, 10, 0, "", 0},          // more than the length empties it
      {0, 6, 0, "", 0},
      {2, 10, 0, "ab", 0},
      {2, 2, 0, "abef", 0},
      {5, 1, 0, "abcde", 0},
      {6, 1, 0, "abcdef", 0},  // at the end: nothing
      {3, 0, 0, "abcdef", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "position " << c.position << " count " << c.count << " threshold "
                                    << c.threshold);
    BufferPtr b = make_buffer("abcdef");
    EXPECT_EQ(BufferStrip(b.get(), c.position, c.count, c.threshold), b.get());
    EXPECT_EQ(data_of(b.get()), c.left);
    EXPECT_EQ(b->offset, c.offset);
    expect_terminated(b.get());
  }
  // Stripping a buffer that never had storage succeeds and allocates none.
  BufferPtr empty(BufferInit(0));
  EXPECT_EQ(BufferStripFirst(empty.get(), 3, 0), empty.get());
  EXPECT_EQ(empty->data, nullptr);
}

TEST(Buffer, StripAfterConsumedFrontKeepsPlace) {
  BufferPtr b = make_buffer("xxabcdef");
  BufferStripFirst(b.get(), 2, 512000);
  // Removes "bc" by closing the gap inside the data. The offset stays at 2 although the threshold
  // is 0, because nothing was taken from the front.
  BufferStrip(b.get(), 1, 2, 0);
  EXPECT_EQ(data_of(b.get()), "adef");
  EXPECT_EQ(b->offset, 2u);
  BufferStripFirst(b.get(), 1, 2);  // offset 3 passes threshold 2
  EXPECT_EQ(data_of(b.get()), "def");
  EXPECT_EQ(b->offset, 0u);
  expect_terminated(b.get());
  // The argument is the length to keep, not a count to remove: 5 exceeds the 3 bytes present and
  // changes nothing, while 1 below leaves just "d".
  BufferStripLen(b.get(), 5);
  EXPECT_EQ(data_of(b.get()), "def");
  BufferStripLen(b.get(), 1);
  EXPECT_EQ(data_of(b.get()), "d");
  expect_terminated(b.get());
}

TEST(Buffer, StripCrlfTable) {
  struct Case {
    const char* text;
    // The number of bytes removed from the front. At most one line end goes per call, and a
    // carriage return counts only when a newline follows it.
    int result;
    const char* left;
  } cases[] = {
      {"\nab", 1, "ab"}, {"\r\nab", 2, "ab"}, {"\n\n", 1, "\n"}, {"\r", 0, "\r"},
      {"\rx", 0, "\rx"}, {"a\n", 0, "a\n"},  {"\n", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BufferPtr b = make_buffer(c.text);
    EXPECT_EQ(BufferStripCrlf(b.get()), c.result);
    EXPECT_EQ(data_of(b.get()), c.left);
    expect_terminated(b.get());
  }
  BufferPtr empty(BufferInit(0));
  EXPECT_EQ(BufferStripCrlf(empty.get()), 0);

  BufferPtr b = make_buffer("xy\r\nz");
  // Leaves the line end at offset 2, so the search must begin at the data and not at the storage.
  BufferStripFirst(b.get(), 2, 512000);
  EXPECT_EQ(BufferStripCrlf(b.get()), 2);
  EXPECT_EQ(data_of(b.get()), "z");
}

TEST(Buffer, ClearKeepsOffsetAndStorage) {
  std::string text(150, 'a');
  BufferPtr b = make_buffer(text.c_str());
  BufferStripFirst(b.get(), 100, 512000);
  // The capacity is 150 + 1025 bytes, so the later append fits behind offset 100 and the address
  // must not change.
  char* storage = b->data;
  EXPECT_EQ(BufferClear(b.get()), b.get());
  EXPECT_EQ(BufferLen(b.get()), 0u);
  EXPECT_STREQ(BufferString(b.get()), "");
  ASSERT_NE(BufferCatS(b.get(), "new"), nullptr);
  EXPECT_EQ(b->data, storage);
  EXPECT_EQ(std::string(b->data + 100, 3), "new");
  expect_terminated(b.get());
}

TEST(Buffer, SwapAndEof) {
  BufferPtr a = make_buffer("one");
  BufferPtr b = make_buffer("two");
  EXPECT_EQ(BufferSwap(a.get(), nullptr), 1);
  EXPECT_EQ(BufferSwap(nullptr, b.get()), 1);
  EXPECT_EQ(BufferSwap(a.get(), a.get()), 0);
  EXPECT_EQ(data_of(a.get()), "one");
  // The end mark travels with the contents in the swap: afterwards a holds both "two" and the
  // mark.
  BufferFinish(b.get());
  EXPECT_EQ(BufferSwap(a.get(), b.get()), 0);
  EXPECT_EQ(data_of(a.get()), "two");
  EXPECT_EQ(data_of(b.get()), "one");
  EXPECT_TRUE(BufferEOF(a.get()));
  EXPECT_FALSE(BufferEOF(b.get()));
}

TEST(Buffer, WritesWholeOrBoundedData) {
  int fds[2];
  // The 13 bytes written below fit in the pipe, so one thread can write them all before it reads.
  ASSERT_EQ(pipe(fds), 0);
  BufferPtr b = make_buffer("xxhello");
  BufferStripFirst(b.get(), 2, 512000);
  BufferPtr empty(BufferInit(0));
  EXPECT_EQ(BufferWrite(fds[1], empty.get()), 0);
  EXPECT_EQ(BufferWriteLen(fds[1], b.get(), 0), 0);
  // BufferWrite returns the byte count, whereas BufferWriteLen returns 0 for success.
  EXPECT_EQ(BufferWrite(fds[1], b.get()), 5);
  // Writing consumes nothing, so each call starts again at "hello"; the pipe receives "hello",
  // "hel" and "hello".
  EXPECT_EQ(BufferWriteLen(fds[1], b.get(), 3), 0);
  EXPECT_EQ(BufferWriteLen(fds[1], b.get(), 99), 0);  // bounded by the length
  close(fds[1]);
  char got[64];
  ssize_t n = read(fds[0], got, sizeof got);
  close(fds[0]);
  EXPECT_EQ(std::string(got, n > 0 ? n : 0), "hellohelhello");

  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(BufferFWrite(f, b.get()), 0);
  EXPECT_EQ(BufferFWriteLen(f, b.get(), 2), 0);
  EXPECT_EQ(BufferFWriteLen(f, empty.get(), 2), 0);
  // A stream needs repositioning between writing and reading.
  rewind(f);
  // The arguments are evaluated before the string is built, so fread has filled got by the time it
  // is copied.
  EXPECT_EQ(std::string(got, fread(got, 1, sizeof got, f)), "hellohe");
  fclose(f);
}

TEST(Buffer, ShortWritesReportFailure) {
  // Writes to this device fail for lack of space.
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  BufferPtr b = make_buffer("data");
  EXPECT_EQ(BufferWriteLen(fd, b.get(), 4), 1);
  // The stream takes over the descriptor, so fclose closes it and no separate close follows.
  FILE* f = fdopen(fd, "w");
  ASSERT_NE(f, nullptr);
  // Without buffering the failure shows in the write itself instead of at a later flush.
  setvbuf(f, nullptr, _IONBF, 0);
  EXPECT_EQ(BufferFWrite(f, b.get()), 1);
  fclose(f);
}

TEST(Buffer, DumpPrintsSignedBytes) {
  BufferPtr b(BufferInit(0));
  ASSERT_NE(BufferCat(b.get(), "A\xff\0", 3), nullptr);
  testing::internal::CaptureStdout();
  size_t n = BufferDump(b.get());
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[65][-1][0]");
  // Counts the bytes dumped, not the characters printed.
  EXPECT_EQ(n, 3u);
}

TEST(Buffer, StripWhiteTable) {
  struct Case {
    const char* text;
    // The text itself is not altered: skip is how far the pointer moves and length is what
    // remains. Text made only of white space moves the pointer to its end.
    size_t skip, length;
  } cases[] = {{"  ab c\t\r\n", 2, 4}, {"abc", 0, 3}, {" \t ", 3, 0}, {"", 0, 0}, {"x ", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* p = c.text;
    size_t len = strlen(p);
    EXPECT_EQ(strip_white(&p, &len), 0);
    EXPECT_EQ(p, c.text + c.skip);
    EXPECT_EQ(len, c.length);
  }
  const char* counted = " ab  cd";  // only the counted part is looked at
  // Covers " ab " only, so the second space and "cd" play no part.
  size_t len = 4;
  strip_white(&counted, &len);
  EXPECT_EQ(std::string(counted, len), "ab");
}

TEST(CBuffer, GrowsInWholeBlocksAndReturnsOffsets) {
  CBuffer c;
  EXPECT_EQ(c.GetData(), nullptr);
  EXPECT_EQ(c.AddToBuffer("x", 0), 0);
  EXPECT_EQ(c.AddToBuffer("x", 1), 0);
  EXPECT_EQ(c.GetCapacity(), 4096u);
  std::string big(4097, 'b');
  // Returns the offset at which the new bytes start. 1 + 4097 = 4098 bytes need two blocks of
  // 4096.
  EXPECT_EQ(c.AddToBuffer(big.data(), big.size()), 1);
  EXPECT_EQ(c.GetCapacity(), 8192u);
  EXPECT_EQ(c.GetSize(), 4098u);
  EXPECT_EQ(bytes_of(c), "x" + big);
  // The argument is a total, not an addition to the 4098 bytes held: 9000 rounds up to three
  // blocks.
  EXPECT_TRUE(c.Reserve(9000));
  EXPECT_EQ(c.GetCapacity(), 12288u);
  EXPECT_EQ(bytes_of(c), "x" + big);
  // 4098 + SIZE_MAX wraps to 4097, which would seem to fit, so the overflow has to be detected.
  EXPECT_EQ(c.AddToBuffer("x", SIZE_MAX), -1);
  EXPECT_EQ(c.GetSize(), 4098u);
}

TEST(CBuffer, AddingItsOwnDataSurvivesMoves) {
  CBuffer c;
  // With the 10 digits this fills the first block of 4096 exactly.
  std::string fill(4086, 'f');
  ASSERT_EQ(c.AddToBuffer("0123456789", 10), 0);
  ASSERT_EQ(c.AddToBuffer(fill.data(), fill.size()), 10);
  size_t n = 2;
  ASSERT_TRUE(c.ReadFromBuffer(nullptr, &n));  // cursor off the start: the add compacts and grows
  // 4094 bytes remain after the read, and 8 more exceed the block. The source address was taken
  // before the call, so it points into storage that the call moves.
  ASSERT_EQ(c.AddToBuffer(c.GetData(), 8), static_cast<ssize_t>(4094));
  EXPECT_EQ(bytes_of(c), "23456789" + fill + "23456789");
}

TEST(CBuffer, LockAndReleaseCompactTheFront) {
  CBuffer c;
  c.AddToBuffer("abcdef", 6);
  char got[4];
  size_t n = 4;
  ASSERT_TRUE(c.ReadFromBuffer(got, &n));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(got, 4), "abcd");
  EXPECT_EQ(c.GetData(), c.GetBuffer() + 4);
  // Locking moves the remaining "ef" to the start of the storage, so pointers from GetData taken
  // earlier no longer point at the data.
  char* room = c.LockBufferForAdd(3);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(c.GetData(), c.GetBuffer());
  EXPECT_EQ(room, c.GetBuffer() + 2);
  memcpy(room, "xyz", 3);
  // The copied bytes become part of the data only with this call.
  EXPECT_TRUE(c.ReleaseBuffer(3));
  EXPECT_EQ(bytes_of(c), "efxyz");
  // Five bytes are in use, so a count equal to the whole capacity cannot fit behind them.
  EXPECT_FALSE(c.ReleaseBuffer(c.GetCapacity()));
  // A zero-size lock returns the start of the data, unlike the sized lock above, which returned
  // its end.
  EXPECT_EQ(c.LockBufferForAdd(0), c.GetData());

  n = 100;
  // A null destination discards the bytes, and n is lowered from 100 to the 5 available.
  EXPECT_TRUE(c.ReadFromBuffer(nullptr, &n));
  EXPECT_EQ(n, 5u);
  EXPECT_FALSE(c.ReadFromBuffer(got, &n));
  EXPECT_EQ(n, 0u);
}

TEST(CBuffer, DeleteAndInsertTable) {
  // The range must lie wholly within the data or nothing changes: 5 + 2 passes the end at 6, an
  // empty range at 6 is accepted, and one at 7 is not.
  struct Del {
    size_t position, n;
    bool ok;
    const char* left;
  } dels[] = {{0, 2, true, "cdef"}, {2, 2, true, "abef"}, {4, 2, true, "abcd"},
              {5, 2, false, "abcdef"}, {6, 0, true, "abcdef"}, {7, 0, false, "abcdef"}};
  for (const Del& d : dels) {
    SCOPED_TRACE(testing::Message() << "delete " << d.position << "," << d.n);
    CBuffer c;
    c.AddToBuffer("abcdef", 6);
    EXPECT_EQ(c.DeleteFromBuffer(d.position, d.n), d.ok);
    EXPECT_EQ(bytes_of(c), d.left);
  }
  // Insertion overwrites and does not shift: "XY" at 1 replaces "bc". Bytes beyond the end extend
  // the data, and a gap before the position is filled with zeros, even when there is nothing to
  // insert.
  struct Ins {
    const char* bytes;
    size_t position;
    std::string result;
  } inss[] = {{"XY", 1, "aXYdef"}, {"XY", 5, "abcdeXY"}, {"XY", 6, "abcdefXY"},
              {"XY", 8, std::string("abcdef\0\0XY", 10)}, {"", 7, std::string("abcdef\0", 7)}};
  for (const Ins& i : inss) {
    SCOPED_TRACE(testing::Message() << "insert at " << i.position);
    CBuffer c;
    // The two leading bytes are consumed first, so that positions are shown to count from the read
    // cursor.
    c.AddToBuffer("zzabcdef", 8);
    size_t two = 2;
    c.ReadFromBuffer(nullptr, &two);
    EXPECT_TRUE(c.InsertToBuffer(i.bytes, strlen(i.bytes), i.position));
    EXPECT_EQ(bytes_of(c), i.result);
  }
}

TEST(CBuffer, ReleaseExtraDetachAndHandOver) {
  CBuffer c;
  c.AddToBuffer("zzhello", 7);
  size_t n = 2;
  c.ReadFromBuffer(nullptr, &n);
  EXPECT_TRUE(c.ReleaseExtra());
  EXPECT_EQ(c.GetCapacity(), 5u);
  EXPECT_EQ(c.GetData(), c.GetBuffer());
  EXPECT_EQ(bytes_of(c), "hello");
  EXPECT_EQ(c.AddToBuffer("!", 1), 5);  // grows again in whole blocks
  EXPECT_EQ(c.GetCapacity(), 4096u);

  size_t size = 0;
  // Hands the block to the caller, who releases it with free, and leaves the buffer without
  // storage.
  char* block = c.Detach(&size);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(block, size), "hello!");
  free(block);
  EXPECT_EQ(c.GetBuffer(), nullptr);
  EXPECT_EQ(c.GetSize(), 0u);
  EXPECT_EQ(c.GetCapacity(), 0u);

  CBuffer empty;
  empty.AddToBuffer("x", 1);
  empty.Empty();
  EXPECT_TRUE(empty.ReleaseExtra());  // size 0 frees the storage
  EXPECT_EQ(empty.GetBuffer(), nullptr);

  CBuffer a, b;
  a.AddToBuffer("old", 3);
  b.AddToBuffer("moved", 5);
  // Assignment moves the storage, so b ends up empty.
  a = b;
  EXPECT_EQ(bytes_of(a), "moved");
  EXPECT_EQ(b.GetBuffer(), nullptr);
  EXPECT_EQ(b.GetSize(), 0u);
  CBuffer& same = a;  // a itself, by another name (clang takes "a = a" for a slip)
  // Must leave the contents alone; taking over its own storage as from another buffer would lose
  // them.
  a = same;
  EXPECT_EQ(bytes_of(a), "moved");
}

TEST(CBuffer, AppendedStringsJoin) {
  CBuffer c;
  EXPECT_EQ(c.AppendStringToBuffer("ab"), 0);
  // The NUL of the previous string is dropped first, so "cd" starts at 2 and the result reads as
  // one string.
  EXPECT_EQ(c.AppendStringToBuffer("cd"), 2);
  EXPECT_EQ(bytes_of(c), std::string("abcd\0", 5));
  EXPECT_EQ(c.AddToBuffer("", 1), 5);  // a second NUL is data; only one goes per append
  // The data is "abcd" with two NULs, 6 bytes; dropping one puts "e" at 5.
  EXPECT_EQ(c.AppendStringToBuffer("e"), 5);
  EXPECT_EQ(bytes_of(c), std::string("abcd\0e\0", 7));

  CBuffer w;
  EXPECT_EQ(w.AppendWStringToBuffer(u"ab"), 0);
  // Offsets count bytes: two UTF-16 units take 4, and their 2-byte NUL is overwritten.
  EXPECT_EQ(w.AppendWStringToBuffer(u"cd"), 4);
  EXPECT_EQ(w.AppendWStringToBuffer("e"), 8);
  EXPECT_EQ(bytes_of(w), std::string("a\0b\0c\0d\0e\0\0\0", 12));
}

TEST(CBuffer, NarrowTextBecomesUtf16EvenAtOddOffsets) {
  const char* saved = setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the returned string.
  std::string saved_locale = saved ? saved : "C";
  if (!setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  CBuffer c;
  c.AddToBuffer("!", 1);  // the string starts at an odd address
  EXPECT_EQ(c.AddWStringToBuffer("h\xc3\xa9\xf0\x9f\x98\x80"), 1);  // h, e-acute, U+1F600
  // One byte for "!", two each for h and e-acute, four for the surrogate pair D83D DE00 and two
  // for the NUL make 11, low bytes first.
  EXPECT_EQ(bytes_of(c), std::string("!h\0\xe9\0\x3d\xd8\x00\xde\0\0", 11));
  // An empty string still adds its 2-byte NUL.
  EXPECT_EQ(c.AddWStringToBuffer(""), 11);
  EXPECT_EQ(c.GetSize(), 13u);
  // The locale belongs to the whole process, so later tests would otherwise inherit this one.
  setlocale(LC_ALL, saved_locale.c_str());
}

TEST(CBuffer, UniqueStringIgnoresAsciiCase) {
  CBuffer c;
  EXPECT_TRUE(c.IsUniqueString("x"));
  c.AddToBuffer("Alpha\0beta\0ga", 13);  // the last string lacks its NUL
  EXPECT_FALSE(c.IsUniqueString("ALPHA"));
  EXPECT_FALSE(c.IsUniqueString("Beta"));
  EXPECT_FALSE(c.IsUniqueString("GA"));
  // Only whole strings count: neither a prefix nor text running across a NUL is a match.
  EXPECT_TRUE(c.IsUniqueString("alp"));
  EXPECT_TRUE(c.IsUniqueString("alphabeta"));
  EXPECT_TRUE(c.IsUniqueString("g"));
}

TEST(CBuffer, AttributeRecords) {
  CBuffer c;
  EXPECT_TRUE(c.AddRawAttributeDWORD(7, 0x11223344));
  EXPECT_TRUE(c.AddRawAttributeStringA(8, "ab"));
  EXPECT_TRUE(c.AddRawAttributeStringW(9, u"c"));
  EXPECT_TRUE(c.AddRawAttribute(10, nullptr, 0));
  // Each record is a 4-byte id, a 4-byte data length and the data, low bytes first and without
  // padding. The narrow "ab" is stored as UTF-16 with its NUL, hence length 6, and the empty
  // record is a bare header.
  std::string expect("\x07\0\0\0\x04\0\0\0\x44\x33\x22\x11"
                     "\x08\0\0\0\x06\0\0\0a\0b\0\0\0"
                     "\x09\0\0\0\x04\0\0\0c\0\0\0"
                     "\x0a\0\0\0\0\0\0\0",
                     12 + 14 + 12 + 8);
  EXPECT_EQ(bytes_of(c), expect);

  CBuffer p;
  int target = 0;
  EXPECT_TRUE(p.AddRawAttributePTR(1, &target));
  ASSERT_EQ(p.GetSize(), 16u);
  void* stored;
  // The address itself is stored behind the 8-byte header; memcpy reads it without relying on
  // alignment.
  memcpy(&stored, p.GetData() + 8, 8);
  EXPECT_EQ(stored, &target);
}

TEST(Checksum, KnownValues) {
  const char* check = "123456789";
  // The usual check string for checksums, with its well-known CRC-32 result for a seed of 0.
  EXPECT_EQ(c_crc32(check, 9, 0), 0xCBF43926u);
  EXPECT_EQ(c_crc16(check, 9, 0), 0x31C3);
  EXPECT_EQ(c_crc32("", 0, 0), 0u);
  EXPECT_EQ(c_crc32("The quick brown fox jumps over the lazy dog", 43, 0), 0x414FA339u);
  EXPECT_EQ(c_crc16("A", 1, 0), 0x58E5);
}

TEST(Checksum, ChainsAcrossPieces) {
  std::string text;
  // The shifted term keeps the byte pattern from simply repeating every 256 bytes.
  for (int i = 0; i < 3000; ++i) text += static_cast<char>(i * 7 + (i >> 3));
  uint32_t whole32 = c_crc32(text.data(), text.size(), 0);
  uint16_t whole16 = c_crc16(text.data(), text.size(), 0);
  // The first and last cuts leave one piece empty, which must hand its seed on unchanged.
  for (size_t cut : {size_t(0), size_t(1), size_t(999), text.size()}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(c_crc32(text.data() + cut, text.size() - cut, c_crc32(text.data(), cut, 0)), whole32);
    EXPECT_EQ(c_crc16(text.data() + cut, text.size() - cut, c_crc16(text.data(), cut, 0)), whole16);
  }
}

TEST(Checksum, DoubleCrcSplitsAtHalf) {
  const char* check = "123456789";
  EXPECT_EQ(double_crc32(check, 0, 0x1234567890ABCDEFull), 0x1234567890ABCDEFull);
  // 9 / 2 = 4, so the first four bytes go into the high half and the other five into the low half.
  uint64_t expect = uint64_t(c_crc32("1234", 4, 0)) << 32 | c_crc32("56789", 5, 0);
  EXPECT_EQ(double_crc32(check, 9, 0), expect);
  uint64_t seed = uint64_t(c_crc32("ab", 2, 0)) << 32 | c_crc32("cd", 2, 0);
  // Half of one byte is 0, so the high half keeps its seed and "x" continues the low one, as if
  // "cdx" had been summed at once.
  EXPECT_EQ(double_crc32("x", 1, seed), uint64_t(c_crc32("ab", 2, 0)) << 32 | c_crc32("cdx", 3, 0));
}
