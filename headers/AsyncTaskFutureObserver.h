// Waiting on futures from a task without blocking its dispatch thread.
//  - FrameGuard::executeFuture / executeFutureBool (declared in AsyncFrame.h) are the way a frame
//    waits: a set future continues the frame at once; otherwise one of the observers below is
//    attached and the frame parks (RC_WAIT) until the observer readies the task.
//  - AsyncTaskStatusObserver: wakes the task with the status value, then deletes itself.
//  - AsyncTaskBoolObserver: wakes the task with one of two codes for true / false, then deletes
//    itself.
//  - AsyncTaskStatusTimeoutObserver: wakes the task with the value, or with RC_TIME_OUT once the
//    control's 100 ms timer pass finds the deadline passed; it lives on the timer until a pass
//    deletes it.
//  - doneWaiting(task, rc): puts a parked task back on its ready queue with rc.
// Threads: create() runs on the waiting task's dispatch thread; update() runs on whichever thread
// sets the future (or inside attach() when the value is already there) with the future's guarding
// mutex held; timerCalled() runs on a timer thread. Whatever the order of those three, the task is
// woken exactly once. Nothing but the future's observer list (and the control's timer map) points
// at an observer: never keep one.
#pragma once

#include <atomic>

#include "AsyncTaskControl.h"
#include "Defs.h"
#include "Future.h"

class AsyncTask;

// Safe from any thread: it only uses the control's ready-queue entry.
void doneWaiting(AsyncTask* task, const RcStatus& val);

// The waits of FrameGuard::executeFuture and executeFutureBool for callers without a frame guard
// (coroutine frames): on the task's dispatch thread, inside its step. The future's code when it
// is set already; otherwise RC_WAIT, with the task parked on the future (timeout in ms,
// ITimer::NEVER for none) and resumed with its value or RC_TIME_OUT.
RcStatus startFutureWait(AsyncTask* task, FutureStatus s, u64 timeout);
RcStatus startFutureBoolWait(AsyncTask* task, FutureBool s, RcStatus trueValue, RcStatus falseValue);

class AsyncTaskBoolObserver : public FutureInternal::FutureObserver<bool> {
 public:
  // Allocates the observer and attaches it to s; if s is already set it fires before returning.
  static void create(AsyncTask* task, FutureBool s, RcStatus trueValue, RcStatus falseValue);

  AsyncTaskBoolObserver(AsyncTask* task, RcStatus trueValue, RcStatus falseValue);
  ~AsyncTaskBoolObserver() override;
  void update(const bool& value) override;

  AsyncTask* m_asyncTask;
  const RcStatus m_trueValue;
  const RcStatus m_falseValue;
};

class AsyncTaskStatusObserver : public FutureInternal::FutureObserver<RcStatus> {
 public:
  // Allocates the observer and attaches it to s; if s is already set it fires before returning.
  static void create(AsyncTask* task, FutureStatus s);

  explicit AsyncTaskStatusObserver(AsyncTask* task);
  ~AsyncTaskStatusObserver() override;
  void update(const RcStatus& value) override;

  AsyncTask* m_asyncTask;
};

class AsyncTaskStatusTimeoutObserver : public FutureInternal::FutureObserver<RcStatus>,
                                       public AsyncTaskControl::TimerWaitingObject {
 public:
  // endTime is absolute, in getTimestampMs() milliseconds. The observer registers with the timer
  // of the task's control before it is attached to s.
  static void create(AsyncTask* task, FutureStatus s, u64 endTime);

  AsyncTaskStatusTimeoutObserver(AsyncTask* task, FutureStatus s, u64 endTime);
  ~AsyncTaskStatusTimeoutObserver() override;
  // Delivers the value once; never deletes the observer (the timer pass may be looking at it).
  void update(const RcStatus& value) override;
  // Deletes the observer once the value was delivered or the deadline has passed (then it wakes
  // the task with RC_TIME_OUT itself) and returns false; true while it still waits.
  bool timerCalled(u64 now) override;

  AsyncTask* m_asyncTask;
  FutureStatus m_f;
  u64 m_endTime;
  // Written by update() under the future's guarding mutex, read by the timer thread without it:
  // release/acquire, so a pass that sees true also sees that update() is done with the observer.
  std::atomic<bool> m_wasSet;
};
