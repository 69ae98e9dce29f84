// Tests of headers/AsyncTaskWaiter.h: task sleep over one-shot timers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskWaiter.h"
#include "AsyncTestFixture.h"
#include "MemShield.h"
#include "TaskTestUtil.h"
#include "Timer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the fraction of a millisecond, so a sleep that ends after 49.7 ms compares as less than 50
// instead of being rounded. The steady clock is not moved by changes to the wall time.
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class TaskWaiterTest : public AsyncTestFixture {
 protected:
  TaskHarness m_tasks;
};

// One row of SleepResumes: the priority the task runs at, the length passed to wait() and the code
// passed with it, which the frame must find in getRc() when it resumes.
struct SleepCase {
  const char* name;
  AsyncTaskPriority priority;
  u32 ms;
  RcStatus postRc;
};
// gtest finds this overload by argument-dependent lookup and prints the case name in failures;
// without it the struct would be shown as raw bytes.
void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }

class SleepResumes : public TaskWaiterTest, public ::testing::WithParamInterface<SleepCase> {};

// The frame resumes once, with the caller's code (not RC_TIME_OUT unless asked for), no earlier
// than the sleep's length.
TEST_P(SleepResumes, WithPostRcAfterTheSleep) {
  const SleepCase c = GetParam();
  // -1 means that no step has stored a value yet, so a frame that never slept or never resumed
  // shows up in the checks below.
  std::atomic<int> returned{-1};
  std::atomic<int> resumedWith{-1};
  std::atomic<int> resumes{0};
  std::atomic<double> sleptMs{0};
  // Plain, not atomic: the first step writes it and only the step after the sleep reads it.
  Clock::time_point start;
  m_tasks.start(c.priority, [&](FrameGuard& guard, AsyncTask* task) {
    switch (guard.getState()) {
      case ASYNC_FRAME_STATE__INIT: {
        // Taken before wait(), so the measured span covers the whole sleep. A reading taken after
        // the call could come out shorter than c.ms and fail the lower bound.
        start = Clock::now();
        // The resume dispatches on this state. Left at INIT, the frame would go to sleep again
        // instead of reaching case 1.
        guard.setState(1);
        const RcStatus rc = AsyncTaskWaiter::instance()->wait(task, c.ms, c.postRc);
        returned.store(rc);
        guard.execute(rc);
        break;
      }
      case 1:
        sleptMs.store(msSince(start));
        resumes.fetch_add(1);
        resumedWith.store(guard.getRc());
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(RC_SUCCESS);
        break;
      default:
        break;
    }
  });
  // The frame writes to this function's locals by reference, so the task has to be finished before
  // they are read or go out of scope.
  ASSERT_TRUE(m_tasks.waitAllDone());
  EXPECT_EQ(RC_WAIT, returned.load());
  EXPECT_EQ(c.postRc, resumedWith.load());
  EXPECT_EQ(1, resumes.load());
  EXPECT_GE(sleptMs.load(), static_cast<double>(c.ms));
  // The upper bound only catches a wake that is far too late: a 50 ms sleep may take from 50 up to
  // just under 5050 ms, which leaves room for a loaded machine.
  EXPECT_LT(sleptMs.load(), c.ms + 5000.0);
}

// A sleep of 0 ms is held to the same rules as the others: wait() returns RC_WAIT and the frame
// resumes through state 1. The two 50 ms rows differ only in the code, which shows that
// RC_TIME_OUT arrives when it is asked for and not otherwise.
INSTANTIATE_TEST_SUITE_P(Cases, SleepResumes,
                         ::testing::Values(SleepCase{"ZeroMs", Normal, 0, RC_SUCCESS},
                                           SleepCase{"FiftyMsSuccess", Normal, 50, RC_SUCCESS},
                                           SleepCase{"FiftyMsTimeOutAsked", Normal, 50, RC_TIME_OUT},
                                           SleepCase{"LowPriorityCustomCode", Low, 30, RC_SHOULD_RETRY},
                                           SleepCase{"LowestPriority", Lowest, 120, RC_PARTIAL_SUCCESS}),
                         [](const ::testing::TestParamInfo<SleepCase>& info) { return info.param.name; });

TEST_F(TaskWaiterTest, LogsTheSleepAndItsEnd) {
  ScopedLogCapture capture(InfoLevel);
  std::atomic<AsyncTask*> sleeper{nullptr};
  m_tasks.start(Normal, [&](FrameGuard& guard, AsyncTask* task) {
    switch (guard.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        sleeper.store(task);
        // END is recorded before the sleep, so no working step follows the wake and the task's two
        // log lines are all that matters here.
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(AsyncTaskWaiter::instance()->wait(task, 20, RC_SUCCESS));
        break;
      default:
        break;
    }
  });
  ASSERT_TRUE(m_tasks.waitAllDone());
  std::ostringstream address;
  // The pointer is used only as text to match the log; the task has already ended and must not be
  // dereferenced.
  address << static_cast<const void*>(sleeper.load());
  const std::string going = "task " + address.str() + " is going to sleep  ms=20 ";
  const std::string done = "sleep of task " + address.str() + " done";
  // Indexes into the captured records, with -1 for not found. The checks in the loop expect -1
  // before storing, so a line logged twice fails, and the two indexes give the order at the end.
  int goingAt = -1;
  int doneAt = -1;
  const auto records = capture->records();
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].m_text == going) {
      EXPECT_EQ(-1, goingAt);
      goingAt = static_cast<int>(i);
      EXPECT_EQ(InfoLevel, records[i].m_level);
      EXPECT_EQ(LogModuleCommon, records[i].m_module);
      EXPECT_NE(std::string::npos, records[i].m_function.find("AsyncTaskWaiter::wait("))
          << records[i].m_function;
    }
    if (records[i].m_text == done) {
      EXPECT_EQ(-1, doneAt);
      doneAt = static_cast<int>(i);
      EXPECT_EQ(InfoLevel, records[i].m_level);
      EXPECT_NE(std::string::npos, records[i].m_function.find("AsyncTaskWaiter::TimerCallback("))
          << records[i].m_function;
    }
  }
  ASSERT_GE(goingAt, 0) << going;
  ASSERT_GE(doneAt, 0) << done;
  EXPECT_LT(goingAt, doneAt);
}

// A sleeping task leaves its dispatch thread free: a task started after it runs to its end while
// it sleeps.
TEST_F(TaskWaiterTest, SleepDoesNotHoldTheDispatchThread) {
  std::atomic<bool> sleeperParked{false};
  std::atomic<bool> sleeperResumed{false};
  std::atomic<bool> otherFinishedFirst{false};
  m_tasks.start(Normal, [&](FrameGuard& guard, AsyncTask* task) {
    switch (guard.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        guard.setState(1);
        guard.execute(AsyncTaskWaiter::instance()->wait(task, 1500, RC_SUCCESS));
        // Set only after wait() has returned and its code has been passed on, so the second task
        // below is started once the sleep is under way.
        sleeperParked.store(true);
        break;
      case 1:
        sleeperResumed.store(true);
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(RC_SUCCESS);
        break;
      default:
        break;
    }
  });
  ASSERT_TRUE(waitUntil([&] { return sleeperParked.load(); }));
  m_tasks.start(Normal, [&](FrameGuard& guard, AsyncTask*) {
    if (guard.getState() != ASYNC_FRAME_STATE__INIT) return;
    // Tells the two outcomes apart: if the sleep occupied the dispatch thread, this step could run
    // only after the 1500 ms were over and would find sleeperResumed already set.
    otherFinishedFirst.store(!sleeperResumed.load());
    guard.setState(ASYNC_FRAME_STATE__END);
    guard.execute(RC_SUCCESS);
  });
  ASSERT_TRUE(m_tasks.waitDone(1));
  EXPECT_TRUE(otherFinishedFirst.load());
  ASSERT_TRUE(m_tasks.waitAllDone());
}

// Many sleeps at once, of several lengths and priorities, each task
// resumes exactly once, with its own code and not before its own sleep has ended, and each record
// is freed by its callback (the fixture checks "WaiterInfo").
TEST_F(TaskWaiterTest, ManySleepersEachResumeOnceWithTheirOwnCode) {
  constexpr int kTasks = 600;
  // Atomics can be neither copied nor moved, so the vectors get their full size here and never
  // grow. In codes, -1 stands for not resumed, 0 for a wrong code and 1 for the right one.
  std::vector<std::atomic<int>> resumes(kTasks);
  std::vector<std::atomic<int>> codes(kTasks);
  std::vector<std::atomic<int>> early(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    resumes[i].store(0);
    codes[i].store(-1);
    early[i].store(0);
  }
  const AsyncTaskPriority priorities[] = {Normal, Low, Lowest};
  for (int i = 0; i < kTasks; ++i) {
    // Cycles through the status codes below RC_LAST. RC_WAIT is replaced because it is the code
    // that parks a frame, not one to resume with.
    const RcStatus postRc = static_cast<RcStatus>(i % RC_LAST == RC_WAIT ? RC_SUCCESS : i % RC_LAST);
    // Gives 0, 25, 50 and 75 ms in turn. As the priority follows i % 3, the pairs repeat every 12
    // tasks, and 600 tasks cover each of the 12 pairs 50 times.
    const u32 ms = static_cast<u32>(i % 4 == 0 ? 0 : (i % 4) * 25);
    // Each task needs a start time that outlives this loop iteration. The lambda holds the pointer
    // by value and, not being mutable, can still write the time point behind it.
    auto start = std::make_shared<Clock::time_point>();
    m_tasks.start(priorities[i % 3], [&, i, postRc, ms, start](FrameGuard& guard, AsyncTask* task) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          *start = Clock::now();
          guard.setState(1);
          guard.execute(AsyncTaskWaiter::instance()->wait(task, ms, postRc));
          break;
        case 1:
          if (msSince(*start) < ms) early[i].store(1);
          resumes[i].fetch_add(1);
          codes[i].store(guard.getRc() == postRc ? 1 : 0);
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(RC_SUCCESS);
          break;
        default:
          break;
      }
    });
  }
  ASSERT_TRUE(m_tasks.waitAllDone());
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(1, resumes[i].load()) << "task " << i;
    EXPECT_EQ(1, codes[i].load()) << "task " << i;
    EXPECT_EQ(0, early[i].load()) << "task " << i;
  }
}

// Sleeping repeatedly in one frame: each sleep resumes in the state recorded before it.
TEST_F(TaskWaiterTest, RepeatedSleepsInOneFrame) {
  constexpr int kSleeps = 5;
  std::atomic<int> count{0};
  std::atomic<int> wrongCode{0};
  Clock::time_point start;
  std::atomic<double> totalMs{0};
  m_tasks.start(Normal, [&](FrameGuard& guard, AsyncTask* task) {
    const int state = guard.getState();
    // Has to come before the other checks, or a call in the END state would be counted as one more
    // wake.
    if (state == ASYNC_FRAME_STATE__END) return;
    if (state == ASYNC_FRAME_STATE__INIT) {
      start = Clock::now();
    } else {
      // Each sleep asks for a different code, so one left over from the previous sleep is noticed.
      if (guard.getRc() != static_cast<RcStatus>(RC_NET_ERROR + state)) wrongCode.fetch_add(1);
      count.fetch_add(1);
    }
    if (state == kSleeps) {
      totalMs.store(msSince(start));
      guard.setState(ASYNC_FRAME_STATE__END);
      guard.execute(RC_SUCCESS);
      return;
    }
    guard.setState(state + 1);
    guard.execute(
        AsyncTaskWaiter::instance()->wait(task, 10, static_cast<RcStatus>(RC_NET_ERROR + state + 1)));
  });
  ASSERT_TRUE(m_tasks.waitAllDone());
  EXPECT_EQ(kSleeps, count.load());
  EXPECT_EQ(0, wrongCode.load());
  EXPECT_GE(totalMs.load(), kSleeps * 10.0);
}

// A sleep of no task would crash later, on the timer thread: refused at the call. A frame that
// ignores the sleep's RC_WAIT and ends its task (or sleeps again) would leave the timer holding a
// deleted (or doubly woken) task: refused on the dispatch thread before that can happen.
class TaskWaiterMisuseDeathTest : public DeathCaseTest {};

TEST_P(TaskWaiterMisuseDeathTest, FatalAssertion) {
  // The threadsafe style runs the body in a newly started process, not in a bare fork of one that
  // already has dispatch and timer threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().body(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Waiter, TaskWaiterMisuseDeathTest,
    ::testing::Values(
        DeathCase{"NullTask", [] { (void)AsyncTaskWaiter::instance()->wait(nullptr, 10, RC_SUCCESS); },
                  "Assertion \\(task\\) failed AsyncTaskWaiter.cpp"},
        DeathCase{"FrameIgnoresTheSleepAndEndsItsTask",
                  [] {
                    // Static, so the harness is not destroyed when the body returns.
                    static TaskHarness harness;
                    harness.start(Normal, [](FrameGuard& g, AsyncTask* task) {
                      if (g.getState() != ASYNC_FRAME_STATE__INIT) return;
                      (void)AsyncTaskWaiter::instance()->wait(task, 200, RC_SUCCESS);
                      // The frame drops RC_WAIT and finishes while its 200 ms sleep is still
                      // pending, which is the case the assertion has to stop.
                      g.setState(ASYNC_FRAME_STATE__END);
                      g.execute(RC_SUCCESS);
                    });
                    // The assertion is expected on another thread, so the body keeps the process
                    // alive for it. If nothing fires within 20 seconds the body returns and the
                    // death test fails.
                    std::this_thread::sleep_for(std::chrono::seconds(20));
                  },
                  "ends while its sleep is pending.*Assertion \\(!m_sleepPending\\) failed AsyncTask.cpp"},
        DeathCase{"SecondSleepBeforeTheFirstWokeTheTask",
                  [] {
                    static TaskHarness harness;
                    harness.start(Low, [](FrameGuard& g, AsyncTask* task) {
                      if (g.getState() != ASYNC_FRAME_STATE__INIT) return;
                      (void)AsyncTaskWaiter::instance()->wait(task, 200, RC_SUCCESS);
                      g.setState(ASYNC_FRAME_STATE__END);
                      // The second wait() is called in the same step, long before the first 200 ms
                      // are over.
                      g.execute(AsyncTaskWaiter::instance()->wait(task, 200, RC_SUCCESS));
                    });
                    std::this_thread::sleep_for(std::chrono::seconds(20));
                  },
                  "starts a sleep while an earlier one is pending.*Assertion \\(!m_sleepPending\\) "
                  "failed AsyncTask.cpp"}),
    deathCaseName);

// A burst of expiries (every sleep ends at about the same moment) wakes each task exactly once.
TEST_F(TaskWaiterTest, BurstOfHundredThousandSleepsWakesEveryTaskOnce) {
  constexpr int kTasks = 100000;
  std::unique_ptr<std::atomic<int>[]> wakes(new std::atomic<int>[kTasks]);
  for (int i = 0; i < kTasks; ++i) wakes[i] = 0;
  for (int i = 0; i < kTasks; ++i) {
    // i is copied because the loop moves on, while wakes is shared by reference and stays valid
    // until waitAllDone() below.
    m_tasks.start(Normal, [&wakes, i](FrameGuard& guard, AsyncTask* task) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          guard.setState(1);
          guard.execute(AsyncTaskWaiter::instance()->wait(task, 50, RC_SUCCESS));
          break;
        case 1:
          wakes[i].fetch_add(1);
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(RC_SUCCESS);
          break;
        default:
          break;
      }
    });
  }
  ASSERT_TRUE(m_tasks.waitAllDone(120000));
  int wrong = 0;
  // Counts the tasks whose wakes differ from one, so a lost wake (0) and a double wake (2) both
  // add to it, and a failure prints one number instead of up to 100000 messages.
  for (int i = 0; i < kTasks; ++i) wrong += wakes[i].load() != 1;
  EXPECT_EQ(wrong, 0);
}

}  // namespace
