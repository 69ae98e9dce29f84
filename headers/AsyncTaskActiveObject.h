// Active objects: long-lived objects that own one task, their work loop.
//  - AsyncTaskActiveObject: base class. A derived class supplies one unit of work
//    (activeObjectWorkSingle) and optionally a period (getIntervalBetweenWorkCyclesMs). The loop
//    calls the unit again and again; when it reports RC_EMPTY the loop parks on a private task
//    semaphore limited to one unit, so wake-ups that arrive while one is pending merge into it.
//  - Destruction is cooperative: destroyAsync() asks for it and returns a future the loop sets to
//    true when it has ended; destroy() also blocks until then.
// Threads: the loop, and so every call of activeObjectWorkSingle, runs on the dispatch thread of
// the object's priority, one unit at a time. init, wakeupWorkTask, destroyAsync, destroy and
// isActive may be called from any thread, except that destroy refuses to block the dispatch
// thread of its own priority (that thread has to run the loop): there it logs a soft assertion
// naming the operation, requests nothing and returns false; a task waits instead on the future
// of destroyAsync through FrameGuard::executeFutureBool.
// Lock order: m_stateLock, then the semaphore's lock (the semaphore's lock is never held while
// m_stateLock is taken).
// Lifetime: the library never deletes an active object. Its owner deletes it once the destroy
// future is set (or, never initialised, at any time); the loop touches the object for the last
// time when it copies that future to set it. A task woken by the future may therefore destroy the
// object at once.
#pragma once

#include <atomic>

#include "AsyncTaskSync.h"
#include "Defs.h"
#include "Future.h"
#include "Mutex.h"
#include "Timer.h"

class AsyncTask;
class AsyncFrame;

class AsyncTaskActiveObject {
 public:
  // A priority other than Normal, Low or Lowest is reported (soft assertion) and Normal is used.
  explicit AsyncTaskActiveObject(AsyncTaskPriority priority);
  // Requests nothing: the owner ends the loop first (destroy or destroyAsync and its future).
  // Deleting an object whose loop has not ended is a fatal assertion; from the moment this
  // destructor starts, the loop calls nothing of the derived object any more. A derived class
  // that may be deleted with its loop running must end the loop in its own destructor (as
  // WorkQueue does): by the time this one runs, the derived members are gone.
  // Pure (with a body) so that the class stays abstract; see activeObjectWorkSingle.
  virtual ~AsyncTaskActiveObject() = 0;
  AsyncTaskActiveObject(const AsyncTaskActiveObject&) = delete;
  AsyncTaskActiveObject& operator=(const AsyncTaskActiveObject&) = delete;

  // Starts the work loop; the first unit runs at once. Once only, and not after a destroy request
  // (fatal assertions).
  virtual bool init();
  // destroyAsync, then blocks until the loop has ended; true. Refused (false, nothing requested)
  // on the dispatch thread of the object's priority.
  virtual bool destroy();
  // Asks the loop to end at its next turn. On an object that was never initialised no loop exists:
  // the future is set to true at once.
  virtual FutureBool destroyAsync();
  // One unit of work on the loop's task: RC_SUCCESS or RC_TIME_OUT (call again at once), RC_EMPTY
  // (wait for a wake-up or the interval), RC_YIELD (let other tasks run, then wait as RC_EMPTY),
  // RC_WAIT (the unit parked the task; its waker delivers one of the other four).
  // Every derived class supplies it. The body here is reached by a loop that outlives its object:
  // while this class's destructor runs, the object's virtual table is this class's, and a pure
  // function would end the process with the runtime's own message before the destructor's
  // assertion is written. It holds the loop until that assertion has stopped the process; reached
  // in any other way (a derived class without a unit), it is a fatal assertion.
  virtual RcStatus activeObjectWorkSingle(AsyncTask* task);
  // The longest idle wait in ms; ITimer::NEVER waits for a wake-up without limit.
  virtual u64 getIntervalBetweenWorkCyclesMs() const { return ITimer::NEVER; }

  bool isActive() const;
  // Any thread; merges with a wake-up already pending.
  void wakeupWorkTask();
  AsyncTaskPriority getPriority() const { return m_priority; }

  RcStatus workLoop(AsyncTask* task, AsyncFrame* frame);

 protected:
  const AsyncTaskPriority m_priority;
  FutureBool m_destroyFuture;
  // Written by any thread, read by the loop between units: atomics. The loop reads the destroy
  // flag only after being dispatched for the wake-up posted after the flag was stored, so relaxed
  // loads would do; the default ordering keeps the reasoning local.
  std::atomic<bool> m_isInit;
  std::atomic<bool> m_bDestroyPending;
  AsyncTaskSem m_workSemaphore;

 private:
  // Serialises init against destroyAsync, so that a request on an object never initialised sets
  // the future exactly once and init cannot start a loop after it.
  Mutex m_stateLock;
  // Set first thing by the destructor; the loop looks at it before each pass, and the base's unit
  // waits for it (see activeObjectWorkSingle).
  std::atomic<bool> m_bDeleting;
};
