// The list: order at both ends, iteration, which operations free values and
// which hand them back, searches, copies, content equality and the printed text.
// Values are heap strings; the sanitizers catch a value freed twice, used after
// it was freed, or never freed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/list.h"

namespace {

// Counts calls of counting_free across all tests in the process, so each test sets it to 0 just
// before the steps it measures.
int g_freed = 0;
void counting_free(void* p) {
  ++g_freed;
  free(p);
}

// Zero means a match. The list passes its stored value first and the search key second.
int cmp_str(const void* value, const void* key) {
  return strcmp(static_cast<const char*>(value), static_cast<const char*>(key));
}

void print_str(const void* v, FILE* f) { fputs(static_cast<const char*>(v), f); }

struct ListDeleter {
  void operator()(struct_list* l) const { ListFree(l); }
};
using ListPtr = std::unique_ptr<struct_list, ListDeleter>;

// Each value is a heap copy that the list takes over, so f has to release it; a null f would leak
// them all.
ListPtr make_list(const char* name, std::initializer_list<const char*> values, list_free_fn f = counting_free) {
  ListPtr l(ListInit(name, f));
  for (const char* v : values) EXPECT_EQ(ListAppend(l.get(), strdup(v)), 0);
  return l;
}

// Copies the texts, so the result stays valid after the list changes or is freed.
std::vector<std::string> forward(struct_list* l) {
  std::vector<std::string> out;
  for (list_item* it = ListFirst(l); it; it = ListIteratorNext(it))
    out.push_back(static_cast<const char*>(ListIteratorValue(it)));
  return out;
}

// Follows the prev links from the last item. Comparing it with forward() shows a link that was
// mended in one direction only.
std::vector<std::string> backward(struct_list* l) {
  std::vector<std::string> out;
  for (list_item* it = ListLast(l); it; it = ListIteratorPrev(it))
    out.push_back(static_cast<const char*>(ListIteratorValue(it)));
  return out;
}

std::string printed(struct_list* l, list_print_fn print) {
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  ListPrint(l, print, f);
  // Closing the memory stream brings text and len up to date, so neither may be read earlier. The
  // buffer belongs to the caller and is freed once copied.
  fclose(f);
  std::string s(text, len);
  free(text);
  return s;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(List, EndsAndIteration) {
  EXPECT_EQ(ListFirst(nullptr), nullptr);
  EXPECT_EQ(ListLast(nullptr), nullptr);
  ListPtr l(ListInit(nullptr, counting_free));
  // An empty list answers like a null one at both ends, and popping from it gives null as well.
  EXPECT_EQ(ListFirst(l.get()), nullptr);
  EXPECT_EQ(ListLast(l.get()), nullptr);
  EXPECT_EQ(ListPopFirst(l.get()), nullptr);
  EXPECT_EQ(ListPopLast(l.get()), nullptr);
  EXPECT_EQ(ListName(l.get()), nullptr);

  EXPECT_EQ(ListAppend(l.get(), strdup("b")), 0);
  EXPECT_EQ(ListPrepend(l.get(), strdup("a")), 0);
  EXPECT_EQ(ListAppend(l.get(), strdup("c")), 0);
  EXPECT_EQ(ListSize(l.get()), 3u);
  EXPECT_EQ(forward(l.get()), (Strings{"a", "b", "c"}));
  EXPECT_EQ(backward(l.get()), (Strings{"c", "b", "a"}));

  g_freed = 0;
  char* first = static_cast<char*>(ListPopFirst(l.get()));
  char* last = static_cast<char*>(ListPopLast(l.get()));
  EXPECT_EQ(g_freed, 0);  // popped values belong to the caller
  EXPECT_STREQ(first, "a");
  EXPECT_STREQ(last, "c");
  free(first);
  free(last);
  EXPECT_EQ(ListSize(l.get()), 1u);
  EXPECT_EQ(forward(l.get()), (Strings{"b"}));

  ListAppend(l.get(), strdup("d"));
  ListClear(l.get());
  // The pops left "b" and "d" was added after them, so clearing frees exactly two values.
  EXPECT_EQ(g_freed, 2);
  EXPECT_EQ(ListSize(l.get()), 0u);
  EXPECT_EQ(ListFirst(l.get()), nullptr);
  // Clearing drops the items but not the list or its free function: this value is released when l
  // goes out of scope.
  ListAppend(l.get(), strdup("reused after clear"));
  EXPECT_EQ(forward(l.get()), (Strings{"reused after clear"}));
  // Needs a direct call, as unique_ptr does not run its deleter for null.
  ListFree(nullptr);
}

TEST(List, NameIsOwnCopy) {
  char name[] = "opts";
  ListPtr l(ListInit(name, nullptr));
  // Changing the caller's array must not reach the list, which still reports the name it was
  // created with.
  name[0] = 'x';
  EXPECT_STREQ(ListName(l.get()), "opts");
  ListPtr m(ListInit("args", nullptr));
  // Lists are ordered by name, "opts" after "args", whatever they contain. Without a name there is
  // nothing to compare, and the process ends.
  EXPECT_GT(ListCmp(l.get(), m.get()), 0);
  EXPECT_LT(ListCmp(m.get(), l.get()), 0);
  EXPECT_EQ(ListCmp(l.get(), l.get()), 0);
  ListPtr unnamed(ListInit(nullptr, nullptr));
  EXPECT_DEATH(ListCmp(l.get(), unnamed.get()), "");
}

TEST(List, IteratorReplaceAndRemove) {
  ListPtr l = make_list("l", {"a", "b", "c", "d"});
  g_freed = 0;
  list_item* it = ListIteratorNext(ListFirst(l.get()));
  // Only the value is exchanged: the old "b" goes to the free function, while the item stays in
  // place, so the iterator can be used again below.
  ListIteratorReplace(l.get(), it, strdup("B"));
  EXPECT_EQ(g_freed, 1);
  ListIteratorReplace(l.get(), it, ListIteratorValue(it));  // the same value stays alive
  EXPECT_EQ(g_freed, 1);
  EXPECT_EQ(forward(l.get()), (Strings{"a", "B", "c", "d"}));

  // Fetched before the removal, because the iterator must not be used afterwards. The 0 passed
  // next leaves the value to the caller; a 1, as for the last item below, sends it to the free
  // function.
  char* kept = static_cast<char*>(ListIteratorValue(it));
  list_item* next = ListIteratorRemove(l.get(), it, 0);
  EXPECT_EQ(g_freed, 1);
  EXPECT_STREQ(kept, "B");
  free(kept);
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(static_cast<char*>(ListIteratorValue(next)), "c");
  EXPECT_EQ(ListIteratorRemove(l.get(), ListLast(l.get()), 1), nullptr);  // the last has no next
  EXPECT_EQ(g_freed, 2);
  EXPECT_EQ(forward(l.get()), (Strings{"a", "c"}));
  EXPECT_EQ(ListSize(l.get()), 2u);
}

TEST(List, RemoveByPointerNotByContent) {
  ListPtr l = make_list("l", {"x", "y", "x", "z"});
  char* second_x = static_cast<char*>(ListIteratorValue(ListIteratorNext(ListIteratorNext(ListFirst(l.get())))));
  g_freed = 0;
  // Four values with equal texts at positions 0 and 2. Removing the one at 2 by its address
  // returns the item after it, "z", and leaves the first "x" alone.
  list_item* next = ListRemove(l.get(), second_x);
  EXPECT_EQ(g_freed, 1);
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(static_cast<char*>(ListIteratorValue(next)), "z");
  EXPECT_EQ(forward(l.get()), (Strings{"x", "y", "z"}));
  char other[] = "x";
  EXPECT_EQ(ListRemove(l.get(), other), nullptr);  // an equal text is not this pointer
  EXPECT_EQ(ListSize(l.get()), 3u);
  EXPECT_EQ(g_freed, 1);
}

TEST(List, Searches) {
  ListPtr l = make_list("l", {"k1", "k2", "k1", "k3", "k1"});
  // The iterator form returns the item and ListFind the value stored in it, so both have to lead
  // to the same element.
  list_item* it = ListFindIterator(l.get(), "k2", cmp_str);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(ListFind(l.get(), "k2", cmp_str), ListIteratorValue(it));
  EXPECT_EQ(ListFind(l.get(), "none", cmp_str), nullptr);
  EXPECT_EQ(ListFirst(l.get()), ListFindIterator(l.get(), "k1", cmp_str));  // the first from the front

  g_freed = 0;
  // Unlike the removals, a find-and-pop takes the item out without calling the free function; the
  // caller frees the value.
  char* popped = static_cast<char*>(ListFindPop(l.get(), "k3", cmp_str));
  EXPECT_STREQ(popped, "k3");
  EXPECT_EQ(g_freed, 0);
  free(popped);
  EXPECT_EQ(ListFindPop(l.get(), "k3", cmp_str), nullptr);

  // The key is one of the values removed: every comparison still reads it intact.
  const void* key = ListIteratorValue(ListFirst(l.get()));
  ListFindRemoveAll(l.get(), key, cmp_str);
  // With "k3" popped the list was k1, k2, k1, k1: three matches are freed, the key's own value
  // among them, and "k2" stays.
  EXPECT_EQ(g_freed, 3);
  EXPECT_EQ(forward(l.get()), (Strings{"k2"}));
  EXPECT_EQ(ListSize(l.get()), 1u);
}

TEST(List, AppendCheck) {
  ListPtr l = make_list("l", {"a", "b"});
  g_freed = 0;
  // The result is 0 whether the value was added or dropped as a duplicate, so only the size tells
  // the two apart. Either way the caller has given the value up.
  EXPECT_EQ(ListAppendCheck(l.get(), strdup("b"), cmp_str), 0);
  EXPECT_EQ(g_freed, 1);  // the offered equal value went to the free function
  EXPECT_EQ(ListSize(l.get()), 2u);
  EXPECT_EQ(ListAppendCheck(l.get(), strdup("c"), cmp_str), 0);
  EXPECT_EQ(forward(l.get()), (Strings{"a", "b", "c"}));
  // Offering a value the list already holds must not free it under the list.
  EXPECT_EQ(ListAppendCheck(l.get(), ListIteratorValue(ListFirst(l.get())), cmp_str), 0);
  EXPECT_EQ(g_freed, 1);
  EXPECT_EQ(forward(l.get()), (Strings{"a", "b", "c"}));
}

TEST(List, InitCopy) {
  ListPtr src = make_list("src", {"keep1", "drop", "keep2"});
  auto copy = [](const void* v) -> void* { return strdup(static_cast<const char*>(v)); };
  auto keep = [](const void* v) { return strncmp(static_cast<const char*>(v), "keep", 4) == 0 ? 1 : 0; };
  // A null filter copies everything. No free function is passed: the new list takes over the one
  // of the source, as the count after the failed copy below confirms.
  ListPtr all(ListInitCopy(src.get(), copy, nullptr));
  ASSERT_NE(all, nullptr);
  EXPECT_STREQ(ListName(all.get()), "src");
  EXPECT_EQ(forward(all.get()), (Strings{"keep1", "drop", "keep2"}));
  // The values are copies made by the callback, not shared pointers, so each list can free its
  // own.
  EXPECT_NE(ListIteratorValue(ListFirst(all.get())), ListIteratorValue(ListFirst(src.get())));

  ListPtr kept(ListInitCopy(src.get(), copy, keep));
  EXPECT_EQ(forward(kept.get()), (Strings{"keep1", "keep2"}));

  // Rejecting every value is not a failure: the result is an empty list that still carries the
  // name.
  ListPtr none(ListInitCopy(src.get(), copy, [](const void*) { return 0; }));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(ListSize(none.get()), 0u);
  EXPECT_STREQ(ListName(none.get()), "src");

  // A copy that fails on the third value: null, and the two copies made are freed.
  static int calls;
  // The counter is static so that the lambda needs no capture and still converts to a plain
  // function pointer. It is set here because a static keeps its value if the test runs again in
  // the same process.
  calls = 0;
  // The calls go "keep1" 1, "drop" 2, "keep2" 3, so two copies exist when null comes back.
  auto failing = [](const void* v) -> void* { return ++calls == 3 ? nullptr : strdup(static_cast<const char*>(v)); };
  g_freed = 0;
  EXPECT_EQ(ListInitCopy(src.get(), failing, nullptr), nullptr);
  EXPECT_EQ(g_freed, 2);
  EXPECT_EQ(ListSize(src.get()), 3u);
}

TEST(List, PrintTexts) {
  EXPECT_EQ(printed(nullptr, print_str), "NULL LIST\n");
  ListPtr unnamed(ListInit(nullptr, nullptr));
  EXPECT_EQ(printed(unnamed.get(), print_str), "List [unnamed]:\n");
  ListPtr opts = make_list("opts", {"-v", "-q"});
  // The separator stands between values only, with a line end after the last.
  EXPECT_EQ(printed(opts.get(), print_str), "List opts: -v, -q\n");
  ListPtr one = make_list("one", {"x"});
  char expect[64];
  // Without a print function the value's address is printed. It differs from run to run, so the
  // expected text is built from the same pointer.
  snprintf(expect, sizeof expect, "List one: %p\n", ListIteratorValue(ListFirst(one.get())));
  EXPECT_EQ(printed(one.get(), nullptr), expect);
}

TEST(List, EqualContentTable) {
  // In the first row the counts match and every value of a occurs in b, so a search in one
  // direction alone would wrongly report equality. The second row shows that order does not
  // matter.
  struct Case {
    std::vector<const char*> a, b;
    int equal;
  } cases[] = {
      {{"x", "x", "y"}, {"x", "y", "z"}, 0},
      {{"x", "y"}, {"y", "x"}, 1},
      {{}, {}, 1},
      {{"x"}, {"x", "x"}, 0},  // the counts differ
      {{"x", "y"}, {"x", "q"}, 0},
  };
  for (const Case& c : cases) {
    ListPtr a(ListInit("a", free)), b(ListInit("b", free));
    for (const char* v : c.a) ListAppend(a.get(), strdup(v));
    for (const char* v : c.b) ListAppend(b.get(), strdup(v));
    EXPECT_EQ(ListEqualContent(a.get(), b.get(), cmp_str), c.equal) << c.a.size() << " vs " << c.b.size();
    EXPECT_EQ(ListSize(a.get()), c.a.size());  // the lists are left as they were
  }
  ListPtr some = make_list("s", {"x"}, free);
  EXPECT_EQ(ListEqualContent(nullptr, nullptr, cmp_str), 1);
  // A null list equals only another null list, whichever side it stands on.
  EXPECT_EQ(ListEqualContent(some.get(), nullptr, cmp_str), 0);
  EXPECT_EQ(ListEqualContent(nullptr, some.get(), cmp_str), 0);
}

TEST(List, FreeReleasesEveryValue) {
  g_freed = 0;
  {
    ListPtr l = make_list("l", {"a", "b", "c"});
    ListPtr holder(ListInit("h", nullptr));  // no free function: values stay the caller's
    char value[] = "stack";
    ListAppend(holder.get(), value);
  }
  // Only the three values of the first list are counted. The array on the stack must never reach
  // free.
  EXPECT_EQ(g_freed, 3);
}
