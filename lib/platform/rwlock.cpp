// The platform layer's read-write lock over pthread_rwlock_t. A lock that
// cannot be taken or released means the program broke an invariant (a null
// or destroyed lock, a release without a hold), so it aborts.
#include "platform/rwlock.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include "platform/error.h"

_qvn_rwlock_t_* qvn_rwlock_create() {
  void* mem = malloc(sizeof(_qvn_rwlock_t_));
  if (!mem) {
    qvn_set_errno(QVN_ETYPE_ERRNO, ENOMEM);
    return nullptr;
  }
  auto* l = new (mem) _qvn_rwlock_t_;
  int r = pthread_rwlock_init(&l->lock, nullptr);
  if (r != 0) {
    free(mem);
    qvn_set_errno(QVN_ETYPE_ERRNO, r);
    return nullptr;
  }
  return l;
}

void qvn_rwlock_destroy(_qvn_rwlock_t_* lock) {
  if (!lock) return;
  if (pthread_rwlock_destroy(&lock->lock) != 0) abort();
  free(lock);
}

int qvn_rwlock_rdlock(_qvn_rwlock_t_* lock) {
  if (!lock || pthread_rwlock_rdlock(&lock->lock) != 0) abort();
  return 0;
}

int qvn_rwlock_wrlock(_qvn_rwlock_t_* lock) {
  if (!lock || pthread_rwlock_wrlock(&lock->lock) != 0) abort();
  return 0;
}

int qvn_rwlock_unlock(_qvn_rwlock_t_* lock) {
  if (!lock || pthread_rwlock_unlock(&lock->lock) != 0) abort();
  return 0;
}
