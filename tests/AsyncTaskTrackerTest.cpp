// Tracker: the CPU report, the frames report, the stuck-step line, the per-step line and the
// lock order of the frames report.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskTracker.h"
#include "AsyncTestFixture.h"
#include "TaskTestUtil.h"
#include "TestWaitList.h"
#include "Tweaks.h"

namespace {

// The periodic reports would race the reports the tests make: push them an hour away. Controls
// are built on first use, after this environment's SetUp.
class QuietReportsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Tweaks::instance()->set("t_MemShieldCheckIntervalMs", "3600000"); }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new QuietReportsEnvironment);

std::string addr(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

class AsyncTaskTrackerTest : public AsyncTestFixture {
 protected:
  void SetUp() override {
    AsyncTestFixture::SetUp();
    m_tracker = AsyncTaskControlPriority::getControl(Lowest)->getTracker();
  }
  void TearDown() override {
    m_list.releaseAll();
    EXPECT_TRUE(m_harness.waitAllDone());
    DynamicTweaks::instance()->t_printAsyncTaskFrames = false;
    AsyncTestFixture::TearDown();
  }
  // A Lowest task parked in state 1.
  AsyncTask* parkedTask() {
    std::atomic<AsyncTask*> seen{nullptr};
    const size_t before = m_list.size();
    m_harness.start(Lowest, [this, &seen](FrameGuard& g, AsyncTask* task) {
      if (g.getState() == ASYNC_FRAME_STATE__INIT) {
        seen = task;
        g.setState(1);
        g.execute(m_list.park(task, ITimer::NEVER));
        return;
      }
      g.setState(ASYNC_FRAME_STATE__END);
      g.execute(RC_SUCCESS);
    });
    EXPECT_TRUE(waitUntil([&] { return m_list.size() == before + 1; }));
    return seen.load();
  }
  static void addTicks(AsyncTask* task, u64 ticks) { task->m_cpuTicksSum.fetch_add(ticks); }
  // Runs a report and returns its Info lines.
  std::vector<std::string> report() {
    ScopedLogCapture capture(InfoLevel);
    m_tracker->printCpuUsageString();
    return capture->textsAt(InfoLevel);
  }

  AsyncTaskTracker* m_tracker = nullptr;
  TestWaitList m_list{Lowest};
  TaskHarness m_harness;
};

TEST_F(AsyncTaskTrackerTest, ReportListsBusiestFirstWithShares) {
  AsyncTask* a = parkedTask();
  AsyncTask* b = parkedTask();
  report();  // baseline: charges the ticks of their first steps
  EXPECT_TRUE(report().empty()) << "no task used CPU in the period";
  addTicks(b, 3000);
  addTicks(a, 1000);
  const auto lines = report();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], " m_priority=Lowest " + addr(b) + "=75% " + addr(a) + "=25% ");
}

TEST_F(AsyncTaskTrackerTest, SmallShareOnlyInFramesReport) {
  AsyncTask* busy = parkedTask();
  AsyncTask* idle = parkedTask();
  report();
  addTicks(busy, 100000);
  addTicks(idle, 1);
  auto lines = report();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], " m_priority=Lowest " + addr(busy) + "=99% ");

  addTicks(busy, 100000);
  addTicks(idle, 1);
  DynamicTweaks::instance()->t_printAsyncTaskFrames = true;
  lines = report();
  ASSERT_EQ(lines.size(), 1u);
  const std::string frame =
      " frame name RcStatus LambdaTask::frame(AsyncTask*, AsyncFrame*) frame state 1 \n ";
  EXPECT_EQ(lines[0],
            " m_priority=Lowest [0]" + addr(busy) + "=99% " + frame + "[1]" + addr(idle) + "=0% " + frame);
  EXPECT_FALSE(DynamicTweaks::instance()->t_printAsyncTaskFrames.load()) << "one frames report per request";
}

TEST_F(AsyncTaskTrackerTest, DeletedTaskIsNoLongerListed) {
  AsyncTask* stays = parkedTask();
  report();
  // A task that runs and ends within the period.
  m_harness.start(Lowest, [](FrameGuard& g, AsyncTask* task) {
    task->m_cpuTicksSum.fetch_add(1000000);
    g.setState(ASYNC_FRAME_STATE__END);
    g.execute(RC_SUCCESS);
  });
  ASSERT_TRUE(m_harness.waitDone(1));
  ASSERT_TRUE(waitUntil([&] { return m_tracker->taskCount() == 1; }));
  addTicks(stays, 10);
  const auto lines = report();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], " m_priority=Lowest " + addr(stays) + "=100% ");
}

TEST_F(AsyncTaskTrackerTest, StepRunningThroughTwoReportsIsStillWorking) {
  std::atomic<bool> inStep{false}, release{false};
  std::atomic<AsyncTask*> stuck{nullptr};
  m_harness.start(Lowest, [&](FrameGuard& g, AsyncTask* task) {
    if (g.getState() == ASYNC_FRAME_STATE__INIT) {
      g.setState(3);
      g.yield(RC_SUCCESS);
      return;
    }
    stuck = task;
    inStep = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g.setState(ASYNC_FRAME_STATE__END);
    g.execute(RC_SUCCESS);
  });
  ASSERT_TRUE(waitUntil([&] { return inStep.load(); }));
  ScopedLogCapture capture(ErrorLevel);
  m_tracker->printCpuUsageString();
  EXPECT_TRUE(capture->textsAt(ErrorLevel).empty()) << "first report only raises the flag";
  m_tracker->printCpuUsageString();
  const auto errors = capture->textsAt(ErrorLevel);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], " m_priority=Lowest task " + addr(stuck.load()) +
                           " RcStatus LambdaTask::frame(AsyncTask*, AsyncFrame*) state 3 still working");
  release = true;
  ASSERT_TRUE(m_harness.waitAllDone());
  // A step that starts and ends between two reports is never still working.
  capture->clear();
  m_tracker->printCpuUsageString();
  m_harness.start(Lowest, [](FrameGuard& g, AsyncTask*) {
    g.setState(ASYNC_FRAME_STATE__END);
    g.execute(RC_SUCCESS);
  });
  ASSERT_TRUE(m_harness.waitAllDone());
  m_tracker->printCpuUsageString();
  EXPECT_TRUE(capture->textsAt(ErrorLevel).empty());
}

TEST_F(AsyncTaskTrackerTest, FramesReportOfBusyTaskShowsTheRunningStep) {
  std::atomic<bool> inStep{false}, release{false};
  std::atomic<AsyncTask*> busy{nullptr};
  m_harness.start(Lowest, [&](FrameGuard& g, AsyncTask* task) {
    busy = task;
    g.setState(2);
    inStep = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g.setState(ASYNC_FRAME_STATE__END);
    g.execute(RC_SUCCESS);
  });
  ASSERT_TRUE(waitUntil([&] { return inStep.load(); }));
  report();
  addTicks(busy.load(), 500);
  DynamicTweaks::instance()->t_printAsyncTaskFrames = true;
  // The task's lock stays held by its step: the report gives up on it after a bounded number of
  // tries and shows the step being run instead of waiting.
  const auto lines = report();
  release = true;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            " m_priority=Lowest [0]" + addr(busy.load()) +
                "=100%  frame name RcStatus LambdaTask::frame(AsyncTask*, AsyncFrame*) frame state 0 \n ");
  ASSERT_TRUE(m_harness.waitAllDone());
}

TEST_F(AsyncTaskTrackerTest, FramesReportsWhileTasksCreateAndEndTasks) {
  // Frame steps hold their task's lock and create or end tasks (the registry lock); frames
  // reports walk the registry and take task locks. Neither may wait for the other for ever.
  std::atomic<bool> stop{false};
  std::atomic<int> spawned{0};
  TaskHarness children;
  auto spawner = [&](FrameGuard& g, AsyncTask*) {
    if (!stop.load()) {
      for (int i = 0; i < 4; ++i) {
        children.start(Lowest, [](FrameGuard& cg, AsyncTask*) {
          cg.setState(ASYNC_FRAME_STATE__END);
          cg.execute(RC_SUCCESS);
        });
        spawned++;
      }
      g.setState(g.getState() + 1);
      g.yield(RC_SUCCESS);
      return;
    }
    g.setState(ASYNC_FRAME_STATE__END);
    g.execute(RC_SUCCESS);
  };
  for (int i = 0; i < 3; ++i) m_harness.start(Lowest, spawner);
  m_harness.start(Normal, spawner);  // another dispatch thread creating Lowest tasks
  std::atomic<int> reports{0};
  std::thread reporter([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
      DynamicTweaks::instance()->t_printAsyncTaskFrames = true;
      m_tracker->printCpuUsageString();
      reports++;
    }
  });
  const bool reportsFinished = waitUntil([&] { return reports.load() > 0; }, 30000);
  reporter.join();
  stop = true;
  EXPECT_TRUE(reportsFinished);
  ASSERT_TRUE(m_harness.waitAllDone(30000));
  ASSERT_TRUE(children.waitAllDone(30000));
  EXPECT_GT(spawned.load(), 0);
}

TEST_F(AsyncTaskTrackerTest, ReportListsEveryLiveTaskInAddressOrderWhileThreeThreadsChurn) {
  std::vector<AsyncTask*> parked;
  for (int i = 0; i < 12; ++i) parked.push_back(parkedTask());
  std::vector<AsyncTask*> byAddress = parked;
  std::sort(byAddress.begin(), byAddress.end(), std::less<AsyncTask*>());
  report();

  std::atomic<bool> stop{false};
  TaskHarness churn;
  std::vector<std::thread> creators;
  for (int t = 0; t < 3; ++t) {
    creators.emplace_back([&] {
      for (int i = 0; i < 3000 && !stop.load(); ++i) {
        churn.start(Lowest, [](FrameGuard& g, AsyncTask*) {
          g.setState(ASYNC_FRAME_STATE__END);
          g.execute(RC_SUCCESS);
        });
      }
    });
  }
  // No ASSERT before the creators are joined.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Equal and far larger than any churning task's: the parked tasks come first, in address order.
    for (AsyncTask* task : parked) addTicks(task, 1000000000000ULL);
    DynamicTweaks::instance()->t_printAsyncTaskFrames = true;
    std::vector<std::string> reports;
    for (const std::string& line : report()) {
      // The churning tasks log their own lines meanwhile.
      if (line.rfind(" m_priority=Lowest [", 0) == 0) reports.push_back(line);
    }
    EXPECT_EQ(reports.size(), 1u);
    if (reports.empty()) continue;
    size_t previous = 0;
    for (size_t i = 0; i < byAddress.size(); ++i) {
      const std::string entry = "[" + std::to_string(i) + "]" + addr(byAddress[i]) + "=";
      const size_t at = reports[0].find(entry);
      EXPECT_NE(at, std::string::npos) << entry;
      if (at == std::string::npos) continue;
      EXPECT_EQ(reports[0].find("]" + addr(byAddress[i]) + "=", at + entry.size()), std::string::npos)
          << "once";
      EXPECT_GE(at, previous);
      previous = at;
    }
  }
  stop = true;
  for (std::thread& t : creators) t.join();
  ASSERT_TRUE(churn.waitAllDone(30000));
  EXPECT_TRUE(waitUntil([&] { return m_tracker->taskCount() == parked.size(); }));
}

// Runs in a fresh process, so the controls are built with this configuration.
void verboseWithoutTrackingChild() {
  Tweaks::instance()->set("t_AsyncTaskVerboseStates", "true");
  Tweaks::instance()->set("t_AsyncTaskTrackerEnable", "false");
  ScopedLogCapture capture(InfoLevel);
  AsyncTaskControlPriority::getControl(Normal);
  TaskHarness harness;
  harness.start(Normal, [](FrameGuard& g, AsyncTask*) {
    g.setState(ASYNC_FRAME_STATE__END);
    g.execute(RC_SUCCESS);
  });
  harness.waitAllDone();
  // The step's line is written after the frame returns, so it may follow the harness's "done".
  bool softAssert = false, stepLine = false;
  waitUntil([&] {
    for (const std::string& t : capture->texts()) {
      softAssert |=
          t.find("false failed. must enabled AsyncTaskTracker to enable verbose") != std::string::npos;
      stepLine |= t.rfind(" m_priority=Normal task 0  state 0 done in ", 0) == 0;
    }
    return softAssert && stepLine;
  });
  std::_Exit(softAssert && stepLine ? 0 : 1);
}

TEST(AsyncTaskTrackerConfigDeathTest, VerboseWithoutTrackingLogsEveryStep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(verboseWithoutTrackingChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
