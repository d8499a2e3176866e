// Named, circular, doubly linked list of untyped value pointers. The head is the
// sentinel of the circle; a list owns its values through the free function given
// at creation (none: it only holds them). Iterators are item pointers, null at
// the end. No lock; one owner at a time. Out of memory is a result, never a log
// line or an exit.
#pragma once

#include <cstddef>
#include <cstdio>

typedef int (*list_cmp_fn)(const void* value, const void* key);
typedef void (*list_free_fn)(void* value);
typedef void* (*list_copy_fn)(const void* value);
typedef int (*list_filter_fn)(const void* value);
typedef void (*list_print_fn)(const void* value, FILE* f);

struct list_item;

struct list_linkage {
  list_linkage* prev;
  list_linkage* next;
  list_linkage() : prev(this), next(this) {}
  list_linkage(const list_linkage&) = delete;
  list_linkage& operator=(const list_linkage&) = delete;
  virtual list_item* item() = 0;  // the item itself, or null for the head
  virtual ~list_linkage() = default;
};

struct list_item : list_linkage {
  void* value;
  explicit list_item(void* v) : value(v) {}
  list_item* item() override { return this; }
  ~list_item() override = default;  // the value is the list's business
};

struct struct_list : list_linkage {
  char* name;  // owned copy, may be null
  size_t count;
  list_free_fn free_value;
  struct_list() : name(nullptr), count(0), free_value(nullptr) {}
  list_item* item() override { return nullptr; }
  ~struct_list() override;  // removes every item, freeing values, and the name
};
typedef struct_list list_t;

struct_list* ListInit(const char* name, list_free_fn free_value);
void ListFree(struct_list* list);
const char* ListName(const struct_list* list);
size_t ListSize(const struct_list* list);
int ListAppend(struct_list* list, void* value);
int ListPrepend(struct_list* list, void* value);
void* ListPopFirst(struct_list* list);
void* ListPopLast(struct_list* list);
void ListClear(struct_list* list);
list_item* ListFirst(struct_list* list);
list_item* ListLast(struct_list* list);
list_item* ListIteratorNext(list_item* it);
list_item* ListIteratorPrev(list_item* it);
void* ListIteratorValue(const list_item* it);
void ListIteratorReplace(struct_list* list, list_item* it, void* value);
list_item* ListIteratorRemove(struct_list* list, list_item* it, int free_value);
list_item* ListRemove(struct_list* list, const void* value);
list_item* ListFindIterator(struct_list* list, const void* key, list_cmp_fn cmp);
void* ListFind(struct_list* list, const void* key, list_cmp_fn cmp);
void* ListFindPop(struct_list* list, const void* key, list_cmp_fn cmp);
void ListFindRemoveAll(struct_list* list, const void* key, list_cmp_fn cmp);
int ListAppendCheck(struct_list* list, void* value, list_cmp_fn cmp);
struct_list* ListInitCopy(struct_list* list, list_copy_fn copy, list_filter_fn filter);
void ListPrint(struct_list* list, list_print_fn print, FILE* f);
int ListCmp(const struct_list* a, const struct_list* b);
int ListEqualContent(struct_list* a, struct_list* b, list_cmp_fn cmp);
