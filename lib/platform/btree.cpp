// The red-black tree: insertion with the usual fix-up, lookup, in-order
// iteration and a printed dump. Nothing is ever unlinked, so only insertion
// has to restore the colour rules. Out of memory is a result (-1 / null),
// never a log line or an exit.
#include "platform/btree.h"

#include <cstdlib>
#include <cstring>

btree* BtreeInit(const char* name, btree_cmp_fn cmp, btree_free_fn free_value) {
  btree* tree = static_cast<btree*>(calloc(1, sizeof(btree)));
  if (!tree) return nullptr;
  // A null name is allowed and leaves the tree unnamed; only a failed copy of a given name undoes
  // the allocation.
  if (name && !(tree->name = strdup(name))) {
    free(tree);
    return nullptr;
  }
  tree->cmp = cmp;
  tree->free_value = free_value;
  return tree;
}

const char* BtreeName(const btree* tree) { return tree->name; }

void BtreeFree(btree* tree) {
  if (!tree) return;
  // Post-order walk without recursion: descend, free leaves, climb.
  btree_node* node = tree->root;
  while (node) {
    if (node->left) {
      node = node->left;
    } else if (node->right) {
      node = node->right;
    } else {
      btree_node* parent = node->parent;
      // Clearing the parent's link is what moves the walk on: after the climb the parent shows
      // only its remaining child or has become a leaf itself. Otherwise the loop would descend
      // into the freed node again.
      if (parent) (parent->left == node ? parent->left : parent->right) = nullptr;
      if (tree->free_value) tree->free_value(node->value);
      free(node);
      node = parent;
    }
  }
  free(tree->name);
  free(tree);
}

namespace {

// The right child y takes x's place and x becomes its left child. y's former left subtree sorts
// between the two, so it moves under x. x->right must not be null, and colours are left to the
// caller.
void rotate_left(btree* tree, btree_node* x) {
  btree_node* y = x->right;
  x->right = y->left;
  if (y->left) y->left->parent = x;
  y->parent = x->parent;
  if (!x->parent)
    tree->root = y;
  else if (x == x->parent->left)
    x->parent->left = y;
  else
    x->parent->right = y;
  y->left = x;
  x->parent = y;
}

void rotate_right(btree* tree, btree_node* x) {
  btree_node* y = x->left;
  x->left = y->right;
  if (y->right) y->right->parent = x;
  y->parent = x->parent;
  if (!x->parent)
    tree->root = y;
  else if (x == x->parent->right)
    x->parent->right = y;
  else
    x->parent->left = y;
  y->right = x;
  x->parent = y;
}

bool is_red(const btree_node* n) { return n && n->colour == BTREE_RED; }

// Repairs a red node under a red parent. A red uncle allows recolouring, which moves the conflict
// two levels up; otherwise one or two rotations end it. Inserting 1, 2, 3 puts red 3 under red 2
// with no uncle: 2 turns black, 1 red, and rotating left at 1 makes 2 the root.
void insert_fixup(btree* tree, btree_node* node) {
  while (is_red(node->parent) && node->parent->parent) {
    btree_node* parent = node->parent;
    btree_node* grand = parent->parent;
    bool parent_is_left = parent == grand->left;
    btree_node* uncle = parent_is_left ? grand->right : grand->left;
    if (is_red(uncle)) {
      parent->colour = BTREE_BLACK;
      uncle->colour = BTREE_BLACK;
      grand->colour = BTREE_RED;
      node = grand;
      continue;
    }
    // An inner grandchild is first rotated to the outside. node then names the old parent, now the
    // lower of the two, so node->parent below is the one that will head this subtree.
    if (parent_is_left && node == parent->right) {
      node = parent;
      rotate_left(tree, node);
    } else if (!parent_is_left && node == parent->left) {
      node = parent;
      rotate_right(tree, node);
    }
    node->parent->colour = BTREE_BLACK;
    grand->colour = BTREE_RED;
    if (parent_is_left)
      rotate_right(tree, grand);
    else
      rotate_left(tree, grand);
  }
  // Recolouring can climb far enough to turn the root red. Blackening it adds one black node to
  // every path alike, so the paths stay balanced.
  tree->root->colour = BTREE_BLACK;
}

}  // namespace

int BtreeInsert(btree* tree, void* value, int replace) {
  // Allocated before the search so that failure leaves tree and value untouched; a duplicate needs
  // this memory for a moment too.
  btree_node* node = static_cast<btree_node*>(calloc(1, sizeof(btree_node)));
  if (!node) return -1;
  node->value = value;
  node->colour = BTREE_RED;
  if (!tree->root) {
    tree->root = node;
    node->colour = BTREE_BLACK;
    return 0;
  }
  btree_node* at = tree->root;
  for (;;) {
    int c = tree->cmp(value, at->value);
    if (c == 0) {
      free(node);
      // The caller no longer owns what it passed; the very same pointer offered
      // again is already the tree's and must not be freed.
      if (at->value != value) {
        if (replace) {
          if (tree->free_value) tree->free_value(at->value);
          at->value = value;
        } else if (tree->free_value) {
          tree->free_value(value);
        }
      }
      return 1;
    }
    btree_node** place = c < 0 ? &at->left : &at->right;
    if (!*place) {
      *place = node;
      node->parent = at;
      break;
    }
    at = *place;
  }
  insert_fixup(tree, node);
  return 0;
}

void* BtreeFind(const btree* tree, const void* key, btree_cmp_fn cmp) {
  if (!cmp) cmp = tree->cmp;
  const btree_node* node = tree->root;
  while (node) {
    int c = cmp(node->value, key);
    if (c == 0) return node->value;
    // The node value is the first argument here, so a negative result means the key lies to the
    // right. A separate cmp must agree with the tree's order, or the descent can miss a value that
    // is present.
    node = c < 0 ? node->right : node->left;
  }
  return nullptr;
}

btree_node* BtreeFirst(const btree* tree) {
  btree_node* node = tree->root;
  while (node && node->left) node = node->left;
  return node;
}

// The successor is the leftmost node of the right subtree, or else the first ancestor reached from
// its left side. From the last node the climb passes the root and yields null.
btree_node* BtreeIteratorNext(btree_node* node) {
  if (node->right) {
    node = node->right;
    while (node->left) node = node->left;
    return node;
  }
  while (node->parent && node == node->parent->right) node = node->parent;
  return node->parent;
}

void* BtreeIteratorValue(const btree_node* node) { return node->value; }

void BtreePrint(const btree* tree, btree_print_fn print, FILE* f) {
  if (!tree) {
    fputs("NULL BTREE\n", f);
    return;
  }
  fprintf(f, "Btree %s:", tree->name ? tree->name : "[unnamed]");
  const char* sep = " ";
  for (btree_node* n = BtreeFirst(tree); n; n = BtreeIteratorNext(n)) {
    fputs(sep, f);
    sep = ", ";
    if (print)
      print(n->value, f);
    else
      fprintf(f, "%p", n->value);
  }
  fputc('\n', f);
}

int BtreeCmp(const btree* a, const btree* b) {
  if (!a->name || !b->name) abort();  // only named trees are ordered
  return strcmp(a->name, b->name);
}
