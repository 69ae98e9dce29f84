// Locks of the infrastructure layer:
//  - IMutex: the lock interface (get, give);
//  - Mutex: a non-recursive lock over std::mutex; a failing lock operation throws std::system_error;
//    the holder must not get it again;
//  - Guard: takes an IMutex in its constructor and gives it in its destructor.
// All are safe to use from any thread.
#pragma once

#include <mutex>

#if defined(__SANITIZE_THREAD__)
#define ASYNCTASK_TSAN_MUTEX 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ASYNCTASK_TSAN_MUTEX 1
#endif
#endif
#ifdef ASYNCTASK_TSAN_MUTEX
#include <sanitizer/tsan_interface.h>
#endif

class IMutex {
 public:
  virtual void get() = 0;
  virtual void give() = 0;
  virtual ~IMutex() {}
};

class Mutex final : public IMutex {
 public:
  Mutex() {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void get() override { m_mutex.lock(); }
  void give() override { m_mutex.unlock(); }
  // std::mutex ends without telling ThreadSanitizer, and the tracked allocator hands the memory
  // out again without a free it could see: a lock built later at the same address would then
  // count as this one, with this one's lock-order history.
  ~Mutex() override {
#ifdef ASYNCTASK_TSAN_MUTEX
    __tsan_mutex_destroy(&m_mutex, 0);
#endif
  }
  // Takes the lock only if it is free at once; never blocks.
  bool tryGet() { return m_mutex.try_lock(); }

 private:
  std::mutex m_mutex;
};

// A Guard over a plain Mutex calls it directly (Mutex is final), without a virtual call.
class Guard {
 public:
  explicit Guard(IMutex& mutex) : m_mutex(&mutex), m_plain(nullptr) { m_mutex->get(); }
  explicit Guard(IMutex* mutex) : m_mutex(mutex), m_plain(nullptr) { m_mutex->get(); }
  explicit Guard(Mutex& mutex) : m_mutex(&mutex), m_plain(&mutex) { m_plain->get(); }
  explicit Guard(Mutex* mutex) : m_mutex(mutex), m_plain(mutex) { m_plain->get(); }
  ~Guard() {
    if (m_plain) {
      m_plain->give();
    } else {
      m_mutex->give();
    }
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  IMutex* m_mutex;
  Mutex* m_plain;
};
