// The on-access agent's directory lists: unescaping, splitting with
// canonicalisation and duplicates, the directory test, the system
// exclusions, the escaper with its growable buffer, and the event kinds of
// the Dazuko decision.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cbuffer_template.h"
#include "dac.h"
#include "dazuko.h"
#include "misc/format.h"
#include "platform/list.h"

namespace {

// Copies the values out as strings, so the result stays valid after ListFree. The values must be C
// strings.
std::vector<std::string> items(struct_list* list) {
  std::vector<std::string> out;
  for (list_item* it = ListFirst(list); it; it = ListIteratorNext(it)) out.emplace_back((const char*)it->value);
  return out;
}

// Runs escapeget over a private copy, since it takes a cursor into writable text, and collects
// items until it returns null.
std::vector<std::string> unescape_all(const char* text) {
  std::string copy = text;
  std::vector<std::string> out;
  char* cursor = copy.data();
  while (char* item = escapeget(&cursor, ':', '\\')) out.emplace_back(item);
  return out;
}

}  // namespace

TEST(EscapeGet, ItemsSeparatorsAndEscapes) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"/a:/b", {"/a", "/b"}},
      {"/a::/b:", {"/a", "", "/b"}},  // a trailing separator gives no empty last item
      {"/data\\:x:/srv", {"/data:x", "/srv"}},
      {"a\\\\b:c\\nd", {"a\\b", "c\nd"}},
      {"a\\qb", {"a\\qb"}},  // an escape before anything else stays with it
      {"abc\\", {"abc"}},    // dropped at the very end
      {"", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(unescape_all(c.text), c.items) << c.text;
  // A null cursor means there is nothing left, which is different from an empty text: that still
  // gives one empty item.
  char* none = nullptr;
  EXPECT_EQ(escapeget(&none, ':', '\\'), nullptr);
}

TEST(EscapePut, RoundTripsThroughEscapeGet) {
  CBufferTemplate<char> buf;
  const char* texts[] = {"/plain", "with:colon", "back\\slash", "new\nline", ""};
  for (const char* t : texts) ASSERT_EQ(escapeput(&buf, t, ':', '\\'), 0);
  // escapeput puts a separator behind every item, the last one included. The final "::" therefore
  // closes "new\nline" and then the empty text, and reading it back gives five items because a
  // trailing separator adds none.
  EXPECT_STREQ(buf.data(), "/plain:with\\:colon:back\\\\slash:new\\nline::");
  EXPECT_EQ(unescape_all(buf.data()), (std::vector<std::string>{"/plain", "with:colon", "back\\slash", "new\nline", ""}));
}

// AddToBuffer returns the offset at which the new data begins: 0 for the first piece, 3 for the
// one after "abc".
TEST(CBufferTemplate, GrowsInStepsAndStaysTerminated) {
  CBufferTemplate<char> buf;
  EXPECT_EQ(buf.GetBufferSetSize(0), nullptr);
  EXPECT_EQ(buf.AddToBuffer("", 0), 0);
  EXPECT_EQ(buf.AddToBuffer("abc", 3), 0);
  EXPECT_EQ(buf.capacity(), 4096u);
  std::string big(5000, 'x');
  EXPECT_EQ(buf.AddToBuffer(big.data(), big.size()), 3);
  // The step calculation reserves room for the terminator: (5000 + 3 + 4096) / 4096 is 2 in whole
  // numbers, so the capacity becomes 8192.
  EXPECT_EQ(buf.capacity(), 4096u * ((5000 + 3 + 4096) / 4096));
  EXPECT_EQ(buf.length(), 5003u);
  EXPECT_EQ(strlen(buf.data()), 5003u);
  buf += 'y';
  EXPECT_EQ(buf.data()[5003], 'y');
  EXPECT_EQ(buf.data()[5004], 0);
  // Exactly filling the capacity leaves no room for the terminator: it grows.
  CBufferTemplate<char> edge;
  std::string full(4096, 'z');
  EXPECT_EQ(edge.AddToBuffer(full.data(), full.size()), 0);
  EXPECT_EQ(edge.capacity(), 8192u);
  EXPECT_EQ(edge.data()[4096], 0);

  // The room handed out lies behind the 4096 bytes already there. Releasing with -1 finds the new
  // length from the terminator, 4096 + 4 = 4100.
  char* room = edge.GetBufferSetSize(10);
  strcpy(room, "tail");
  EXPECT_EQ(edge.ReleaseBuffer(-1), 1);
  EXPECT_EQ(edge.length(), 4100u);
  // A count of 8192 cannot fit into a capacity of 8192 together with the terminator, so the
  // release is refused with 0.
  EXPECT_EQ(edge.ReleaseBuffer(8192), 0);
  // CalcSize counts the terminator as well, so only a null pointer gives 0.
  EXPECT_EQ(CBufferTemplate<char>::CalcSize("abc"), 4u);
  EXPECT_EQ(CBufferTemplate<char>::CalcSize(nullptr), 0u);
}

// The result is 0 when the path is the directory itself or lies below it. A common prefix is not
// enough: the match has to end at a slash or at the end of the path, which keeps "/homer" out of
// "/home".
TEST(CmpSubdir, PathInDirectory) {
  struct Case {
    const char* dir;
    const char* path;
    bool in;
  } cases[] = {
      {"/home", "/home", true},     {"/home", "/home/a", true},     {"/home", "/homer", false},
      {"/home", "/home2/x", false}, {"/", "/anything/at/all", true}, {"/home/", "/home/a", true},
      {"/home", "/hom", false},     {"/home/a", "/home", false},     {"/home", "/home/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(cmp_subdir(c.dir, c.path) == 0, c.in) << c.dir << " " << c.path;
  // Null arguments give results of opposite sign, as in a comparison, and neither counts as a
  // match.
  EXPECT_EQ(cmp_subdir("/home", nullptr), -1);
  EXPECT_EQ(cmp_subdir(nullptr, "/home"), 1);
}

TEST(SplitDirectoryList, SkipsBadItemsAndDuplicatesAndCanonicalises) {
  char tmpl[] = "/tmp/dac_dirlist_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string base = tmpl;
  std::string real = base + "/real", link = base + "/link";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);

  // Traced item by item: real is kept, link resolves to real and is a duplicate, "tmp" is not
  // absolute, the empty item is skipped, real with a slash is again real, the missing directory
  // stays as written, and the escaped colon becomes part of a name.
  std::string text = real + ":" + link + ":tmp::" + real + "/:/missing/dir:/a\\:b";
  struct_list* list = split_directory_list(text.data(), "ctl_incl", 1);
  EXPECT_EQ(items(list), (std::vector<std::string>{real, "/missing/dir", "/a:b"}));
  EXPECT_STREQ(ListName(list), "ctl_incl");
  ListFree(list);

  std::string plain = link + ":" + link;
  // With 0 as the last argument the link is not resolved, but duplicates are still dropped.
  list = split_directory_list(plain.data(), "ctl_excl", 0);
  EXPECT_EQ(items(list), (std::vector<std::string>{link}));
  ListFree(list);

  // A null text gives an empty list rather than a null one, so the system exclusions can be added
  // to it directly.
  list = split_directory_list(nullptr, "ctl_excl", 1);
  EXPECT_EQ(ListSize(list), 0u);
  ASSERT_EQ(add_sysexclude(list, 0), 0);
  // The flag chooses the form of the entries: 0 appends the plain directories, 1 the same ones as
  // patterns. The second call adds to the first.
  ASSERT_EQ(add_sysexclude(list, 1), 0);
  EXPECT_EQ(items(list), (std::vector<std::string>{"/proc", "/sys", "/proc/*.*", "/sys/*.*"}));
  ListFree(list);

  // The entries go first, because rmdir removes only an empty directory.
  unlink(link.c_str());
  rmdir(real.c_str());
  rmdir(base.c_str());
}

TEST(EventMask, NamesToBits) {
  struct Case {
    const char* text;
    // The bits are open 1, close 2 and exec 4, with create sharing the bit of close. All four
    // names therefore give 7, and an unknown name adds nothing.
    unsigned mask;
  } cases[] = {{"open:exec", 5}, {"close", 2}, {"create", 2}, {"open:close:create:exec", 7}, {"bogus:open", 1}, {"", 0}};
  for (const Case& c : cases) EXPECT_EQ(parse_mask_int("event_mask", c.text, dac_event_mask_defs, ":"), c.mask) << c.text;
}

TEST(CheckGroup, AllowedCharacters) {
  EXPECT_EQ(check_group("tolva_dac-1"), 1);
  EXPECT_EQ(check_group("TOLVA"), 1);
  EXPECT_EQ(check_group("a b"), 0);
  EXPECT_EQ(check_group("a/b"), 0);
  EXPECT_EQ(check_group("x\n"), 0);
  EXPECT_EQ(check_group(nullptr), 0);
}

// An open counts when the file can be read, a close when it could be written, and an exec whatever
// the mode. Only the access mode part of the flags matters; O_CLOEXEC, O_CREAT and the like must
// not change the result.
TEST(DacScanKind, EventsAndAccessModes) {
  struct Case {
    int event, flags, kind;
  } cases[] = {
      {DAZUKO_ON_OPEN, O_RDONLY, 32},
      {DAZUKO_ON_OPEN, O_RDWR, 32},
      {DAZUKO_ON_OPEN, O_WRONLY, 0},
      {DAZUKO_ON_OPEN, O_RDONLY | O_CLOEXEC | O_NONBLOCK | 0100000, 32},  // O_LARGEFILE of the kernel
      {DAZUKO_ON_OPEN, O_WRONLY | O_CREAT | O_TRUNC, 0},
      {DAZUKO_ON_CLOSE, O_WRONLY, 64},
      {DAZUKO_ON_CLOSE_MODIFIED, O_RDWR | O_APPEND, 64},
      {DAZUKO_ON_CLOSE, O_RDONLY, 0},
      {DAZUKO_ON_EXEC, O_RDONLY, 128},
      {DAZUKO_ON_EXEC, O_WRONLY | O_APPEND, 128},
  };
  for (const Case& c : cases) EXPECT_EQ(dac_scan_kind(c.event, c.flags), c.kind) << c.event << " " << c.flags;
  // An unknown event ends the process. The death test runs the call in a child, and its empty
  // pattern accepts whatever is printed.
  EXPECT_DEATH(dac_scan_kind(16, 0), "");
}

// The wait starts at 1 and doubles up to a ceiling of 60: 16 gives 32, and 32 gives 60 instead of
// 64.
TEST(Dac, RegisteringAgainWaitsLongerWhileItKeepsFailing) {
  struct Case {
    unsigned previous;
    bool served;
    unsigned next;
  } cases[] = {
      {0, false, 1}, {1, false, 2}, {16, false, 32}, {32, false, 60}, {60, false, 60},
      {60, true, 1},  // a registration that served starts the back-off afresh
  };
  for (const Case& c : cases) EXPECT_EQ(dac_next_backoff(c.previous, c.served), c.next) << c.previous;
}
