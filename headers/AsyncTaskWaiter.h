// Task sleep: a frame pauses its task for a number of milliseconds without blocking the dispatch
// thread.
//  - AsyncTaskWaiter (stateless singleton): wait(task, ms, postRc) arms a one-shot timer of the
//    timer service and returns RC_WAIT, which the frame hands to execute(); when the timer fires,
//    TimerCallback puts the task back on its ready queue with postRc.
//  - WaiterInfo: the per-sleep record the pending timer owns; freed by the callback.
// Threads: wait() runs on the task's dispatch thread, TimerCallback on a timer-service thread.
// A sleeping task is parked nowhere else, so nothing but its timer may wake it, and a sleep
// cannot be cancelled. The timer may fire before the frame has returned RC_WAIT (very short
// sleeps); the task then simply runs again after the current dispatch.
#pragma once

#include "Defs.h"
#include "Singleton.h"
#include "Timer.h"

class AsyncTask;

struct WaiterInfo {
  WaiterInfo(AsyncTask* task, RcStatus rc) : m_task(task), m_rc(rc) {}
  AsyncTask* m_task;
  RcStatus m_rc;
};

class AsyncTaskWaiter : public Singleton<AsyncTaskWaiter, AsyncTaskWaiter> {
 public:
  AsyncTaskWaiter() {}
  static AsyncTaskWaiter* instance() { return Singleton<AsyncTaskWaiter, AsyncTaskWaiter>::instance(); }

  // Always RC_WAIT. Costs one tracked record and one pending-timer entry per sleep (O(1) when
  // sleeps of one length follow each other).
  RcStatus wait(AsyncTask* task, u32 ms, RcStatus postRc);
  static void TimerCallback(ITimer::Cookie cookie);
};

extern template class Singleton<AsyncTaskWaiter, AsyncTaskWaiter>;
