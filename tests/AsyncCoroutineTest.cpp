// Coroutine frames (headers/AsyncCoroutine.h): every awaitable in its states, children of several
// types, mixing with hand-written frames, exceptions, a task ended by a child, many tasks over
// the three classes, and what the diagnostics show of a parked coroutine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AsyncCallBack.h"
#include "AsyncCoroutine.h"
#include "AsyncTaskDiagnostics.h"
#include "AsyncTaskSegmentLock.h"
#include "AsyncTaskThread.h"
#include "AsyncTestFixture.h"
#include "SyncTestUtil.h"
#include "Timer.h"

namespace {

// Runs coroutine tasks on the dispatch threads of the Normal, Low and Lowest classes and checks
// what a co_await gives for primitives, futures and hand-written frames. A typical test builds a
// semaphore or event, starts a coroutine with startAsyncCo(), polls until the task is parked,
// wakes it from the test thread and reads the code through resultOf(). Coroutines often refer to
// objects on the test's stack, so the task has to finish before the test returns. Parameterised
// tests run one body for waits that park and waits that end at once; death tests cover escaping
// exceptions and handles used twice.
constexpr u32 kWaitMs = 30000;

class AsyncCoroutineTest : public AsyncTestFixture {};

// The result of a started coroutine task, waited for with a bound (RC_LAST if it never came).
RcStatus resultOf(FutureStatus done) {
  RcStatus rc = RC_LAST;
  if (!done.getTimeout(rc, kWaitMs)) return RC_LAST;
  return rc;
}

// Records the running task (for cancel, and to see where it is parked).
auto noteTask(std::atomic<AsyncTask*>& out) {
  // The lambda answers RC_SUCCESS at once, so the task goes on without parking. The stored pointer
  // is good for as long as the task lives, and out must outlive the co_await.
  return asyncCall([&out](AsyncTask* task) {
    out.store(task);
    return RC_SUCCESS;
  });
}

// ---- one table for every awaitable

// Everything a case may wait on, fresh for each case.
struct Prims {
  // Starts without units, so a decrement with a time-out parks unless the row adds a unit in its
  // before step.
  AsyncTaskSem sem{Normal, 0};
  AsyncTaskMutex mutex{Normal};
  AsyncTaskRW rw{Normal};
  AsyncTaskEvent event{Normal};
  AsyncTaskBlocker blocker{Normal};
  AsyncTaskSegmentLock segments{Normal};
  TestSegmentItem held{0, 100};
  // Overlaps held from 50 on, so an acquire of wanted parks while held is granted.
  TestSegmentItem wanted{50, 100};
  FutureStatus status;
  FutureBool flag;
  // Filled by runCase() before the wait; isParked() and the row that cancels read it from the test
  // thread.
  std::atomic<AsyncTask*> task{nullptr};
  std::atomic<bool> onDispatchThread{false};
  // No atomic is needed: the work writes it before the awaited result exists, and the test reads
  // it after that result has come back through the future.
  std::thread::id workerThread;
};

// READY_AT_ONCE sends the test straight to the result. It also serves Sleep, Yield and
// RunOverThread, for which the test looks for no parked state.
enum Where { READY_AT_ONCE, PARKED };

// One row of the table. Plain function pointers are enough because the lambdas capture nothing and
// get their state through Prims; a coroutine lambda without captures also has no closure that
// could be gone when it resumes.
struct AwaitCase {
  const char* name;
  void (*before)(Prims&);                  // on the test thread, before the task starts
  AsyncCo<RcStatus> (*wait)(Prims&);       // the co_await under test
  Where where;                             // where the task must be before wake runs
  AsyncTaskQueue::AsyncTaskQueueID queue;  // for PARKED on a primitive (RDY_NOT_VALID: a future)
  void (*wake)(Prims&);                    // on the test thread once parked; null: time-out
  RcStatus expected;
  void (*after)(Prims&);  // releases what the case still holds
};

void nothing(Prims&) {}

// The coroutine keeps references to the row and to the primitives, so both must outlive the task;
// the test ensures this by waiting for the result.
AsyncCo<RcStatus> runCase(const AwaitCase& c, Prims& p) {
  // Has to come before the wait: once the task is parked, the test needs its pointer to find the
  // queue it is on and to cancel it.
  co_await noteTask(p.task);
  // c.wait(p) is a coroutine itself, so the awaitable under test runs one child deep and its code
  // travels up through a co_return.
  const RcStatus rc = co_await c.wait(p);
  // Looked up after the wait, to show that the coroutine went on the Normal dispatch thread even
  // when the test thread or a worker thread ended the wait.
  p.onDispatchThread.store(AsyncTaskThread::isDispatchThreadOf(Normal));
  co_return rc;
}

// A null pointer means that the task has not reached noteTask() yet. A wait on a primitive shows
// in the queue the task sits on; a wait on a future has no such queue, so RDY_NOT_VALID selects
// the task's wait mark instead.
bool isParked(const AwaitCase& c, Prims& p) {
  AsyncTask* task = p.task.load();
  if (!task) return false;
  if (c.queue != AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID) return task->getQueue() == c.queue;
  return task->m_waitMark.load() == AsyncTaskDiagnostics::WAIT_MARK_FUTURE;
}

// To read a row, take MutexWoken: before acquires the mutex on the test thread, the task parks on
// the SEM queue, wake releases the mutex, and the task gets RC_SUCCESS and now owns it. That is
// why after has to release the mutex a second time. In MutexTimedOut the task never gets it, so
// the one release in after belongs to before.
const AwaitCase kAwaitCases[] = {
    {"SemReady", [](Prims& p) { p.sem.increment(1, nullptr); },
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncDecrement(p.sem, kNever); }, READY_AT_ONCE,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM, nullptr, RC_SUCCESS, nothing},
    {"SemWoken", nothing,
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncDecrement(p.sem, kNever); }, PARKED,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM, [](Prims& p) { p.sem.increment(1, nullptr); }, RC_SUCCESS,
     nothing},
    {"SemTimedOut", nothing,
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncDecrement(p.sem, 50); }, PARKED,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM, nullptr, RC_TIME_OUT, nothing},
    {"SemCancelled", nothing,
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncDecrement(p.sem, kNever); }, PARKED,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM, [](Prims& p) { p.sem.cancel(p.task.load()); }, RC_ABORTED,
     nothing},
    {"SemZeroTimeout", nothing,
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncDecrement(p.sem, 0); }, READY_AT_ONCE,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM, nullptr, RC_TIME_OUT, nothing},
    {"MutexReady", nothing,
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncAcquire(p.mutex, 1000); }, READY_AT_ONCE,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM, nullptr, RC_SUCCESS, [](Prims& p) { p.mutex.release(); }},
    {"MutexWoken", [](Prims& p) { p.mutex.acquireSync(); },
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncAcquire(p.mutex, kNever); }, PARKED,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM, [](Prims& p) { p.mutex.release(); }, RC_SUCCESS,
     [](Prims& p) { p.mutex.release(); }},
    {"MutexTimedOut", [](Prims& p) { p.mutex.acquireSync(); },
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncAcquire(p.mutex, 50); }, PARKED,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM, nullptr, RC_TIME_OUT, [](Prims& p) { p.mutex.release(); }},
    {"RWReady", nothing,
     [](Prims& p) -> AsyncCo<RcStatus> {
       // The lock is free, so it is granted without a park, and after gives it back.
       co_return co_await asyncAcquire(p.rw, AsyncTaskRW::RW_FLAG_EXCLUSIVE);
     },
     READY_AT_ONCE, AsyncTaskQueue::ASYNC_TASK_Q_ID__RWLOCK, nullptr, RC_SUCCESS,
     [](Prims& p) { p.rw.release(); }},
    {"RWWoken", [](Prims& p) { EXPECT_EQ(RC_SUCCESS, p.rw.acquire(AsyncTaskRW::RW_FLAG_TRY, nullptr)); },
     [](Prims& p) -> AsyncCo<RcStatus> {
       // The hold taken in before makes this request park. After the wake-up the lock belongs to
       // this task, hence the second release in after.
       co_return co_await asyncAcquire(p.rw, AsyncTaskRW::RW_FLAG_EXCLUSIVE);
     },
     PARKED, AsyncTaskQueue::ASYNC_TASK_Q_ID__RWLOCK, [](Prims& p) { p.rw.release(); }, RC_SUCCESS,
     [](Prims& p) { p.rw.release(); }},
    {"RWTryOnHeld", [](Prims& p) { EXPECT_EQ(RC_SUCCESS, p.rw.acquire(AsyncTaskRW::RW_FLAG_TRY, nullptr)); },
     [](Prims& p) -> AsyncCo<RcStatus> {
       // With the try flag a held lock answers RC_ERROR at once instead of parking.
       co_return co_await asyncAcquire(p.rw, AsyncTaskRW::RW_FLAG_EXCLUSIVE | AsyncTaskRW::RW_FLAG_TRY);
     },
     READY_AT_ONCE, AsyncTaskQueue::ASYNC_TASK_Q_ID__RWLOCK, nullptr, RC_ERROR,
     [](Prims& p) { p.rw.release(); }},
    {"RWAborted", [](Prims& p) { EXPECT_EQ(RC_SUCCESS, p.rw.acquire(AsyncTaskRW::RW_FLAG_TRY, nullptr)); },
     [](Prims& p) -> AsyncCo<RcStatus> {
       // cancelAll() ends the wait without granting the lock, so the release in after gives back
       // the hold taken in before.
       co_return co_await asyncAcquire(p.rw, AsyncTaskRW::RW_FLAG_EXCLUSIVE);
     },
     PARKED, AsyncTaskQueue::ASYNC_TASK_Q_ID__RWLOCK, [](Prims& p) { p.rw.cancelAll(0, nullptr); },
     RC_ABORTED, [](Prims& p) { p.rw.release(); }},
    {"EventReady", [](Prims& p) { p.event.set(1); },
     [](Prims& p) -> AsyncCo<RcStatus> {
       co_return co_await asyncWaitFor(p.event, AsyncTaskEvent::EVENT_WAIT_PARK, kNever);
     },
     READY_AT_ONCE, AsyncTaskQueue::ASYNC_TASK_Q_ID__EVENT, nullptr, RC_SUCCESS, nothing},
    {"EventNotSignalledNoPark", nothing,
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncWaitFor(p.event, 0, kNever); },
     READY_AT_ONCE, AsyncTaskQueue::ASYNC_TASK_Q_ID__EVENT, nullptr, RC_ERROR, nothing},
    {"EventWoken", nothing,
     [](Prims& p) -> AsyncCo<RcStatus> {
       // The park flag matters here: with flags 0, as in EventNotSignalledNoPark, an unset event
       // answers RC_ERROR at once in spite of kNever.
       co_return co_await asyncWaitFor(p.event, AsyncTaskEvent::EVENT_WAIT_PARK, kNever);
     },
     PARKED, AsyncTaskQueue::ASYNC_TASK_Q_ID__EVENT, [](Prims& p) { p.event.set(1); }, RC_SUCCESS, nothing},
    {"EventTimedOut", nothing,
     [](Prims& p) -> AsyncCo<RcStatus> {
       // Nothing sets the event and wake is null, so the wait lasts its 50 ms and ends with
       // RC_TIME_OUT.
       co_return co_await asyncWaitFor(p.event, AsyncTaskEvent::EVENT_WAIT_PARK, 50);
     },
     PARKED, AsyncTaskQueue::ASYNC_TASK_Q_ID__EVENT, nullptr, RC_TIME_OUT, nothing},
    {"EventAborted", nothing,
     [](Prims& p) -> AsyncCo<RcStatus> {
       // The same wait as in EventWoken; being ended by cancelAll() instead of set(1) is what
       // turns the result into RC_ABORTED.
       co_return co_await asyncWaitFor(p.event, AsyncTaskEvent::EVENT_WAIT_PARK, kNever);
     },
     PARKED, AsyncTaskQueue::ASYNC_TASK_Q_ID__EVENT, [](Prims& p) { p.event.cancelAll(); }, RC_ABORTED,
     nothing},
    {"QuiesceReady", nothing,
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncQuiesce(p.blocker); }, READY_AT_ONCE,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__EVENT, nullptr, RC_SUCCESS, nothing},
    {"QuiesceWoken", [](Prims& p) { EXPECT_EQ(0, p.blocker.use()); },
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncQuiesce(p.blocker); }, PARKED,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__EVENT, [](Prims& p) { p.blocker.endUse(); }, RC_SUCCESS, nothing},
    {"SegmentReady", nothing,
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncAcquire(p.segments, &p.wanted); },
     READY_AT_ONCE, AsyncTaskQueue::ASYNC_TASK_Q_ID__EVENT, nullptr, RC_SUCCESS,
     [](Prims& p) { p.segments.release(&p.wanted); }},
    {"SegmentWoken", [](Prims& p) { EXPECT_EQ(RC_SUCCESS, p.segments.acquire(nullptr, &p.held)); },
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncAcquire(p.segments, &p.wanted); }, PARKED,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__EVENT, [](Prims& p) { p.segments.release(&p.held); }, RC_SUCCESS,
     [](Prims& p) { p.segments.release(&p.wanted); }},
    {"SegmentAborted", [](Prims& p) { EXPECT_EQ(RC_SUCCESS, p.segments.acquire(nullptr, &p.held)); },
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncAcquire(p.segments, &p.wanted); }, PARKED,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__EVENT, [](Prims& p) { p.segments.cancelAll(); }, RC_ABORTED, nothing},
    {"FutureReady", [](Prims& p) { p.status.set(RC_PARTIAL_SUCCESS); },
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncWait(p.status, 1000); }, READY_AT_ONCE,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID, nullptr, RC_PARTIAL_SUCCESS, nothing},
    {"FutureSetLater", nothing,
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncWait(p.status, kNever); }, PARKED,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID, [](Prims& p) { p.status.set(RC_IO_ERROR); }, RC_IO_ERROR,
     nothing},
    {"FutureTimedOut", nothing,
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncWait(p.status, 50); }, PARKED,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID, nullptr, RC_TIME_OUT,
     [](Prims& p) { p.status.set(RC_SUCCESS); }},
    {"FutureZeroTimeout", nothing,
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncWait(p.status, 0); }, READY_AT_ONCE,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID, nullptr, RC_TIME_OUT,
     [](Prims& p) { p.status.set(RC_SUCCESS); }},
    {"FutureBoolReadyTrue", [](Prims& p) { p.flag.set(true); },
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncWait(p.flag, RC_STOP, RC_EMPTY); },
     READY_AT_ONCE, AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID, nullptr, RC_STOP, nothing},
    {"FutureBoolSetLaterFalse", nothing,
     [](Prims& p) -> AsyncCo<RcStatus> { co_return co_await asyncWait(p.flag, RC_STOP, RC_EMPTY); }, PARKED,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID, [](Prims& p) { p.flag.set(false); }, RC_EMPTY, nothing},
    {"Sleep", nothing, [](Prims&) -> AsyncCo<RcStatus> { co_return co_await asyncSleep(20); }, READY_AT_ONCE,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID, nullptr, RC_SUCCESS, nothing},
    {"Yield", nothing, [](Prims&) -> AsyncCo<RcStatus> { co_return co_await asyncYield(); }, READY_AT_ONCE,
     AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID, nullptr, RC_SUCCESS, nothing},
    {"RunOverThread", nothing,
     [](Prims& p) -> AsyncCo<RcStatus> {
       // The code returned by the work becomes the value of the co_await; RC_SHOULD_RETRY is
       // handed on as it is and causes no second run.
       co_return co_await asyncRunOverThread([&p] {
         p.workerThread = std::this_thread::get_id();
         return RC_SHOULD_RETRY;
       });
     },
     READY_AT_ONCE, AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID, nullptr, RC_SHOULD_RETRY, nothing},
    {"CallOwnOperationParks", nothing,
     [](Prims& p) -> AsyncCo<RcStatus> {
       // Here the lambda parks the task through the primitive's own call. The co_await then gives
       // the code that the wake-up delivers, not the lambda's first answer.
       co_return co_await asyncCall([&p](AsyncTask* task) { return p.sem.decrement(task, kNever); });
     },
     PARKED, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM, [](Prims& p) { p.sem.increment(1, nullptr); }, RC_SUCCESS,
     nothing},
    {"CallOwnOperationAnswersAtOnce", nothing,
     [](Prims&) -> AsyncCo<RcStatus> {
       // An operation that does not wait: the lambda's code is the result, and no wake-up is
       // needed.
       co_return co_await asyncCall([](AsyncTask*) { return RC_NET_ERROR; });
     },
     READY_AT_ONCE, AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID, nullptr, RC_NET_ERROR, nothing},
};

class AwaitTable : public AsyncCoroutineTest, public ::testing::WithParamInterface<AwaitCase> {};

TEST_P(AwaitTable, GivesTheCodeAHandWrittenFrameReads) {
  const AwaitCase& c = GetParam();
  ScopedLogCapture log(ErrorLevel);
  Prims p;
  c.before(p);
  FutureStatus done = startAsyncCo(Normal, runCase(c, p));
  if (c.where == PARKED) {
    // The wake must not come earlier: a unit added before the park would turn the row into its
    // ready variant and leave the parked path untested.
    ASSERT_TRUE(waitUntil([&] { return isParked(c, p); }, kWaitMs)) << "the task never parked";
    if (c.wake) c.wake(p);
  }
  EXPECT_EQ(c.expected, resultOf(done));
  EXPECT_TRUE(p.onDispatchThread.load()) << "resumed off the class's dispatch thread";
  // This row alone writes workerThread; a default id would mean that the work never ran.
  if (std::string(c.name) == "RunOverThread") {
    EXPECT_NE(std::thread::id(), p.workerThread);
  }
  // Has to follow the result, because in the rows that grant a lock it releases what the task
  // acquired.
  c.after(p);
  // Every awaitable that answered RC_WAIT left its task parked somewhere.
  for (const std::string& line : log->texts()) EXPECT_EQ(std::string::npos, line.find("not parked")) << line;
}

// The row's name becomes part of the test's name, so googletest needs it to be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(Awaitables, AwaitTable, ::testing::ValuesIn(kAwaitCases),
                         [](const ::testing::TestParamInfo<AwaitCase>& info) { return info.param.name; });

// ---- children: three deep, values of several types

AsyncCo<std::unique_ptr<int>> leaf(AsyncTaskSem& sem, bool wait, int value, size_t& depth) {
  // Measured while leaf itself is running, so its own frame counts. middle() calls leaf twice, and
  // the second call overwrites the depth noted by the first.
  co_await asyncCall([&depth](AsyncTask* task) {
    depth = task->m_stack->size();
    return RC_SUCCESS;
  });
  if (wait) {
    if (co_await asyncDecrement(sem, kNever) != RC_SUCCESS) co_return nullptr;
  }
  // A move-only value: it can reach the parent only by being moved through co_return and co_await.
  co_return std::make_unique<int>(value);
}

AsyncCo<std::string> middle(AsyncTaskSem& sem, bool wait, size_t& depth) {
  std::unique_ptr<int> a = co_await leaf(sem, wait, 4, depth);
  // This child does not wait. When the first one did, it is called from a parent that has itself
  // just been resumed.
  std::unique_ptr<int> b = co_await leaf(sem, false, 2, depth);
  // 4 and 2 join to "42", which upper() turns into 42.0 / 2 = 21.0, the value the test expects.
  co_return std::to_string(*a) + std::to_string(*b);
}

AsyncCo<double> upper(AsyncTaskSem& sem, bool wait, size_t& depth) {
  const std::string text = co_await middle(sem, wait, depth);
  co_return std::stod(text) / 2;
}

AsyncCo<RcStatus> nestRoot(AsyncTaskSem& sem, bool wait, double& out, size_t& depth, size_t& depthAfter) {
  out = co_await upper(sem, wait, depth);
  // The children have returned by now, so the root's frame is the one left and the size must be 1;
  // a child that stayed on the stack would raise it.
  co_await asyncCall([&depthAfter](AsyncTask* task) {
    depthAfter = task->m_stack->size();
    return RC_SUCCESS;
  });
  co_return RC_PARTIAL_SUCCESS;
}

class NestingTest : public AsyncCoroutineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NestingTest, ValuesTravelUpThreeChildrenWhetherOrNotTheLeafWaits) {
  const bool leafWaits = GetParam();
  AsyncTaskSem sem(Normal, 0);
  // Plain variables are enough for the three outputs: the task writes them before its future is
  // set, and the test reads them after that.
  double out = 0;
  size_t depth = 0;
  size_t depthAfter = 0;
  FutureStatus done = startAsyncCo(Normal, nestRoot(sem, leafWaits, out, depth, depthAfter));
  if (leafWaits) {
    ASSERT_TRUE(waitUntil([&] { return sem.getWaitersCount() == 1; }, kWaitMs));
    sem.increment(1, nullptr);
  }
  EXPECT_EQ(RC_PARTIAL_SUCCESS, resultOf(done));
  EXPECT_DOUBLE_EQ(21.0, out);
  EXPECT_EQ(4u, depth) << "root, upper, middle and leaf each on the task's stack";
  EXPECT_EQ(1u, depthAfter) << "every child left the stack when it returned";
}

INSTANTIATE_TEST_SUITE_P(LeafWaits, NestingTest, ::testing::Bool());

// ---- mixing with hand-written frames

// A hand-written frame: optionally parks on a semaphore, then returns `result`.
class HandWritten {
 public:
  // A null sem selects the variant that does not wait. The object is used until the frame has run
  // to its end, so it must outlive the task.
  HandWritten(AsyncTaskSem* sem, RcStatus result) : m_sem(sem), m_result(result) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<HandWritten>::create(frame, this, &HandWritten::run,
                                                    "RcStatus HandWritten::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          // The next state is set before execute(), because a decrement that parks leaves run(),
          // and the later call has to continue in state 1 instead of decrementing again.
          guard.setState(1);
          guard.execute(m_sem ? m_sem->decrement(task, kNever) : RC_SUCCESS);
          break;
        case 1:
          // At this point getRc() is the outcome of the wait. It is saved before execute(m_result)
          // replaces it with the code that the frame returns to its parent.
          m_readAfterWait.store(guard.getRc());
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(m_result);
          break;
        case ASYNC_FRAME_STATE__END:
          break;
      }
    }
    return guard.getRc();
  }
  AsyncTaskSem* m_sem;
  RcStatus m_result;
  // RC_LAST doubles as "state 1 not reached yet", which the test of a primitive of another class
  // polls for.
  std::atomic<RcStatus> m_readAfterWait{RC_LAST};  // read by the test while the task runs
};

AsyncCo<RcStatus> coroutineOverHandWritten(HandWritten& hand, RcStatus& got) {
  // asyncFrame() gets the address of the object, so hand has to live until the task is done; the
  // code returned by run() becomes the value of the co_await.
  got = co_await asyncFrame(&hand, &HandWritten::run);
  co_return RC_SUCCESS;
}

// A coroutine child of a hand-written frame, which may itself wait.
AsyncCo<RcStatus> coroutineChild(AsyncTaskSem* sem, RcStatus result) {
  // A null sem gives the variant that finishes in the very step that called it.
  if (sem) co_await asyncDecrement(*sem, kNever);
  co_return result;
}

// A hand-written outermost frame that runs a coroutine child and records the code it reads.
class HandWrittenParent {
 public:
  HandWrittenParent(AsyncTaskSem* sem, RcStatus childResult) : m_sem(sem), m_childResult(childResult) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<HandWrittenParent>::create(
        frame, this, &HandWrittenParent::run, "RcStatus HandWrittenParent::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          guard.setState(1);
          // Starts the coroutine as a child of this frame. Whether it ends at once or parks first,
          // state 1 is reached after its end and finds its code in getRc().
          guard.execute(runAsyncCo(task, coroutineChild(m_sem, m_childResult)));
          break;
        case 1:
          // Stored before m_got, which the test polls: the atomic store that follows publishes
          // this plain field along with it. In the opposite order the test could read the depth
          // too early.
          m_depth = task->m_stack->size();
          m_got.store(guard.getRc());
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(RC_SUCCESS);
          break;
        case ASYNC_FRAME_STATE__END:
          break;
      }
    }
    return guard.getRc();
  }
  AsyncTaskSem* m_sem;
  RcStatus m_childResult;
  // -1 means that the child's code has not been read yet.
  std::atomic<int> m_got{-1};
  size_t m_depth = 0;
};

class MixingTest : public AsyncCoroutineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MixingTest, CoroutineAwaitsAHandWrittenFrameFunction) {
  const bool childWaits = GetParam();
  AsyncTaskSem sem(Normal, 0);
  HandWritten hand(childWaits ? &sem : nullptr, RC_PARTIAL_SUCCESS);
  RcStatus got = RC_LAST;
  FutureStatus done = startAsyncCo(Normal, coroutineOverHandWritten(hand, got));
  if (childWaits) {
    ASSERT_TRUE(waitUntil([&] { return sem.getWaitersCount() == 1; }, kWaitMs));
    sem.increment(1, nullptr);
  }
  EXPECT_EQ(RC_SUCCESS, resultOf(done));
  EXPECT_EQ(RC_PARTIAL_SUCCESS, got);
  EXPECT_EQ(RC_SUCCESS, hand.m_readAfterWait.load());
}

TEST_P(MixingTest, HandWrittenFrameRunsACoroutineChild) {
  const bool childWaits = GetParam();
  AsyncTaskSem sem(Normal, 0);
  HandWrittenParent parent(childWaits ? &sem : nullptr, RC_VOLUME_RESTRICTED);
  // A hand-written root is created with a null parent frame and put straight on the ready queue.
  // This start gives no future, so the test has to poll m_got to learn the outcome.
  AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(
      AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
      AsyncFrameCallback<HandWrittenParent>::create(
          nullptr, &parent, &HandWrittenParent::run,
          "RcStatus HandWrittenParent::run(AsyncTask*, AsyncFrame*)"));
  if (childWaits) {
    ASSERT_TRUE(waitUntil([&] { return sem.getWaitersCount() == 1; }, kWaitMs));
    // The parent must not have moved on to state 1 while its child is still waiting.
    EXPECT_EQ(-1, parent.m_got.load());
    sem.increment(1, nullptr);
  }
  ASSERT_TRUE(waitUntil([&] { return parent.m_got.load() != -1; }, kWaitMs));
  EXPECT_EQ(RC_VOLUME_RESTRICTED, parent.m_got.load());
  EXPECT_EQ(1u, parent.m_depth) << "the coroutine child left the stack when it returned";
}

INSTANTIATE_TEST_SUITE_P(ChildWaits, MixingTest, ::testing::Bool());

// coroutine > hand-written > coroutine, the innermost parked: each level gets its child's code.
class Sandwich {
 public:
  explicit Sandwich(AsyncTaskSem& sem) : m_sem(sem) {}
  RcStatus middle(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<Sandwich>::create(frame, this, &Sandwich::middle,
                                                 "RcStatus Sandwich::middle(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          guard.setState(1);
          guard.execute(runAsyncCo(task, coroutineChild(&m_sem, RC_STOP)));
          break;
        case 1:
          guard.setState(ASYNC_FRAME_STATE__END);
          // Translates the child's code, so the final result proves both hops: RC_STOP has to
          // arrive here before RC_RESTART_REQUIRED can go up to sandwichTop(). A lost or changed
          // code gives RC_ERROR.
          guard.execute(guard.getRc() == RC_STOP ? RC_RESTART_REQUIRED : RC_ERROR);
          break;
        case ASYNC_FRAME_STATE__END:
          break;
      }
    }
    return guard.getRc();
  }
  AsyncTaskSem& m_sem;
};

AsyncCo<RcStatus> sandwichTop(Sandwich& s) { co_return co_await asyncFrame(&s, &Sandwich::middle); }

TEST_F(AsyncCoroutineTest, CoroutineOverHandWrittenOverCoroutine) {
  AsyncTaskSem sem(Normal, 0);
  Sandwich s(sem);
  FutureStatus done = startAsyncCo(Normal, sandwichTop(s));
  // The one waiter is the innermost coroutine; after the increment its code has to climb through
  // the hand-written frame to the outer coroutine.
  ASSERT_TRUE(waitUntil([&] { return sem.getWaitersCount() == 1; }, kWaitMs));
  sem.increment(1, nullptr);
  EXPECT_EQ(RC_RESTART_REQUIRED, resultOf(done));
}

// ---- exceptions

AsyncCo<int> thrower(AsyncTaskSem* sem) {
  // With a semaphore the throw happens in a later step, after the wake-up, and no longer inside
  // the parent's call. The exception then has to be kept and handed to the parent when that
  // resumes.
  if (sem) co_await asyncDecrement(*sem, kNever);
  throw std::runtime_error("disk on fire");
  co_return 0;
}

AsyncCo<RcStatus> catcher(AsyncTaskSem* sem, std::string& caught) {
  try {
    // The exception comes out of the co_await expression, so an ordinary try block catches it
    // whether or not the child waited first.
    co_await thrower(sem);
  } catch (const std::runtime_error& e) {
    caught = e.what();
  }
  co_return RC_SUCCESS;
}

class ExceptionTest : public AsyncCoroutineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ExceptionTest, ReachesTheParentsCoAwait) {
  const bool childWaits = GetParam();
  AsyncTaskSem sem(Normal, 0);
  std::string caught;
  FutureStatus done = startAsyncCo(Normal, catcher(childWaits ? &sem : nullptr, caught));
  if (childWaits) {
    ASSERT_TRUE(waitUntil([&] { return sem.getWaitersCount() == 1; }, kWaitMs));
    sem.increment(1, nullptr);
  }
  EXPECT_EQ(RC_SUCCESS, resultOf(done));
  EXPECT_EQ("disk on fire", caught);
}

INSTANTIATE_TEST_SUITE_P(ChildWaits, ExceptionTest, ::testing::Bool());

// A hand-written child that throws in the step it was called in: its guard takes it off the
// stack, and the exception reaches the co_await like a coroutine child's.
class ThrowingHandWritten {
 public:
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<ThrowingHandWritten>::create(
        frame, this, &ThrowingHandWritten::run, "RcStatus ThrowingHandWritten::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) throw std::runtime_error("hand-written threw");
    return guard.getRc();
  }
};

AsyncCo<RcStatus> catchesHandWritten(ThrowingHandWritten& hand, std::string& caught, size_t& depth) {
  try {
    co_await asyncFrame(&hand, &ThrowingHandWritten::run);
  } catch (const std::runtime_error& e) {
    caught = e.what();
  }
  // Once the exception is caught, this coroutine must be the only frame left. A throwing child
  // still on the stack would make the size 2.
  co_await asyncCall([&depth](AsyncTask* task) {
    depth = task->m_stack->size();
    return RC_SUCCESS;
  });
  // One more pass through the dispatch thread shows that the task still works after the exception.
  co_await asyncYield();
  co_return RC_SUCCESS;
}

TEST_F(AsyncCoroutineTest, ExceptionOfAHandWrittenChildReachesTheCoAwait) {
  ThrowingHandWritten hand;
  std::string caught;
  size_t depth = 0;
  EXPECT_EQ(RC_SUCCESS, resultOf(startAsyncCo(Normal, catchesHandWritten(hand, caught, depth))));
  EXPECT_EQ("hand-written threw", caught);
  EXPECT_EQ(1u, depth);
}

AsyncCo<RcStatus> outermostThrower(int) {
  // Puts the throw in a step of its own, run by the dispatch thread and not inside the call of
  // whoever started the coroutine.
  co_await asyncYield();
  throw std::runtime_error("no space");
  co_return RC_SUCCESS;
}

class ThrowingParent {
 public:
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<ThrowingParent>::create(
        frame, this, &ThrowingParent::run, "RcStatus ThrowingParent::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      guard.setState(ASYNC_FRAME_STATE__END);
      // The child yields before it throws, so its exception arises after this call has returned,
      // where a try block around the call could not catch it.
      guard.execute(runAsyncCo(task, outermostThrower(7)));
    }
    return guard.getRc();
  }
};

TEST(AsyncCoroutineDeathTest, ExceptionEscapingAnOutermostCoroutineNamesItAndAborts) {
  // The threadsafe style starts the test program afresh for the child process. A plain fork would
  // copy the calling thread alone and leave out dispatch threads that are already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The wait on the future keeps the child process alive until the dispatch thread aborts it. The
  // message has to carry the coroutine's own signature and the class it ran on.
  EXPECT_DEATH(
      {
        FutureStatus done = startAsyncCo(Lowest, outermostThrower(1));
        RcStatus rc;
        done.getTimeout(rc, kWaitMs);
      },
      "exception escaped a frame function: what\\(\\)=\"no space\" class=Lowest task=0x[0-9a-f]+ "
      "frame=\"AsyncCo<RcStatus> \\{anonymous\\}::outermostThrower\\(int\\)\" state=[0-9]+ running_ms=");
}

TEST(AsyncCoroutineDeathTest, ExceptionEscapingIntoAHandWrittenParentNamesTheCoroutine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // There is no future to wait on here, so a sleep gives the process time to die. The object is
  // static because the dispatch thread uses it after the creating call has returned. The frame
  // named must be the coroutine, not ThrowingParent::run.
  EXPECT_DEATH(
      {
        static ThrowingParent parent;
        AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(
            AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
            AsyncFrameCallback<ThrowingParent>::create(
                nullptr, &parent, &ThrowingParent::run,
                "RcStatus ThrowingParent::run(AsyncTask*, AsyncFrame*)"));
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      "exception escaped a frame function: what\\(\\)=\"no space\" class=Normal task=0x[0-9a-f]+ "
      "frame=\"AsyncCo<RcStatus> \\{anonymous\\}::outermostThrower\\(int\\)\" state=[0-9]+ running_ms=");
}

// ---- a task ended early by a child

struct Counted {
  // Counts the live locals. The counter is atomic because they come and go on a dispatch thread
  // while the test polls it.
  explicit Counted(std::atomic<int>& live) : m_live(live) { ++m_live; }
  ~Counted() { --m_live; }
  std::atomic<int>& m_live;
};

AsyncCo<RcStatus> endingLeaf(AsyncTaskSem& sem, HandWritten* hand, std::atomic<int>& live) {
  // Created before the wait, so it is alive while the task is parked. With the locals of
  // endingMiddle() and endingRoot() that gives the 3 the test expects.
  Counted local(live);
  // The two variants differ in who ends the task: the hand-written child, which returns
  // RC_TASK_DELETED after its wait, or this coroutine after its own.
  if (hand) co_return co_await asyncFrame(hand, &HandWritten::run);
  co_await asyncDecrement(sem, kNever);
  // Coming after a wait, in a step of its own, this code ends the whole task. Returned in the step
  // of the call it would be a mere value for the parent, as deletedAtOnce() shows.
  co_return RC_TASK_DELETED;
}

AsyncCo<int> endingMiddle(AsyncTaskSem& sem, HandWritten* hand, std::atomic<int>& live) {
  Counted local(live);
  std::string text(200, 'x');  // a local with storage of its own
  const RcStatus rc = co_await endingLeaf(sem, hand, live);
  // If this coroutine were resumed it would return -1 or 200, and endingRoot() would then set
  // resumed, which the test rules out.
  co_return rc == RC_TASK_DELETED ? -1 : static_cast<int>(text.size());
}

AsyncCo<RcStatus> endingRoot(AsyncTaskSem& sem, HandWritten* hand, std::atomic<int>& live,
                             std::atomic<bool>& resumed) {
  Counted local(live);
  const int got = co_await endingMiddle(sem, hand, live);
  resumed.store(true);
  co_return got > 0 ? RC_SUCCESS : RC_ERROR;
}

class EndedByChildTest : public AsyncCoroutineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EndedByChildTest, DestroysEveryCoroutineLocalAndTellsTheStarter) {
  const bool handWrittenChild = GetParam();
  AsyncTaskSem sem(Normal, 0);
  HandWritten hand(&sem, RC_TASK_DELETED);
  std::atomic<int> live{0};
  std::atomic<bool> resumed{false};
  FutureStatus done =
      startAsyncCo(Normal, endingRoot(sem, handWrittenChild ? &hand : nullptr, live, resumed));
  ASSERT_TRUE(waitUntil([&] { return sem.getWaitersCount() == 1; }, kWaitMs));
  EXPECT_EQ(3, live.load());
  sem.increment(1, nullptr);
  // The starter still gets a result, although endingRoot() never reaches its co_return.
  EXPECT_EQ(RC_TASK_DELETED, resultOf(done));
  // Polled and not read once, since the result may arrive before the last local is gone.
  EXPECT_TRUE(waitUntil([&] { return live.load() == 0; }, kWaitMs)) << live.load() << " locals left alive";
  EXPECT_FALSE(resumed.load()) << "a frame below the one that ended the task was resumed";
}

INSTANTIATE_TEST_SUITE_P(HandWrittenChild, EndedByChildTest, ::testing::Bool());

// A child that finishes with RC_TASK_DELETED in the step that called it hands the code to its
// parent, as a hand-written child called directly does.
AsyncCo<RcStatus> deletedAtOnce() { co_return RC_TASK_DELETED; }
AsyncCo<RcStatus> passesItOn(std::atomic<int>& seen) {
  // No wait lies between the call and the child's end, so RC_TASK_DELETED is stored as a value and
  // the task goes on to finish with RC_SUCCESS.
  seen.store(co_await deletedAtOnce());
  co_return RC_SUCCESS;
}

TEST_F(AsyncCoroutineTest, ChildFinishingAtOnceWithTaskDeletedIsAValueForItsParent) {
  std::atomic<int> seen{-1};
  EXPECT_EQ(RC_SUCCESS, resultOf(startAsyncCo(Normal, passesItOn(seen))));
  EXPECT_EQ(RC_TASK_DELETED, seen.load());
}

AsyncCo<RcStatus> holdsArgument(std::shared_ptr<int> kept) { co_return *kept == 1 ? RC_SUCCESS : RC_ERROR; }

TEST_F(AsyncCoroutineTest, CoroutineNeverStartedIsFreedWithItsArguments) {
  auto shared = std::make_shared<int>(1);
  {
    // Creating the coroutine copies the argument into its storage, which raises the count from 1
    // to 2; nothing here starts it.
    AsyncCo<RcStatus> co = holdsArgument(shared);
    EXPECT_EQ(2, shared.use_count()) << "the argument lives in the coroutine's storage";
    // The move hands over the handle and leaves the storage where it is, so the count stays 2 and
    // one destructor frees it.
    AsyncCo<RcStatus> moved = std::move(co);
    EXPECT_FALSE(co);
    EXPECT_TRUE(moved);
  }
  // The end of the block destroyed moved, and with it the stored copy of the pointer.
  EXPECT_EQ(1, shared.use_count());
  // The fixture checks that its storage went back to the tracked allocator.
}

// ---- many tasks over the three classes, woken from other classes

AsyncCo<RcStatus> ringMember(AsyncTaskSem* sems, int cls, std::atomic<int>& finished) {
  const RcStatus rc = co_await asyncDecrement(sems[cls], kNever);
  if (rc != RC_SUCCESS) co_return rc;
  // The next class's semaphore, released from this class's dispatch thread.
  sems[(cls + 1) % 3].increment(1, nullptr);
  // The lambda's closure is a temporary that lives until the whole co_await expression is
  // complete, so it is still there when the child resumes after its yield. cls is passed by value.
  const RcStatus yielded = co_await [](int value) -> AsyncCo<RcStatus> {
    co_await asyncYield();
    co_return value == 0 ? RC_SUCCESS : RC_SUCCESS;
  }(cls);
  // Counted after the yield, so the total is reached once all tasks have come back from their
  // child as well as from the semaphore.
  finished.fetch_add(1);
  co_return yielded;
}

TEST_F(AsyncCoroutineTest, TenThousandTasksOnAllClassesWakeEachOtherAcrossClasses) {
  // By i % 3 the classes get 3334, 3333 and 3333 tasks. A task takes one unit and gives one to the
  // next class, so the 24 starting units are never used up. A class receives 8 units more than the
  // number of tasks that passed in the class before it, which is enough for all its members.
  const int kTasks = 10000;
  // A few units per class start the chains; each finished task hands one to the next class.
  AsyncTaskSem sems[3] = {{Normal, 8}, {Low, 8}, {Lowest, 8}};
  std::atomic<int> finished{0};
  std::vector<FutureStatus> done;
  done.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    const int cls = i % 3;
    // The cast needs Normal, Low and Lowest to have the values 0, 1 and 2, in step with the order
    // of sems.
    done.push_back(startAsyncCo(static_cast<AsyncTaskPriority>(cls), ringMember(sems, cls, finished)));
  }
  ASSERT_TRUE(waitUntil([&] { return finished.load() == kTasks; }, 120000)) << finished.load() << " finished";
  for (FutureStatus& f : done) EXPECT_EQ(RC_SUCCESS, resultOf(f));
}

// ---- what the diagnostics show

int g_parkedLine = 0;

AsyncCo<RcStatus> parkedLeaf(AsyncTaskEvent& event) {
  // Gives the line of the co_await, so the two statements must stay on adjacent lines.
  g_parkedLine = __LINE__ + 1;
  co_return co_await asyncWaitFor(event, AsyncTaskEvent::EVENT_WAIT_PARK, kNever);
}

int g_parentLine = 0;

AsyncCo<RcStatus> parkedParent(AsyncTaskEvent& event) {
  // The same rule as in parkedLeaf(): the co_await has to be on the next line, since the dump
  // shows for this frame the place where it waits for its child.
  g_parentLine = __LINE__ + 1;
  co_return co_await parkedLeaf(event);
}

TEST_F(AsyncCoroutineTest, DumpShowsEachParkedCoroutineByNameWithItsCoAwaitLine) {
  AsyncTaskEvent event(Normal);
  FutureStatus done = startAsyncCo(Normal, parkedParent(event));
  // Once the leaf is parked both coroutines stand still and both line numbers have been written,
  // so the dump can be compared as text.
  ASSERT_TRUE(waitUntil([&] { return event.getWaitersCount() == 1; }, kWaitMs));
  const std::string dump = AsyncTaskDiagnostics::dumpText();
  const std::string expected = "where=parked on an event";
  // The dump lists frames from the outermost to the innermost, with " > " between them.
  const std::string frames =
      "frames=2: \"AsyncCo<RcStatus> {anonymous}::parkedParent(AsyncTaskEvent&)\" at "
      "AsyncCoroutineTest.cpp:" +
      std::to_string(g_parentLine) +
      " > \"AsyncCo<RcStatus> {anonymous}::parkedLeaf(AsyncTaskEvent&)\" at AsyncCoroutineTest.cpp:" +
      std::to_string(g_parkedLine);
  EXPECT_NE(std::string::npos, dump.find(frames)) << dump;
  EXPECT_NE(std::string::npos, dump.find(expected)) << dump;
  // Their storage is registered under their function's names.
  EXPECT_EQ(1u,
            MemShield::instance()->liveCount("AsyncCo<RcStatus> {anonymous}::parkedLeaf(AsyncTaskEvent&)"));
  event.set(1);
  EXPECT_EQ(RC_SUCCESS, resultOf(done));
}

AsyncCo<RcStatus> profiled(int steps) {
  for (int i = 0; i < steps; ++i) co_await asyncYield();
  co_return RC_SUCCESS;
}

TEST_F(AsyncCoroutineTest, FrameProfileCountsTheStepsOfACoroutineByItsName) {
  AsyncTaskDiagnostics::setFrameProfile(true);
  // Clears steps counted earlier, so that the total below belongs to this task.
  AsyncTaskDiagnostics::resetFrameProfile();
  // Five yields make six steps: one from the start to the first yield, and one after each of the
  // five.
  EXPECT_EQ(RC_SUCCESS, resultOf(startAsyncCo(Low, profiled(5))));
  // The last step is counted once it has returned, just after it set the future.
  u64 steps = 0;
  // The outcome of the polling is not checked here; the comparison with 6 below reports a count
  // that fell short as well as one that went past.
  waitUntil([&] {
    for (const AsyncTaskDiagnostics::ProfileEntry& e : AsyncTaskDiagnostics::frameProfile(Low)) {
      if (e.m_name == "AsyncCo<RcStatus> {anonymous}::profiled(int)") steps = e.m_steps;
    }
    return steps >= 6;
  });
  AsyncTaskDiagnostics::setFrameProfile(false);
  EXPECT_EQ(6u, steps) << AsyncTaskDiagnostics::frameProfileText();
}

AsyncCo<RcStatus> traced() {
  co_await asyncYield();
  co_return RC_SUCCESS;
}

TEST_F(AsyncCoroutineTest, TraceNamesTheStepsOfACoroutineByItsName) {
  // The process id keeps test programs running at the same time from writing to the same file.
  const std::string path = "/tmp/asynctask_coroutine_" + std::to_string(::getpid()) + ".json";
  ASSERT_EQ(RC_SUCCESS, AsyncTaskDiagnostics::startTrace(path));
  EXPECT_EQ(RC_SUCCESS, resultOf(startAsyncCo(Lowest, traced())));
  // The task ends (and its last step is recorded) just after it set the future.
  waitUntil([] { return MemShield::instance()->liveCount("AsyncCo<RcStatus> {anonymous}::traced()") == 0; });
  ASSERT_EQ(RC_SUCCESS, AsyncTaskDiagnostics::stopTrace());
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Removed as soon as the text is in memory, so that a failed check leaves no file behind.
  std::remove(path.c_str());
  EXPECT_NE(std::string::npos, text.find("\"name\":\"AsyncCo<RcStatus> {anonymous}::traced()\""))
      << text.substr(0, 2000);
}

// A coroutine of the program has a permanent name, so diagnostics keep it without a copy; so does
// its child, called many times from one parent.
AsyncCo<RcStatus> namedChild(std::vector<bool>& permanent) {
  co_await asyncCall([&permanent](AsyncTask* task) {
    // The last frame on the stack is namedChild's own, since it is the coroutine now running.
    permanent.push_back(task->m_stack->getLastFrame()->isNamePermanent());
    return RC_SUCCESS;
  });
  co_return RC_SUCCESS;
}

AsyncCo<RcStatus> namedParent(std::vector<bool>& permanent) {
  // Three calls from this co_await and one from the next line give the four entries the test
  // expects, so a repeated call and a separate call place are both covered.
  for (int i = 0; i < 3; ++i) co_await namedChild(permanent);
  co_return co_await namedChild(permanent);
}

TEST_F(AsyncCoroutineTest, CoroutineFramesOfTheProgramHavePermanentNames) {
  std::vector<bool> permanent;
  EXPECT_EQ(RC_SUCCESS, resultOf(startAsyncCo(Normal, namedParent(permanent))));
  EXPECT_EQ(std::vector<bool>(4, true), permanent);
}

// Compilers that name a coroutine's parts after a frame-pointer parameter get the plain signature.
TEST(AsyncCoroutineNameTest, FramePointerDecorationIsCleaned) {
  using asynctask_internal::cleanCoroutineName;
  // In the rows with a frame-pointer parameter, the signature nested inside it is what remains,
  // and no return type is put back: the first row gives "child(int&, const char*)". A plain
  // signature comes back unchanged.
  const struct {
    const char* raw;
    const char* clean;
  } cases[] = {
      {"void child(child(int&, const char*)::_Z5childRiPKc.Frame*)", "child(int&, const char*)"},
      {"void Obj::member(Obj::member(int)::_ZN3Obj6memberEi.Frame*)", "Obj::member(int)"},
      {"void tmpl(tmpl<double>(double)::_Z4tmplIdE2CoT_.Frame*)", "tmpl<double>(double)"},
      {"AsyncCo<int> child(AsyncTaskSem&)", "AsyncCo<int> child(AsyncTaskSem&)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.clean, cleanCoroutineName(c.raw)) << c.raw;
}

// ---- misuse and races

// A Low task waiting on a Normal semaphore: the coroutine gets what the hand-written frame gets,
// the same soft assertion and the same code.
AsyncCo<RcStatus> decrementsOtherClass(AsyncTaskSem& sem, std::atomic<int>& got) {
  got.store(co_await asyncDecrement(sem, kNever));
  co_return RC_SUCCESS;
}

TEST_F(AsyncCoroutineTest, PrimitiveOfAnotherClassBehavesAsForAHandWrittenFrame) {
  // Index 0 belongs to the hand-written frame and index 1 to the coroutine, here and in codes and
  // sems.
  std::set<std::string> lines[2];
  int codes[2] = {-1, -1};
  AsyncTaskSem sems[2] = {{Normal, 0}, {Normal, 0}};
  HandWritten hand(&sems[0], RC_SUCCESS);
  for (int coroutine = 0; coroutine < 2; ++coroutine) {
    ScopedLogCapture log(AssertLevel);
    AsyncTaskSem& sem = sems[coroutine];
    std::atomic<int> got{-1};
    if (coroutine) {
      startAsyncCoDetached(Low, decrementsOtherClass(sem, got));
    } else {
      AsyncTaskControlPriority::getControl(Low)->createAsyncTask(
          AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
          AsyncFrameCallback<HandWritten>::create(nullptr, &hand, &HandWritten::run,
                                                  "RcStatus HandWritten::run(AsyncTask*, AsyncFrame*)"));
    }
    ASSERT_TRUE(waitUntil([&] { return sem.getWaitersCount() == 1; }, kWaitMs));
    sem.increment(1, nullptr);
    // The two kinds start from different "nothing yet" values, -1 for the coroutine and RC_LAST
    // for the hand-written frame, so the wait below has to compare with the one that fits.
    const auto code = [&] { return coroutine ? got.load() : static_cast<int>(hand.m_readAfterWait.load()); };
    ASSERT_TRUE(waitUntil([&] { return code() != (coroutine ? -1 : static_cast<int>(RC_LAST)); }, kWaitMs));
    codes[coroutine] = code();
    // The hand-written frame reads its object until its frame is freed.
    ASSERT_TRUE(
        waitUntil([] { return MemShield::instance()->liveCount("AsyncFrameCallback<T>") == 0; }, kWaitMs));
    // The distinct lines: how often a waker repeats one depends on timing.
    for (const std::string& line : log->textsAt(AssertLevel)) {
      // Only the text from "wrong priority" on is compared. An assertion line without these words
      // makes substr() throw std::out_of_range, so an unrelated assertion fails the test.
      lines[coroutine].insert(line.substr(line.find("wrong priority")));
    }
  }
  EXPECT_EQ(codes[0], codes[1]);
  EXPECT_EQ(lines[0], lines[1]);
  // Two empty sets would be equal too; this line demands that the assertion was really given.
  EXPECT_FALSE(lines[1].empty());
}

// 10,000 children deep, each called in its parent's step: control passes down and back up without
// growing the dispatch thread's stack; with the leaf parked, each level returns in a step of its own.
AsyncCo<int> deepChild(int below, AsyncTaskSem* sem) {
  if (below == 0) {
    if (sem) co_await asyncDecrement(*sem, kNever);
    co_return 0;
  }
  // Each level adds 1 to the value from below, so depth 10000 gives 10000 and depth 0 gives 0. The
  // addition needs the child's value, so all parents stay suspended until the leaf has returned.
  co_return 1 + co_await deepChild(below - 1, sem);
}

AsyncCo<RcStatus> deepRoot(int depth, AsyncTaskSem* sem, std::atomic<int>& got) {
  got.store(co_await deepChild(depth, sem));
  co_return RC_SUCCESS;
}

class DeepTest : public AsyncCoroutineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeepTest, TenThousandNestedChildren) {
  const int kDepth = 10000;
  AsyncTaskSem sem(Normal, 0);
  std::atomic<int> got{-1};
  FutureStatus done = startAsyncCo(Normal, deepRoot(kDepth, GetParam() ? &sem : nullptr, got));
  if (GetParam()) {
    ASSERT_TRUE(waitUntil([&] { return sem.getWaitersCount() == 1; }, kWaitMs));
    sem.increment(1, nullptr);
  }
  EXPECT_EQ(RC_SUCCESS, resultOf(done));
  EXPECT_EQ(kDepth, got.load());
}

INSTANTIATE_TEST_SUITE_P(LeafWaits, DeepTest, ::testing::Bool());

AsyncCo<RcStatus> catchesWorkerThrow(std::string& caught) {
  try {
    // The return type has to be written out, because a body that only throws would be deduced as
    // void. The exception starts on a worker thread and is raised again here, on the coroutine's
    // side.
    co_await asyncRunOverThread([]() -> RcStatus { throw std::runtime_error("worker failed"); });
  } catch (const std::runtime_error& e) {
    caught = e.what();
  }
  co_return RC_SUCCESS;
}

TEST_F(AsyncCoroutineTest, RunOverThreadWorkThatThrowsReachesTheCoAwait) {
  std::string caught;
  EXPECT_EQ(RC_SUCCESS, resultOf(startAsyncCo(Normal, catchesWorkerThrow(caught))));
  EXPECT_EQ("worker failed", caught);
}

AsyncCo<RcStatus> runsOverThread(int i, std::atomic<int>& ran) {
  // i is copied into the work, while ran is shared by all tasks and lives in the test until the
  // last result is in.
  const RcStatus rc = co_await asyncRunOverThread([i, &ran] {
    ran.fetch_add(1);
    return i % 2 ? RC_SUCCESS : RC_PARTIAL_SUCCESS;
  });
  // Compares with the code that the work must have returned for this very i, RC_SUCCESS for odd
  // and RC_PARTIAL_SUCCESS for even, so results swapped between tasks would show as RC_ERROR.
  co_return rc == (i % 2 ? RC_SUCCESS : RC_PARTIAL_SUCCESS) ? RC_SUCCESS : RC_ERROR;
}

TEST_F(AsyncCoroutineTest, ManyRunOverThreadAtOnceOnAllClasses) {
  const int kTasks = 300;
  std::atomic<int> ran{0};
  std::vector<FutureStatus> done;
  for (int i = 0; i < kTasks; ++i) {
    done.push_back(startAsyncCo(static_cast<AsyncTaskPriority>(i % 3), runsOverThread(i, ran)));
  }
  for (FutureStatus& f : done) EXPECT_EQ(RC_SUCCESS, resultOf(f));
  EXPECT_EQ(kTasks, ran.load());
}

// A future set by another thread while the coroutine decides whether to park, with and without a
// deadline: the value arrives, never a time-out or a lost wake-up.
AsyncCo<RcStatus> awaitsFuture(FutureStatus f, u64 timeoutMs) { co_return co_await asyncWait(f, timeoutMs); }

TEST_F(AsyncCoroutineTest, FutureSetFromAnotherThreadDuringTheAwait) {
  for (int i = 0; i < 300; ++i) {
    FutureStatus f;
    FutureStatus done =
        startAsyncCo(static_cast<AsyncTaskPriority>(i % 3), awaitsFuture(f, i % 2 ? kNever : 60000));
    // Started without waiting for a park, since the race between set() and the co_await is what is
    // tested. The captured copy of f completes the future that the coroutine holds; mutable is
    // needed because set() changes the captured copy.
    std::thread setter([f]() mutable { f.set(RC_IO_ERROR); });
    EXPECT_EQ(RC_IO_ERROR, resultOf(done)) << "round " << i;
    setter.join();
  }
}

// A cancel racing the increment that wakes the task: one of them wins, and a unit the cancelled
// task did not take stays in the semaphore.
AsyncCo<RcStatus> decrementsNoting(AsyncTaskSem& sem, std::atomic<AsyncTask*>& task) {
  // Publishes the task before it waits, so the canceller finds a valid pointer once the waiter
  // count has reached 1.
  co_await noteTask(task);
  co_return co_await asyncDecrement(sem, kNever);
}

TEST_F(AsyncCoroutineTest, CancelRacingTheWakeUp) {
  for (int i = 0; i < 300; ++i) {
    AsyncTaskSem sem(Normal, 0);
    std::atomic<AsyncTask*> task{nullptr};
    FutureStatus done = startAsyncCo(Normal, decrementsNoting(sem, task));
    ASSERT_TRUE(waitUntil([&] { return sem.getWaitersCount() == 1; }, kWaitMs));
    std::thread canceller([&] { sem.cancel(task.load()); });
    sem.increment(1, nullptr);
    // Cancel and increment must both be over before the counter is read and sem is destroyed.
    canceller.join();
    const RcStatus rc = resultOf(done);
    ASSERT_TRUE(rc == RC_SUCCESS || rc == RC_ABORTED) << rc;
    // RC_ABORTED means that the increment found no taker and the counter is 1. With RC_SUCCESS the
    // task took the unit and the counter is 0.
    EXPECT_EQ(rc == RC_ABORTED ? 1 : 0, sem.getCounter()) << "round " << i;
  }
}

// An invalid priority: the soft assertion other families give, and the task runs on Normal.
AsyncCo<RcStatus> notesClass(std::atomic<bool>& onNormal) {
  onNormal.store(AsyncTaskThread::isDispatchThreadOf(Normal));
  co_return RC_PARTIAL_SUCCESS;
}

TEST_F(AsyncCoroutineTest, InvalidPriorityRunsOnNormalAfterASoftAssertion) {
  for (const bool detached : {false, true}) {
    ScopedLogCapture log(AssertLevel);
    std::atomic<bool> onNormal{false};
    const AsyncTaskPriority bad = static_cast<AsyncTaskPriority>(7);
    if (detached) {
      startAsyncCoDetached(bad, notesClass(onNormal));
      // A detached start gives no future, so the flag set by the coroutine is the sign that it
      // ran, and ran on Normal.
      EXPECT_TRUE(waitUntil([&] { return onNormal.load(); }, kWaitMs));
    } else {
      EXPECT_EQ(RC_PARTIAL_SUCCESS, resultOf(startAsyncCo(bad, notesClass(onNormal))));
      EXPECT_TRUE(onNormal.load());
    }
    EXPECT_EQ(1u, log->textsAt(AssertLevel).size());
    for (const std::string& line : log->textsAt(AssertLevel)) {
      EXPECT_NE(std::string::npos, line.find("validatePriority(priority) failed")) << line;
    }
  }
}

// A coroutine task that starts one on another class and waits for it.
AsyncCo<RcStatus> onOtherClass(std::atomic<bool>& onLow) {
  onLow.store(AsyncTaskThread::isDispatchThreadOf(Low));
  co_await asyncYield();
  co_return RC_PARTIAL_SUCCESS;
}

AsyncCo<RcStatus> startsOnOtherClass(std::atomic<bool>& onLow) {
  FutureStatus other = startAsyncCo(Low, onOtherClass(onLow));
  // Waiting this way parks the Normal task and leaves its dispatch thread free for others, where a
  // blocking getTimeout() would hold it up.
  co_return co_await asyncWait(other, kNever);
}

TEST_F(AsyncCoroutineTest, StartedFromACoroutineOfAnotherClass) {
  std::atomic<bool> onLow{false};
  EXPECT_EQ(RC_PARTIAL_SUCCESS, resultOf(startAsyncCo(Normal, startsOnOtherClass(onLow))));
  EXPECT_TRUE(onLow.load());
}

// The dump, read by another thread while coroutine tasks park, resume and end.
AsyncCo<RcStatus> parksAndYields(AsyncTaskSem& sem, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    co_await asyncYield();
    // The code is not looked at: a unit from the waker and a time-out after 5 ms are both valid
    // ends of the wait, and the task resumes in either case.
    co_await asyncDecrement(sem, 5);
  }
  co_return RC_SUCCESS;
}

TEST_F(AsyncCoroutineTest, DumpFromAnotherThreadWhileCoroutinesParkAndResume) {
  AsyncTaskSem sem(Normal, 0);
  std::vector<FutureStatus> done;
  for (int i = 0; i < 50; ++i) done.push_back(startAsyncCo(Normal, parksAndYields(sem, 20)));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) (void)AsyncTaskDiagnostics::dumpText();
  });
  std::thread waker([&] {
    while (!stop.load()) {
      sem.increment(1, nullptr);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (FutureStatus& f : done) EXPECT_EQ(RC_SUCCESS, resultOf(f));
  // The reader and the waker run until all tasks are done. They must be joined before sem goes out
  // of scope, because the waker still increments it.
  stop.store(true);
  reader.join();
  waker.join();
}

// Names of coroutines that are not plain functions.
template <class T>
AsyncCo<RcStatus> templated(AsyncTaskEvent& event, T) {
  co_return co_await asyncWaitFor(event, AsyncTaskEvent::EVENT_WAIT_PARK, kNever);
}

struct WithMember {
  // The coroutine is a member and resumes after the call has returned, so the object has to
  // outlive the task.
  AsyncCo<RcStatus> member(AsyncTaskEvent& event) {
    co_return co_await asyncWaitFor(event, AsyncTaskEvent::EVENT_WAIT_PARK, kNever);
  }
};

TEST_F(AsyncCoroutineTest, TemplateMemberAndLambdaCoroutinesAreNamedBySignature) {
  AsyncTaskEvent event(Normal);
  WithMember obj;
  // The closure captures nothing, and it stays in scope until the task has ended.
  auto lambda = [](AsyncTaskEvent& e) -> AsyncCo<RcStatus> {
    co_return co_await asyncWaitFor(e, AsyncTaskEvent::EVENT_WAIT_PARK, kNever);
  };
  std::vector<FutureStatus> done;
  done.push_back(startAsyncCo(Normal, templated(event, 2.5)));
  done.push_back(startAsyncCo(Normal, obj.member(event)));
  done.push_back(startAsyncCo(Normal, lambda(event)));
  ASSERT_TRUE(waitUntil([&] { return event.getWaitersCount() == 3; }, kWaitMs));
  const std::string dump = AsyncTaskDiagnostics::dumpText();
  for (const char* name :
       {"AsyncCo<RcStatus> {anonymous}::templated(AsyncTaskEvent&, T) [with T = double]",
        "AsyncCo<RcStatus> {anonymous}::WithMember::member(AsyncTaskEvent&)", "<lambda(AsyncTaskEvent&)>"}) {
    EXPECT_NE(std::string::npos, dump.find(name)) << name << "\n" << dump;
  }
  event.set(1);
  for (FutureStatus& f : done) EXPECT_EQ(RC_SUCCESS, resultOf(f));
}

// Misuse of an AsyncCo that was handed over already: a clear fatal assertion, never a coroutine
// resumed or destroyed twice.
AsyncCo<int> plainChild() { co_return 3; }

AsyncCo<RcStatus> awaitsTwice() {
  AsyncCo<int> child = plainChild();
  // Takes the handle out of child, which is empty from here on.
  co_await std::move(child);
  // Nothing is left to await, so the assertion on m_handle stops the process here.
  co_await std::move(child);
  co_return RC_SUCCESS;
}

AsyncCo<RcStatus> plainRoot() { co_return RC_SUCCESS; }

class CoMisuseDeathTest : public DeathCaseTest {};

// All rows die on the same assertion, but not in the same place. awaitsTwice() fails on a dispatch
// thread, so its body sleeps to give the process time to die; the two misused starts fail in the
// calling thread and need no sleep.
const DeathCase kCoMisuse[] = {
    {"AwaitedTwice",
     [] {
       startAsyncCoDetached(Normal, awaitsTwice());
       std::this_thread::sleep_for(std::chrono::seconds(30));
     },
     "Assertion \\(m_handle\\) failed"},
    {"StartedTwice",
     [] {
       AsyncCo<RcStatus> co = plainRoot();
       startAsyncCoDetached(Normal, std::move(co));
       startAsyncCoDetached(Normal, std::move(co));
     },
     "Assertion \\(m_handle\\) failed"},
    {"MovedFromStarted",
     [] {
       AsyncCo<RcStatus> co = plainRoot();
       AsyncCo<RcStatus> other = std::move(co);
       (void)startAsyncCo(Normal, std::move(co));
     },
     "Assertion \\(m_handle\\) failed"},
};

TEST_P(CoMisuseDeathTest, DiesWithAnAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().body(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Handles, CoMisuseDeathTest, ::testing::ValuesIn(kCoMisuse), deathCaseName);

// A local whose destructor throws while a child's RC_TASK_DELETED destroys the coroutine.
struct ThrowsOnDestroy {
  // Destructors are noexcept by default, and a throw would then call std::terminate() at once,
  // before the exception could leave the destructor and be reported with the coroutine's name.
  ~ThrowsOnDestroy() noexcept(false) { throw std::runtime_error("destructor threw"); }
};

AsyncCo<RcStatus> throwingLocalOverEndingChild(HandWritten* hand) {
  // Alive while the child waits; its destructor runs when the child's RC_TASK_DELETED ends the
  // task and the coroutine is destroyed without being resumed.
  ThrowsOnDestroy local;
  co_return co_await asyncFrame(hand, &HandWritten::run);
}

TEST(AsyncCoroutineDeathTest, DestructorThrowingWhileTheTaskEndsNamesTheCoroutine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The semaphore and the frame object are static, so they outlive the task, and the lambda given
  // to waitUntil() can use sem without a capture.
  EXPECT_DEATH(
      {
        // The child ends the task in a step of its own, after its wait.
        static AsyncTaskSem sem(Normal, 0);
        static HandWritten hand(&sem, RC_TASK_DELETED);
        startAsyncCoDetached(Normal, throwingLocalOverEndingChild(&hand));
        waitUntil([] { return sem.getWaitersCount() == 1; }, kWaitMs);
        sem.increment(1, nullptr);
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      "exception escaped a frame function: what\\(\\)=\"destructor threw\" class=Normal task=0x[0-9a-f]+ "
      "frame=\"AsyncCo<RcStatus> \\{anonymous\\}::throwingLocalOverEndingChild\\(HandWritten\\*\\)\"");
}

}  // namespace
