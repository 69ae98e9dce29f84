// Task sleep: a frame pauses its task for a number of milliseconds without blocking the dispatch
// thread.
//  - AsyncTaskWaiter (singleton): wait(task, ms, postRc) records the sleep and returns RC_WAIT,
//    which the frame hands to execute(); once the time has passed, TimerCallback puts the task
//    back on its ready queue with postRc.
//  - WaiterInfo: the per-sleep record; freed by the callback that wakes its task.
// Sleeps that end in the same millisecond share one one-shot timer of the timer service: a batch
// is keyed by the first millisecond boundary at or after the sleep's end, so a task never wakes
// early and at most about a millisecond late, and 100,000 sleeps cost a few hundred timers
// instead of 100,000.
// Threads: wait() runs on the task's dispatch thread, TimerCallback on a timer-service thread;
// m_lock guards the batches and is never held while a task is woken or a timer is added.
// A sleeping task is parked nowhere else, so nothing but its timer may wake it, and a sleep
// cannot be cancelled. The timer may fire before the frame has returned RC_WAIT (very short
// sleeps); the task then simply runs again after the current dispatch.
#pragma once

#include <map>

#include "Defs.h"
#include "Mutex.h"
#include "Singleton.h"
#include "Timer.h"

class AsyncTask;

struct WaiterInfo {
  WaiterInfo(AsyncTask* task, RcStatus rc) : m_task(task), m_rc(rc), m_next(nullptr) {}
  AsyncTask* m_task;
  RcStatus m_rc;
  WaiterInfo* m_next;  // the next sleep of the same batch, in arrival order
};

class AsyncTaskWaiter : public Singleton<AsyncTaskWaiter, AsyncTaskWaiter> {
 public:
  AsyncTaskWaiter() {}
  static AsyncTaskWaiter* instance() { return Singleton<AsyncTaskWaiter, AsyncTaskWaiter>::instance(); }

  // Always RC_WAIT. Costs one tracked record per sleep, and one timer per new batch.
  RcStatus wait(AsyncTask* task, u32 ms, RcStatus postRc);
  // cookie: the batch's millisecond (timer-service clock).
  static void TimerCallback(ITimer::Cookie cookie);

 private:
  struct Batch {
    WaiterInfo* m_first = nullptr;
    WaiterInfo* m_last = nullptr;
  };
  Mutex m_lock;
  std::map<u64, Batch> m_batches;  // by the millisecond at which they wake
};

extern template class Singleton<AsyncTaskWaiter, AsyncTaskWaiter>;
