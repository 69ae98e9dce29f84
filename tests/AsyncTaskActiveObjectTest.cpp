// Tests of AsyncTaskActiveObject: the work loop, wake-up merging, the interval and destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "AsyncTask.h"
#include "AsyncTaskActiveObject.h"
#include "AsyncTaskSync.h"
#include "SyncTestUtil.h"

namespace {

typedef std::chrono::steady_clock Clock;

// An active object whose units answer codes from a script (then RC_EMPTY), count their calls and
// can be held inside a unit by a gate, so that the test acts while a unit is running.
class ScriptedObject : public AsyncTaskActiveObject {
 public:
  explicit ScriptedObject(AsyncTaskPriority priority, u64 intervalMs = ITimer::NEVER)
      : AsyncTaskActiveObject(priority), m_intervalMs(intervalMs) {}
  RcStatus activeObjectWorkSingle(AsyncTask* task) override {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_callTimes.push_back(Clock::now());
      // The code the loop was resumed with before this unit (RC_SUCCESS for a wake-up).
      m_resumedWith.push_back(task->getReturnCode());
      m_cv.notify_all();
      m_cv.wait(lock, [this] { return !m_gateClosed; });
    }
    m_calls.fetch_add(1);
    if (m_parkOn && m_calls.load() == 1) return m_parkOn->decrement(task, ITimer::NEVER);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_script.empty()) return RC_EMPTY;
    const RcStatus rc = m_script.front();
    m_script.pop_front();
    return rc;
  }
  u64 getIntervalBetweenWorkCyclesMs() const override { return m_intervalMs; }

  void closeGate() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gateClosed = true;
  }
  void openGate() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gateClosed = false;
    m_cv.notify_all();
  }
  // Waits until a unit has been entered `n` times in all.
  bool waitEntered(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_callTimes.size() >= n; });
  }
  // True once the loop is parked on its semaphore with no wake-up pending.
  bool idle() { return m_workSemaphore.getWaitersCount() == 1 && m_workSemaphore.getCounter() == 0; }
  bool destroyFutureSet() { return m_destroyFuture.isSet(); }
  std::vector<Clock::time_point> callTimes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_callTimes;
  }

  std::atomic<int> m_calls{0};
  std::deque<RcStatus> m_script;
  // When set, the first unit parks on it (RC_WAIT) and is resumed by its increment.
  AsyncTaskSem* m_parkOn = nullptr;

 private:
  const u64 m_intervalMs;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_gateClosed = false;
  std::vector<Clock::time_point> m_callTimes;

 public:
  std::vector<RcStatus> resumedWith() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resumedWith;
  }

 private:
  std::vector<RcStatus> m_resumedWith;
};

class ActiveObjectTest : public AsyncTestFixture {};

// The line of an object deleted while its loop still runs.
const char kDeletedWhileRunning[] =
    "Assertion \\(!m_isInit \\|\\| m_destroyFuture.isSet\\(\\)\\) failed AsyncTaskActiveObject\\.cpp [0-9]+";

// The first unit runs right after init; a unit answering RC_EMPTY (or RC_YIELD) then waits for
// one wake-up per further call. RC_SUCCESS and RC_TIME_OUT call the unit again at once.
struct ScriptCase {
  const char* name;
  std::vector<RcStatus> script;
  int callsAfterInit;
};

TEST_F(ActiveObjectTest, UnitCodesDriveTheLoop) {
  const ScriptCase cases[] = {
      {"empty", {}, 1},
      {"yield", {RC_YIELD}, 1},
      {"success twice then empty", {RC_SUCCESS, RC_SUCCESS}, 3},
      {"time-out counts as success", {RC_TIME_OUT, RC_SUCCESS}, 3},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedObject obj(Normal);
    obj.m_script.assign(c.script.begin(), c.script.end());
    EXPECT_TRUE(obj.init());
    EXPECT_TRUE(obj.isActive());
    ASSERT_TRUE(waitUntil([&] { return obj.idle(); }));
    EXPECT_EQ(c.callsAfterInit, obj.m_calls.load());
    for (int wake = 1; wake <= 2; ++wake) {
      obj.wakeupWorkTask();
      ASSERT_TRUE(waitUntil([&] { return obj.m_calls.load() == c.callsAfterInit + wake && obj.idle(); }));
    }
    EXPECT_TRUE(obj.destroy());
    EXPECT_FALSE(obj.isActive());
    EXPECT_EQ(c.callsAfterInit + 2, obj.m_calls.load());
  }
}

// Wake-ups that arrive while a unit runs merge into one pending wake-up: one further call.
TEST_F(ActiveObjectTest, WakeupsDuringAUnitMergeIntoOneCall) {
  ScriptedObject obj(Low);
  obj.closeGate();
  obj.init();
  ASSERT_TRUE(obj.waitEntered(1));
  for (int i = 0; i < 3; ++i) obj.wakeupWorkTask();
  obj.openGate();
  ASSERT_TRUE(waitUntil([&] { return obj.m_calls.load() == 2 && obj.idle(); }));
  EXPECT_TRUE(obj.destroy());
  EXPECT_EQ(2, obj.m_calls.load());
}

// With an interval and no wake-ups the loop calls the unit again after each idle wait, resumed by
// the control's timer pass (never before the deadline).
TEST_F(ActiveObjectTest, IntervalResumesTheIdleLoop) {
  const u64 intervalMs = 300;
  ScriptedObject obj(Normal, intervalMs);
  obj.init();
  ASSERT_TRUE(obj.waitEntered(3));
  EXPECT_TRUE(obj.destroy());
  const auto times = obj.callTimes();
  for (size_t i = 1; i < 3; ++i) {
    const auto gapMs = std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count();
    EXPECT_GE(gapMs, static_cast<long>(intervalMs) - 5) << "call " << i;
    EXPECT_EQ(RC_TIME_OUT, obj.resumedWith()[i]) << "call " << i;
  }
}

// The destroy request is looked at before the last unit's code: it wins over pending work.
TEST_F(ActiveObjectTest, DestroyWinsOverPendingWork) {
  ScriptedObject obj(Normal);
  obj.m_script = {RC_SUCCESS, RC_SUCCESS};
  obj.closeGate();
  obj.init();
  ASSERT_TRUE(obj.waitEntered(1));
  obj.wakeupWorkTask();
  FutureBool done = obj.destroyAsync();
  EXPECT_FALSE(obj.isActive());
  obj.openGate();
  done.get();
  EXPECT_EQ(1, obj.m_calls.load());
}

// A unit parked in its own wait: the request takes effect when that wait ends, and the loop then
// ends instead of calling the unit again.
TEST_F(ActiveObjectTest, DestroyWhileTheUnitIsParkedWaitsForIt) {
  AsyncTaskSem parking(Normal, 0);
  ScriptedObject obj(Normal);
  obj.m_parkOn = &parking;
  obj.init();
  ASSERT_TRUE(waitUntil([&] { return parking.getWaitersCount() == 1; }));
  FutureBool done = obj.destroyAsync();
  EXPECT_FALSE(done.getTimeout(50));
  parking.increment(1, nullptr);
  done.get();
  EXPECT_EQ(1, obj.m_calls.load());
}

TEST_F(ActiveObjectTest, DestroyLogsAndEndsTheTask) {
  ScopedLogCapture capture(InfoLevel);
  ScriptedObject obj(Normal);
  obj.init();
  ASSERT_TRUE(waitUntil([&] { return obj.idle(); }));
  EXPECT_TRUE(obj.destroy());
  EXPECT_TRUE(waitUntil([&] { return capture->contains("got to end"); }));
  std::ostringstream initLine;
  initLine << "init (u64)this=" << static_cast<const void*>(&obj) << " ";
  std::vector<std::string> lines;
  for (const auto& text : capture->texts()) {
    if (text == initLine.str() || text == "starting async destroy" || text == "done" ||
        text == "got to end") {
      lines.push_back(text);
    }
  }
  // "done" is written by the destroyer, "got to end" by the loop after it set the future: either
  // may come first.
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ(initLine.str(), lines[0]);
  EXPECT_EQ("starting async destroy", lines[1]);
}

// A second request wakes the loop again (merged) and answers the same future.
TEST_F(ActiveObjectTest, SecondDestroyAsyncReturnsTheSameFuture) {
  ScriptedObject obj(Normal);
  obj.closeGate();
  obj.init();
  ASSERT_TRUE(obj.waitEntered(1));
  FutureBool first = obj.destroyAsync();
  FutureBool second = obj.destroyAsync();
  EXPECT_EQ(first.m_futureRep, second.m_futureRep);
  obj.openGate();
  first.get();
  EXPECT_TRUE(second.isSet());
}

// No loop exists to answer a request on an object never initialised: the future is set at once.
TEST_F(ActiveObjectTest, DestroyOfAnObjectNeverInitialisedReturnsAtOnce) {
  ScriptedObject obj(Normal);
  FutureBool first = obj.destroyAsync();
  EXPECT_TRUE(first.isSet());
  EXPECT_TRUE(obj.destroy());
  EXPECT_EQ(first.m_futureRep, obj.destroyAsync().m_futureRep);
  EXPECT_EQ(0, obj.m_calls.load());
}

// On the dispatch thread of its own priority destroy would wait for a loop only that thread can
// run: it is refused and requests nothing. Another priority's dispatch thread may wait.
TEST_F(ActiveObjectTest, DestroyOnItsOwnDispatchThreadIsRefused) {
  ScopedLogCapture capture(AssertLevel);
  ScriptedObject obj(Normal);
  obj.init();
  ASSERT_TRUE(waitUntil([&] { return obj.idle(); }));
  TaskHarness tasks;
  std::atomic<int> answer{-1};
  tasks.start(Normal, [&](FrameGuard& guard, AsyncTask*) {
    if (guard.getState() != ASYNC_FRAME_STATE__INIT) return;
    answer.store(obj.destroy() ? 1 : 0);
    guard.setState(ASYNC_FRAME_STATE__END);
    guard.execute(RC_SUCCESS);
  });
  ASSERT_TRUE(tasks.waitAllDone());
  EXPECT_EQ(0, answer.load());
  EXPECT_TRUE(obj.isActive());
  const auto lines = capture->textsAt(AssertLevel);
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(
      matchesSoftAssert(lines[0], "AsyncTaskActiveObject.cpp",
                        "!AsyncTaskThread::isDispatchThreadOf(m_priority) failed. destroy would block the "
                        "dispatch thread it waits for priority=Normal "))
      << lines[0];

  tasks.start(Low, [&](FrameGuard& guard, AsyncTask*) {
    if (guard.getState() != ASYNC_FRAME_STATE__INIT) return;
    answer.store(obj.destroy() ? 1 : 0);
    guard.setState(ASYNC_FRAME_STATE__END);
    guard.execute(RC_SUCCESS);
  });
  ASSERT_TRUE(tasks.waitAllDone());
  EXPECT_EQ(1, answer.load());
  EXPECT_TRUE(obj.destroyFutureSet());
}

TEST_F(ActiveObjectTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ScriptedObject obj(Normal);
        obj.init();
        obj.init();
      },
      "Assertion \\(!m_isInit\\) failed AsyncTaskActiveObject\\.cpp [0-9]+");
  EXPECT_DEATH(
      {
        ScriptedObject obj(Normal);
        obj.destroyAsync();
        obj.init();
      },
      "Assertion \\(!m_bDestroyPending\\) failed AsyncTaskActiveObject\\.cpp [0-9]+");
  EXPECT_DEATH(
      {
        ScriptedObject obj(Normal);
        obj.m_script = {RC_ERROR};
        obj.init();
        obj.waitEntered(2);
      },
      "Assertion \\(fg.getRc\\(\\) == RC_SUCCESS \\|\\| fg.getRc\\(\\) == RC_TIME_OUT\\) failed "
      "AsyncTaskActiveObject\\.cpp [0-9]+");
  // Deleted while its loop still runs.
  EXPECT_DEATH(
      {
        ScriptedObject* obj = new ScriptedObject(Normal);
        obj->init();
        // Parked on its semaphore, so the loop does not run while the object goes.
        waitUntil([obj] { return obj->idle(); });
        delete static_cast<AsyncTaskActiveObject*>(obj);
      },
      kDeletedWhileRunning);
}

// Deleted right after init, while the loop is busy calling its unit: the derived part is gone by
// the time the base's destructor runs, and from then on the loop must call nothing of the object.
// The process stops with the assertion line every time, never with a call of a pure function.
// The derived object holds nothing a destructor frees, so that a unit that slips in before the
// base's destructor starts finds it whole. Repeated, since the deletion races the loop.
class BusyObject : public AsyncTaskActiveObject {
 public:
  explicit BusyObject(AsyncTaskPriority priority) : AsyncTaskActiveObject(priority) {}
  RcStatus activeObjectWorkSingle(AsyncTask*) override {
    m_calls.fetch_add(1, std::memory_order_relaxed);
    return RC_SUCCESS;
  }
  std::atomic<u64> m_calls{0};
};

TEST(ActiveObjectDeathTest, DeletedRightAfterInitStopsWithTheAssertionEveryTime) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the deletion races the loop by design; ThreadSanitizer reports that race itself";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE(run);
    EXPECT_DEATH(
        {
          BusyObject* obj = new BusyObject(Normal);
          obj->init();
          waitUntil([obj] { return obj->m_calls.load(std::memory_order_relaxed) > 0; });
          delete static_cast<AsyncTaskActiveObject*>(obj);
        },
        kDeletedWhileRunning);
  }
}

// The base's own unit is there only for a loop that outlives its object; a derived class that
// supplies none stops the process at its first unit, with a line that says so.
class WithoutAUnit : public AsyncTaskActiveObject {
 public:
  explicit WithoutAUnit(AsyncTaskPriority priority) : AsyncTaskActiveObject(priority) {}
};

TEST(ActiveObjectDeathTest, ADerivedClassWithoutAUnitIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WithoutAUnit obj(Normal);
        obj.init();
        waitUntil([] { return false; }, 20000);
      },
      "Assertion \\(activeObjectWorkSingle is overridden by the derived class\\) failed "
      "AsyncTaskActiveObject\\.cpp [0-9]+");
}

}  // namespace
