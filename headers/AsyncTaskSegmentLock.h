// Segment lock: serialises tasks that work on overlapping ranges [offset, offset + length) of a
// linear space.
//  - ISegmentLockItem: implemented by the lock's users. An item names its range and carries the
//    event its task parks on while the item waits; the lock keeps only pointers, never owns or
//    destroys an item, and identifies it by its address.
//  - AsyncTaskSegmentLock: acquire grants an item at once when it overlaps nothing granted and
//    nothing waiting; otherwise the item queues and its task parks on the item's event. Among
//    overlapping requests the order of arrival is kept; release examines only the head of the
//    waiting queue, so an item behind a blocked head waits too.
// Thread-safety: m_lockGuardList serialises every operation. acquire runs on the task's dispatch
// thread; release and cancelAll may come from any thread. The lock calls into the items' events
// with m_lockGuardList held: lock order segment lock, event lock, control locks.
// Item events: an event must be of the acquiring task's priority and must not be signalled when
// acquire makes the item wait (a signalled event lets acquire return RC_SUCCESS while the item
// stays queued). A grant sets the event; with a manual-reset event reset it before reusing the item.
// Destruction: a task whose item has just been granted (or whose wait cancelAll ended) may destroy
// the lock, and its own item, at once: ~AsyncTaskSegmentLock takes m_lockGuardList first, so it
// waits for the release or cancelAll that woke the task. Items are the user's: keep each, and its
// event, alive until release has taken it off the granted list (or cancelAll has forgotten it).
// Misuse: a null item, or an item without an event, is a fatal assertion in acquire.
#pragma once

#include "AsyncTaskControl.h"
#include "Defs.h"
#include "Mutex.h"
#include "OptimizedList.h"
#include "StlMemShiledContainer.h"

class AsyncTask;
class AsyncTaskEvent;

class ISegmentLockItem {
 public:
  virtual AsyncTaskEvent* getEvent() = 0;
  virtual u64 getOffset() const = 0;
  virtual u32 getLength() const = 0;
  virtual ~ISegmentLockItem() {}
};

class AsyncTaskSegmentLock {
 public:
  typedef StlMemShiledContainer<OptimizedList<ISegmentLockItem*>> SegmentLockItemList;

  explicit AsyncTaskSegmentLock(AsyncTaskPriority priority);
  // Items and parked tasks are not touched: end every wait (release or cancelAll) first.
  ~AsyncTaskSegmentLock();
  AsyncTaskSegmentLock(const AsyncTaskSegmentLock&) = delete;
  AsyncTaskSegmentLock& operator=(const AsyncTaskSegmentLock&) = delete;

  // RC_SUCCESS (granted) or the item event's waitFor (RC_WAIT: resumed with RC_SUCCESS when the
  // item is granted, or RC_ABORTED by cancelAll).
  RcStatus acquire(AsyncTask* asyncTask, ISegmentLockItem* item);
  // Gives a granted item back and grants waiting items from the head while the head overlaps
  // nothing granted. Releasing an item that is still waiting leaves it waiting.
  void release(ISegmentLockItem* item);
  // Resumes the task of every waiting item with RC_ABORTED and forgets all items, granted ones
  // included (their later release finds nothing to remove).
  void cancelAll();

  bool checkIntersection(const ISegmentLockItem* item, u64 offset, u32 length);
  bool checkIntersectionInList(SegmentLockItemList* list, const ISegmentLockItem* item);
  void removeItemFromList(SegmentLockItemList* list, ISegmentLockItem* item);

  // Snapshots, for diagnostics and tests.
  size_t getActiveCount();
  size_t getWaitingCount();
  AsyncTaskPriority getPriority() const { return m_priority; }

 private:
  Mutex m_lockGuardList;
  SegmentLockItemList m_activeSegments;
  SegmentLockItemList m_WaitingSegments;
  const AsyncTaskPriority m_priority;
};
