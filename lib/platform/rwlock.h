// The platform layer's read-write lock: a POSIX read-write lock with default
// attributes behind the layer's create/destroy and lock/unlock calls. Owns
// only the lock record it allocates. Any failure of a lock call is a broken
// invariant and ends the process with abort(); it never blocks a signal.
#pragma once

#include <pthread.h>

struct _qvn_rwlock_t_ {
  pthread_rwlock_t lock;
};

// A new lock, or null (error state set) when it cannot be allocated or
// initialised.
_qvn_rwlock_t_* qvn_rwlock_create();
// Destroys and frees the lock; null is ignored.
void qvn_rwlock_destroy(_qvn_rwlock_t_* lock);
// Take for reading, take for writing, release: 0, or abort().
int qvn_rwlock_rdlock(_qvn_rwlock_t_* lock);
int qvn_rwlock_wrlock(_qvn_rwlock_t_* lock);
int qvn_rwlock_unlock(_qvn_rwlock_t_* lock);

// Holders for one scope.
class qvn_rwlock_reader {
 public:
  explicit qvn_rwlock_reader(_qvn_rwlock_t_* lock) : m_lock(lock) { qvn_rwlock_rdlock(m_lock); }
  ~qvn_rwlock_reader() { qvn_rwlock_unlock(m_lock); }
  qvn_rwlock_reader(const qvn_rwlock_reader&) = delete;
  qvn_rwlock_reader& operator=(const qvn_rwlock_reader&) = delete;

 private:
  _qvn_rwlock_t_* m_lock;
};

class qvn_rwlock_writer {
 public:
  explicit qvn_rwlock_writer(_qvn_rwlock_t_* lock) : m_lock(lock) { qvn_rwlock_wrlock(m_lock); }
  ~qvn_rwlock_writer() { qvn_rwlock_unlock(m_lock); }
  qvn_rwlock_writer(const qvn_rwlock_writer&) = delete;
  qvn_rwlock_writer& operator=(const qvn_rwlock_writer&) = delete;

 private:
  _qvn_rwlock_t_* m_lock;
};
