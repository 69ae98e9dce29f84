// AsyncTaskControl: everything that schedules the tasks of one priority class: the dispatch
// thread, its ready trigger, six queue registries (one the FIFO ready queue), the timer registry
// of timed waits and the tracker. Reached through AsyncTaskControlPriority::getControl().
// Waiter-list operations (enqueue, dequeue, dispatchWaiters, cancelWaiter, cancelAllWaiters)
// take no lock of their own: the primitive that owns the list calls them under its own lock.
// enqueueToReadyQueue may be called from any thread, with a primitive's lock held.
// Timed waits: objects register with addToTimer; every 100 ms a timer pass (timerCalled) calls
// each registered object without holding m_timerSetMutex; removeFromTimer blocks until a pass has
// let go of the object. Passes of one control never overlap (m_timerPassLock).
#pragma once

#include <map>

#include "AsyncTask.h"
#include "AsyncTaskQueue.h"
#include "AsyncTaskThread.h"
#include "AsyncTaskTracker.h"
#include "Defs.h"
#include "Future.h"
#include "Mutex.h"
#include "OptimizedList.h"
#include "StlMemShiledContainer.h"
#include "Timer.h"
#include "Trigger.h"

class AsyncTask;
class AsyncFrame;

class AsyncTaskControl {
 public:
  typedef StlMemShiledContainer<OptimizedList<AsyncTask*>> ListType;

  class TimerWaitingObject {
   public:
    virtual ~TimerWaitingObject() {}
    // Times out whatever expired before now; true to stay registered.
    virtual bool timerCalled(u64 now) = 0;
  };

  struct TimerWaitingObjectInfo {
    TimerWaitingObjectInfo() : m_cancelComplete(true), m_canceled(false), m_removeCandidate(false) {}
    FutureStatus m_cancelComplete;
    bool m_canceled;
    bool m_removeCandidate;
  };
  typedef StlMemShiledContainer<std::map<TimerWaitingObject*, TimerWaitingObjectInfo>> TimerMap;

  explicit AsyncTaskControl(AsyncTaskPriority priority);
  AsyncTaskControl(const AsyncTaskControl&) = delete;
  AsyncTaskControl& operator=(const AsyncTaskControl&) = delete;
  void init();

  void createAsyncTask(AsyncTaskQueue::AsyncTaskQueueID queueID, AsyncFrame* frame);

  void enqueue(AsyncTask* task, ListType* list, AsyncTaskQueue::AsyncTaskQueueID queueID);
  AsyncTask* dequeue(ListType* list, AsyncTaskQueue::AsyncTaskQueueID queueID);
  void enqueueToReadyQueue(AsyncTask* task, AsyncTaskQueue::AsyncTaskQueueID queueID, RcStatus rc);
  AsyncTask* dequeueFromReadyQueue(AsyncTaskQueue::AsyncTaskQueueID queueID);
  void dispatchWaiters(ListType* list);
  RcStatus cancelWaiter(AsyncTask* task, ListType* list, AsyncTaskQueue::AsyncTaskQueueID queueID);
  void cancelAllWaiters(ListType* list, AsyncTaskQueue::AsyncTaskQueueID queueID, bool flag);
  // Reports a task used with a control of another class (see the .cpp); inline for the common case.
  static void validateAsyncTaskPriority(AsyncTaskPriority validationPriority, AsyncTask* asyncTask) {
    if (asyncTask && taskPriority(asyncTask) != validationPriority)
      reportPriorityMismatch(validationPriority, asyncTask);
  }

  AsyncTaskTracker* getTracker() { return &m_tracker; }
  // A queue ID outside 0 to 5 is a fatal assertion (it would index past m_asyncTaskQueue).
  AsyncTaskQueue* getAsyncTaskQueue(AsyncTaskQueue::AsyncTaskQueueID queueID) {
    if (static_cast<unsigned>(queueID) >= static_cast<unsigned>(AsyncTaskQueue::ASYNC_TASK_Q__NUM))
      badQueueID(queueID);
    return m_asyncTaskQueue[queueID];
  }
  AsyncTaskPriority getPriority() const { return m_priority; }

  void addToTimer(TimerWaitingObject* obj);
  void removeFromTimer(TimerWaitingObject* obj);
  static void timerCallback(ITimer::Cookie cookie);
  void timerCalled();
  size_t timerObjectCount();
  // Gives m_readySem after an insertion into the ready queue (see the .cpp for when it need not).
  void wakeDispatchThread();

  AsyncTaskThread m_asyncThread;
  Trigger m_readySem;
  AsyncTaskQueue* m_asyncTaskQueue[AsyncTaskQueue::ASYNC_TASK_Q__NUM];
  TimerMap m_timerWaitingObjectsMap;
  Mutex m_timerSetMutex;
  const AsyncTaskPriority m_priority;
  AsyncTaskTracker m_tracker;

 private:
  static AsyncTaskPriority taskPriority(const AsyncTask* task);
  static void reportPriorityMismatch(AsyncTaskPriority validationPriority, AsyncTask* asyncTask);
  [[noreturn]] static void badQueueID(AsyncTaskQueue::AsyncTaskQueueID queueID);

  Mutex m_timerPassLock;
};
