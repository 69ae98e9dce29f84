// AsyncTaskActiveRunner: a pool of runner tasks of one priority class that execute actions handed
// to it from any thread.
//  - IRunnerAction: the user's action, created by tracked allocation; run(task) is called once on
//    a runner's task and may park it (RC_WAIT). The pool owns an accepted action and destroys it
//    after its result has been delivered.
//  - run(action, level) queues the action and returns its FutureStatus at once; the future is
//    set on the pool's dispatch thread to the action's final code, before the action is
//    destroyed. Higher levels are served first, FIFO within a level. A null action is refused
//    (soft assertion, a future already set to RC_BAD_PARAMETERS).
//  - run pushes the entry onto the feeder queue's lock-free arrival stack; the runners (all on one
//    dispatch thread) move what has arrived into a PriorityQueue in one exchange whenever they
//    take an entry. A poster rings the task semaphore only when no runner is awake and one is
//    idle (parked on it): a runner that is awake takes everything that arrives without being
//    told, entry after entry in the same dispatch (128 at most; it then goes to the back of the
//    ready queue, still awake, so the other tasks of its class get their turns). Each runner's
//    frame loops: take the next entry if one is in view, else announce itself idle and wait on
//    the semaphore; run the action, deliver, destroy, take again. All runners share the one dispatch thread
//    of their class, so the number of runners bounds how many actions are in progress (started and parked) at
//    once; a runner whose action parks it hands the entries in view to an idle one.
//  - ~AsyncTaskActiveRunner runs every action queued before it, then stops the runners (one stop
//    marker each, at level 0) and blocks until all have ended. On the pool's own dispatch thread
//    it cannot block: it reports a soft assertion and returns at once, the runners still run the
//    queued actions and stop, and the last of them to end frees the feeder queue and the runner
//    objects (see the .cpp).
// Thread-safety: run may be called from any thread, tasks of any priority included; the
// destructor from an ordinary thread (or, refused as above, from the pool's dispatch thread).
// Action code, future delivery (and so the future's observers) and action destruction run on the
// pool's dispatch thread. Locks: run takes none but, when it wakes a runner, the semaphore's; the
// runners take none of the feeder queue's own (its PriorityQueue is theirs alone).
// Cost of run: the future's state and the pending entry (two tracked allocations), one
// compare-and-swap and one increment on the arrival stack's cache line, one load of the wake-up
// word; the semaphore only when the runners sleep.
// Wake-ups: a task woken by an action's future (an observer) may destroy the pool only from an
// ordinary thread; the action itself may destroy its pool (the refused, non-blocking form).
#pragma once

#include <atomic>
#include <functional>
#include <utility>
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
class AsyncTaskPoolLocals;

class IRunnerAction {
 public:
  virtual ~IRunnerAction() {}
  virtual RcStatus run(AsyncTask* task) = 0;
};

class AsyncTaskActiveRunner {
 public:
  typedef std::function<void(AsyncTaskPriority, AsyncTaskQueue::AsyncTaskQueueID, AsyncFrame*)>
      TEST_ASYNC_TASK_CREATOR_FUNC;

  // One queued entry. A null m_action is a stop marker for the runner that takes it. Linked into
  // the feeder queue's PriorityQueue through its own hook.
  class RunnerPendingAction : public PriorityQueueHook<RunnerPendingAction*> {
   public:
    RunnerPendingAction(IRunnerAction* action, FutureStatus future, u32 level = 0)
        : m_action(action), m_future(std::move(future)), m_level(level), m_next(nullptr) {}
    ~RunnerPendingAction();
    RunnerPendingAction(const RunnerPendingAction&) = delete;
    RunnerPendingAction& operator=(const RunnerPendingAction&) = delete;

    u32 getItemSizeBytes() const { return 0; }
    u64 getAllowenceContext() const { return 0; }
    bool isAllowed() const { return true; }

    IRunnerAction* m_action;
    FutureStatus m_future;
    // The level it was queued at, and its link on the feeder queue's arrival stack.
    u32 m_level;
    RunnerPendingAction* m_next;
  };

  // The feeder queue shared by the runners of one pool; no capacity limit.
  class RunnerExecutionActionQueue {
   public:
    RunnerExecutionActionQueue(AsyncTaskPriority priority, u32 nActionsPriorities);
    // Takes m_actions out of the memory report before anything it reports from goes.
    ~RunnerExecutionActionQueue();
    RunnerExecutionActionQueue(const RunnerExecutionActionQueue&) = delete;
    RunnerExecutionActionQueue& operator=(const RunnerExecutionActionQueue&) = delete;

    // Any thread. Wakes an idle runner only when no runner is awake. On an ordinary thread it may
    // first wait while more than 65,536 entries are queued and the runners are taking them. A
    // level out of range is
    // reported by the priority queue when a runner takes the entry, and served at the top level.
    FutureStatus enqueue(IRunnerAction* action, u32 actionPriority);
    // The next entry (highest level first), or null; the caller owns it. Runners only.
    RunnerPendingAction* getExecutionAction();
    // True when an entry has arrived or waits in m_actions. Runners only.
    bool hasWorkInView();

    // The runners' wake-up protocol; all on the pool's dispatch thread. A runner is awake from the
    // moment it looks for work (or a unit is handed to it) until it announces itself idle, its
    // action parks it, or it ends; *awake remembers whether the calling runner is counted so.
    void becomeAwake(bool* awake);
    // RC_SUCCESS: work in view, go on awake. RC_WAIT: parked on m_actionsPending as idle, resumed
    // (awake) by the poster or runner that claims it. The runner must be awake.
    RcStatus waitForExecutionAction(AsyncTask* task, bool* awake);
    // For a runner that stops looking for work (its action parks it, or it ends): no longer
    // awake, and when entries are in view and no runner is awake, an idle one is woken for them.
    void stopLooking(bool* awake);

    // Completes every entry still queued with RC_ABORTED and frees it, waiting for enqueue calls
    // still in flight; for the pool's teardown, once no runner is left.
    void abortQueued();

    // Where the memory report reads the feeder queue's count from. A base built before the
    // priority queue, which the report may call as soon as it has registered itself: until the
    // owning queue has built the counters and says so, the count reads 0.
    struct FeederCounters {
      FeederCounters(const std::atomic<u64>* queued, const std::atomic<u64>* taken)
          : m_queued(queued), m_taken(taken), m_built(false) {}
      const std::atomic<u64>* m_queued;
      const std::atomic<u64>* m_taken;
      // Set (release) at the end of the owner's constructor; read by the report (acquire).
      std::atomic<bool> m_built;
    };

    // The memory report's item count: every entry queued and not yet taken, the ones still on
    // the arrival stack included.
    class FeederActions : public FeederCounters, public PriorityQueue<RunnerPendingAction*> {
     public:
      FeederActions(u32 nPriorities, const std::atomic<u64>* queued, const std::atomic<u64>* taken)
          : FeederCounters(queued, taken),
            PriorityQueue<RunnerPendingAction*>(nPriorities, "ExecutionActionFeederQueue", true) {}
      std::size_t getItemCount() override;
    };

    // Touched only by the runners, all on the pool's dispatch thread, and by the teardown once
    // they have ended; the memory report reads its count from the atomics below.
    FeederActions m_actions;
    // Serialises teardowns (abortQueued); the runners need no lock.
    Mutex m_actionsLock;
    // A unit wakes one idle runner; units are handed out only by the wake-up protocol.
    AsyncTaskSem m_actionsPending;

   private:
    // Moves everything on the arrival stack into m_actions, oldest first.
    void takeArrivals();
    // Claims one idle runner and hands it a unit, when one is idle and none is awake.
    void wakeIdleRunner();
    // On an ordinary thread, while the runners are far behind the entry `ticket` and keep taking
    // entries: waits for them to catch up, so that a poster faster than its pool does not grow
    // the queue without bound.
    void waitWhileFarBehind(u64 ticket);

    // (Padding keeps each group on a cache line of its own, so that posters and the runner take
    // a line from each other only once per batch; the queue is a tracked object, aligned to 16
    // bytes only, hence no alignas.)
    char m_padBeforeArrivals[64];
    // Entries pushed by enqueue, newest first, linked through m_next: pushed with a
    // compare-and-swap, taken whole with one exchange (acquire), so the runner sees each entry
    // complete.
    std::atomic<RunnerPendingAction*> m_arrivals;
    char m_padBeforeQueued[64 - sizeof(void*)];
    // The enqueue calls begun and those done with the queue: posters only (relaxed and release),
    // read by the memory report and the teardown.
    std::atomic<u64> m_queued;
    std::atomic<u64> m_posted;
    // The m_taken count at which a waiting poster last found the runners held up.
    std::atomic<u64> m_stalledAt;
    char m_padBeforeTaken[64 - 3 * sizeof(u64)];
    // Entries taken out of m_actions, and how many it holds: written by the taking thread alone,
    // read by the memory report.
    std::atomic<u64> m_taken;
    std::atomic<u64> m_inActions;
    // Whether m_actions has more than one level: the arrivals must then be looked at before every
    // take, so that a higher level overtakes what is queued below it.
    bool m_severalLevels;
    char m_padBeforeWakeState[64 - 2 * sizeof(u64) - sizeof(bool)];
    // idle runners << 32 | awake runners. Posters load it after their push, runners change it
    // before they look again: both sequentially consistent, so either the poster sees a runner
    // awake or idle, or that runner sees the poster's entry.
    std::atomic<u64> m_wakeState;
    char m_padAfterWakeState[64 - sizeof(u64)];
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

   private:
    // Sets the future of the entry in hand to rc, then frees the entry and its action.
    static void deliver(AsyncTaskPoolLocals* locals, RcStatus rc);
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
      : m_queue(queue), m_exectionAction(nullptr), m_awake(false) {}
  ~AsyncTaskPoolLocals() override;

  AsyncTaskActiveRunner::RunnerExecutionActionQueue* m_queue;
  AsyncTaskActiveRunner::RunnerPendingAction* m_exectionAction;
  // Whether this runner is counted awake by the feeder queue's wake-up protocol.
  bool m_awake;
};
