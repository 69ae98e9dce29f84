// AsyncTaskActiveRunner: a pool of runner tasks of one priority class that execute actions handed
// to it from any thread.
//  - IRunnerAction: the user's action, created by tracked allocation; run(task) is called once on
//    a runner's task and may park it (RC_WAIT). The pool owns an accepted action and destroys it
//    after its result has been delivered.
//  - run(action, level) queues the action and returns its FutureStatus at once; the future is
//    set on the pool's dispatch thread to the action's final code, before the action is
//    destroyed. Higher levels are served first, FIFO within a level. A null action is refused
//    (soft assertion, a future already set to RC_BAD_PARAMETERS).
//  - Actions wait in a PriorityQueue counted by a task semaphore; each runner's frame loops: wait
//    on the semaphore, take the next entry, run it, deliver, destroy, wait again. All runners
//    share the one dispatch thread of their class, so the number of runners bounds how many
//    actions are in progress (started and parked) at once.
//  - ~AsyncTaskActiveRunner runs every action queued before it, then stops the runners (one stop
//    marker each, at level 0) and blocks until all have ended. On the pool's own dispatch thread
//    it cannot block: it reports a soft assertion and returns at once, the runners still run the
//    queued actions and stop, and the last of them to end frees the feeder queue and the runner
//    objects (see the .cpp).
// Thread-safety: run may be called from any thread, tasks of any priority included; the
// destructor from an ordinary thread (or, refused as above, from the pool's dispatch thread).
// Action code, future delivery (and so the future's observers) and action destruction run on the
// pool's dispatch thread. Lock order: the feeder queue's m_actionsLock is a leaf held only around
// the priority-queue operation; the semaphore's lock is taken after it is released.
// Wake-ups: a task woken by an action's future (an observer) may destroy the pool only from an
// ordinary thread; the action itself may destroy its pool (the refused, non-blocking form).
#pragma once

#include <functional>
#include <vector>

#include "AsyncFrame.h"
#include "AsyncTaskQueue.h"
#include "AsyncTaskSync.h"
#include "Defs.h"
#include "Future.h"
#include "Mutex.h"
#include "PriorityQueue.h"
#include "StlMemShiledContainer.h"

class AsyncTask;

class IRunnerAction {
 public:
  virtual ~IRunnerAction() {}
  virtual RcStatus run(AsyncTask* task) = 0;
};

class AsyncTaskActiveRunner {
 public:
  typedef std::function<void(AsyncTaskPriority, AsyncTaskQueue::AsyncTaskQueueID, AsyncFrame*)>
      TEST_ASYNC_TASK_CREATOR_FUNC;

  // One queued entry. A null m_action is a stop marker for the runner that takes it.
  class RunnerPendingAction {
   public:
    RunnerPendingAction(IRunnerAction* action, FutureStatus future) : m_action(action), m_future(future) {}
    ~RunnerPendingAction();
    RunnerPendingAction(const RunnerPendingAction&) = delete;
    RunnerPendingAction& operator=(const RunnerPendingAction&) = delete;

    u32 getItemSizeBytes() const { return 0; }
    u64 getAllowenceContext() const { return 0; }
    bool isAllowed() const { return true; }

    IRunnerAction* m_action;
    FutureStatus m_future;
  };

  // The feeder queue shared by the runners of one pool; no capacity limit.
  class RunnerExecutionActionQueue {
   public:
    RunnerExecutionActionQueue(AsyncTaskPriority priority, u32 nActionsPriorities);
    RunnerExecutionActionQueue(const RunnerExecutionActionQueue&) = delete;
    RunnerExecutionActionQueue& operator=(const RunnerExecutionActionQueue&) = delete;

    FutureStatus enqueue(IRunnerAction* action, u32 actionPriority);
    // The next entry (highest level first), or null; the caller owns it.
    RunnerPendingAction* getExecutionAction();
    // RC_SUCCESS when an entry is counted, else RC_WAIT: the task parks on m_actionsPending.
    RcStatus waitForExecutionAction(AsyncTask* task);
    // Completes every entry still queued with RC_ABORTED and frees it; for the pool's teardown.
    void abortQueued();

    PriorityQueue<RunnerPendingAction*> m_actions;
    Mutex m_actionsLock;
    AsyncTaskSem m_actionsPending;
  };

  // A runner: starts one task whose single frame runs runnerLoop. It keeps no reference to it. A
  // priority other than Normal, Low or Lowest is reported (soft assertion) and Normal is used.
  class Runner {
   public:
    Runner(AsyncTaskPriority priority, RunnerExecutionActionQueue* queue);
    virtual ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    RcStatus runnerLoop(AsyncTask* task, AsyncFrame* frame);

    // When set, runners created afterwards hand their first frame to it instead of creating a
    // task. Set and cleared only while no pool is being built.
    static TEST_ASYNC_TASK_CREATOR_FUNC s_asyncTaskCreatorOverrideFunc_ForTestsOnly;
  };

  typedef StlMemShiledContainer<std::vector<Runner*>> RunnerList;

  // A priority other than Normal, Low or Lowest is reported (soft assertion) and Normal is used;
  // a count of runners above 65536, or of action levels above 1024, is reported (warning) and the
  // bound is used.
  AsyncTaskActiveRunner(u32 nRunners, AsyncTaskPriority priority, u32 nActionsPriorities);
  ~AsyncTaskActiveRunner();
  AsyncTaskActiveRunner(const AsyncTaskActiveRunner&) = delete;
  AsyncTaskActiveRunner& operator=(const AsyncTaskActiveRunner&) = delete;

  // actionPriority: 0 to nActionsPriorities - 1, the higher served first.
  FutureStatus run(IRunnerAction* action, u32 actionPriority);

  AsyncTaskPriority getPriority() const { return m_priority; }

 private:
  // First: the members below are built for it.
  const AsyncTaskPriority m_priority;
  RunnerList m_runners;
  // On the heap, owned by the pool: a destroy refused on the dispatch thread leaves it to the
  // runners until the last of them has ended.
  RunnerExecutionActionQueue* m_queue;
};

// The runner frame's locals.
class AsyncTaskPoolLocals : public FrameLocals {
 public:
  explicit AsyncTaskPoolLocals(AsyncTaskActiveRunner::RunnerExecutionActionQueue* queue)
      : m_queue(queue), m_exectionAction(nullptr) {}
  ~AsyncTaskPoolLocals() override;

  AsyncTaskActiveRunner::RunnerExecutionActionQueue* m_queue;
  AsyncTaskActiveRunner::RunnerPendingAction* m_exectionAction;
};
