// Bad input to the synchronization primitives: a priority outside Normal, Low and Lowest, and a
// null task or segment item where an operation would park it. The pools built on them (active
// object, work queue, runner pool) take a bad priority the same way.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "AsyncTaskActiveObject.h"
#include "AsyncTaskActiveRunner.h"
#include "AsyncTaskSegmentLock.h"
#include "AsyncTaskSync.h"
#include "AsyncTaskThread.h"
#include "SyncTestUtil.h"
#include "TrackedAlloc.h"
#include "WorkQueue.h"

namespace {

const AsyncTaskPriority kBadPriority = static_cast<AsyncTaskPriority>(7);

// ---------------------------------------------------------------------------------------------
// A primitive built for an invalid priority reports it once, where it is built, and then works
// as a primitive of priority Normal; nothing reaches for a missing control.

struct BadPriorityRow {
  const char* name;
  // Builds the primitive with the priority, uses it without parking, destroys it; returns the
  // priority the primitive reported for itself.
  std::function<AsyncTaskPriority(AsyncTaskPriority)> exercise;
};

const BadPriorityRow kBadPriorityRows[] = {
    {"semaphore",
     [](AsyncTaskPriority p) {
       AsyncTaskSem sem(p, 0);
       EXPECT_EQ(sem.increment(2, nullptr), RC_SUCCESS);
       EXPECT_EQ(sem.decrement(nullptr, kNever), RC_SUCCESS);
       sem.cancelAll();
       EXPECT_EQ(sem.getCounter(), 1u);
       return sem.getPriority();
     }},
    {"mutex",
     [](AsyncTaskPriority p) {
       AsyncTaskMutex mutex(p);
       EXPECT_EQ(mutex.acquire(nullptr, kNever), RC_SUCCESS);
       EXPECT_EQ(mutex.release(), RC_SUCCESS);
       return mutex.getPriority();
     }},
    {"event",
     [](AsyncTaskPriority p) {
       AsyncTaskEvent event(p);
       event.set(1);
       EXPECT_EQ(event.waitFor(nullptr, 0, kNever), RC_SUCCESS);
       event.pulse(1);
       EXPECT_EQ(event.waitFor(nullptr, 0, kNever), RC_ERROR);
       event.cancelAll();
       return event.getPriority();
     }},
    {"quiesce blocker",
     [](AsyncTaskPriority p) {
       AsyncTaskBlocker blocker(p);
       EXPECT_EQ(blocker.use(), 0);
       blocker.block();
       blocker.endUse();
       EXPECT_EQ(blocker.quiesce(nullptr), RC_SUCCESS);
       return blocker.getPriority();
     }},
    {"reader/writer lock",
     [](AsyncTaskPriority p) {
       AsyncTaskRW rw(p);
       EXPECT_EQ(rw.acquire(AsyncTaskRW::RW_FLAG_EXCLUSIVE, nullptr), RC_SUCCESS);
       rw.release();
       rw.cancelAll(0, nullptr);
       return rw.getPriority();
     }},
};

TEST(PrimitiveBadPriorityTest, ReportedWhereBuiltThenNormalIsUsed) {
  const std::string line =
      "validatePriority(priority) failed. AsyncTaskSync invalid priority, using Normal"
      " priority=Unknown ";
  for (const BadPriorityRow& row : kBadPriorityRows) {
    SCOPED_TRACE(row.name);
    ScopedLogCapture capture(AssertLevel);
    EXPECT_EQ(row.exercise(kBadPriority), Normal);
    EXPECT_EQ(countSoftAsserts(*capture, "AsyncTaskSync.cpp", line), 1u);
    EXPECT_EQ(capture->textsAt(AssertLevel).size(), 1u) << "nothing else is reported";
  }
  for (const BadPriorityRow& row : kBadPriorityRows) {
    SCOPED_TRACE(row.name);
    ScopedLogCapture capture(AssertLevel);
    EXPECT_EQ(row.exercise(Lowest), Lowest);
    EXPECT_TRUE(capture->textsAt(AssertLevel).empty()) << "a valid priority is kept silently";
  }
}

// A task of priority Normal parks on a primitive built for the invalid priority and is woken
// through the Normal control without a priority mismatch.
TEST(PrimitiveBadPriorityTest, ParkedTaskIsWokenThroughTheNormalControl) {
  ScopedLogCapture capture(AssertLevel);
  TaskHarness harness;
  ProbeSet probes;
  AsyncTaskSem sem(kBadPriority, 0);
  AsyncTaskEvent event(kBadPriority);
  WaitProbe* onSem = probes.add();
  WaitProbe* onEvent = probes.add();
  startProbe(harness, Normal, onSem, [&sem](AsyncTask* t) { return sem.decrement(t, kNever); });
  startProbe(harness, Normal, onEvent,
             [&event](AsyncTask* t) { return event.waitFor(t, AsyncTaskEvent::EVENT_WAIT_PARK, kNever); });
  ASSERT_TRUE(waitUntil([&] { return sem.getWaitersCount() == 1 && event.getWaitersCount() == 1; }));
  EXPECT_EQ(sem.increment(1, nullptr), RC_SUCCESS);
  event.set(1);
  ASSERT_TRUE(probes.waitAllDone());
  EXPECT_EQ(onSem->finalRc.load(), RC_SUCCESS);
  EXPECT_EQ(onEvent->finalRc.load(), RC_SUCCESS);
  EXPECT_TRUE(harness.waitAllDone());
  EXPECT_EQ(capture->textsAt(AssertLevel).size(), 2u) << "only the two reports of the builds";
}

// ---------------------------------------------------------------------------------------------
// A pool built for an invalid priority reports it once, where it is built, and its work then runs
// on the Normal dispatch thread; nothing reaches for a missing control.

// Where a unit, item or action ran: the dispatch priority of its thread.
typedef std::shared_ptr<std::atomic<int>> RanOn;

RanOn newRanOn() { return std::make_shared<std::atomic<int>>(-2); }

class RecordingObject : public AsyncTaskActiveObject {
 public:
  RecordingObject(AsyncTaskPriority priority, RanOn ranOn)
      : AsyncTaskActiveObject(priority), m_ranOn(ranOn) {}
  RcStatus activeObjectWorkSingle(AsyncTask*) override {
    m_ranOn->store(AsyncTaskThread::currentDispatchPriority());
    return RC_EMPTY;
  }

 private:
  RanOn m_ranOn;
};

class RecordingAction : public IRunnerAction {
 public:
  explicit RecordingAction(RanOn ranOn) : m_ranOn(ranOn) {}
  RcStatus run(AsyncTask*) override {
    m_ranOn->store(AsyncTaskThread::currentDispatchPriority());
    return RC_ERROR;
  }

 private:
  RanOn m_ranOn;
};

RcStatus valueOf(FutureStatus f) {
  RcStatus rc = RC_LAST;
  f.get(rc);
  return rc;
}

struct PoolOutcome {
  AsyncTaskPriority reported;
  int ranOn;
};

struct BadPriorityPoolRow {
  const char* name;
  // The family named by the report.
  const char* family;
  // Builds the pool with the priority, has it run one piece of work, destroys it.
  std::function<PoolOutcome(AsyncTaskPriority)> exercise;
};

const BadPriorityPoolRow kBadPriorityPoolRows[] = {
    {"active object", "AsyncTaskActiveObject",
     [](AsyncTaskPriority p) {
       RanOn ranOn = newRanOn();
       RecordingObject obj(p, ranOn);
       EXPECT_TRUE(obj.init());
       EXPECT_TRUE(waitUntil([&] { return ranOn->load() != -2; }));
       EXPECT_TRUE(obj.destroy());
       return PoolOutcome{obj.getPriority(), ranOn->load()};
     }},
    {"work queue", "AsyncTaskActiveObject",
     [](AsyncTaskPriority p) {
       RanOn ranOn = newRanOn();
       WorkQueue queue(p);
       FutureStatus done = queue.addWork(
           ASYNC_NEW(WorkQueueItem, "WorkQueueItem", [ranOn](AsyncTask* task, AsyncFrame* frame) {
             FrameGuard fg(task, frame);
             while (fg.loop()) {
               if (fg.getState() != ASYNC_FRAME_STATE__INIT) break;
               ranOn->store(AsyncTaskThread::currentDispatchPriority());
               fg.setState(ASYNC_FRAME_STATE__END);
               fg.execute(RC_ERROR);
             }
             return fg.getRc();
           }));
       EXPECT_EQ(valueOf(done), RC_ERROR);
       return PoolOutcome{queue.getPriority(), ranOn->load()};
     }},
    {"runner pool", "AsyncTaskActiveRunner",
     [](AsyncTaskPriority p) {
       RanOn ranOn = newRanOn();
       AsyncTaskActiveRunner pool(2, p, 1);
       EXPECT_EQ(valueOf(pool.run(ASYNC_NEW(RecordingAction, "RecordingAction", ranOn), 0)), RC_ERROR);
       return PoolOutcome{pool.getPriority(), ranOn->load()};
     }},
};

TEST(PoolBadPriorityTest, ReportedWhereBuiltThenNormalIsUsed) {
  for (const AsyncTaskPriority given : {kBadPriority, Lowest}) {
    const bool bad = given == kBadPriority;
    const AsyncTaskPriority used = bad ? Normal : given;
    for (const BadPriorityPoolRow& row : kBadPriorityPoolRows) {
      SCOPED_TRACE(std::string(row.name) + (bad ? ", invalid priority" : ", Lowest"));
      ScopedLogCapture capture(AssertLevel);
      const PoolOutcome outcome = row.exercise(given);
      EXPECT_EQ(outcome.reported, used);
      EXPECT_EQ(outcome.ranOn, static_cast<int>(used));
      const auto lines = capture->textsAt(AssertLevel);
      // One report for a bad priority, not one more from a primitive inside; none for a good one.
      ASSERT_EQ(lines.size(), bad ? 1u : 0u);
      if (!bad) continue;
      EXPECT_TRUE(matchesSoftAssert(lines[0], "AsyncTaskSync.cpp",
                                    std::string("validatePriority(priority) failed. ") + row.family +
                                        " invalid priority, using Normal priority=Unknown "))
          << lines[0];
    }
  }
}

// The runner pool's parts are public: a runner built on its own for an invalid priority is
// reported and started on Normal, as in a pool, rather than reaching for a missing control.
TEST(PoolBadPriorityTest, ARunnerBuiltOnItsOwnIsReportedThenRunsOnNormal) {
  ScopedLogCapture capture(AssertLevel);
  AsyncTaskActiveRunner::RunnerExecutionActionQueue queue(Normal, 1);
  AsyncTaskActiveRunner::Runner* runner =
      ASYNC_NEW(AsyncTaskActiveRunner::Runner, "Runner", kBadPriority, &queue);
  RanOn ranOn = newRanOn();
  EXPECT_EQ(valueOf(queue.enqueue(ASYNC_NEW(RecordingAction, "RecordingAction", ranOn), 0)), RC_ERROR);
  EXPECT_EQ(ranOn->load(), static_cast<int>(Normal));
  // The stop marker ends the runner's task, which touches neither the runner nor the queue after.
  EXPECT_EQ(valueOf(queue.enqueue(nullptr, 0)), RC_SUCCESS);
  ASYNC_DELETE(runner);
  const auto lines = capture->textsAt(AssertLevel);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(matchesSoftAssert(lines[0], "AsyncTaskSync.cpp",
                                "validatePriority(priority) failed. AsyncTaskRunner invalid priority, using "
                                "Normal priority=Unknown "))
      << lines[0];
}

// ---------------------------------------------------------------------------------------------
// A null task where the operation would park it, or a null segment item or item event, is a
// fatal assertion at the call, on the caller's thread.

class NullEventItem : public ISegmentLockItem {
 public:
  AsyncTaskEvent* getEvent() override { return nullptr; }
  u64 getOffset() const override { return 0; }
  u32 getLength() const override { return 10; }
};

struct NullArgumentRow {
  const char* name;
  std::function<void()> call;
  const char* line;
};

const NullArgumentRow kNullArgumentRows[] = {
    {"semaphore decrement without a unit",
     [] {
       AsyncTaskSem sem(Normal, 0);
       sem.decrement(nullptr, kNever);
     },
     "Assertion \\(asyncTask != nullptr\\) failed AsyncTaskSync\\.cpp [0-9]+"},
    {"semaphore decrement with a time-out",
     [] {
       AsyncTaskSem sem(Normal, 0);
       sem.decrement(nullptr, 50);
     },
     "Assertion \\(asyncTask != nullptr\\) failed AsyncTaskSync\\.cpp [0-9]+"},
    {"held mutex acquire",
     [] {
       AsyncTaskMutex mutex(Normal);
       mutex.acquire(nullptr, kNever);
       mutex.acquire(nullptr, kNever);
     },
     "Assertion \\(asyncTask != nullptr\\) failed AsyncTaskSync\\.cpp [0-9]+"},
    {"guard decrement without a unit",
     [] {
       AsyncTaskSem sem(Normal, 0);
       AsyncTaskSemForDummies guard(&sem);
       guard.decrement(nullptr, false);
     },
     "Assertion \\(asyncTask != nullptr\\) failed AsyncTaskSync\\.cpp [0-9]+"},
    {"reader/writer acquire of a held lock",
     [] {
       AsyncTaskRW rw(Normal);
       rw.acquire(AsyncTaskRW::RW_FLAG_EXCLUSIVE, nullptr);
       rw.acquire(0, nullptr);
     },
     "Assertion \\(asyncTask != nullptr\\) failed AsyncTaskSync\\.cpp [0-9]+"},
    {"event wait that parks",
     [] {
       AsyncTaskEvent event(Normal);
       event.waitFor(nullptr, AsyncTaskEvent::EVENT_WAIT_PARK, kNever);
     },
     "Assertion \\(asyncTask != nullptr\\) failed AsyncTaskSync\\.cpp [0-9]+"},
    {"quiesce with a user inside",
     [] {
       AsyncTaskBlocker blocker(Normal);
       blocker.use();
       blocker.quiesce(nullptr);
     },
     "Assertion \\(task != nullptr\\) failed AsyncTaskSync\\.cpp [0-9]+"},
    {"quiesceOnBlocked with a user inside",
     [] {
       AsyncTaskBlocker blocker(Normal);
       blocker.use();
       blocker.block();
       blocker.quiesceOnBlocked(nullptr);
     },
     "Assertion \\(task != nullptr\\) failed AsyncTaskSync\\.cpp [0-9]+"},
    {"null segment item",
     [] {
       AsyncTaskSegmentLock lock(Normal);
       lock.acquire(nullptr, nullptr);
     },
     "Assertion \\(item != nullptr\\) failed AsyncTaskSegmentLock\\.cpp [0-9]+"},
    {"segment item without an event, even when granted at once",
     [] {
       AsyncTaskSegmentLock lock(Normal);
       NullEventItem item;
       lock.acquire(nullptr, &item);
     },
     "Assertion \\(item->getEvent\\(\\) != nullptr\\) failed AsyncTaskSegmentLock\\.cpp [0-9]+"},
};

TEST(PrimitiveBadInputDeathTest, NullArgumentWhereAnOperationWouldParkIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const NullArgumentRow& row : kNullArgumentRows) {
    SCOPED_TRACE(row.name);
    EXPECT_DEATH(row.call(), row.line);
  }
}

// Where nothing parks, a null task is no error: the operation does not need one.
TEST(PrimitiveBadInputTest, NullTaskIsAcceptedWhereNothingParks) {
  AsyncTaskSem sem(Normal, 1);
  EXPECT_EQ(sem.decrement(nullptr, kNever), RC_SUCCESS);
  AsyncTaskRW rw(Normal);
  EXPECT_EQ(rw.acquire(0, nullptr), RC_SUCCESS);
  EXPECT_EQ(rw.acquire(AsyncTaskRW::RW_FLAG_EXCLUSIVE | AsyncTaskRW::RW_FLAG_TRY, nullptr), RC_ERROR);
  rw.release();
  AsyncTaskEvent event(Normal);
  EXPECT_EQ(event.waitFor(nullptr, 0, kNever), RC_ERROR);
  AsyncTaskBlocker blocker(Normal);
  EXPECT_EQ(blocker.quiesce(nullptr), RC_SUCCESS);
}

}  // namespace
