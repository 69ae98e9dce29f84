// Task-level synchronization: primitives on which a task waits by parking (its frame returns
// RC_WAIT) instead of blocking its dispatch thread.
//  - AsyncTaskSem: counting semaphore with an optional limit, timed waits, cancel; ordinary
//    threads use decrementSync. AsyncTaskMutex: the same, used as a lock (counter at most 1).
//  - AsyncTaskSemForDummies: a guard for one user taking one unit at a time; gives it back once.
//  - AsyncTaskRW: reader/writer lock, strictly first come, first served (no writer starvation).
//  - AsyncTaskEvent: manual- or auto-reset event with timed waits; set/pulse from any thread.
//  - AsyncTaskBlocker: admits users (use/endUse) until a quiesce starts, then lets one or more
//    tasks wait until the admitted users have left.
//  - validateAsyncTaskPriority: reports a task handed to a primitive of another priority.
// Every primitive is bound to one priority: it parks and releases tasks through that class's
// control, and every task that waits on it must be of that class.
// Thread-safety: each primitive's own m_lock serialises its operations. Wait operations
// (decrement, acquire, waitFor, quiesce) run on the waiting task's dispatch thread; releasing
// operations (increment, release, set, pulse, cancel, endUse) may come from any thread; the
// control's timer thread calls timerCalled. Lock order: the primitive's lock, then the control's
// locks (waiter registries, ready queue, timer registry), never the other way round.
// The Sync operations block the calling thread and must not run on the dispatch thread of the
// primitive's priority (that thread would wait for a task only it can run).
// Destruction: every primitive here may be destroyed by a task it has just woken (a waiter handed
// a unit, the lock, the signal, or a time-out), even while the waking call is still returning:
// the destructor takes m_lock first, so it waits for the waking call to let go, and no waking
// call touches the primitive after unlocking (AsyncTaskEvent readies its tasks after unlocking,
// from a list on the waker's stack). The same holds for a blocker's owner once it sees no user
// left. The owner must still make sure no task is parked on the primitive and no other thread is
// about to call into it.
// Misuse: a primitive built for a priority other than Normal, Low or Lowest reports it (soft
// assertion) and uses Normal; a null task where a wait would park is a fatal assertion.
#pragma once

#include <atomic>

#include "AsyncTaskControl.h"
#include "Defs.h"
#include "Mutex.h"
#include "Timer.h"

class AsyncTask;
class AsyncTaskSemForDummies;

// Soft assertion when asyncTask is not null, the priority check is switched on
// ("t_AsyncTaskAssertOnWrongPriority") and the task's priority differs; nothing else happens.
void validateAsyncTaskPriority(AsyncTaskPriority validationPriority, AsyncTask* asyncTask);

namespace asynctask_internal {
// Internal to the library; users must not depend on it.
// For an object that keeps a priority for life (the primitives here, the active object, the runner
// pool): a priority other than Normal, Low or Lowest is reported by a soft assertion whose text
// starts with `family` ("AsyncTaskSync ") and replaced by Normal; a valid one is returned as is.
AsyncTaskPriority checkedPriority(AsyncTaskPriority priority, const char* family);
}  // namespace asynctask_internal

class AsyncTaskSem : public AsyncTaskControl::TimerWaitingObject {
 public:
  typedef AsyncTaskControl::ListType ListType;

  AsyncTaskSem(AsyncTaskPriority priority, u32 count);
  // Tasks still parked are reported (soft assertion) and left parked; waits until the control's
  // timer has let go of the semaphore (up to about two timer periods if it had timed waiters).
  ~AsyncTaskSem() override;
  AsyncTaskSem(const AsyncTaskSem&) = delete;
  AsyncTaskSem& operator=(const AsyncTaskSem&) = delete;

  // RC_SUCCESS: a unit was taken. RC_WAIT: parked at the back (timeout in ms, ITimer::NEVER for
  // none); resumed with RC_SUCCESS (handed a unit), RC_TIME_OUT or RC_ABORTED.
  RcStatus decrement(AsyncTask* asyncTask, u64 timeout);
  // Hands units to parked tasks in arrival order, the rest goes to the counter. RC_ERROR (and no
  // change) when the limit would be exceeded, or, without a limit, when the counter would pass
  // 2^32-1 (then with a soft assertion); *prevCount gets the counter on entry either way.
  RcStatus increment(u32 incrementCount, u32* prevCount);
  // For ordinary threads: run decrement in a task of this semaphore's priority and block.
  void decrementSync();
  RcStatus decrementSync(u64 timeout);
  // 0 removes the limit. Returns 0, or 1 (refused) when the counter is above maxCount.
  int modifyMaxCount(u32 maxCount, u32 flags);
  // RC_SUCCESS (resumed with RC_ABORTED) or RC_OBJECT_DOESNT_EXIST when not parked here (also
  // for a null task). A task that is not parked here is never dereferenced.
  RcStatus cancel(AsyncTask* asyncTask);
  void cancelAll();
  bool timerCalled(u64 now) override;

  // Snapshots, for diagnostics and tests.
  u32 getCounter();
  u32 getMaxCount();
  size_t getWaitersCount();
  AsyncTaskPriority getPriority() const { return m_priority; }

 protected:
  friend class AsyncTaskSemForDummies;

  // Guard waits: a guard whose task is parked here is linked in m_parkedGuards, so that the
  // guard learns of the grant (or of any other end of the wait) before its task may be freed.
  RcStatus decrementForGuard(AsyncTaskSemForDummies* guard, AsyncTask* asyncTask);
  RcStatus cancelForGuard(AsyncTaskSemForDummies* guard);
  void unlinkGuard(AsyncTaskSemForDummies* guard);
  // Caller holds m_lock; asyncTask has just left m_asyncTasksQ.
  void forgetGuardWait(AsyncTask* asyncTask);
  // Caller holds m_lock; asyncTask is in m_asyncTasksQ (checked without dereferencing it).
  bool isParkedHere(AsyncTask* asyncTask) const;

  Mutex m_lock;
  ListType m_asyncTasksQ;
  u32 m_counter;
  u32 m_maxCount;
  const AsyncTaskPriority m_priority;
  AsyncTaskSemForDummies* m_parkedGuards;
};

// A semaphore of one unit used as a lock. Its counter is limited to 1, so releasing a free mutex
// is refused with RC_ERROR instead of letting two holders in.
class AsyncTaskMutex : public AsyncTaskSem {
 public:
  explicit AsyncTaskMutex(AsyncTaskPriority priority);
  ~AsyncTaskMutex() override;

  RcStatus acquire(AsyncTask* asyncTask, u64 timeout) { return decrement(asyncTask, timeout); }
  int release() { return increment(1, nullptr); }
  void acquireSync() { decrementSync(ITimer::NEVER); }
  RcStatus acquireSync(u64 timeout) { return decrementSync(timeout); }
};

// Guards a semaphore for one user that holds at most one unit: remembers an outstanding
// decrement (granted or parked) so the unit goes back exactly once and a parked wait can be
// abandoned. A null semaphore makes every operation a no-op. m_lock is held across the calls
// into the semaphore (lock order: guard, then semaphore). Not copyable.
// The guard remembers its task only while the task is parked: the semaphore clears m_asyncTask
// (under the semaphore's lock) when the wait ends, so abortWait never reaches a task that has
// been granted and may since have ended, nor another task later built at the same address.
class AsyncTaskSemForDummies {
 public:
  explicit AsyncTaskSemForDummies(AsyncTaskSem* sem);
  ~AsyncTaskSemForDummies();
  AsyncTaskSemForDummies(const AsyncTaskSemForDummies&) = delete;
  AsyncTaskSemForDummies& operator=(const AsyncTaskSemForDummies&) = delete;

  // Decrement without deadline. With a decrement outstanding: RC_SUCCESS at once when
  // mightBeAlreadyTaken, else a soft assertion and a new decrement.
  RcStatus decrement(AsyncTask* asyncTask, bool mightBeAlreadyTaken);
  void increment();
  // Cancels the outstanding wait if still parked (resumed with RC_ABORTED); a granted unit stays
  // outstanding so that increment gives it back.
  void abortWait();
  bool isDecremented();

 private:
  friend class AsyncTaskSem;

  AsyncTaskSem* m_sem;
  Mutex m_lock;
  bool m_wasDecremeted;
  // The parked task of the outstanding decrement, or null once it is granted or its wait ended;
  // non-null exactly while this guard is linked in m_sem's m_parkedGuards. Written under m_sem's
  // lock; read there, or (relaxed) under m_lock alone, where it can only go from set to null.
  std::atomic<AsyncTask*> m_asyncTask;
  AsyncTaskSemForDummies* m_nextParkedGuard;
};

// Reader/writer lock. Once a task is parked, new readers queue behind it even while the lock is
// held shared; one release grants either the run of readers at the head or the writer at the head.
class AsyncTaskRW {
 public:
  typedef AsyncTaskControl::ListType ListType;
  enum AcquireFlags { RW_FLAG_TRY = 0x1, RW_FLAG_EXCLUSIVE = 0x8 };
  static const u32 EXCLUSIVE_HOLDER = 0xFFFFFFFF;

  explicit AsyncTaskRW(AsyncTaskPriority priority);
  // Parked tasks are neither inspected nor released. Takes m_lock first, so a task just granted
  // the lock may destroy it while the releasing thread is still inside release().
  ~AsyncTaskRW();
  AsyncTaskRW(const AsyncTaskRW&) = delete;
  AsyncTaskRW& operator=(const AsyncTaskRW&) = delete;

  // flags: RW_FLAG_EXCLUSIVE for write (else read), RW_FLAG_TRY to answer RC_ERROR instead of
  // parking. RC_WAIT: resumed with RC_SUCCESS once the lock is the task's, or RC_ABORTED.
  // Waits have no deadline (a deadline left in the task by an earlier timed wait is cleared).
  RcStatus acquire(u32 flags, AsyncTask* asyncTask);
  // Releases one hold (the caller is not compared with the holder); releasing a free lock is a
  // fatal assertion.
  void release();
  // flags and bReturnWithDispatch are unused. RC_SUCCESS or RC_OBJECT_DOESNT_EXIST (also for a
  // null task); a task that is not parked here is never dereferenced.
  int cancel(u32 flags, bool bReturnWithDispatch, AsyncTask* asyncTask);
  // Every parked task is resumed with RC_ABORTED; holders are unaffected. asyncTask (the caller's)
  // only has its priority validated.
  void cancelAll(u32 flags, AsyncTask* asyncTask);
  static AsyncTask* getTopQueue(ListType* asyncTasksQ, AsyncTaskQueue::AsyncTaskQueueID queueID);

  // Snapshots: 0 free, EXCLUSIVE_HOLDER held exclusive, else the number of readers.
  u32 getHolderCount();
  size_t getWaitersCount();
  AsyncTaskPriority getPriority() const { return m_priority; }

 private:
  Mutex m_lock;
  ListType m_asyncTasksQ;
  u32 m_holderCount;
  AsyncTask* m_writeHolderAsyncTask;
  const AsyncTaskPriority m_priority;
};

// Event with manual reset (stays signalled until reset; a release frees every parked task) or
// auto reset (a successful wait consumes the signal; a release frees up to tasksNum tasks).
// A new event is manual-reset and not signalled. set and pulse hand the released tasks to the
// ready queue after m_lock is released, from a list only the calling thread sees.
class AsyncTaskEvent : public AsyncTaskControl::TimerWaitingObject {
 public:
  typedef AsyncTaskControl::ListType ListType;
  enum ModeFlags { EVENT_MANUAL_RESET = 0x1, EVENT_SIGNALED = 0x2 };
  enum WaitFlags { EVENT_WAIT_PARK = 0x2 };

  explicit AsyncTaskEvent(AsyncTaskPriority priority);
  // Tasks still parked are reported (soft assertion) and left parked; waits until the control's
  // timer has let go of the event.
  ~AsyncTaskEvent() override;
  AsyncTaskEvent(const AsyncTaskEvent&) = delete;
  AsyncTaskEvent& operator=(const AsyncTaskEvent&) = delete;

  // Bit 0x1: manual reset when set, auto reset when clear. The signalled state is kept.
  void setMode(u32 flags);
  // RC_SUCCESS (signalled), RC_WAIT (parked, only with EVENT_WAIT_PARK in flags; resumed with
  // RC_SUCCESS, RC_TIME_OUT or, after cancelAll, RC_ABORTED) or RC_ERROR (not signalled).
  RcStatus waitFor(AsyncTask* asyncTask, u32 flags, u64 timeout);
  void set(int tasksNum);
  void pulse(int tasksNum);
  void reset();
  // Resumes every parked task with RC_ABORTED, front first; the signalled state is kept.
  void cancelAll();
  bool timerCalled(u64 now) override;
  // With m_lock held: moves up to tasksNum parked tasks to asyncTasksQ (as ASYNC_TASK_Q_ID__USER);
  // true if any was moved.
  bool dispatchWaiters(ListType* asyncTasksQ, int tasksNum);

  // Snapshots, for diagnostics and tests.
  bool isSignaled();
  bool isManualReset();
  size_t getWaitersCount();
  AsyncTaskPriority getPriority() const { return m_priority; }

 private:
  Mutex m_lock;
  ListType m_asyncTasksQ;
  u32 m_flags;
  const AsyncTaskPriority m_priority;
};

// Quiesce blocker: use() admits users until a quiesce (or block) starts; quiesce parks the
// calling task until the last admitted user calls endUse. The flag stays set until init().
// The last endUse sets the event with m_lock held (lock order: blocker, event, control), so a
// quiescer that sees no user left cannot destroy the blocker, or init() it, while that set is
// still to come. m_lock is never held while the event is waited on.
class AsyncTaskBlocker {
 public:
  explicit AsyncTaskBlocker(AsyncTaskPriority priority);
  ~AsyncTaskBlocker();
  AsyncTaskBlocker(const AsyncTaskBlocker&) = delete;
  AsyncTaskBlocker& operator=(const AsyncTaskBlocker&) = delete;

  // Back to open, no users, event reset.
  void init();
  // 0 admitted, 1 refused (a quiesce has started).
  int use();
  // Without a matching use: soft assertion, the counter stays at 0.
  void endUse();
  // RC_SUCCESS (no user inside) or RC_WAIT (resumed with RC_SUCCESS by the last endUse).
  RcStatus quiesce(AsyncTask* task);
  // quiesce from an ordinary thread, in a task of the blocker's priority; true on RC_SUCCESS.
  bool quiesceSync();
  void block();
  // Waits for the admitted users after an earlier block(); without one it may wait for ever.
  int quiesceOnBlocked(AsyncTask* task);
  // Whether a quiesce or block has started (not whether the users have left).
  bool isQuiesced();

  u32 getUserCount();
  AsyncTaskPriority getPriority() const { return m_quiesceEvent.getPriority(); }

 private:
  Mutex m_lock;
  bool m_bQuiesceStarted;
  u32 m_userCounter;
  AsyncTaskEvent m_quiesceEvent;
};
