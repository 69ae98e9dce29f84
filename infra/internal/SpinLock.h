// Internal to the infrastructure layer; users must not depend on it.
// SpinLock: a test-and-test-and-set lock for critical sections of a few instructions (list links,
// counters), where a std::mutex's lock and unlock cost more than the work they guard. A waiter
// spins briefly, then yields its time slice. Not recursive.
#pragma once

#include <atomic>
#include <thread>

namespace infra_internal {

class SpinLock {
 public:
  void lock() {
    for (int spins = 0; m_locked.exchange(true, std::memory_order_acquire); ++spins) {
      while (m_locked.load(std::memory_order_relaxed)) {
        if (++spins > 64) std::this_thread::yield();
      }
    }
  }
  bool try_lock() {
    return !m_locked.load(std::memory_order_relaxed) && !m_locked.exchange(true, std::memory_order_acquire);
  }
  void unlock() { m_locked.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> m_locked{false};
};

}  // namespace infra_internal
