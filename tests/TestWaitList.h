// TestWaitList: a minimal waiting object for tests of the task core: tasks park on its list
// through the control's waiter-list operations (queue ID SEM), optionally with a deadline; it
// registers with the control's timer and times out expired waiters when the timer calls it.
#pragma once

#include <algorithm>
#include <atomic>
#include <iterator>

#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "Mutex.h"
#include "Timer.h"

class TestWaitList : public AsyncTaskControl::TimerWaitingObject {
 public:
  explicit TestWaitList(AsyncTaskPriority priority) : m_priority(priority), m_list("TestWaitListQ") {}
  ~TestWaitList() override { control()->removeFromTimer(this); }

  AsyncTaskControl* control() { return AsyncTaskControlPriority::getControl(m_priority); }

  // Parks task; timeoutMs relative, ITimer::NEVER for none. Returns RC_WAIT.
  RcStatus park(AsyncTask* task, u64 timeoutMs) {
    Guard guard(m_lock);
    control()->enqueue(task, &m_list, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM);
    if (timeoutMs == ITimer::NEVER) {
      task->m_endTimeForWaitingOperation = ITimer::NEVER;
    } else {
      task->m_endTimeForWaitingOperation = Singleton<ITimer, Timer>::instance()->getTimestampMs() + timeoutMs;
      control()->addToTimer(this);
    }
    return RC_WAIT;
  }

  // Readies every parked task with RC_SUCCESS, in parking order.
  void releaseAll() {
    Guard guard(m_lock);
    AsyncTaskControl::ListType release("localAsyncTasksQ");
    while (AsyncTask* task = control()->dequeue(&m_list, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM)) {
      control()->enqueue(task, &release, AsyncTaskQueue::ASYNC_TASK_Q_ID__USER);
    }
    control()->dispatchWaiters(&release);
  }

  RcStatus cancel(AsyncTask* task) {
    Guard guard(m_lock);
    return control()->cancelWaiter(task, &m_list, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM);
  }
  RcStatus timeOutOne() {
    Guard guard(m_lock);
    return control()->cancelWaiter(nullptr, &m_list, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM);
  }
  void cancelAll() {
    Guard guard(m_lock);
    control()->cancelAllWaiters(&m_list, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM, false);
  }

  size_t size() {
    Guard guard(m_lock);
    return m_list.size();
  }
  // Looked up with the standard algorithms, as a waiting object of a user may do.
  bool holds(const AsyncTask* task) {
    Guard guard(m_lock);
    return std::find(m_list.begin(), m_list.end(), task) != m_list.end();
  }
  size_t countedSize() {
    Guard guard(m_lock);
    return static_cast<size_t>(std::distance(m_list.begin(), m_list.end()));
  }

  bool timerCalled(u64) override {
    m_timerCalls.fetch_add(1);
    Guard guard(m_lock);
    while (control()->cancelWaiter(nullptr, &m_list, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM) == RC_SUCCESS) {
    }
    for (AsyncTask* task : m_list) {
      if (task->m_endTimeForWaitingOperation != ITimer::NEVER) return true;
    }
    return false;
  }

  std::atomic<int> m_timerCalls{0};

 private:
  AsyncTaskPriority m_priority;
  Mutex m_lock;
  AsyncTaskControl::ListType m_list;
};
