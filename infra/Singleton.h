// Singleton<T, Imp>: one process-wide instance of T, created as an Imp on the first instance() call.
// The pointer is tested without a lock (acquire load), then under the singleton's own Mutex tested
// again and created if still missing (release store), so racing first calls create exactly one.
// Instances are never destroyed: threads of the library may still use them while the process exits.
// Singletons shared by the two libraries are explicitly instantiated in the library that owns the
// type (extern template in its header), so each exists once per process.
#pragma once

#include <atomic>

#include "Mutex.h"

template <class T, class Imp = T>
class Singleton {
 public:
  static T* instance() {
    T* p = s_instance.load(std::memory_order_acquire);
    if (p) return p;
    Guard guard(creationLock());
    p = s_instance.load(std::memory_order_relaxed);
    if (!p) {
      p = new Imp();
      s_instance.store(p, std::memory_order_release);
    }
    return p;
  }

  // The instance if it has been created, otherwise null; never creates.
  static T* peekInstance() { return s_instance.load(std::memory_order_acquire); }

 protected:
  Singleton() {}

 private:
  static Mutex& creationLock() {
    static Mutex* s_mutex = new Mutex();
    return *s_mutex;
  }
  static std::atomic<T*> s_instance;
};

template <class T, class Imp>
std::atomic<T*> Singleton<T, Imp>::s_instance{nullptr};
