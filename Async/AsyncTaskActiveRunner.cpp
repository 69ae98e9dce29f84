// Active runner pool: runner tasks fed from a priority queue counted by a task semaphore.
#include "AsyncTaskActiveRunner.h"

#include <chrono>
#include <thread>

#include "Assert.h"
#include "AsyncCallBack.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskThread.h"
#include "Log.h"
#include "MemWatchedContainer.h"
#include "MultiFuture.h"
#include "Timer.h"
#include "TrackedAlloc.h"

namespace {

enum {
  ASYNC_FRAME_STATE__RUNNER_ACTION_EXECUTION = 1,
  ASYNC_FRAME_STATE__RUNNER_ACTION_COMPLETION = 2,
};

constexpr char kRunnerStartFrameName[] =
    "AsyncTaskActiveRunner::Runner::Runner(AsyncTaskPriority, "
    "AsyncTaskActiveRunner::RunnerExecutionActionQueue*)";
constexpr char kRunnerLoopFrameName[] =
    "RcStatus AsyncTaskActiveRunner::Runner::runnerLoop(AsyncTask*, AsyncFrame*)";
constexpr char kTeardownFrameName[] = "RcStatus AsyncTaskPoolTeardown::finish(AsyncTask*, AsyncFrame*)";

FutureStatus setFuture(RcStatus rc) {
  FutureStatus f;
  f.set(rc);
  return f;
}

// Far more runners than a pool needs: each is a parked task with its frame and locals, and all
// share one dispatch thread. A count beyond it (a negative number passed as u32, say) would go on
// creating tasks until memory runs out.
constexpr u32 kMaxRunners = 65536;
// Far more action levels than a pool needs: each is a list with its counters, a dequeue may walk
// every empty level below the highest, and the feeder queue's statistics line holds one piece of
// about 30 bytes per level. A count beyond it would reserve gigabytes or fail the allocation.
constexpr u32 kMaxActionsPriorities = 1024;
// Actions a runner runs in one dispatch step before it lets the other ready tasks of its class go
// first: enough to keep the ready queue's cost per action small.
constexpr u32 kActionsPerPass = 128;

// A count beyond its bound is reported in the bad-value form, as the constructor's own line
// (`function`), and the bound is used.
u32 boundedCount(u32 value, u32 bound, const char* argument, const char* function) {
  if (value <= bound) return value;
  if (Logger::isLevelEnabled(WarnLevel)) {
    LogItem item(LogModuleCommon, WarnLevel, function, 3);
    item << "bad value \"" << value << "\" for argument \"" << argument << "\": using the maximum " << bound
         << std::endl;
  }
  return bound;
}

}  // namespace

// The teardown of a pool whose destructor ran on the pool's own dispatch thread, where it could
// not wait. It observes the combined stop future; when the last runner has set its stop future it
// starts a one-frame task that frees the runners and the feeder queue. That task runs only after
// the last runner's step has returned, so no runner touches the queue any more. The record is
// the task's frame locals and goes with its frame.
class AsyncTaskPoolTeardown : public FrameLocals, public FutureInternal::FutureObserver<RcStatus> {
 public:
  AsyncTaskPoolTeardown(AsyncTaskPriority priority, AsyncTaskActiveRunner::RunnerExecutionActionQueue* queue,
                        std::vector<AsyncTaskActiveRunner::Runner*> runners)
      : m_priority(priority), m_queue(queue), m_runners(std::move(runners)) {}

  // Called once, on the pool's dispatch thread, under the combined future's guarding mutex.
  void update(const RcStatus& val) override {
    ASYNC_SOFT_ASSERT_TEXT(val == RC_SUCCESS, "ret == RC_SUCCESS", << "AsyncTaskActiveRunner "
                                                                   << " ret=" << static_cast<int>(val)
                                                                   << " ");
    AsyncFrame* frame = AsyncFrameCallback<AsyncTaskPoolTeardown>::create(
        nullptr, this, &AsyncTaskPoolTeardown::finish, kTeardownFrameName);
    frame->setFrameLocals(this);
    AsyncTaskControlPriority::getControl(m_priority)
        ->createAsyncTask(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, frame);
  }

  RcStatus finish(AsyncTask* task, AsyncFrame* frame) {
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      if (guard.getState() == ASYNC_FRAME_STATE__END) break;
      for (AsyncTaskActiveRunner::Runner* runner : m_runners) ASYNC_DELETE(runner);
      m_runners.clear();
      m_queue->abortQueued();
      ASYNC_DELETE(m_queue);
      m_queue = nullptr;
      guard.setState(ASYNC_FRAME_STATE__END);
      guard.execute(RC_SUCCESS);
    }
    return guard.getRc();
  }

 private:
  const AsyncTaskPriority m_priority;
  AsyncTaskActiveRunner::RunnerExecutionActionQueue* m_queue;
  std::vector<AsyncTaskActiveRunner::Runner*> m_runners;
};

// ---------------------------------------------------------------------------------------------
// RunnerPendingAction, RunnerExecutionActionQueue

AsyncTaskActiveRunner::RunnerPendingAction::~RunnerPendingAction() {
  if (m_action) ASYNC_DELETE(m_action);
}

AsyncTaskActiveRunner::RunnerExecutionActionQueue::RunnerExecutionActionQueue(AsyncTaskPriority priority,
                                                                              u32 nActionsPriorities)
    // With no level at all the priority queue would drop every entry, the stop markers included,
    // and the pool's destructor would wait for ever: one level at least (the pool's constructor
    // has reported the odd count).
    : m_actions(nActionsPriorities > 0 ? nActionsPriorities : 1, &m_queued, &m_taken),
      m_actionsPending(priority, 0),
      m_arrivals(nullptr),
      m_queued(0),
      m_posted(0),
      m_stalledAt(~u64(0)),
      m_taken(0),
      m_inActions(0),
      m_severalLevels(nActionsPriorities > 1),
      m_wakeState(0) {
  m_actions.m_built.store(true, std::memory_order_release);
}

AsyncTaskActiveRunner::RunnerExecutionActionQueue::~RunnerExecutionActionQueue() {
  // The report calls FeederActions::getItemCount, which reads the counters below: by the time the
  // priority queue's own destructor unregisters it, the counters and the override are gone.
  MemWatchedContainerDatabase::instance()->unregisterContainer(&m_actions);
}

namespace {
// How far an ordinary thread's posts may run ahead of the runners before it waits for them to
// catch up (checked on every kBacklogCheckEvery-th post), down to kResumeBacklog; it does not wait
// once the runners have taken nothing for kNoProgressLimit.
constexpr u64 kBacklogCheckEvery = 1024;
constexpr u64 kMaxBacklog = 65536;
constexpr u64 kResumeBacklog = 49152;
constexpr std::chrono::milliseconds kNoProgressLimit(2);

// m_wakeState: idle runners in the upper half, awake runners in the lower.
constexpr u64 kAwakeOne = 1;
constexpr u64 kIdleOne = u64(1) << 32;
inline u64 awakeOf(u64 state) { return state & 0xffffffffu; }
inline u64 idleOf(u64 state) { return state >> 32; }
}  // namespace

std::size_t AsyncTaskActiveRunner::RunnerExecutionActionQueue::FeederActions::getItemCount() {
  if (!m_built.load(std::memory_order_acquire)) return 0;
  // Taken first: an entry counted as taken was counted as queued before, so the difference never
  // goes below zero.
  const u64 taken = m_taken->load(std::memory_order_acquire);
  const u64 queued = m_queued->load(std::memory_order_acquire);
  return static_cast<std::size_t>(queued - taken);
}

FutureStatus AsyncTaskActiveRunner::RunnerExecutionActionQueue::enqueue(IRunnerAction* action,
                                                                        u32 actionPriority) {
  // From here until m_posted counts it the call is in flight: the teardown waits for it.
  const u64 ticket = m_queued.fetch_add(1, std::memory_order_relaxed);
  if ((ticket & (kBacklogCheckEvery - 1)) == 0) waitWhileFarBehind(ticket);
  FutureStatus future(true);
  RunnerPendingAction* pending =
      ASYNC_NEW(RunnerPendingAction, "RunnerPendingAction", action, future, actionPriority);
  RunnerPendingAction* head = m_arrivals.load(std::memory_order_relaxed);
  do {
    pending->m_next = head;
  } while (
      !m_arrivals.compare_exchange_weak(head, pending, std::memory_order_seq_cst, std::memory_order_relaxed));
  wakeIdleRunner();
  m_posted.fetch_add(1, std::memory_order_release);
  return future;
}

void AsyncTaskActiveRunner::RunnerExecutionActionQueue::waitWhileFarBehind(u64 ticket) {
  // A dispatch thread must never wait here: it may be the one that runs this pool.
  if (AsyncTaskThread::currentDispatchPriority() >= 0) return;
  // Signed: with several posters, entries queued after this one may have been taken already.
  auto behind = [ticket](u64 taken) { return static_cast<s64>(ticket - taken); };
  u64 taken = m_taken.load(std::memory_order_relaxed);
  if (behind(taken) <= static_cast<s64>(kMaxBacklog)) return;
  // The runners were found held up at this count before: no use waiting again until they move.
  if (taken == m_stalledAt.load(std::memory_order_relaxed)) return;
  auto lastProgress = std::chrono::steady_clock::now();
  for (int round = 0;; ++round) {
    if (round < 16) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    const u64 now = m_taken.load(std::memory_order_relaxed);
    if (behind(now) <= static_cast<s64>(kResumeBacklog)) return;
    if (now != taken) {
      taken = now;
      lastProgress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastProgress > kNoProgressLimit) {
      // The runners are held up (their actions are parked, perhaps waiting for this very
      // caller): waiting longer could wait for ever.
      m_stalledAt.store(now, std::memory_order_relaxed);
      return;
    }
  }
}

void AsyncTaskActiveRunner::RunnerExecutionActionQueue::wakeIdleRunner() {
  u64 state = m_wakeState.load(std::memory_order_seq_cst);
  while (awakeOf(state) == 0 && idleOf(state) > 0) {
    // The claimed runner is counted awake from here, so later posters leave the work to it.
    if (m_wakeState.compare_exchange_weak(state, state - kIdleOne + kAwakeOne, std::memory_order_seq_cst)) {
      m_actionsPending.increment(1, nullptr);
      return;
    }
  }
}

void AsyncTaskActiveRunner::RunnerExecutionActionQueue::takeArrivals() {
  RunnerPendingAction* newestFirst = m_arrivals.exchange(nullptr, std::memory_order_acquire);
  RunnerPendingAction* oldestFirst = nullptr;
  u64 count = 0;
  while (newestFirst) {
    RunnerPendingAction* next = newestFirst->m_next;
    newestFirst->m_next = oldestFirst;
    oldestFirst = newestFirst;
    newestFirst = next;
    ++count;
  }
  // Stored before the entries are visible in m_actions only to this thread: hasWorkInView may
  // see the count a little early, never late.
  m_inActions.store(m_inActions.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
  // One statistics check for the batch, before anything changes.
  m_actions.printStatsIfNeeded();
  while (oldestFirst) {
    RunnerPendingAction* next = oldestFirst->m_next;
    oldestFirst->m_next = nullptr;
    // A level out of range is reported here, on the taking thread, and served at the top level.
    m_actions.enqueueWithoutStats(oldestFirst, oldestFirst->m_level);
    oldestFirst = next;
  }
}

bool AsyncTaskActiveRunner::RunnerExecutionActionQueue::hasWorkInView() {
  // The arrival stack's line is the posters': looked at only when nothing is left here.
  return m_inActions.load(std::memory_order_relaxed) != 0 ||
         m_arrivals.load(std::memory_order_seq_cst) != nullptr;
}

AsyncTaskActiveRunner::RunnerPendingAction*
AsyncTaskActiveRunner::RunnerExecutionActionQueue::getExecutionAction() {
  // With one level the entries in hand are older than any arrival: the stack is taken when they
  // are used up, in one exchange for everything that has come meanwhile.
  if ((m_severalLevels || m_inActions.load(std::memory_order_relaxed) == 0) &&
      m_arrivals.load(std::memory_order_relaxed))
    takeArrivals();
  RunnerPendingAction* pending = nullptr;
  if (!m_actions.dequeue(pending)) return nullptr;
  m_inActions.store(m_inActions.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  m_taken.store(m_taken.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  return pending;
}

void AsyncTaskActiveRunner::RunnerExecutionActionQueue::becomeAwake(bool* awake) {
  if (*awake) return;
  m_wakeState.fetch_add(kAwakeOne, std::memory_order_seq_cst);
  *awake = true;
}

RcStatus AsyncTaskActiveRunner::RunnerExecutionActionQueue::waitForExecutionAction(AsyncTask* task,
                                                                                   bool* awake) {
  if (hasWorkInView()) return RC_SUCCESS;
  m_wakeState.fetch_add(kIdleOne - kAwakeOne, std::memory_order_seq_cst);
  if (hasWorkInView()) {
    // An entry came after all: take the announcement back, unless a poster has claimed an idle
    // runner meanwhile; its unit is then ours to take, and with it we are awake again.
    u64 state = m_wakeState.load(std::memory_order_seq_cst);
    while (idleOf(state) > 0) {
      if (m_wakeState.compare_exchange_weak(state, state - kIdleOne + kAwakeOne, std::memory_order_seq_cst))
        return RC_SUCCESS;
    }
  }
  // Whoever hands out the unit counts its taker awake.
  *awake = true;
  return m_actionsPending.decrement(task, ITimer::NEVER);
}

void AsyncTaskActiveRunner::RunnerExecutionActionQueue::stopLooking(bool* awake) {
  if (!*awake) return;
  *awake = false;
  m_wakeState.fetch_sub(kAwakeOne, std::memory_order_seq_cst);
  if (hasWorkInView()) wakeIdleRunner();
}

void AsyncTaskActiveRunner::RunnerExecutionActionQueue::abortQueued() {
  for (;;) {
    Guard guard(m_actionsLock);
    // Every entry still queued is answered; a run() still in flight (one that raced the pool's
    // destruction) is waited for, so that nothing touches the queue once it is freed.
    for (;;) {
      RunnerPendingAction* pending = getExecutionAction();
      if (!pending) break;
      // As a runner delivers: set while the action still exists.
      pending->m_future.set(RC_ABORTED);
      ASYNC_DELETE(pending);
    }
    if (m_posted.load(std::memory_order_acquire) == m_queued.load(std::memory_order_relaxed) &&
        !m_arrivals.load(std::memory_order_acquire))
      return;
    std::this_thread::yield();
  }
}

// ---------------------------------------------------------------------------------------------
// Runner

AsyncTaskActiveRunner::TEST_ASYNC_TASK_CREATOR_FUNC
    AsyncTaskActiveRunner::Runner::s_asyncTaskCreatorOverrideFunc_ForTestsOnly;

AsyncTaskActiveRunner::Runner::Runner(AsyncTaskPriority requested, RunnerExecutionActionQueue* queue) {
  // A pool hands over its own checked priority; a runner built on its own reports a bad one here.
  const AsyncTaskPriority priority = asynctask_internal::checkedPriority(requested, "AsyncTaskRunner ");
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "AsyncTaskRunner " << std::endl;
  AsyncFrame* frame = AsyncFrameCallback<Runner>::create(
      nullptr, this, &AsyncTaskActiveRunner::Runner::runnerLoop, kRunnerStartFrameName);
  frame->setFrameLocals(ASYNC_NEW(AsyncTaskPoolLocals, "AsyncTaskPoolLocals", queue));
  if (s_asyncTaskCreatorOverrideFunc_ForTestsOnly) {
    s_asyncTaskCreatorOverrideFunc_ForTestsOnly(priority, AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
                                                frame);
    return;
  }
  AsyncTaskControlPriority::getControl(priority)->createAsyncTask(
      AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, frame);
}

AsyncTaskActiveRunner::Runner::~Runner() {
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "AsyncTaskRunner " << std::endl;
}

AsyncTaskPoolLocals::~AsyncTaskPoolLocals() {
  // Only a task torn down in the middle of an action leaves one here.
  if (m_exectionAction) ASYNC_DELETE(m_exectionAction);
}

void AsyncTaskActiveRunner::Runner::deliver(AsyncTaskPoolLocals* locals, RcStatus rc) {
  RunnerPendingAction* done = locals->m_exectionAction;
  locals->m_exectionAction = nullptr;
  // Set while the action still exists, so the future's observers may look at it.
  done->m_future.set(rc);
  ASYNC_DELETE(done);
}

RcStatus AsyncTaskActiveRunner::Runner::runnerLoop(AsyncTask* task, AsyncFrame* frame) {
  frame = AsyncFrameCallback<Runner>::create(frame, this, &AsyncTaskActiveRunner::Runner::runnerLoop,
                                             kRunnerLoopFrameName);
  AsyncTaskPoolLocals* locals = static_cast<AsyncTaskPoolLocals*>(frame->getFrameLocals());
  FrameGuard guard(task, frame);
  while (guard.loop()) {
    switch (guard.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        guard.setState(ASYNC_FRAME_STATE__RUNNER_ACTION_EXECUTION);
        locals->m_queue->becomeAwake(&locals->m_awake);
        guard.execute(locals->m_queue->waitForExecutionAction(task, &locals->m_awake));
        break;
      case ASYNC_FRAME_STATE__RUNNER_ACTION_EXECUTION:
        // Actions that finish at once are delivered here and the next entry is taken in the same
        // pass; the loop leaves this state when none is in view, at a stop marker, when an action
        // parks the runner, or after kActionsPerPass actions: the runner then goes to the back of
        // the ready queue, still awake, so that a stream of posts (an action that queues its
        // successor, say) cannot keep the other tasks of the class from their turns.
        for (u32 done = 0;; ++done) {
          if (done == kActionsPerPass) {
            guard.setState(ASYNC_FRAME_STATE__INIT);
            guard.yield(RC_SUCCESS);
            break;
          }
          locals->m_exectionAction = locals->m_queue->getExecutionAction();
          if (!locals->m_exectionAction) {
            // Nothing left, or woken for entries another runner took meanwhile: back to waiting.
            guard.setState(ASYNC_FRAME_STATE__INIT);
            guard.execute(RC_SUCCESS);
            break;
          }
          IRunnerAction* action = locals->m_exectionAction->m_action;
          if (!action) {
            ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "AsyncTaskRunner "
                                                     << "NULL action received. terminating..." << std::endl;
            guard.setState(ASYNC_FRAME_STATE__END);
            guard.execute(RC_SUCCESS);
            break;
          }
          const RcStatus rc = action->run(task);
          if (rc == RC_WAIT) {
            // Parked by its action: what is in view, or comes meanwhile, is another runner's.
            locals->m_queue->stopLooking(&locals->m_awake);
            guard.setState(ASYNC_FRAME_STATE__RUNNER_ACTION_COMPLETION);
            guard.execute(rc);
            break;
          }
          deliver(locals, rc);
        }
        break;
      case ASYNC_FRAME_STATE__RUNNER_ACTION_COMPLETION:
        guard.setState(ASYNC_FRAME_STATE__INIT);
        deliver(locals, guard.getRc());
        break;
      case ASYNC_FRAME_STATE__END: {
        RunnerPendingAction* marker = locals->m_exectionAction;
        locals->m_exectionAction = nullptr;
        // The other markers, and anything queued late, go to an idle runner.
        locals->m_queue->stopLooking(&locals->m_awake);
        // The stop future goes last: once the destroyer sees the final one it frees the queue and
        // this runner object, which nothing here touches afterwards.
        FutureStatus stopped = marker->m_future;
        ASYNC_DELETE(marker);
        stopped.set(RC_SUCCESS);
        break;
      }
      default:
        ASYNC_FATAL_ASSERT(false);
    }
  }
  return guard.getRc();
}

// ---------------------------------------------------------------------------------------------
// AsyncTaskActiveRunner

AsyncTaskActiveRunner::AsyncTaskActiveRunner(u32 nRunners, AsyncTaskPriority priority, u32 nActionsPriorities)
    : m_priority(asynctask_internal::checkedPriority(priority, "AsyncTaskActiveRunner ")),
      m_runners("AsyncTaskPoolRunners"),
      m_queue(nullptr) {
  ASYNC_SOFT_ASSERT(nActionsPriorities == 1,
                    << " nActionsPriorities=" << nActionsPriorities << " "
                    << "AsyncTaskActiveRunner was not tested with more than a single priority");
  nRunners = boundedCount(nRunners, kMaxRunners, "nRunners", __PRETTY_FUNCTION__);
  nActionsPriorities =
      boundedCount(nActionsPriorities, kMaxActionsPriorities, "nActionsPriorities", __PRETTY_FUNCTION__);
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3)
      << "AsyncTaskActiveRunner "
      << " nRunners=" << nRunners << " "
      << " priority=" << m_priority << " "
      << " nActionsPriorities=" << nActionsPriorities << " " << std::endl;
  // Built for the bounded count of levels, before the runners that wait on it.
  m_queue =
      ASYNC_NEW(RunnerExecutionActionQueue, "RunnerExecutionActionQueue", m_priority, nActionsPriorities);
  m_runners.reserve(nRunners);
  for (u32 i = 0; i < nRunners; ++i) {
    Runner* runner = ASYNC_NEW(Runner, "Runner", m_priority, m_queue);
    ASYNC_SOFT_ASSERT_TEXT(runner != nullptr, "runner != __null", << "AsyncTaskActiveRunner ");
    // A missing runner gets no stop marker: nothing would take it.
    if (runner) m_runners.push_back(runner);
  }
}

FutureStatus AsyncTaskActiveRunner::run(IRunnerAction* action, u32 actionPriority) {
  // A null entry is the stop marker: accepting one would end a runner, and the destructor would
  // then wait for ever for a runner that is gone.
  ASYNC_SOFT_ASSERT(action, << "AsyncTaskActiveRunner "
                            << "a null action is refused"
                            << " actionPriority=" << actionPriority << " ");
  if (!action) return setFuture(RC_BAD_PARAMETERS);
  ASYNC_SOFT_ASSERT(m_runners.size() > 0, << "AsyncTaskActiveRunner "
                                          << "No runners");
  return m_queue->enqueue(action, actionPriority);
}

AsyncTaskActiveRunner::~AsyncTaskActiveRunner() {
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "AsyncTaskActiveRunner " << std::endl;
  std::vector<FutureStatus> stopped;
  stopped.reserve(m_runners.size());
  // Behind every entry already queued, at any level: each marker stops a different runner.
  for (size_t i = 0; i < m_runners.size(); ++i) stopped.push_back(m_queue->enqueue(nullptr, 0));
  FutureStatus all = MultiFuture_Status::createMultiFuture(stopped);

  // On our own dispatch thread the get() below would wait for runners only this thread can run.
  const bool onOwnDispatchThread = AsyncTaskThread::isDispatchThreadOf(m_priority);
  ASYNC_SOFT_ASSERT_TEXT(!onOwnDispatchThread, "!AsyncTaskThread::isDispatchThreadOf(m_priority)",
                         << "~AsyncTaskActiveRunner would block the dispatch thread it waits for"
                         << " priority=" << m_priority << " ");
  if (onOwnDispatchThread) {
    // The runners finish the queued actions and stop as usual; the teardown frees what they use.
    std::vector<Runner*> runners(m_runners.begin(), m_runners.end());
    all.attach(
        ASYNC_NEW(AsyncTaskPoolTeardown, "AsyncTaskPoolTeardown", m_priority, m_queue, std::move(runners)));
    m_queue = nullptr;
    m_runners.clear();
    return;
  }

  RcStatus ret = RC_ERROR;
  all.get(ret);
  ASYNC_SOFT_ASSERT(ret == RC_SUCCESS, << "AsyncTaskActiveRunner "
                                       << " ret=" << static_cast<int>(ret) << " ");
  for (Runner* runner : m_runners) ASYNC_DELETE(runner);
  m_runners.clear();
  // Only entries queued while the destructor ran can be left; none may stay unanswered.
  m_queue->abortQueued();
  ASYNC_DELETE(m_queue);
}
