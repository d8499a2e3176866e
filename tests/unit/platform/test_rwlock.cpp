// The platform layer's read-write lock: readers share it, a writer has it
// alone, and a lock that cannot be used ends the process.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "platform/rwlock.h"

namespace {

TEST(RwLock, ReadersShareAndWritersExclude) {
  _qvn_rwlock_t_* l = qvn_rwlock_create();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(qvn_rwlock_rdlock(l), 0);
  EXPECT_EQ(pthread_rwlock_tryrdlock(&l->lock), 0);  // a second reader gets in
  EXPECT_NE(pthread_rwlock_trywrlock(&l->lock), 0);  // a writer does not
  EXPECT_EQ(qvn_rwlock_unlock(l), 0);
  EXPECT_EQ(qvn_rwlock_unlock(l), 0);
  EXPECT_EQ(qvn_rwlock_wrlock(l), 0);
  EXPECT_NE(pthread_rwlock_tryrdlock(&l->lock), 0);
  EXPECT_EQ(qvn_rwlock_unlock(l), 0);
  qvn_rwlock_destroy(l);
  qvn_rwlock_destroy(nullptr);
}

TEST(RwLock, WritersSeeEachOthersUpdates) {
  _qvn_rwlock_t_* l = qvn_rwlock_create();
  static long counter;
  counter = 0;
  auto work = [](void* arg) -> void* {
    auto* lock = static_cast<_qvn_rwlock_t_*>(arg);
    for (int i = 0; i < 10000; i++) {
      qvn_rwlock_writer w(lock);
      counter++;
    }
    return nullptr;
  };
  pthread_t t[4];
  for (auto& th : t) pthread_create(&th, nullptr, work, l);
  for (auto& th : t) pthread_join(th, nullptr);
  EXPECT_EQ(counter, 40000);
  qvn_rwlock_destroy(l);
}

TEST(RwLockDeathTest, NullLockAborts) {
  EXPECT_DEATH(qvn_rwlock_rdlock(nullptr), "");
  EXPECT_DEATH(qvn_rwlock_wrlock(nullptr), "");
}

}  // namespace
