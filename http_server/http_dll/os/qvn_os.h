// Platform additions of the HTTP server programs: threads with optional start
// hooks, shared libraries opened by name with a search of the usual library
// directories, the page-granular allocator with a length header, executable
// module memory, a bounded string copy and base64 (RFC 4648, with the
// line-broken MIME form of RFC 2045). Failures go to the per-thread error
// state; broken invariants abort. Nothing here logs.
#pragma once

#include <pthread.h>

#include <cstddef>

struct _qvn_thread_t_ {
  pthread_t id;
};

typedef int (*qvn_thread_fn)(void*);

_qvn_thread_t_* qvn_thread_create(qvn_thread_fn fn, void* arg);
void qvn_thread_join(_qvn_thread_t_* thread, int* result);
int qvn_thread_kill(_qvn_thread_t_* thread, int sig);
int qvn_thread_create_detached(qvn_thread_fn fn, void* arg);
void qvn_thread_create_set_callbacks(void* (*create)(), void (*enter)(void*));
void* qvn_thread_wrapper(void* start_record);
void* qvn_thread_wrapper_data_create(qvn_thread_fn fn, void* arg);

struct _qvn_dll_t_;
_qvn_dll_t_* qvn_dlopen(const char* name, int flags);
int qvn_dlclose(_qvn_dll_t_* dll);
void* qvn_dlsym(_qvn_dll_t_* dll, const char* name);

// Page blocks: the usable area starts 32 bytes into a private anonymous mapping.
enum : unsigned long { QVN_MEMORY_EXECUTABLE = 0x1 };
void* qvn_alloc_memory(size_t size, unsigned long flags);
int qvn_free_memory(void* block);

struct _qvn_hmodmem_t_ {
  size_t code_size;
  size_t data_size;
  size_t total_size;
  void* base;
};
bool check_modmapdir(const char* dir);
const char* qvn_find_modmapdir(const char* preferred);
_qvn_hmodmem_t_* qvn_modmem_alloc(size_t code, size_t data, size_t extra);
void* qvn_modmem_get(_qvn_hmodmem_t_* mem);
int qvn_modmem_prepare(_qvn_hmodmem_t_* mem);
void qvn_modmem_free(_qvn_hmodmem_t_* mem);

char* qvn_strndup(const char* text, size_t n);

bool encode_base64(const char* data, size_t n, char* out, size_t cap, size_t* out_len);
bool decode_base64(const char* text, size_t n, char* out, size_t cap, size_t* out_len);
size_t get_base64_size(size_t n, bool mime);
bool encode_base64_mime_compliant(const char* data, size_t n, char* out, size_t cap);
bool isbase64(int c);
