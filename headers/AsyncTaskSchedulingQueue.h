// AsyncTaskSchedulingQueue: serves many managed objects fairly to a few worker tasks.
//  - The user registers objects (opaque pointers) with addObject, producers mark an object as
//    having work (markWorkStatus), and workers loop: selectNextObjectForWork, work on the object
//    alone, releaseObject; when nothing is ready they park in waitForWork.
//  - Least recently served first: every object carries a logical timestamp, renewed at each
//    release, and the ready list is ordered by it. An object is never held by two workers.
//  - removeObject on an object a worker holds makes the calling task its exit waiter: the task is
//    resumed with RC_SUCCESS by the release, after which the object is gone. A second removal of
//    an object that is already leaving is refused (soft assertion, RC_OBJECT_UNDER_DESTRUCTION)
//    so the first remover is still resumed.
//  - The queue owns no task; misuse of the object protocol (unknown object, double add, release of
//    an object not held, removal of a held object without a task to wait) is a fatal assertion. A
//    null object is refused by addObject (soft assertion, RC_BAD_PARAMETERS).
// Thread-safety: every operation on objects may come from any thread and holds m_mutex from start
// to end; removeObject and waitForWork need the calling task (waitForWork's must be of the
// queue's priority; a remover of any priority is resumed on its own control). waitForWork takes
// only the event's lock. Lock order: m_mutex, then the event's lock
// and the control's ready queue, never the other way round.
// Wake-ups: a worker resumed from waitForWork, or a remover resumed by releaseObject, may destroy
// the queue once it knows no other thread uses it: the destructor takes m_mutex first, so a waker
// still inside an operation finishes before the members go.
#pragma once

#include <map>

#include "AsyncTaskSync.h"
#include "Defs.h"
#include "Mutex.h"
#include "StlMemShiledContainer.h"

class AsyncTask;

class AsyncTaskSchedulingQueue {
 public:
  struct ObjInfo {
    explicit ObjInfo(u64 a_timestamp)
        : m_timestamp(a_timestamp),
          m_bHasWork(false),
          m_bBusy(false),
          m_bInReadyList(false),
          m_exitWaiter(nullptr) {}
    u64 m_timestamp;
    bool m_bHasWork;
    bool m_bBusy;
    bool m_bInReadyList;
    AsyncTask* m_exitWaiter;
  };
  typedef StlMemShiledContainer<std::map<void*, ObjInfo>> ObjMap;
  typedef StlMemShiledContainer<std::map<u64, void*>> ReadyMap;

  explicit AsyncTaskSchedulingQueue(AsyncTaskPriority priority);
  // Managed objects are not touched. No worker may be parked in waitForWork any more.
  virtual ~AsyncTaskSchedulingQueue();
  AsyncTaskSchedulingQueue(const AsyncTaskSchedulingQueue&) = delete;
  AsyncTaskSchedulingQueue& operator=(const AsyncTaskSchedulingQueue&) = delete;

  // RC_SUCCESS, or RC_BAD_PARAMETERS (soft assertion, nothing registered) for a null object.
  int addObject(void* pObj);
  // RC_SUCCESS (removed now), RC_WAIT (held by a worker: pAsyncTask is resumed with RC_SUCCESS by
  // the release, which removes it) or RC_OBJECT_UNDER_DESTRUCTION (already leaving; refused).
  // A held object with a null pAsyncTask is a fatal assertion (nothing could wait for the release),
  // unless it is already leaving: that call is refused as any second removal is.
  int removeObject(void* pObj, AsyncTask* pAsyncTask);
  // The ready object served least recently, now busy; null when none is ready. With
  // bResetHasWork the worker takes all the work there is (the work flag is cleared).
  void* selectNextObjectForWork(bool bResetHasWork);
  // Whether the ready list is empty (managed objects may still exist).
  bool isEmpty();
  void releaseObject(void* pObj);
  void markWorkStatus(void* pObj, bool a_bHasWork);
  // RC_SUCCESS when a wake-up was pending (consumed), else RC_WAIT: parked without time limit
  // and resumed with RC_SUCCESS. A resumed worker must select again; the result may be null.
  int waitForWork(AsyncTask* pAsyncTask);

  // Snapshots, for diagnostics and tests.
  size_t getManagedCount();
  size_t getReadyCount();

 private:
  // With m_mutex held.
  void insertReady(ObjInfo& info, void* pObj);

  Mutex m_mutex;
  u64 m_latestTimestamp;
  ObjMap m_managedObjects;
  ReadyMap m_readyQueue;
  AsyncTaskEvent m_event;
};
