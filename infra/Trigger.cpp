// Trigger states: IDLE (nothing to consume), GIVEN (a give is pending), WAITING (the consumer
// sleeps or is about to). give() exchanges in GIVEN and takes m_mutex only when it saw WAITING;
// the consumer moves to WAITING and checks for GIVEN under m_mutex, so the notify cannot fall
// between its check and its wait.
#include "Trigger.h"

#include <immintrin.h>

#include <chrono>

Trigger::Trigger() : m_state(IDLE) {}

Trigger::~Trigger() {}

void Trigger::give() {
  if (m_state.exchange(GIVEN, std::memory_order_acq_rel) == WAITING) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cond.notify_one();
  }
}

bool Trigger::spinForGive() {
  // A consumer that runs out of work usually gets more within microseconds (a stream of new
  // tasks, a wake-up answering its own request): polling briefly spares both sides the
  // futex sleep and wake-up, which cost far more than the poll.
  for (int i = 0; i < kSpinIterations; ++i) {
    if (m_state.load(std::memory_order_relaxed) == GIVEN) {
      int expected = GIVEN;
      if (m_state.compare_exchange_strong(expected, IDLE, std::memory_order_acquire)) return true;
    }
    _mm_pause();
  }
  return false;
}

void Trigger::get() {
  int expected = GIVEN;
  if (m_state.compare_exchange_strong(expected, IDLE, std::memory_order_acquire)) return;
  if (spinForGive()) return;
  std::unique_lock<std::mutex> lock(m_mutex);
  expected = IDLE;
  m_state.compare_exchange_strong(expected, WAITING, std::memory_order_acq_rel);
  while (m_state.load(std::memory_order_acquire) != GIVEN) m_cond.wait(lock);
  m_state.store(IDLE, std::memory_order_relaxed);
}

bool Trigger::getTimeout(u32 ms) {
  int expected = GIVEN;
  if (m_state.compare_exchange_strong(expected, IDLE, std::memory_order_acquire)) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(m_mutex);
  expected = IDLE;
  m_state.compare_exchange_strong(expected, WAITING, std::memory_order_acq_rel);
  while (m_state.load(std::memory_order_acquire) != GIVEN) {
    if (m_cond.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Back to IDLE unless a give slipped in at the deadline, which is then consumed.
      expected = WAITING;
      if (m_state.compare_exchange_strong(expected, IDLE, std::memory_order_acq_rel)) return false;
    }
  }
  m_state.store(IDLE, std::memory_order_relaxed);
  return true;
}
