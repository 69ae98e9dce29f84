// Tracked allocation and tracked deletion: how the library creates and frees every heap object.
//  - trackedNew<T>(name, file, line, args...): storage from MemShield::allocAndRegister under the
//    registration name, then T constructed in place. ASYNC_NEW(T, "Name", args...) fills in the
//    source unit and line.
//  - trackedDelete(p, file, line): runs the destructor (an exception from it stops the process),
//    then the check and release of verifyPtr + freeAndUnregister, in one look-up (freeVerified),
//    on the start of the most-derived object when the service is active, otherwise freeAndCount.
//    ASYNC_DELETE(p) fills in the source unit and line.
#pragma once

#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "Defs.h"
#include "MemShield.h"

template <class T, class... Args>
T* trackedNew(const char* name, const char* file, u32 line, Args&&... args) {
  static_assert(alignof(T) <= 16, "tracked objects are 16-byte aligned at most");
  void* mem = MemShield::instance()->allocAndRegister(sizeof(T), 0, name, file, line);
  return new (mem) T(std::forward<Args>(args)...);
}

template <class T>
void trackedDelete(T* p, const char* file, u32 line) {
  if (!p) return;
  void* start;
  if constexpr (std::is_polymorphic<T>::value) {
    start = dynamic_cast<void*>(p);
  } else {
    start = static_cast<void*>(p);
  }
  try {
    p->~T();
  } catch (...) {
    std::abort();
  }
  MemShield* shield = MemShield::instance();
  if (shield->isMemshieldActive()) {
    shield->freeVerified(start, file, line);
  } else {
    shield->freeAndCount(start);
  }
}

#define ASYNC_NEW(T, name, ...) (::trackedNew<T>((name), ASYNC_FILE_NAME, __LINE__, ##__VA_ARGS__))
#define ASYNC_DELETE(p) (::trackedDelete((p), ASYNC_FILE_NAME, __LINE__))
