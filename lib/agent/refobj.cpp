// Reference counting of the shared base class. The count has its own
// recursive lock, so Ref and Unref may come from any thread; destruction
// happens after the lock is released, by the thread whose Unref ended it.
#include "agent/refobj.h"

#include <cstdlib>

#include "platform/file.h"

RefObj::LogFn RefObj::default_log_fn = refobj_log;

void* RefObj::operator new(size_t size) {
  void* p = calloc(1, size);
  if (!p) {
    default_log_fn(nullptr, REFOBJ_LOG_NOMEM);
    abort();  // the callback must not come back from exhausted memory
  }
  return p;
}

void RefObj::operator delete(void* p) { free(p); }

RefObj::RefObj() : refcount(1), mutex(qvn_lmutex_create()), log(default_log_fn) {
  if (!mutex) {
    log(this, REFOBJ_LOG_NOMEM);
    abort();
  }
}

RefObj::~RefObj() { qvn_lmutex_destroy(mutex); }

void RefObj::Ref() {
  qvn_lmutex_lock(mutex);
  ++refcount;
  qvn_lmutex_unlock(mutex);
}

void RefObj::Unref() {
  qvn_lmutex_lock(mutex);
  if (refcount <= 0) abort();
  bool last = --refcount == 0;
  qvn_lmutex_unlock(mutex);
  if (last) delete this;
}
