// Timer service: ITimer, reached as Singleton<ITimer, Timer>::instance().
//  - getTimestampMs/Micro/Nano: CLOCK_MONOTONIC (never goes back; counts from boot).
//  - getCurentThreadTickCount: the x86 time-stamp counter (rdtsc, about 11 ns) read on the calling
//    thread. A tick is one TSC cycle (a constant rate on current x86-64, see ticksPerSecond()).
//    The difference of two readings on one thread is the wall time between them, which equals the
//    thread's CPU time when the thread was not preempted or blocked in between; dispatch steps
//    never block, so on a machine that is not overloaded it is a faithful measure of a step's CPU
//    use, and it over-counts a step during which the thread was descheduled. The exact CPU time
//    of the thread (a system call, about 1 us) is getThreadCpuTimeNs().
//  - addTimer(cb, cookie, ms, oneShot): calls cb(cookie) about ms milliseconds from now on a
//    thread of the service; again every ms milliseconds when oneShot is false, exactly once when
//    true. Pending one-shot timers live in a few FIFO lanes, each in deadline order (a timer of
//    the same length as the one before it joins that one's lane: O(1) to add and to expire), the
//    rest in a binary heap (O(log n)); no allocation per timer beyond amortized growth. One
//    scheduler thread pops due timers and hands them to a pool of callback threads
//    ("t_TimerCallbackThreads", default 4) in one hand-over per batch: timers falling due within
//    1 ms of the scheduler's last look fire together, at most 1 ms late. When the callbacks being
//    run are slow (none returned for 2 ms while others wait) the pool grows, up to
//    "t_TimerMaxCallbackThreads" (default 32), so one slow callback does not hold the others back.
//    A burst of many quick callbacks does not grow it. Both settings lie in 1 to 256; a value
//    outside is clamped with the bad-value warning. A callback thread the system refuses to create
//    is a warning, and the pool keeps the threads it has (none at all is fatal). A periodic timer
//    whose previous call has not returned skips that firing instead of running twice at once.
// All operations are thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "Defs.h"
#include "Singleton.h"

class ITimer {
 public:
  typedef uintptr_t Cookie;
  typedef void (*Callback)(Cookie);
  static const u64 NEVER = ~0ULL;
  static const u32 JIFFIES_PER_SEC = 100;

  virtual void init() = 0;
  virtual u64 getTimestampNano() = 0;
  virtual u64 getTimestampMicro() = 0;
  virtual u64 getTimestampMs() = 0;
  virtual u64 getClockMs() = 0;
  virtual u64 getLastTimestampMs_Inaccurate(bool update) = 0;
  virtual void addTimer(Callback callback, Cookie cookie, u32 ms, bool oneShot) = 0;
  virtual u64 getCurentThreadTickCount() = 0;
  virtual u64 getCurentProcessTickCount() = 0;
  virtual void setRealClockTime(u64 ms) = 0;
  virtual u64 getRealTimestampMs() = 0;
  virtual u64 getJiffies() = 0;
  virtual bool utcStringToTm(const std::string& text, tm& out) = 0;
  virtual ~ITimer() {}
};

class Timer;
namespace timer_internal {
// Internal, for tests: from now on `timer` starts at most `starts` more callback threads; each
// start after those fails as one the system refuses.
void limitCallbackThreadStarts(Timer& timer, u32 starts);
}  // namespace timer_internal

class Timer : public ITimer {
 public:
  Timer();
  ~Timer() override;
  void init() override;
  u64 getTimestampNano() override;
  u64 getTimestampMicro() override;
  u64 getTimestampMs() override;
  u64 getClockMs() override;
  u64 getLastTimestampMs_Inaccurate(bool update) override;
  void addTimer(Callback callback, Cookie cookie, u32 ms, bool oneShot) override;
  u64 getCurentThreadTickCount() override;
  u64 getCurentProcessTickCount() override;
  void setRealClockTime(u64 ms) override;
  u64 getRealTimestampMs() override;
  u64 getJiffies() override;
  bool utcStringToTm(const std::string& text, tm& out) override;

  // Thread CPU time of the caller in nanoseconds (clock_gettime(CLOCK_THREAD_CPUTIME_ID)).
  static u64 getThreadCpuTimeNs();
  // Rate of getCurentThreadTickCount, measured once.
  static u64 ticksPerSecond();
  // Timers added and not yet due (one-shot) or registered (periodic).
  size_t pendingTimers();
  // Callback threads started so far.
  size_t callbackThreadCount();

  struct Impl;

 private:
  friend void timer_internal::limitCallbackThreadStarts(Timer& timer, u32 starts);
  Impl* m_impl;
};

extern template class Singleton<ITimer, Timer>;

// The absolute deadline, on the getTimestampMs clock, of a wait of timeoutMs starting at nowMs.
// ITimer::NEVER stays NEVER; a time-out so large that the sum would wrap into the past saturates
// just below NEVER.
inline u64 deadlineAfterMs(u64 nowMs, u64 timeoutMs) {
  if (timeoutMs == ITimer::NEVER) return ITimer::NEVER;
  return timeoutMs < ITimer::NEVER - nowMs ? nowMs + timeoutMs : ITimer::NEVER - 1;
}
