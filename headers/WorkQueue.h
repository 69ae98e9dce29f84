// Work queue: ordered work items run one at a time on an active object's loop task.
//  - WorkQueueItem: one item, a frame function held as a function object. Allocated by the
//    caller with ASYNC_NEW and handed over to addWork: from then on the queue owns it (it becomes
//    the locals of the frame that runs it and is deleted with that frame).
//  - WorkQueueFrameLocals: the queue's record of one item with the future of its result.
//  - WorkQueue: an AsyncTaskActiveObject whose unit of work runs the oldest record. addWork
//    queues an item and returns a FutureStatus that receives the code the item's function
//    finished with; an item that parks its task delays the next one until it has finished.
// Threads: addWork may be called from any thread, tasks included. Every item's function runs on
// the dispatch thread of the queue's priority, and each future is set there. The destructor blocks
// until the loop has ended, so it must not run on that dispatch thread: there it logs a soft
// assertion naming the operation and then stops the process with a fatal assertion, since it can
// neither wait for the loop nor leave the loop running over a freed object.
// Lock order: m_lock, then the work semaphore's lock (addWork wakes the loop under m_lock).
// Destruction begins with destroyAsync (called by destroy and by the destructor, or by the owner):
// records still queued then, and items handed to addWork afterwards, are completed at once with
// RC_ABORTED and freed unrun; the item in progress finishes first. Whoever is woken by an
// item's future may delete the queue (off its dispatch thread): the destructor waits for the loop.
#pragma once

#include <deque>
#include <functional>

#include "AsyncFrame.h"
#include "AsyncTaskActiveObject.h"
#include "Defs.h"
#include "Future.h"
#include "Mutex.h"
#include "StlMemShiledContainer.h"

class AsyncTask;

class WorkQueueItem : public FrameLocals {
 public:
  typedef std::function<RcStatus(AsyncTask*, AsyncFrame*)> Func;
  explicit WorkQueueItem(Func func) : m_pFunc(std::move(func)) {}
  ~WorkQueueItem() override {}

  // Runs as a frame function on the frame it is given: it builds its own FrameGuard on it.
  Func m_pFunc;
};

class WorkQueueFrameLocals : public FrameLocals {
 public:
  explicit WorkQueueFrameLocals(WorkQueueItem* userEntry) : m_userEntry(userEntry), m_future(true) {}
  ~WorkQueueFrameLocals() override {}

  WorkQueueItem* m_userEntry;
  FutureStatus m_future;
};

class WorkQueue : public AsyncTaskActiveObject {
 public:
  // The loop is running when the constructor returns.
  explicit WorkQueue(AsyncTaskPriority priority);
  ~WorkQueue() override;
  // Closes the queue: what is queued and what is added from now on is completed with RC_ABORTED
  // at once; then asks the loop to end after the item in progress (see AsyncTaskActiveObject).
  FutureBool destroyAsync() override;

  // Takes ownership of userEntry. A null item or one with an empty function is refused: a soft
  // assertion naming addWork and a future already set to RC_BAD_PARAMETERS; after destruction
  // began, a future already set to RC_ABORTED.
  FutureStatus addWork(WorkQueueItem* userEntry);

  RcStatus activeObjectWorkSingle(AsyncTask* task) override;
  RcStatus processQueue(AsyncTask* task, AsyncFrame* frame);
  RcStatus userProcessQueueWrapper(AsyncTask* task, AsyncFrame* frame);

  // Records waiting to run (not the one in progress); a snapshot.
  size_t getQueueLength();

 protected:
  // The caller holds m_lock.
  void addWorkItemToQueue(WorkQueueFrameLocals* record);
  // Oldest record, or null.
  WorkQueueFrameLocals* checkAndExtractWork();

  StlMemShiledContainer<std::deque<WorkQueueFrameLocals*>> m_reqQueue;
  Mutex m_lock;
  bool m_verbose;

 private:
  // Completes a record that will never run and frees it with its item.
  static void abortRecord(WorkQueueFrameLocals* record);

  // Set under m_lock by destroyAsync; addWork refuses from then on.
  bool m_closed;
};
