// Tests of AsyncTaskSem, AsyncTaskMutex, AsyncTaskSemForDummies and validateAsyncTaskPriority.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "AsyncTaskSync.h"
#include "SyncTestUtil.h"
#include "Tweaks.h"

namespace {

// Base fixture for the semaphore tests: it starts tasks through startProbe, notes their results in
// probes and checks at the end that no task is left. TearDown runs after the test body has
// returned, so a semaphore local to the body is already destroyed by then. A test must therefore
// get its tasks off the semaphore before it returns.
class SemTest : public AsyncTestFixture {
 protected:
  void TearDown() override {
    // EXPECT rather than ASSERT, so the base TearDown still runs when tasks are left over.
    EXPECT_TRUE(m_harness.waitAllDone()) << "tasks still running at the end of the test";
    AsyncTestFixture::TearDown();
  }

  // Starts a task that decrements sem and waits until it has parked there (or taken a unit).
  WaitProbe* decrementInTask(AsyncTaskSem& sem, u64 timeout, AsyncTaskEvent* gate = nullptr,
                             AsyncTaskPriority priority = Normal) {
    // The task's lambda holds sem by reference and timeout by value, so sem must live until the
    // task has left it.
    WaitProbe* probe = m_probes.add();
    startProbe(
        m_harness, priority, probe, [&sem, timeout](AsyncTask* t) { return sem.decrement(t, timeout); },
        gate);
    // firstRc stays -1 until decrement has returned its first code. Waiting for that here means
    // successive calls park in the order of the calls, which the tests on arrival order and
    // time-out order rely on. The check is an EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(waitUntil([probe] { return probe->firstRc.load() != -1; }));
    return probe;
  }

  TaskHarness m_harness;
  ProbeSet m_probes;
};

// ---------------------------------------------------------------------------------------------
// What one operation does from a given counter, limit and number of parked tasks.

enum SemOp { SEM_DECREMENT, SEM_INCREMENT, SEM_MODIFY_MAX };

// One starting state, one operation and the state expected after it. Rows with parked tasks start
// from count 0, because with a free unit the parking tasks would take it instead of waiting. A
// maxCount of 0 means no limit.
struct SemRow {
  const char* name;
  u32 count;
  u32 maxCount;
  int parked;
  SemOp op;
  u32 arg;
  int expectRc;  // modifyMaxCount: its int result
  // Units left once parked tasks have been served: increment 3 from 0 with two parked leaves 0 + 3
  // - 2 = 1.
  u32 expectCounter;
  u32 expectMaxCount;
  int expectReleased;  // the first parked tasks resumed with RC_SUCCESS
};

// The edge rows in numbers: 2 + 4294967295 is 4294967297, above the limit of 5, though it would be
// 1 in 32 bits and pass. Without a limit, 1 + 4294967294 just fits as 4294967295, while 2 +
// 4294967295 with nobody parked is refused. The same increment from 0 with two tasks parked
// passes, as two units go to them and 4294967293 remain. With a limit, the units for parked tasks
// count too: 0 + 2 is over 1.
const SemRow kSemRows[] = {
    {"free unit is taken at once", 1, 0, 0, SEM_DECREMENT, 0, RC_SUCCESS, 0, 0, 0},
    {"no unit parks behind the others", 0, 0, 2, SEM_DECREMENT, 0, RC_WAIT, 0, 0, 0},
    {"increment 3 with two parked: both go, one unit left", 0, 0, 2, SEM_INCREMENT, 3, RC_SUCCESS, 1, 0, 2},
    {"increment 1 with two parked: the first goes", 0, 0, 2, SEM_INCREMENT, 1, RC_SUCCESS, 0, 0, 1},
    {"increment 0 releases nobody", 0, 0, 2, SEM_INCREMENT, 0, RC_SUCCESS, 0, 0, 0},
    {"increment with units and nobody parked adds", 2, 0, 0, SEM_INCREMENT, 3, RC_SUCCESS, 5, 0, 0},
    {"increment beyond the limit is refused", 2, 2, 0, SEM_INCREMENT, 1, RC_ERROR, 2, 2, 0},
    {"increment up to the limit passes", 2, 3, 0, SEM_INCREMENT, 1, RC_SUCCESS, 3, 3, 0},
    {"limit counts units meant for parked tasks", 0, 1, 2, SEM_INCREMENT, 2, RC_ERROR, 0, 1, 0},
    {"limit 1 hands one unit to a parked task", 0, 1, 2, SEM_INCREMENT, 1, RC_SUCCESS, 0, 1, 1},
    {"limit below the counter is refused", 2, 0, 0, SEM_MODIFY_MAX, 1, 1, 2, 0, 0},
    {"limit equal to the counter is taken", 2, 0, 0, SEM_MODIFY_MAX, 2, 0, 2, 2, 0},
    {"limit 0 removes the limit", 2, 2, 0, SEM_MODIFY_MAX, 0, 0, 2, 0, 0},
    {"limit checked in 64 bits: a sum past 2^32 is refused", 2, 5, 0, SEM_INCREMENT, 0xFFFFFFFFu, RC_ERROR, 2,
     5, 0},
    {"no limit: the counter may reach 2^32-1", 1, 0, 0, SEM_INCREMENT, 0xFFFFFFFEu, RC_SUCCESS, 0xFFFFFFFFu,
     0, 0},
    {"no limit: an increment that would wrap is refused", 2, 0, 0, SEM_INCREMENT, 0xFFFFFFFFu, RC_ERROR, 2, 0,
     0},
    {"no limit: all units to parked tasks cannot wrap", 0, 0, 2, SEM_INCREMENT, 0xFFFFFFFFu, RC_SUCCESS,
     0xFFFFFFFDu, 0, 2},
};

// Each row gets its own semaphore, brought to the starting state, given one operation and
// compared. What is still parked is then cancelled, so that no task refers to the semaphore when
// it is destroyed at the end of the iteration.
TEST_F(SemTest, StateTable) {
  for (const SemRow& row : kSemRows) {
    SCOPED_TRACE(row.name);
    AsyncTaskSem sem(Normal, row.count);
    // The limit is set before anything parks; modifyMaxCount answers 0 when it takes the new limit
    // and 1 when it refuses it.
    ASSERT_EQ(sem.modifyMaxCount(row.maxCount, 0), 0);
    std::vector<WaitProbe*> parked;
    for (int i = 0; i < row.parked; ++i) parked.push_back(decrementInTask(sem, kNever));
    ASSERT_EQ(sem.getWaitersCount(), static_cast<size_t>(row.parked));

    int rc = -1;
    size_t expectWaiters = row.parked - row.expectReleased;
    switch (row.op) {
      case SEM_DECREMENT: {
        WaitProbe* probe = decrementInTask(sem, kNever);
        rc = probe->firstRc.load();
        // A decrement that parks joins the end of the list, so the clean-up below expects
        // RC_ABORTED from it as well. One that took a unit has nothing left to cancel.
        if (rc == RC_WAIT) {
          parked.push_back(probe);
          ++expectWaiters;
        }
        break;
      }
      case SEM_INCREMENT: {
        // A value that no row has as its count, so a prev that increment left untouched fails the
        // comparison.
        u32 prev = 12345;
        rc = sem.increment(row.arg, &prev);
        EXPECT_EQ(prev, row.count) << "prevCount is the counter on entry, also when refused";
        break;
      }
      case SEM_MODIFY_MAX:
        rc = sem.modifyMaxCount(row.arg, 0);
        break;
    }
    EXPECT_EQ(rc, row.expectRc);
    EXPECT_EQ(sem.getCounter(), row.expectCounter);
    EXPECT_EQ(sem.getMaxCount(), row.expectMaxCount);
    EXPECT_EQ(sem.getWaitersCount(), expectWaiters);

    std::vector<size_t> released;
    // The released tasks must be the first ones of the list: with two parked and one unit,
    // parked[0] ends with RC_SUCCESS and parked[1] stays.
    for (int i = 0; i < row.expectReleased; ++i) {
      WaitProbe* p = parked[i];
      ASSERT_TRUE(waitUntil([p] { return p->done(); }));
      EXPECT_EQ(p->finalRc.load(), RC_SUCCESS);
    }
    // Compares neighbours, so rows that release no task or one task skip the loop.
    for (size_t i = 1; i < static_cast<size_t>(row.expectReleased); ++i) {
      EXPECT_LT(parked[i - 1]->resumeSeq.load(), parked[i]->resumeSeq.load()) << "released in arrival order";
    }
    // Cancelling also proves who was still waiting: a task that had wrongly received a unit would
    // end with RC_SUCCESS instead of RC_ABORTED. Resumes must be exactly 1, so no task is woken
    // twice.
    sem.cancelAll();
    for (size_t i = row.expectReleased; i < parked.size(); ++i) {
      WaitProbe* p = parked[i];
      ASSERT_TRUE(waitUntil([p] { return p->done(); }));
      EXPECT_EQ(p->finalRc.load(), RC_ABORTED) << "was still parked";
      EXPECT_EQ(p->resumes.load(), 1);
    }
    EXPECT_EQ(sem.getCounter(), row.expectCounter) << "cancelAll leaves the counter alone";
  }
}

// ---------------------------------------------------------------------------------------------
// Timed waits, from a task and from an ordinary thread through decrementSync.

struct TimeoutRow {
  const char* name;
  u64 timeout;
  // Counted from the start of the giver thread, not from the moment the waiter parked.
  int unitAfterMs;  // -1: no unit is given
  RcStatus expect;
};

// Shared by the task test and the ordinary thread test, so both ways of waiting must give the same
// codes. A time-out of 0 is not a mere try: it parks and ends with RC_TIME_OUT at a later timer
// pass.
const TimeoutRow kTimeoutRows[] = {
    {"no unit: times out", 50, -1, RC_TIME_OUT},
    {"time-out 0 still parks, then times out", 0, -1, RC_TIME_OUT},
    {"deadline between two passes", 150, -1, RC_TIME_OUT},
    {"unit before the deadline", 10000, 100, RC_SUCCESS},
    {"no deadline waits for the unit", kNever, 300, RC_SUCCESS},
    {"unit after the deadline stays in the counter", 50, 2000, RC_TIME_OUT},
};

// Checks the waiting time against the expected outcome. For a unit given after 100 ms with a
// deadline of 10000 ms only the upper bound counts: the wait must end near 100 ms, not near the
// deadline.
void checkElapsed(const TimeoutRow& row, u64 elapsed) {
  if (row.expect == RC_TIME_OUT) {
    // Deadlines are compared strictly: a pass reading exactly the deadline leaves the task.
    EXPECT_GT(elapsed, row.timeout);
    // A deadline is noticed only at a timer pass, so the wait may run one timer period past it,
    // plus slack for scheduling. With a time-out of 50, an elapsed time of 50 fails and 51 is the
    // least that passes.
    EXPECT_LE(elapsed, row.timeout + kTimerPeriodMs + kSlackMs);
  } else {
    EXPECT_LE(elapsed, static_cast<u64>(row.unitAfterMs) + kSlackMs);
  }
}

// Each row has its own semaphore, so rows that overlap in time cannot take each other's units.
TEST_F(SemTest, TimeoutTableFromTasks) {
  const size_t n = sizeof(kTimeoutRows) / sizeof(kTimeoutRows[0]);
  std::vector<std::unique_ptr<AsyncTaskSem>> sems;
  std::vector<WaitProbe*> probes;
  std::vector<std::thread> givers;
  for (size_t i = 0; i < n; ++i) sems.emplace_back(new AsyncTaskSem(Normal, 0));
  // All rows run at once; each giver sleeps only to place its unit at the row's moment.
  for (size_t i = 0; i < n; ++i) {
    // Returns once the task has parked, so the giver started next cannot be ahead of it, and
    // firstRc must be RC_WAIT in each row.
    probes.push_back(decrementInTask(*sems[i], kTimeoutRows[i].timeout));
    if (kTimeoutRows[i].unitAfterMs >= 0) {
      AsyncTaskSem* sem = sems[i].get();
      const int delay = kTimeoutRows[i].unitAfterMs;
      givers.emplace_back([sem, delay] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        sem->increment(1, nullptr);
      });
    }
  }
  // The givers are joined before any check. The row whose unit comes after 2000 ms has timed out
  // long before, and its counter reads 1 only once that giver has run.
  for (auto& t : givers) t.join();
  for (size_t i = 0; i < n; ++i) {
    const TimeoutRow& row = kTimeoutRows[i];
    SCOPED_TRACE(row.name);
    WaitProbe* p = probes[i];
    ASSERT_TRUE(waitUntil([p] { return p->done(); }));
    EXPECT_EQ(p->firstRc.load(), RC_WAIT);
    EXPECT_EQ(p->finalRc.load(), row.expect);
    checkElapsed(row, p->elapsedMs());
    // Only a unit given after the time-out stays in the counter; a unit given in time goes to the
    // waiting task and leaves 0.
    const u32 leftOver = (row.expect == RC_TIME_OUT && row.unitAfterMs >= 0) ? 1 : 0;
    EXPECT_EQ(sems[i]->getCounter(), leftOver);
    EXPECT_EQ(sems[i]->getWaitersCount(), 0u);
  }
}

// The same table through the blocking decrementSync, with one calling thread per row and a second
// one where a unit is due.
TEST_F(SemTest, TimeoutTableFromOrdinaryThreads) {
  const size_t n = sizeof(kTimeoutRows) / sizeof(kTimeoutRows[0]);
  std::vector<std::unique_ptr<AsyncTaskSem>> sems;
  std::vector<std::thread> threads;
  // Both vectors get their full size before the threads start. Each thread writes only its own
  // element and the test reads them after the joins, so no lock is needed.
  std::vector<int> results(n, -1);
  std::vector<u64> elapsed(n, 0);
  for (size_t i = 0; i < n; ++i) sems.emplace_back(new AsyncTaskSem(Normal, 0));
  for (size_t i = 0; i < n; ++i) {
    AsyncTaskSem* sem = sems[i].get();
    const TimeoutRow row = kTimeoutRows[i];
    threads.emplace_back([sem, row, &results, &elapsed, i] {
      const u64 start = nowMs();
      results[i] = sem->decrementSync(row.timeout);
      elapsed[i] = nowMs() - start;
    });
    if (row.unitAfterMs >= 0) {
      threads.emplace_back([sem, row] {
        std::this_thread::sleep_for(std::chrono::milliseconds(row.unitAfterMs));
        sem->increment(1, nullptr);
      });
    }
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < n; ++i) {
    const TimeoutRow& row = kTimeoutRows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(results[i], row.expect);
    checkElapsed(row, elapsed[i]);
  }
}

// The waiters park as a, b, c, d. When b and d time out of the middle and the end of the list, a
// and c must keep their order, so the first unit goes to a and the second to c.
TEST_F(SemTest, OnlyTimedWaitersTimeOutInListOrderOthersKeepTheirPlace) {
  AsyncTaskSem sem(Normal, 0);
  WaitProbe* a = decrementInTask(sem, kNever);
  WaitProbe* b = decrementInTask(sem, 60);
  WaitProbe* c = decrementInTask(sem, kNever);
  WaitProbe* d = decrementInTask(sem, 60);
  ASSERT_TRUE(waitUntil([&] { return b->done() && d->done(); }));
  EXPECT_EQ(b->finalRc.load(), RC_TIME_OUT);
  EXPECT_EQ(d->finalRc.load(), RC_TIME_OUT);
  // b parked first with the same 60 ms, so it must resume first whether one timer pass takes both
  // or two passes take them in turn.
  EXPECT_LT(b->resumeSeq.load(), d->resumeSeq.load());
  EXPECT_EQ(sem.getWaitersCount(), 2u);
  EXPECT_FALSE(a->done());
  EXPECT_FALSE(c->done());

  ASSERT_EQ(sem.increment(1, nullptr), RC_SUCCESS);
  ASSERT_TRUE(waitUntil([&] { return a->done(); }));
  EXPECT_EQ(a->finalRc.load(), RC_SUCCESS);
  EXPECT_FALSE(c->done());
  ASSERT_EQ(sem.increment(1, nullptr), RC_SUCCESS);
  ASSERT_TRUE(waitUntil([&] { return c->done(); }));
  EXPECT_EQ(c->finalRc.load(), RC_SUCCESS);
}

TEST_F(SemTest, StaysOnTheTimerOnlyWhileATimedWaiterIsParked) {
  AsyncTaskSem sem(Normal, 0);
  WaitProbe* untimed = decrementInTask(sem, kNever);
  // The test calls the timer entry itself: a result of true asks to stay on the timer, false to be
  // dropped. The later 600000 ms deadline is so far off that these calls cannot time anyone out.
  EXPECT_FALSE(sem.timerCalled(nowMs())) << "a wait without deadline needs no timer";
  WaitProbe* timed = decrementInTask(sem, 600000);
  EXPECT_TRUE(sem.timerCalled(nowMs()));
  // Takes out the only waiter with a deadline. The untimed one is still parked, and the next call
  // must return false all the same.
  ASSERT_EQ(sem.cancel(timed->task.load()), RC_SUCCESS);
  EXPECT_FALSE(sem.timerCalled(nowMs()));
  sem.cancelAll();
  ASSERT_TRUE(waitUntil([&] { return untimed->done() && timed->done(); }));
  EXPECT_EQ(timed->finalRc.load(), RC_ABORTED);
  EXPECT_EQ(untimed->finalRc.load(), RC_ABORTED);
}

TEST_F(SemTest, UnitHandedBeforeTheDeadlineWinsAndTheTimerLetsGo) {
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(Normal);
  AsyncTaskSem sem(Normal, 0);
  WaitProbe* p = decrementInTask(sem, 5000);
  // Waits until the semaphore is on the timer. Otherwise the final wait for a count of 0 could
  // pass without the semaphore ever having been there.
  EXPECT_TRUE(waitUntil([&] { return control->timerObjectCount() >= 1; }));
  ASSERT_EQ(sem.increment(1, nullptr), RC_SUCCESS);
  ASSERT_TRUE(waitUntil([p] { return p->done(); }));
  EXPECT_EQ(p->finalRc.load(), RC_SUCCESS);
  EXPECT_EQ(sem.getCounter(), 0u) << "the unit went to the task, not to the counter";
  // The next pass finds no timed waiter and drops the semaphore.
  EXPECT_TRUE(waitUntil([&] { return control->timerObjectCount() == 0; }, 3000));
}

// ---------------------------------------------------------------------------------------------
// Cancellation.

TEST_F(SemTest, CancelResumesOneParkedTaskWithAborted) {
  AsyncTaskSem sem(Normal, 0);
  WaitProbe* first = decrementInTask(sem, kNever);
  WaitProbe* second = decrementInTask(sem, 60000);
  // The task pointer may be used because the task is parked and so still alive.
  AsyncTask* task = second->task.load();
  // Cancels the waiter at the back of the list. The one in front is left alone and still gets the
  // next unit.
  ASSERT_EQ(sem.cancel(task), RC_SUCCESS);
  ASSERT_TRUE(waitUntil([&] { return second->done(); }));
  EXPECT_EQ(second->finalRc.load(), RC_ABORTED);
  EXPECT_EQ(sem.getWaitersCount(), 1u);
  EXPECT_FALSE(first->done());
  ASSERT_EQ(sem.increment(1, nullptr), RC_SUCCESS);
  ASSERT_TRUE(waitUntil([&] { return first->done(); }));
  EXPECT_EQ(first->finalRc.load(), RC_SUCCESS);
}

TEST_F(SemTest, CancelOfATaskThatGotItsUnitFindsNothing) {
  // The gate holds the task after it has its result. Without it the task could be gone by the time
  // its pointer is passed to cancel.
  AsyncTaskEvent gate(Normal);
  AsyncTaskSem sem(Normal, 0);
  WaitProbe* p = decrementInTask(sem, kNever, &gate);
  ASSERT_EQ(sem.increment(1, nullptr), RC_SUCCESS);
  ASSERT_TRUE(waitUntil([p] { return p->done(); }));
  // The task is alive, parked on the gate, not on the semaphore.
  EXPECT_EQ(sem.cancel(p->task.load()), RC_OBJECT_DOESNT_EXIST);
  EXPECT_EQ(p->finalRc.load(), RC_SUCCESS);
  EXPECT_EQ(p->resumes.load(), 1);
  gate.set(1);
}

// Refusal comes in two forms. Without a limit, 2 + 4294967295 would wrap the counter and is
// reported through a soft assert; past a limit the same sum is refused silently, so the capture
// still holds one line at the end.
TEST_F(SemTest, WrappingIncrementWithoutALimitIsReported) {
  ScopedLogCapture capture(AssertLevel);
  AsyncTaskSem sem(Normal, 2);
  EXPECT_EQ(sem.increment(0xFFFFFFFFu, nullptr), RC_ERROR);
  EXPECT_EQ(countSoftAsserts(*capture, "AsyncTaskSync.cpp",
                             "sum <= UINT32_MAX failed. AsyncTaskSync counter would wrap m_counter=2  "
                             "incrementCount=4294967295 "),
            1u);
  AsyncTaskSem limited(Normal, 2);
  ASSERT_EQ(limited.modifyMaxCount(5, 0), 0);
  EXPECT_EQ(limited.increment(0xFFFFFFFFu, nullptr), RC_ERROR);
  EXPECT_EQ(capture->textsAt(AssertLevel).size(), 1u) << "past a limit: refused without a report";
}

// A null task names no waiter: it must not turn into a time-out pass over the list.
TEST_F(SemTest, CancelOfANullTaskFindsNothingAndTimesNobodyOut) {
  AsyncTaskSem sem(Normal, 0);
  WaitProbe* p = decrementInTask(sem, 0);
  // Lets the deadline of 0 ms pass first, so that a time-out pass set off by cancel(nullptr) would
  // really find an expired waiter.
  ASSERT_TRUE(waitUntil([p] { return nowMs() > p->startMs.load() + 1; }));
  EXPECT_EQ(sem.cancel(nullptr), RC_OBJECT_DOESNT_EXIST);
  ASSERT_TRUE(waitUntil([p] { return p->done(); }));
  EXPECT_EQ(p->finalRc.load(), RC_TIME_OUT) << "timed out by the timer";
}

TEST_F(SemTest, CancelAllResumesEveryParkedTaskFrontFirstAndKeepsTheCounter) {
  AsyncTaskSem sem(Normal, 0);
  std::vector<size_t> idx;
  for (int i = 0; i < 3; ++i) {
    // The middle task has a deadline and its neighbours have none, so the test covers cancelAll
    // taking both kinds from one list in list order.
    decrementInTask(sem, i == 1 ? 60000 : kNever);
    idx.push_back(i);
  }
  sem.cancelAll();
  // Holds as soon as cancelAll returns, even if the tasks have yet to run and note their codes.
  EXPECT_EQ(sem.getWaitersCount(), 0u);
  ASSERT_TRUE(m_probes.waitAllDone());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(m_probes[i].finalRc.load(), RC_ABORTED);
  EXPECT_EQ(resumeOrder(m_probes, idx), idx);
  EXPECT_EQ(sem.getCounter(), 0u);
  sem.cancelAll();  // nothing parked: nothing happens
}

// ---------------------------------------------------------------------------------------------
// Priority checks.

class PriorityCheckTest : public SemTest {
 protected:
  // Undoes the setting made by a test even if that test failed. Both the tweak and the validation
  // state are reached through process-wide calls, so they would otherwise carry over into later
  // tests. The reset follows the clear, just as it follows the set in the test below.
  void TearDown() override {
    Tweaks::instance()->clear("t_AsyncTaskAssertOnWrongPriority");
    AsyncTaskControlPriority::resetPriorityValidation();
    SemTest::TearDown();
  }
};

// The double space between the two values and the trailing space belong to the expected text.
const char kSyncMismatch[] =
    "validationPriority == asyncTask->m_priority failed. AsyncTaskSync wrong priority supplied "
    "validationPriority=Normal  asyncTask->m_priority=Low ";

TEST_F(PriorityCheckTest, TaskOfAnotherPriorityIsReportedWithTheExactLine) {
  ScopedLogCapture capture(AssertLevel);
  WaitProbe* p = m_probes.add();
  startProbe(m_harness, Low, p, [](AsyncTask* t) {
    // Of the three calls only this one may report. The second names the task's real priority and
    // the third has no task to compare, so exactly one line is expected.
    validateAsyncTaskPriority(Normal, t);
    validateAsyncTaskPriority(Low, t);
    validateAsyncTaskPriority(Normal, nullptr);
    return RC_SUCCESS;
  });
  ASSERT_TRUE(waitUntil([p] { return p->done(); }));
  const auto lines = capture->textsAt(AssertLevel);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(matchesSoftAssert(lines[0], "AsyncTaskSync.cpp", kSyncMismatch)) << lines[0];
}

TEST_F(PriorityCheckTest, SwitchedOffByConfiguration) {
  // With this key at 1 a mismatch must leave no line at AssertLevel, whatever the wording of the
  // key suggests.
  Tweaks::instance()->set("t_AsyncTaskAssertOnWrongPriority", "1");
  AsyncTaskControlPriority::resetPriorityValidation();
  ScopedLogCapture capture(AssertLevel);
  WaitProbe* p = m_probes.add();
  startProbe(m_harness, Low, p, [](AsyncTask* t) {
    validateAsyncTaskPriority(Normal, t);
    return RC_SUCCESS;
  });
  ASSERT_TRUE(waitUntil([p] { return p->done(); }));
  EXPECT_TRUE(capture->textsAt(AssertLevel).empty());
}

// ---------------------------------------------------------------------------------------------
// The Sync forms run their helper task at the primitive's own priority: parked on a Low
// semaphore it must be a Low task, readied into the Low queue and run by the Low dispatch thread.

class InspectableSem : public AsyncTaskSem {
 public:
  using AsyncTaskSem::AsyncTaskSem;
  // Takes the semaphore's lock, because dispatch threads change the queue and could remove the
  // front task while its priority is read. Gives -1 for an empty queue.
  int frontWaiterPriority() {
    Guard guard(m_lock);
    return m_asyncTasksQ.empty() ? -1 : static_cast<int>(m_asyncTasksQ.front()->m_priority);
  }
};

// Kernel thread ids of the helper task's "start"/"done" lines since the capture began.
std::vector<int> helperThreads(LogCaptureSink& sink, const char* text) {
  std::vector<int> tids;
  for (const LogRecord& r : sink.records()) {
    // Keeps one entry per matching line, repeats included. Comparing the result with a vector thus
    // checks both the thread and the number of helper runs.
    if (r.m_text == text && r.m_function.find("SyncOverAsyncHelper::asyncDo") != std::string::npos) {
      tids.push_back(r.m_tid);
    }
  }
  return tids;
}

class SyncPriorityTest : public SemTest, public ::testing::WithParamInterface<AsyncTaskPriority> {
 protected:
  // The kernel id of the dispatch thread of a class, seen from inside one of its tasks.
  int dispatchThreadOf(AsyncTaskPriority priority) {
    // Runs a task that does nothing in the wanted class and reads the thread id its probe noted.
    // The id is valid only once the task is done.
    WaitProbe* p = m_probes.add();
    startProbe(m_harness, priority, p, [](AsyncTask*) { return RC_SUCCESS; });
    EXPECT_TRUE(waitUntil([p] { return p->done(); }));
    EXPECT_EQ(p->dispatchPriority.load(), static_cast<int>(priority));
    return p->tid.load();
  }
};

TEST_P(SyncPriorityTest, DecrementSyncParksAndResumesOnThePrimitivesDispatchThread) {
  const AsyncTaskPriority priority = GetParam();
  const int dispatchTid = dispatchThreadOf(priority);
  ScopedLogCapture capture(DebugLevel);
  InspectableSem sem(priority, 0);
  std::atomic<int> rc{-1};
  // The caller blocks in its own thread, leaving the test thread free to look at the queue. The
  // bound of 20000 ms ends the wait even if no unit is ever given.
  std::thread caller([&] { rc = sem.decrementSync(20000); });
  ASSERT_TRUE(waitUntil([&] { return sem.getWaitersCount() == 1; }));
  EXPECT_EQ(sem.frontWaiterPriority(), static_cast<int>(priority));

  WaitProbe* giver = m_probes.add();
  startProbe(m_harness, priority, giver, [&sem](AsyncTask*) { return sem.increment(1, nullptr); });
  caller.join();
  EXPECT_EQ(rc.load(), RC_SUCCESS);
  ASSERT_TRUE(waitUntil([giver] { return giver->done(); }));
  EXPECT_EQ(giver->dispatchPriority.load(), static_cast<int>(priority));

  // One helper run, with its start before parking and its end after the resume both on the
  // dispatch thread of the semaphore's class.
  EXPECT_EQ(helperThreads(*capture, "start"), std::vector<int>{dispatchTid});
  EXPECT_EQ(helperThreads(*capture, "done"), std::vector<int>{dispatchTid});
  for (const auto& line : capture->textsAt(AssertLevel)) {
    EXPECT_EQ(line.find("wrong priority supplied"), std::string::npos) << line;
  }
}

TEST_P(SyncPriorityTest, FreeUnitAndMutexTakenOnThePrimitivesDispatchThread) {
  const AsyncTaskPriority priority = GetParam();
  const int dispatchTid = dispatchThreadOf(priority);
  ScopedLogCapture capture(DebugLevel);
  AsyncTaskSem sem(priority, 1);
  sem.decrementSync();
  EXPECT_EQ(sem.getCounter(), 0u);
  AsyncTaskMutex mutex(priority);
  mutex.acquireSync();
  EXPECT_EQ(mutex.acquireSync(50), RC_TIME_OUT) << "held by the first acquireSync";
  EXPECT_EQ(mutex.release(), RC_SUCCESS);
  // Three helper runs: decrementSync, the first acquireSync and the one that timed out, which also
  // writes its done line. release adds none.
  EXPECT_EQ(helperThreads(*capture, "done"), std::vector<int>(3, dispatchTid));
  for (const auto& line : capture->textsAt(AssertLevel)) {
    EXPECT_EQ(line.find("wrong priority supplied"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(LowClasses, SyncPriorityTest, ::testing::Values(Low, Lowest),
                         [](const ::testing::TestParamInfo<AsyncTaskPriority>& info) {
                           // Names just these two classes. Another value in the list needs a name
                           // of its own here, since gtest demands unique names.
                           return info.param == Low ? std::string("Low") : std::string("Lowest");
                         });

// ---------------------------------------------------------------------------------------------
// AsyncTaskMutex.

TEST_F(SemTest, MutexKeepsHoldersExclusiveAcrossYields) {
  constexpr int kTasks = 20;
  constexpr int kRounds = 50;
  AsyncTaskMutex mutex(Normal);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> acquisitions{0};
  struct Locals {
    int round = 0;
    int yields = 0;
  };
  // The lambda is entered anew for each state, so what must last between states is kept here. The
  // vector has its final size before pointers to its elements are taken.
  std::vector<Locals> locals(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    Locals* l = &locals[i];
    // Each task goes round the states INIT, 1 and 2, taking and releasing the mutex once per
    // round, until it has done 50 rounds. With 20 tasks that makes 1000 acquisitions.
    m_harness.start(Normal, [&, l](FrameGuard& g, AsyncTask* t) {
      switch (g.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          if (l->round == kRounds) {
            g.setState(ASYNC_FRAME_STATE__END);
            g.execute(RC_SUCCESS);
            break;
          }
          // The next state is set before acquire is called, so the task goes on in state 1 whether
          // the mutex was free or it had to park.
          g.setState(1);
          g.execute(mutex.acquire(t, kNever));
          break;
        case 1:
          if (g.getRc() != RC_SUCCESS) overlaps++;
          // fetch_add returns the number inside before this task; anything but 0 means another
          // holder. Failed acquires and releases are counted in overlaps too, so a single check
          // for 0 covers them all.
          if (inside.fetch_add(1) != 0) overlaps++;
          acquisitions++;
          l->yields = 0;
          g.setState(2);
          // Yields with the mutex held, so other tasks get to run and try to take it.
          g.yield(RC_SUCCESS);
          break;
        case 2:
          // The first entry makes yields 1 and yields again, the second makes it 2 and goes on to
          // the release. Each holder thus yields twice while inside.
          if (++l->yields < 2) {
            g.yield(RC_SUCCESS);
            break;
          }
          // Must come before the release: the next holder could otherwise enter while this task is
          // still counted and report a false overlap.
          inside.fetch_sub(1);
          ++l->round;
          if (mutex.release() != RC_SUCCESS) overlaps++;
          g.setState(ASYNC_FRAME_STATE__INIT);
          g.execute(RC_SUCCESS);
          break;
        default:
          break;
      }
    });
  }
  ASSERT_TRUE(m_harness.waitAllDone());
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(acquisitions.load(), kTasks * kRounds);
  EXPECT_EQ(mutex.getCounter(), 1u);
}

TEST_F(SemTest, ReleasingAFreeMutexIsRefused) {
  AsyncTaskMutex mutex(Normal);
  // A free mutex has counter 1, and a release must not raise it to 2.
  EXPECT_EQ(mutex.release(), RC_ERROR);
  EXPECT_EQ(mutex.getCounter(), 1u);
  WaitProbe* holder = m_probes.add();
  startProbe(m_harness, Normal, holder, [&mutex](AsyncTask* t) { return mutex.acquire(t, kNever); });
  ASSERT_TRUE(waitUntil([holder] { return holder->done(); }));
  EXPECT_EQ(holder->finalRc.load(), RC_SUCCESS);
  WaitProbe* waiter = decrementInTask(mutex, 60);
  ASSERT_TRUE(waitUntil([waiter] { return waiter->done(); }));
  EXPECT_EQ(waiter->finalRc.load(), RC_TIME_OUT);
  // Called from the test thread although a task acquired the mutex: release does not ask who holds
  // it.
  EXPECT_EQ(mutex.release(), RC_SUCCESS);
  EXPECT_EQ(mutex.getCounter(), 1u);
}

// ---------------------------------------------------------------------------------------------
// AsyncTaskSemForDummies.

TEST_F(SemTest, DummiesGivesAGrantedUnitBackExactlyOnce) {
  AsyncTaskEvent gate(Normal);
  AsyncTaskSem sem(Normal, 2);
  AsyncTaskSemForDummies guard(&sem);
  WaitProbe* p = m_probes.add();
  // The task stays alive on the gate: abortWait hands the remembered task to cancel, which reads it.
  startProbe(
      m_harness, Normal, p, [&guard](AsyncTask* t) { return guard.decrement(t, false); }, &gate);
  ASSERT_TRUE(waitUntil([p] { return p->done(); }));
  EXPECT_EQ(p->finalRc.load(), RC_SUCCESS);
  EXPECT_EQ(sem.getCounter(), 1u);
  guard.abortWait();  // granted: the cancel finds no parked task, the unit stays outstanding
  EXPECT_TRUE(guard.isDecremented());
  // Gives the unit back and clears the mark, taking the counter from 1 to 2. The second call finds
  // no mark and leaves it at 2.
  guard.increment();
  EXPECT_EQ(sem.getCounter(), 2u);
  guard.increment();
  EXPECT_EQ(sem.getCounter(), 2u) << "a second increment gives nothing back";
  gate.set(1);
}

TEST_F(SemTest, DummiesAbortsAParkedWait) {
  AsyncTaskSem sem(Normal, 0);
  AsyncTaskSemForDummies guard(&sem);
  WaitProbe* p = m_probes.add();
  startProbe(m_harness, Normal, p, [&guard](AsyncTask* t) { return guard.decrement(t, false); });
  ASSERT_TRUE(waitUntil([&] { return sem.getWaitersCount() == 1; }));
  guard.abortWait();
  ASSERT_TRUE(waitUntil([p] { return p->done(); }));
  EXPECT_EQ(p->finalRc.load(), RC_ABORTED);
  // The abort also clears the mark set when the wait began; otherwise the increment below would
  // make up a unit that was never taken.
  EXPECT_FALSE(guard.isDecremented());
  guard.increment();
  EXPECT_EQ(sem.getCounter(), 0u) << "an aborted wait has no unit to give back";
}

TEST_F(SemTest, DummiesParkedWaitServedByAnotherGiverStaysOutstanding) {
  AsyncTaskSem sem(Normal, 0);
  AsyncTaskSemForDummies guard(&sem);
  WaitProbe* p = m_probes.add();
  startProbe(m_harness, Normal, p, [&guard](AsyncTask* t) { return guard.decrement(t, false); });
  ASSERT_TRUE(waitUntil([&] { return sem.getWaitersCount() == 1; }));
  WaitProbe* again = m_probes.add();
  // The guard counts as decremented from the moment the wait starts, not from the grant. With true
  // as second argument a repeated decrement returns RC_SUCCESS at once, even though the first is
  // still parked.
  startProbe(m_harness, Normal, again, [&guard](AsyncTask* t) { return guard.decrement(t, true); });
  ASSERT_TRUE(waitUntil([again] { return again->done(); }));
  EXPECT_EQ(again->finalRc.load(), RC_SUCCESS) << "already outstanding: answered without the semaphore";
  EXPECT_EQ(sem.getWaitersCount(), 1u);
  // This unit goes straight to the parked task. The guard then owes it, and its increment brings
  // the counter to 1.
  ASSERT_EQ(sem.increment(1, nullptr), RC_SUCCESS);
  ASSERT_TRUE(waitUntil([p] { return p->done(); }));
  EXPECT_EQ(p->finalRc.load(), RC_SUCCESS);
  EXPECT_TRUE(guard.isDecremented());
  guard.increment();
  EXPECT_EQ(sem.getCounter(), 1u);
}

// Trace of the counter, with a limit of 2: two decrements take it from 2 to 0, the outside
// increment brings it back to 2, the guard's own increment is refused as 3 would pass the limit,
// and the last decrement leaves 1.
TEST_F(SemTest, DummiesReportsMisuse) {
  ScopedLogCapture capture(AssertLevel);
  AsyncTaskSem sem(Normal, 2);
  ASSERT_EQ(sem.modifyMaxCount(2, 0), 0);
  {
    // The inner block destroys the guard while the semaphore and the capture still exist, so the
    // report from its destructor can be counted.
    AsyncTaskSemForDummies guard(&sem);
    WaitProbe* p = m_probes.add();
    startProbe(m_harness, Normal, p, [&guard](AsyncTask* t) {
      RcStatus first = guard.decrement(t, false);
      RcStatus second = guard.decrement(t, false);  // reported, then decremented again
      return first == RC_SUCCESS ? second : RC_ERROR;
    });
    ASSERT_TRUE(waitUntil([p] { return p->done(); }));
    EXPECT_EQ(p->finalRc.load(), RC_SUCCESS);
    EXPECT_EQ(sem.getCounter(), 0u);
    EXPECT_EQ(countSoftAsserts(*capture, "AsyncTaskSync.cpp", "false failed. "), 1u);
    ASSERT_EQ(sem.increment(2, nullptr), RC_SUCCESS);  // the counter is now at the limit
    guard.increment();
    EXPECT_EQ(countSoftAsserts(*capture, "AsyncTaskSync.cpp", "rc == RC_SUCCESS failed.  rc=1 "), 1u);
    EXPECT_FALSE(guard.isDecremented()) << "the mark is cleared even when the give-back is refused";
    WaitProbe* q = m_probes.add();
    startProbe(m_harness, Normal, q, [&guard](AsyncTask* t) { return guard.decrement(t, false); });
    ASSERT_TRUE(waitUntil([q] { return q->done(); }));
  }
  EXPECT_EQ(countSoftAsserts(*capture, "AsyncTaskSync.cpp", "!m_wasDecremeted failed. "), 1u);
  EXPECT_EQ(sem.getCounter(), 1u) << "destruction does not give the unit back";
}

// With a null semaphore no mark is ever set, so repeated decrements succeed and the null task does
// no harm.
TEST_F(SemTest, DummiesWithoutSemaphoreDoesNothing) {
  AsyncTaskSemForDummies guard(nullptr);
  EXPECT_EQ(guard.decrement(nullptr, false), RC_SUCCESS);
  EXPECT_EQ(guard.decrement(nullptr, false), RC_SUCCESS);
  guard.abortWait();
  guard.increment();
  EXPECT_FALSE(guard.isDecremented());
}

// ---------------------------------------------------------------------------------------------
// Stress: tasks wait with and without deadlines while ordinary threads give units, cancel, and
// take units through decrementSync. Every task goes on exactly once, with a code the semaphore
// may give, and no unit is lost or made up.

TEST_F(SemTest, StressUnitsAreConservedAndEveryWaiterGoesOnOnce) {
  constexpr int kTasks = 300;
  constexpr int kGivers = 2;
  constexpr int kUnitsPerGiver = 150;
  constexpr int kSyncTakes = 20;
  AsyncTaskEvent gate(Normal);
  AsyncTaskSem sem(Normal, 0);
  std::vector<u64> timeouts;
  for (int i = 0; i < kTasks; ++i) {
    // Every third task waits without a deadline, 100 of the 300. The others get between 10 and 409
    // ms: task 1 gets 10 + 37 = 47, task 11 gets 10 + 407 % 400 = 17.
    const u64 timeout = (i % 3 == 0) ? kNever : 10 + (i * 37) % 400;
    timeouts.push_back(timeout);
    WaitProbe* p = m_probes.add();
    // The gate keeps the tasks alive after their result, so the canceller below can pass any task
    // pointer to cancel while the test runs.
    startProbe(
        m_harness, Normal, p, [&sem, timeout](AsyncTask* t) { return sem.decrement(t, timeout); }, &gate);
  }
  std::atomic<bool> giving{true};
  std::atomic<int> syncSuccesses{0};
  std::vector<std::thread> threads;
  for (int g = 0; g < kGivers; ++g) {
    threads.emplace_back([&, g] {
      std::mt19937 rng(g);
      for (int k = 0; k < kUnitsPerGiver; ++k) {
        EXPECT_EQ(sem.increment(1, nullptr), RC_SUCCESS);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937 rng(99);
    while (giving.load()) {
      WaitProbe& p = m_probes[rng() % kTasks];
      if (AsyncTask* t = p.task.load()) {
        const RcStatus rc = sem.cancel(t);  // alive: parked on the semaphore or on the gate
        EXPECT_TRUE(rc == RC_SUCCESS || rc == RC_OBJECT_DOESNT_EXIST) << rc;
      }
      if (rng() % 50 == 0) sem.cancelAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  threads.emplace_back([&] {
    for (int k = 0; k < kSyncTakes; ++k) {
      const RcStatus rc = sem.decrementSync(20);
      // The canceller's cancelAll reaches the helper tasks of decrementSync too.
      EXPECT_TRUE(rc == RC_SUCCESS || rc == RC_TIME_OUT || rc == RC_ABORTED) << rc;
      if (rc == RC_SUCCESS) syncSuccesses++;
    }
  });
  // The givers are the first threads in the vector and end by themselves. Only then is giving
  // cleared, which ends the canceller's loop; joining the canceller earlier would never return.
  for (int g = 0; g < kGivers; ++g) threads[g].join();
  giving = false;
  for (size_t i = kGivers; i < threads.size(); ++i) threads[i].join();

  // Each task must have made its decrement before the last cancelAll. One without a deadline that
  // parked after it would wait for ever, as no more units come.
  ASSERT_TRUE(waitUntil([&] {
    for (int i = 0; i < kTasks; ++i)
      if (m_probes[i].firstRc.load() == -1) return false;
    return true;
  }));
  sem.cancelAll();
  ASSERT_TRUE(m_probes.waitAllDone());

  int successes = 0;
  for (int i = 0; i < kTasks; ++i) {
    WaitProbe& p = m_probes[i];
    const int rc = p.finalRc.load();
    EXPECT_EQ(p.resumes.load(), 1) << "task " << i;
    EXPECT_TRUE(rc == RC_SUCCESS || rc == RC_TIME_OUT || rc == RC_ABORTED) << "task " << i << " rc=" << rc;
    if (timeouts[i] == kNever) {
      EXPECT_NE(rc, RC_TIME_OUT) << "task " << i << " had no deadline";
    }
    if (rc == RC_SUCCESS) ++successes;
  }
  // Each of the 300 units given went to a task, to a decrementSync or is still in the counter.
  // Waits that timed out or were aborted took none.
  EXPECT_EQ(successes + syncSuccesses.load() + static_cast<int>(sem.getCounter()), kGivers * kUnitsPerGiver);
  EXPECT_EQ(sem.getWaitersCount(), 0u);
  gate.set(1);
  // The harness can finish only after the gate is open, whereas the probes were done as soon as
  // the semaphore had answered. The count is read once more to catch a late second resume.
  ASSERT_TRUE(m_harness.waitAllDone());
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(m_probes[i].resumes.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// Destruction with tasks still parked: reported, and the tasks stay parked. Run in a child
// process, which leaves the parked task behind when it exits.

TEST(SemDeathTest, DestroyingWithParkedTasksReportsAndLeavesThemParked) {
  // In this style the child runs the test binary afresh. A plain fork would carry over only the
  // calling thread, without the dispatch threads that the task needs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The findings are folded into the exit code, the one result the parent looks at. _Exit ends the
  // child without running destructors, so nothing waits for the task that stays parked.
  EXPECT_EXIT(
      {
        ScopedLogCapture capture(AssertLevel);
        TaskHarness* harness = new TaskHarness;
        WaitProbe* probe = new WaitProbe;
        AsyncTaskSem* sem = new AsyncTaskSem(Normal, 0);
        startProbe(*harness, Normal, probe, [sem](AsyncTask* t) { return sem->decrement(t, kNever); });
        bool ok = waitUntil([sem] { return sem->getWaitersCount() == 1; });
        delete sem;
        ok = ok && countSoftAsserts(*capture, "AsyncTaskSync.cpp", "m_asyncTasksQ.empty() failed. ") == 1;
        ok = ok && probe->resumes.load() == 0;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
