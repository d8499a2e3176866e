// RefObj: the shared base of every reference-counted object (socket
// endpoints, the filter agents' run loop, its watches and request queue).
// Owns the count and the lock that guards it; an object is destroyed by the
// Unref that takes its count to 0 and never otherwise. It never logs by
// itself: failures go to the object's `log` callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/log.h"

struct _qvn_lmutex_t_;

class RefObj {
 public:
  typedef void (*LogFn)(RefObj* object, RefObjLogType event);

  // Zero-filled storage; exhausted memory goes to default_log_fn with type 0
  // (the process ends with status 71).
  static void* operator new(size_t size);
  static void operator delete(void* p);

  RefObj();
  virtual ~RefObj();
  RefObj(const RefObj&) = delete;
  RefObj& operator=(const RefObj&) = delete;

  void Ref();
  // Destroys the object when the count goes from 1 to 0; at 0 it aborts.
  void Unref();

  // Where new objects report failures; holds refobj_log, no program changes it.
  static LogFn default_log_fn;

  int32_t refcount;
  _qvn_lmutex_t_* mutex;  // guards refcount only
  LogFn log;
};
