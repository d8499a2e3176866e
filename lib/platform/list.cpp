// The list functions over the three link classes: the head is the sentinel of
// the circle, items carry the values, and the list's free function is the only
// way a value is ever freed. Items are allocated without throwing, so running
// out of memory is a result and the list stays as it was.
#include "platform/list.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/btree.h"

namespace {

// The old successor is still reached through at->next while its prev is being set, so at->next is
// overwritten last. With the head as at, the link becomes the first item; with the last item as
// at, it becomes the new last. In an empty circle both pointers of the head end up on the link.
void link_after(list_linkage* at, list_linkage* link) {
  link->prev = at;
  link->next = at->next;
  at->next->prev = link;
  at->next = link;
}

// The removed link is left pointing at itself, so it keeps no path into the circle it came from.
// The count is not touched here; callers lower it themselves.
void unlink(list_linkage* link) {
  link->prev->next = link->next;
  link->next->prev = link->prev;
  link->prev = link->next = link;
}

// Returns 1 when no item can be allocated; the value then still belongs to the caller, because the
// list never took it.
int add_after(struct_list* list, list_linkage* at, void* value) {
  list_item* item = new (std::nothrow) list_item(value);
  if (!item) return 1;
  link_after(at, item);
  ++list->count;
  return 0;
}

// Unlinks and deletes an item, handing back its value.
void* take(struct_list* list, list_item* it) {
  void* value = it->value;
  unlink(it);
  --list->count;
  delete it;
  return value;
}

void release_value(const struct_list* list, void* value) {
  if (list->free_value) list->free_value(value);
}

}  // namespace

// The loop ends when next is the head again, whose item() is null. Each value is unlinked before
// the free function sees it.
struct_list::~struct_list() {
  while (list_item* it = next->item()) release_value(this, take(this, it));
  free(name);
}

struct_list* ListInit(const char* name, list_free_fn free_fn) {
  struct_list* list = new (std::nothrow) struct_list;
  if (!list) return nullptr;
  // Deleting the half-built list works here because its name is still null and its circle is
  // empty.
  if (name && !(list->name = strdup(name))) {
    delete list;
    return nullptr;
  }
  list->free_value = free_fn;
  return list;
}

void ListFree(struct_list* list) { delete list; }

const char* ListName(const struct_list* list) { return list->name; }

size_t ListSize(const struct_list* list) { return list->count; }

// The head's prev is the last item, or the head itself when the list is empty, so appending needs
// no search and no special case.
int ListAppend(struct_list* list, void* value) { return add_after(list, list->prev, value); }

int ListPrepend(struct_list* list, void* value) { return add_after(list, list, value); }

// Null means an empty list, but also a stored null value; ListSize tells the two apart. The popped
// value is not freed and passes to the caller.
void* ListPopFirst(struct_list* list) {
  list_item* it = list->next->item();
  return it ? take(list, it) : nullptr;
}

void* ListPopLast(struct_list* list) {
  list_item* it = list->prev->item();
  return it ? take(list, it) : nullptr;
}

void ListClear(struct_list* list) {
  while (list_item* it = list->next->item()) release_value(list, take(list, it));
}

// A null list counts as empty, so the search loops that start here simply find nothing in one.
list_item* ListFirst(struct_list* list) { return list ? list->next->item() : nullptr; }

list_item* ListLast(struct_list* list) { return list ? list->prev->item() : nullptr; }

list_item* ListIteratorNext(list_item* it) { return it->next->item(); }

list_item* ListIteratorPrev(list_item* it) { return it->prev->item(); }

void* ListIteratorValue(const list_item* it) { return it->value; }

void ListIteratorReplace(struct_list* list, list_item* it, void* value) {
  // Putting the same pointer back must not free it, or the item would hold a dead value.
  if (it->value != value) release_value(list, it->value);
  it->value = value;
}

list_item* ListIteratorRemove(struct_list* list, list_item* it, int free_flag) {
  // The successor has to be read first, since take deletes the item.
  list_item* following = it->next->item();
  void* value = take(list, it);
  if (free_flag) release_value(list, value);
  return following;
}

// Matches by pointer, not by content, and removes the first match only. Null comes back both when
// nothing matched and when the removed item was the last one.
list_item* ListRemove(struct_list* list, const void* value) {
  for (list_item* it = ListFirst(list); it; it = ListIteratorNext(it))
    if (it->value == value) return ListIteratorRemove(list, it, 1);
  return nullptr;
}

// The stored value is passed to cmp first and the key second; only a result of 0 is a match.
list_item* ListFindIterator(struct_list* list, const void* key, list_cmp_fn cmp) {
  for (list_item* it = ListFirst(list); it; it = ListIteratorNext(it))
    if (cmp(it->value, key) == 0) return it;
  return nullptr;
}

void* ListFind(struct_list* list, const void* key, list_cmp_fn cmp) {
  list_item* it = ListFindIterator(list, key, cmp);
  return it ? it->value : nullptr;
}

void* ListFindPop(struct_list* list, const void* key, list_cmp_fn cmp) {
  list_item* it = ListFindIterator(list, key, cmp);
  return it ? take(list, it) : nullptr;
}

void ListFindRemoveAll(struct_list* list, const void* key, list_cmp_fn cmp) {
  // The key may itself be one of the values: free only after the last comparison.
  struct_list removed;
  list_item* it = ListFirst(list);
  while (it) {
    // Read before the item moves, because afterwards its next leads into the removed list.
    list_item* following = ListIteratorNext(it);
    if (cmp(it->value, key) == 0) {
      unlink(it);
      --list->count;
      // The item itself changes lists, so nothing is allocated and the removal cannot run out of
      // memory halfway.
      link_after(removed.prev, it);
      ++removed.count;
    }
    it = following;
  }
  removed.free_value = list->free_value;
  ListClear(&removed);
}

// On 0 the list has taken charge of the value: it is either stored or, when a different pointer
// compares equal, freed at once. On 1 the caller still owns it.
int ListAppendCheck(struct_list* list, void* value, list_cmp_fn cmp) {
  list_item* present = ListFindIterator(list, value, cmp);
  if (!present) return ListAppend(list, value);
  if (present->value != value) release_value(list, value);  // never free what the list still holds
  return 0;
}

// All or nothing: a failed copy or append discards the partial result. The new list has the same
// name and free function, so copy must return values that this function can free. A filter result
// of 0 leaves the value out.
struct_list* ListInitCopy(struct_list* list, list_copy_fn copy, list_filter_fn filter) {
  struct_list* result = ListInit(list->name, list->free_value);
  if (!result) return nullptr;
  for (list_item* it = ListFirst(list); it; it = ListIteratorNext(it)) {
    if (filter && filter(it->value) == 0) continue;
    void* dup = copy(it->value);
    if (!dup || ListAppend(result, dup) != 0) {
      // This copy never got into the result, so ListFree would not reach it.
      if (dup) release_value(result, dup);
      ListFree(result);
      return nullptr;
    }
  }
  return result;
}

void ListPrint(struct_list* list, list_print_fn print, FILE* f) {
  if (!list) {
    fputs("NULL LIST\n", f);
    return;
  }
  fprintf(f, "List %s:", list->name ? list->name : "[unnamed]");
  const char* sep = " ";
  for (list_item* it = ListFirst(list); it; it = ListIteratorNext(it)) {
    fputs(sep, f);
    sep = ", ";
    if (print)
      print(it->value, f);
    else
      fprintf(f, "%p", it->value);
  }
  fputc('\n', f);
}

int ListCmp(const struct_list* a, const struct_list* b) {
  if (!a->name || !b->name) abort();  // only named lists are ordered
  return strcmp(a->name, b->name);
}

// Returns 1 for equal, 0 for different and -1 when memory runs out. Order does not matter, and
// neither does how often a value repeats as long as the totals agree: a, a, b and a, b, b both
// have count 3 and collapse to a, b, so they are equal. cmp must be a real ordering here, not just
// a test for equality.
int ListEqualContent(struct_list* a, struct_list* b, list_cmp_fn cmp) {
  if (!a && !b) return 1;
  if (!a || !b || a->count != b->count) return 0;
  // Trees that hold the values without owning them; equal values collapse.
  btree* ta = BtreeInit(nullptr, cmp, nullptr);
  btree* tb = BtreeInit(nullptr, cmp, nullptr);
  int result = ta && tb ? 1 : -1;
  for (list_item* it = ListFirst(a); result == 1 && it; it = ListIteratorNext(it))
    if (BtreeInsert(ta, it->value, 0) < 0) result = -1;
  for (list_item* it = ListFirst(b); result == 1 && it; it = ListIteratorNext(it))
    if (BtreeInsert(tb, it->value, 0) < 0) result = -1;
  if (result == 1) {
    btree_node* na = BtreeFirst(ta);
    btree_node* nb = BtreeFirst(tb);
    while (na && nb && cmp(BtreeIteratorValue(na), BtreeIteratorValue(nb)) == 0) {
      na = BtreeIteratorNext(na);
      nb = BtreeIteratorNext(nb);
    }
    // Both walks must run out together; a node left on either side is a value the other list
    // lacks.
    result = !na && !nb;
  }
  BtreeFree(ta);
  BtreeFree(tb);
  return result;
}
