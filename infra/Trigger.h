// Trigger: a two-state wake-up for one consumer.
// give() (any thread) makes the consumer's get() return; a give while nobody waits is kept, and
// several gives before one get() merge into one wake-up. give() on an idle trigger is one atomic
// exchange; it takes the lock only when the consumer sleeps. get() polls for a give for a few
// microseconds (kSpinIterations pauses) before it sleeps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Defs.h"

class Trigger {
 public:
  Trigger();
  ~Trigger();
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;

  void give();
  // Blocks until given, then consumes the give. Only one thread may wait at a time.
  void get();
  // As get(), bounded by ms milliseconds; false if not given in time.
  bool getTimeout(u32 ms);

 private:
  enum State { IDLE = 0, GIVEN = 1, WAITING = 2 };
  static constexpr int kSpinIterations = 250;
  bool spinForGive();
  std::atomic<int> m_state;
  std::mutex m_mutex;
  std::condition_variable m_cond;
};
