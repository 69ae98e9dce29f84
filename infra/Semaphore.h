// Semaphore: a counting semaphore on a std::mutex and condition variable; give() from any thread,
// get() blocks until a unit is there, getTimeout(ms) is get() bounded by a steady-clock deadline
// (a unit present when the deadline passes is still taken).
// UnownedMutex: a lock that any thread may release, a Semaphore with one unit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Defs.h"
#include "Mutex.h"

class Semaphore {
 public:
  explicit Semaphore(u32 count) : m_count(static_cast<s32>(count)) {}
  virtual ~Semaphore() {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  virtual void give() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
    m_condVar.notify_one();
  }

  virtual void get() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_count <= 0) m_condVar.wait(lock);
    --m_count;
  }

  virtual bool getTimeout(u32 ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_count <= 0) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      m_condVar.wait_until(lock, deadline);
    }
    if (m_count > 0) {
      --m_count;
      return true;
    }
    return false;
  }

 protected:
  std::mutex m_mutex;
  std::condition_variable m_condVar;
  s32 m_count;
};

class UnownedMutex : public IMutex {
 public:
  UnownedMutex() : m_semaphore(1) {}
  void get() override { m_semaphore.get(); }
  void give() override { m_semaphore.give(); }
  ~UnownedMutex() override {}
  bool getTimeout(u32 ms) { return m_semaphore.getTimeout(ms); }

 private:
  Semaphore m_semaphore;
};
