// Red-black tree of untyped value pointers ordered by the caller's comparison:
// insertion, lookup and in-order iteration, never removal short of freeing the
// whole tree. The tree owns its values through the free function given at
// creation (none: it only holds them). No lock; one owner at a time.
#pragma once

#include <cstdio>

typedef int (*btree_cmp_fn)(const void* a, const void* b);
typedef void (*btree_free_fn)(void* value);
typedef void (*btree_print_fn)(const void* value, FILE* f);

struct btree_node {
  void* value;
  int colour;  // 1 red, 0 black
  btree_node* parent;
  btree_node* left;
  btree_node* right;
};

struct btree {
  char* name;  // owned copy, may be null
  btree_node* root;
  btree_cmp_fn cmp;  // cmp(a, b) < 0 puts a to the left of b
  btree_free_fn free_value;
};
typedef btree btree_t;

enum : int { BTREE_BLACK = 0, BTREE_RED = 1 };

btree* BtreeInit(const char* name, btree_cmp_fn cmp, btree_free_fn free_value);
const char* BtreeName(const btree* tree);
void BtreeFree(btree* tree);
// 0 inserted, 1 an equal value was present (the passed value is then owned by the
// tree: kept in place of the old one with replace set, else freed), -1 out of memory
// (nothing changed, the caller still owns the value).
int BtreeInsert(btree* tree, void* value, int replace);
// Descends with cmp(node value, key), the tree's own comparison when cmp is null.
void* BtreeFind(const btree* tree, const void* key, btree_cmp_fn cmp);
btree_node* BtreeFirst(const btree* tree);
btree_node* BtreeIteratorNext(btree_node* node);
void* BtreeIteratorValue(const btree_node* node);
void BtreePrint(const btree* tree, btree_print_fn print, FILE* f);
int BtreeCmp(const btree* a, const btree* b);
