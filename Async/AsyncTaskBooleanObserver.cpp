// Observers that wake a task parked on a future, and the frame guard's future waits.
#include "Assert.h"
#include "AsyncFrame.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskDiagnostics.h"
#include "AsyncTaskFutureObserver.h"
#include "AsyncTaskPriority.h"
#include "Timer.h"
#include "TrackedAlloc.h"

void doneWaiting(AsyncTask* task, const RcStatus& val) {
  AsyncTaskDiagnostics::markWait(task, AsyncTaskDiagnostics::WAIT_MARK_NONE);
  AsyncTaskControlPriority::getControl(task->m_priority)
      ->enqueueToReadyQueue(task, AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, val);
}

// ---- AsyncTaskBoolObserver ----

AsyncTaskBoolObserver::AsyncTaskBoolObserver(AsyncTask* task, RcStatus trueValue, RcStatus falseValue)
    : m_asyncTask(task), m_trueValue(trueValue), m_falseValue(falseValue) {
  task->markParked();
}

AsyncTaskBoolObserver::~AsyncTaskBoolObserver() {}

void AsyncTaskBoolObserver::create(AsyncTask* task, FutureBool s, RcStatus trueValue, RcStatus falseValue) {
  AsyncTaskBoolObserver* observer =
      ASYNC_NEW(AsyncTaskBoolObserver, "AsyncTaskBoolObserver", task, trueValue, falseValue);
  s.attach(observer);
}

void AsyncTaskBoolObserver::update(const bool& value) {
  doneWaiting(m_asyncTask, value ? m_trueValue : m_falseValue);
  ASYNC_DELETE(this);
}

// ---- AsyncTaskStatusObserver ----

AsyncTaskStatusObserver::AsyncTaskStatusObserver(AsyncTask* task) : m_asyncTask(task) { task->markParked(); }

AsyncTaskStatusObserver::~AsyncTaskStatusObserver() {}

void AsyncTaskStatusObserver::create(AsyncTask* task, FutureStatus s) {
  AsyncTaskStatusObserver* observer = ASYNC_NEW(AsyncTaskStatusObserver, "AsyncTaskStatusObserver", task);
  s.attach(observer);
}

void AsyncTaskStatusObserver::update(const RcStatus& value) {
  doneWaiting(m_asyncTask, value);
  ASYNC_DELETE(this);
}

// ---- AsyncTaskStatusTimeoutObserver ----

AsyncTaskStatusTimeoutObserver::AsyncTaskStatusTimeoutObserver(AsyncTask* task, FutureStatus s, u64 endTime)
    : m_asyncTask(task), m_f(s), m_endTime(endTime), m_wasSet(false) {
  task->m_endTimeForWaitingOperation = endTime;
  task->markParked();
  ASYNC_SOFT_ASSERT(endTime != Timer::NEVER, );
  // On the timer before it is on the future: a pass that comes first finds nothing to detach and
  // simply waits for the next one.
  AsyncTaskControlPriority::getControl(task->m_priority)->addToTimer(this);
}

AsyncTaskStatusTimeoutObserver::~AsyncTaskStatusTimeoutObserver() {}

void AsyncTaskStatusTimeoutObserver::create(AsyncTask* task, FutureStatus s, u64 endTime) {
  AsyncTaskStatusTimeoutObserver* observer =
      ASYNC_NEW(AsyncTaskStatusTimeoutObserver, "AsyncTaskStatusTimeoutObserver", task, s, endTime);
  s.attach(observer);
}

void AsyncTaskStatusTimeoutObserver::update(const RcStatus& value) {
  if (m_wasSet.load(std::memory_order_relaxed)) return;
  // The task pointer is taken before m_wasSet is published: from then on the timer pass may
  // delete the observer under our feet.
  AsyncTask* task = m_asyncTask;
  m_wasSet.store(true, std::memory_order_release);
  doneWaiting(task, value);
}

bool AsyncTaskStatusTimeoutObserver::timerCalled(u64 now) {
  if (m_wasSet.load(std::memory_order_acquire)) {
    ASYNC_DELETE(this);
    return false;
  }
  if (now <= m_endTime) return true;
  // detach succeeds only while the future is unset, and after it set() can no longer reach us,
  // so the time-out is the one and only wake-up. If it fails, set() has run or is running (or
  // attach() has not happened yet): a later pass sees m_wasSet and deletes the observer.
  if (!m_f.detach(this)) return true;
  doneWaiting(m_asyncTask, RC_TIME_OUT);
  ASYNC_DELETE(this);
  return false;
}

// ---- FrameGuard future waits ----

RcStatus startFutureWait(AsyncTask* task, FutureStatus s, u64 timeout) {
  ASYNC_FATAL_ASSERT(!s.empty());
  if (s.isSet()) {
    RcStatus rs;
    s.get(rs);
    ASYNC_SOFT_ASSERT(rs != RC_WAIT, );
    return rs;
  }
  AsyncTaskDiagnostics::markWait(task, AsyncTaskDiagnostics::WAIT_MARK_FUTURE);
  if (timeout == ITimer::NEVER) {
    AsyncTaskStatusObserver::create(task, s);
  } else {
    AsyncTaskStatusTimeoutObserver::create(
        task, s, deadlineAfterMs(Singleton<ITimer, Timer>::instance()->getTimestampMs(), timeout));
  }
  // The observer may already have readied the task (the future was set between isSet and
  // attach); the caller's RC_WAIT leaves the code it stored alone, and the task runs again only
  // after this dispatch returns.
  return RC_WAIT;
}

RcStatus startFutureBoolWait(AsyncTask* task, FutureBool s, RcStatus trueValue, RcStatus falseValue) {
  ASYNC_FATAL_ASSERT(!s.empty());
  if (s.isSet()) {
    bool value = false;
    s.get(value);
    return value ? trueValue : falseValue;
  }
  AsyncTaskDiagnostics::markWait(task, AsyncTaskDiagnostics::WAIT_MARK_FUTURE);
  AsyncTaskBoolObserver::create(task, s, trueValue, falseValue);
  return RC_WAIT;
}

void FrameGuard::executeFuture(FutureStatus s, u64 timeout) { execute(startFutureWait(m_task, s, timeout)); }

void FrameGuard::executeFutureBool(FutureBool s, RcStatus trueValue, RcStatus falseValue) {
  execute(startFutureBoolWait(m_task, s, trueValue, falseValue));
}
