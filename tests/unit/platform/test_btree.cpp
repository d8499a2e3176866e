// The red-black tree: the colour rules and the order hold after every kind of
// insertion sequence (checked by walking the whole tree), every key is found,
// iteration is in order, equal values are owned as documented, and the dump text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/btree.h"

namespace {

// Compares instead of subtracting, so operands far apart cannot overflow. For 3 and 3 both tests
// are false and the result is 0.
int cmp_int(const void* a, const void* b) {
  int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return x < y ? -1 : x > y;
}

// Shared by the tests that use counting_free. Each sets it to 0 at a chosen point, so a count
// covers only what is freed after that.
int g_freed = 0;
void counting_free(void* p) {
  ++g_freed;
  free(p);
}

// Takes the value from malloc because the trees here release their values with free, directly or
// through counting_free.
int* new_int(int v) {
  int* p = static_cast<int*>(malloc(sizeof(int)));
  *p = v;
  return p;
}

// Releases the tree even when a failed ASSERT leaves the test early.
struct TreeDeleter {
  void operator()(btree* t) const { BtreeFree(t); }
};
using TreePtr = std::unique_ptr<btree, TreeDeleter>;

// Walks a subtree checking links, order bounds and colours; returns its black
// height (null leaves count 1) and the shortest and longest root-to-leaf paths.
struct Walk {
  int black_height, shortest, longest;
};
// Both bounds are exclusive and a null bound means none. Passing them down catches a value that is
// right for its parent but wrong for an ancestor: under root 10 with left child 5, a right
// grandchild 12 passes 5 < 12 but fails 12 < 10.
Walk check_node(const btree_node* n, const btree_node* parent, const int* low, const int* high) {
  // Path lengths count nodes, so a null leaf adds 0 to them but 1 to the black height; a lone
  // black node yields {2, 1, 1}.
  if (!n) return {1, 0, 0};
  EXPECT_EQ(n->parent, parent);
  EXPECT_TRUE(n->colour == BTREE_RED || n->colour == BTREE_BLACK);
  int v = *static_cast<const int*>(n->value);
  if (low) {
    EXPECT_LT(*low, v);
  }
  if (high) {
    EXPECT_LT(v, *high);
  }
  if (n->colour == BTREE_RED) {
    EXPECT_FALSE(n->left && n->left->colour == BTREE_RED) << "red node " << v << " has a red child";
    EXPECT_FALSE(n->right && n->right->colour == BTREE_RED) << "red node " << v << " has a red child";
  }
  // The children get the address of this frame's v, which stays alive until both calls return.
  Walk l = check_node(n->left, n, low, &v);
  Walk r = check_node(n->right, n, &v, high);
  EXPECT_EQ(l.black_height, r.black_height) << "black heights differ below " << v;
  // The two black heights were just compared, so the left one stands for both.
  return {l.black_height + (n->colour == BTREE_BLACK), 1 + std::min(l.shortest, r.shortest),
          1 + std::max(l.longest, r.longest)};
}

void check_tree(const btree* t) {
  if (!t->root) return;
  EXPECT_EQ(t->root->colour, BTREE_BLACK);
  Walk w = check_node(t->root, nullptr, nullptr, nullptr);
  // Follows from the colour rules: with b black nodes on each path and no two reds in a row below
  // a black root, a path has between b and 2b nodes.
  EXPECT_LE(w.longest, 2 * w.shortest);
}

std::vector<int> in_order(const btree* t) {
  std::vector<int> out;
  for (btree_node* n = BtreeFirst(t); n; n = BtreeIteratorNext(n))
    out.push_back(*static_cast<int*>(BtreeIteratorValue(n)));
  return out;
}

std::string dump(const btree* t, btree_print_fn print) {
  char* text = nullptr;
  size_t len = 0;
  // The stream sets text and len when it is flushed or closed, so they are read only after fclose.
  // The block then belongs to the caller.
  FILE* f = open_memstream(&text, &len);
  BtreePrint(t, print, f);
  fclose(f);
  std::string s(text, len);
  free(text);
  return s;
}

void print_int(const void* v, FILE* f) { fprintf(f, "%d", *static_cast<const int*>(v)); }

}  // namespace

TEST(Btree, KeepsInvariantsUnderOrderedAndRandomInsertion) {
  const int n = 4000;
  std::vector<int> ascending(n), descending(n), shuffled(n);
  // Gives 1 to 4000 rising, 4000 to 1 falling, and the even numbers 0 to 7998 to be shuffled; no
  // sequence repeats a key, so each insertion below must return 0.
  for (int i = 0; i < n; ++i) ascending[i] = i + 1, descending[i] = n - i, shuffled[i] = i * 2;
  std::mt19937 rng(20261216);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::vector<int> zigzag;  // alternating ends: outer and inner grandchildren by turns
  for (int i = 0; i < n / 2; ++i) zigzag.push_back(i), zigzag.push_back(n - 1 - i);

  for (const auto* keys : {&ascending, &descending, &shuffled, &zigzag}) {
    TreePtr t(BtreeInit("nums", cmp_int, free));
    for (size_t i = 0; i < keys->size(); ++i) {
      ASSERT_EQ(BtreeInsert(t.get(), new_int((*keys)[i]), 0), 0);
      // A walk visits the whole tree, so after the first 64 insertions only every 128th is
      // followed by one.
      if (i % 128 == 0 || i < 64) check_tree(t.get());
    }
    check_tree(t.get());
    std::vector<int> sorted = *keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(in_order(t.get()), sorted);
    for (int k : sorted) {
      const int* found = static_cast<const int*>(BtreeFind(t.get(), &k, nullptr));
      ASSERT_NE(found, nullptr) << k;
      EXPECT_EQ(*found, k);
    }
    // One key below the smallest, which is 0 or 1, and one above the largest, so the search runs
    // off each end.
    for (int absent : {-1, sorted.back() + 1}) EXPECT_EQ(BtreeFind(t.get(), &absent, nullptr), nullptr);
    if (HasFailure()) return;
  }
}

TEST(Btree, RandomKeysWithRepeats) {
  TreePtr t(BtreeInit(nullptr, cmp_int, counting_free));
  std::mt19937 rng(7);
  std::vector<int> seen;
  g_freed = 0;
  int repeats = 0;
  for (int i = 0; i < 5000; ++i) {
    int k = static_cast<int>(rng() % 3000);
    // The plain list is a model independent of the tree. With 5000 draws from 3000 values, at
    // least 2000 must be repeats.
    bool present = std::find(seen.begin(), seen.end(), k) != seen.end();
    ASSERT_EQ(BtreeInsert(t.get(), new_int(k), 0), present ? 1 : 0);
    if (present) ++repeats; else seen.push_back(k);
  }
  // Must be read before the tree is destroyed, since that sends the kept values through
  // counting_free too.
  EXPECT_EQ(g_freed, repeats);  // every refused value went to the free function
  check_tree(t.get());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(in_order(t.get()), seen);
}

TEST(Btree, EqualValueOwnership) {
  TreePtr t(BtreeInit("t", cmp_int, counting_free));
  int* first = new_int(5);
  ASSERT_EQ(BtreeInsert(t.get(), first, 0), 0);
  g_freed = 0;
  EXPECT_EQ(BtreeInsert(t.get(), new_int(5), 0), 1);  // the offered value is freed
  EXPECT_EQ(g_freed, 1);
  // Compares addresses, because an equal value of 5 would not show which of the two allocations
  // was kept.
  EXPECT_EQ(BtreeFind(t.get(), first, nullptr), first);

  int* second = new_int(5);
  // From here first points to freed memory, so later lookups use second as their key.
  EXPECT_EQ(BtreeInsert(t.get(), second, 1), 1);  // the old value is freed, the new one kept
  EXPECT_EQ(g_freed, 2);
  EXPECT_EQ(BtreeFind(t.get(), second, nullptr), second);

  // The pointer the tree already holds, offered again, is neither freed nor lost.
  EXPECT_EQ(BtreeInsert(t.get(), second, 0), 1);
  // Replacing would normally free the old value, but here it is the very block being stored.
  EXPECT_EQ(BtreeInsert(t.get(), second, 1), 1);
  EXPECT_EQ(g_freed, 2);
  EXPECT_EQ(*static_cast<int*>(BtreeFind(t.get(), second, nullptr)), 5);
  t.reset();
  // The three are the refused value, first and second.
  EXPECT_EQ(g_freed, 3);
}

TEST(Btree, FindWithOtherComparisonSeesNodeValueFirst) {
  TreePtr t(BtreeInit(nullptr, cmp_int, free));
  for (int k : {10, 20, 30}) BtreeInsert(t.get(), new_int(k), 0);
  // Key of another type: a decimal text; the comparison gets (node value, key).
  auto by_text = [](const void* node_value, const void* key) {
    // The roles are not interchangeable: with the arguments swapped, the bytes of an int would be
    // parsed as text.
    int x = *static_cast<const int*>(node_value), y = atoi(static_cast<const char*>(key));
    return x < y ? -1 : x > y;
  };
  EXPECT_EQ(*static_cast<int*>(BtreeFind(t.get(), "20", by_text)), 20);
  EXPECT_EQ(*static_cast<int*>(BtreeFind(t.get(), "30", by_text)), 30);
  EXPECT_EQ(BtreeFind(t.get(), "25", by_text), nullptr);
}

TEST(Btree, EmptyTreeAndNames) {
  TreePtr t(BtreeInit(nullptr, cmp_int, free));
  EXPECT_EQ(BtreeName(t.get()), nullptr);
  EXPECT_EQ(BtreeFirst(t.get()), nullptr);
  int k = 1;
  EXPECT_EQ(BtreeFind(t.get(), &k, nullptr), nullptr);
  BtreeFree(nullptr);

  char name[] = "beta";
  TreePtr b(BtreeInit(name, cmp_int, free));
  name[0] = 'x';  // the tree keeps its own copy
  EXPECT_STREQ(BtreeName(b.get()), "beta");
  TreePtr a(BtreeInit("alpha", cmp_int, free));
  EXPECT_LT(BtreeCmp(a.get(), b.get()), 0);
  EXPECT_GT(BtreeCmp(b.get(), a.get()), 0);
  // The tree t has no name to compare, and the call must end the process; EXPECT_DEATH runs it in
  // a child so the test itself survives.
  EXPECT_DEATH(BtreeCmp(a.get(), t.get()), "");
}

TEST(Btree, DumpTexts) {
  EXPECT_EQ(dump(nullptr, print_int), "NULL BTREE\n");
  TreePtr t(BtreeInit(nullptr, cmp_int, free));
  EXPECT_EQ(dump(t.get(), print_int), "Btree [unnamed]:\n");

  TreePtr n(BtreeInit("nums", cmp_int, free));
  for (int k : {3, 1, 2}) BtreeInsert(n.get(), new_int(k), 0);
  EXPECT_EQ(dump(n.get(), print_int), "Btree nums: 1, 2, 3\n");

  TreePtr p(BtreeInit("p", cmp_int, free));
  // The tree owns the value after insertion; the pointer is kept because a dump without a print
  // function shows addresses.
  int* only = new_int(9);
  BtreeInsert(p.get(), only, 0);
  char expect[64];
  snprintf(expect, sizeof expect, "Btree p: %p\n", static_cast<void*>(only));
  EXPECT_EQ(dump(p.get(), nullptr), expect);
}
