// Tests of headers/AsyncOverThread.h: blocking actions run on worker threads for tasks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "AsyncOverThread.h"
#include "AsyncTask.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskThread.h"
#include "AsyncTestFixture.h"
#include "TaskTestUtil.h"
#include "Tweaks.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kRunFrameName =
    "RcStatus AsyncOverThreadRunnerDummyObj::run(AsyncTask*, AsyncThreadWrapper_base*)";

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Blocking work: optionally waits for a gate, then sleeps, then answers its code.
class BlockingAction : public AsyncThreadWrapper_base {
 public:
  explicit BlockingAction(RcStatus rc, int sleepMs = 0,
                          std::shared_future<void> gate = std::shared_future<void>(),
                          std::atomic<int>* started = nullptr)
      : m_rc(rc), m_sleepMs(sleepMs), m_gate(gate), m_started(started) {}

  RcStatus execSync() override {
    m_ranOnDispatchPriority.store(AsyncTaskThread::currentDispatchPriority());
    if (m_started) m_started->fetch_add(1);
    if (m_gate.valid()) m_gate.wait();
    if (m_sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_sleepMs));
    m_runs.fetch_add(1);
    return m_rc;
  }

  const RcStatus m_rc;
  const int m_sleepMs;
  std::shared_future<void> m_gate;
  std::atomic<int>* m_started;
  std::atomic<int> m_runs{0};
  std::atomic<int> m_ranOnDispatchPriority{-2};
};

class AsyncOverThreadTest : public AsyncTestFixture {
 protected:
  TaskHarness m_tasks;
};

// A frame that hands `action` to the pool and records what run() said and what it resumed with.
struct RunRecord {
  std::atomic<int> returnedByRun{-1};
  std::atomic<int> resumedWith{-1};
  std::atomic<int> resumes{0};
  std::atomic<double> elapsedMs{0};
  std::atomic<AsyncTask*> task{nullptr};
};

LambdaTask::Body runActionBody(
    AsyncThreadWrapper_base* action, RunRecord* record,
    std::shared_ptr<Clock::time_point> start = std::make_shared<Clock::time_point>()) {
  return [action, record, start](FrameGuard& guard, AsyncTask* task) {
    switch (guard.getState()) {
      case ASYNC_FRAME_STATE__INIT: {
        *start = Clock::now();
        record->task.store(task);
        guard.setState(1);
        const RcStatus rc = AsyncOverThreadRunnerDummyObj::instance()->run(task, action);
        record->returnedByRun.store(rc);
        guard.execute(rc);
        break;
      }
      case 1:
        record->elapsedMs.store(msSince(*start));
        record->resumedWith.store(guard.getRc());
        record->resumes.fetch_add(1);
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(RC_SUCCESS);
        break;
      default:
        break;
    }
  };
}

struct ActionCase {
  const char* name;
  AsyncTaskPriority priority;
  int sleepMs;
  RcStatus rc;
};
void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

class ActionResult : public AsyncOverThreadTest, public ::testing::WithParamInterface<ActionCase> {};

// The calling frame receives exactly the action's code, after the action's blocking work, which
// ran on a worker and not on a dispatch thread.
TEST_P(ActionResult, ReachesTheCallingFrame) {
  const ActionCase c = GetParam();
  BlockingAction action(c.rc, c.sleepMs);
  RunRecord record;
  m_tasks.start(c.priority, runActionBody(&action, &record));
  ASSERT_TRUE(m_tasks.waitAllDone());
  EXPECT_EQ(c.rc, record.resumedWith.load());
  EXPECT_EQ(1, record.resumes.load());
  EXPECT_EQ(1, action.m_runs.load());
  EXPECT_EQ(-1, action.m_ranOnDispatchPriority.load());
  if (c.sleepMs > 0) {
    EXPECT_EQ(RC_WAIT, record.returnedByRun.load());
    EXPECT_GE(record.elapsedMs.load(), static_cast<double>(c.sleepMs));
    EXPECT_LT(record.elapsedMs.load(), c.sleepMs + 5000.0);
  } else {
    // A quick action may already be done when the child frame looks at its future.
    EXPECT_TRUE(record.returnedByRun.load() == RC_WAIT || record.returnedByRun.load() == c.rc);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ActionResult,
                         ::testing::Values(ActionCase{"Sleep50Success", Normal, 50, RC_SUCCESS},
                                           ActionCase{"QuickError", Normal, 0, RC_ERROR},
                                           ActionCase{"Sleep20ErrorOnLow", Low, 20, RC_ERROR},
                                           ActionCase{"QuickIoErrorOnLowest", Lowest, 0, RC_IO_ERROR},
                                           ActionCase{"Sleep30TimeOutCode", Normal, 30, RC_TIME_OUT}),
                         [](const ::testing::TestParamInfo<ActionCase>& info) { return info.param.name; });

// While the action blocks its worker, the task's dispatch thread runs other tasks; the child
// frame waits under the bridge's own name, in its end state.
TEST_F(AsyncOverThreadTest, DispatchThreadRunsOtherTasksWhileTheActionBlocks) {
  std::promise<void> release;
  std::atomic<int> started{0};
  BlockingAction action(RC_PARTIAL_SUCCESS, 0, release.get_future().share(), &started);
  RunRecord record;
  m_tasks.start(Normal, runActionBody(&action, &record));
  ASSERT_TRUE(waitUntil([&] { return started.load() == 1 && record.returnedByRun.load() != -1; }));
  EXPECT_EQ(RC_WAIT, record.returnedByRun.load());

  std::string name;
  u32 state = 0;
  record.task.load()->getCurrentFrameNameAndState(name, state);
  EXPECT_EQ(kRunFrameName, name);
  EXPECT_EQ(static_cast<u32>(ASYNC_FRAME_STATE__END), state);

  std::atomic<bool> otherRan{false};
  m_tasks.start(Normal, [&](FrameGuard& guard, AsyncTask*) {
    if (guard.getState() != ASYNC_FRAME_STATE__INIT) return;
    otherRan.store(true);
    guard.setState(ASYNC_FRAME_STATE__END);
    guard.execute(RC_SUCCESS);
  });
  ASSERT_TRUE(m_tasks.waitDone(1));
  EXPECT_TRUE(otherRan.load());
  EXPECT_EQ(0, record.resumes.load());
  release.set_value();
  ASSERT_TRUE(m_tasks.waitAllDone());
  EXPECT_EQ(RC_PARTIAL_SUCCESS, record.resumedWith.load());
}

TEST_F(AsyncOverThreadTest, RunOverThreadFromAnOrdinaryThreadBlocksGetUntilTheActionRan) {
  std::promise<void> release;
  std::atomic<int> started{0};
  BlockingAction action(RC_OUT_OF_SESSIONS, 0, release.get_future().share(), &started);
  FutureStatus f = AsyncOverThreadRunnerDummyObj::instance()->runOverThread(&action);
  ASSERT_TRUE(waitUntil([&] { return started.load() == 1; }));
  EXPECT_FALSE(f.isSet());
  auto getter = std::async(std::launch::async, [f]() mutable {
    RcStatus rc = RC_LAST;
    f.get(rc);
    return rc;
  });
  EXPECT_EQ(std::future_status::timeout, getter.wait_for(std::chrono::milliseconds(20)));
  release.set_value();
  ASSERT_EQ(std::future_status::ready, getter.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(RC_OUT_OF_SESSIONS, getter.get());
  EXPECT_EQ(1, action.m_runs.load());
}

// The default pool has five workers: five actions that each wait for all five to have started
// can only finish if they run at the same time.
TEST_F(AsyncOverThreadTest, DefaultPoolRunsFiveActionsAtOnce) {
  std::string configured;
  if (Tweaks::instance()->lookup("t_NumThreadsForAsyncOverThread", configured)) {
    GTEST_SKIP() << "t_NumThreadsForAsyncOverThread is configured: " << configured;
  }
  constexpr int kWorkers = 5;
  std::atomic<int> started{0};
  struct Rendezvous : public AsyncThreadWrapper_base {
    explicit Rendezvous(std::atomic<int>* started) : m_started(started) {}
    RcStatus execSync() override {
      m_started->fetch_add(1);
      return waitUntil([this] { return m_started->load() >= kWorkers; }) ? RC_SUCCESS : RC_TIME_OUT;
    }
    std::atomic<int>* m_started;
  };
  std::vector<std::unique_ptr<Rendezvous>> actions;
  std::vector<std::unique_ptr<RunRecord>> records;
  for (int i = 0; i < kWorkers; ++i) {
    actions.emplace_back(new Rendezvous(&started));
    records.emplace_back(new RunRecord);
    m_tasks.start(static_cast<AsyncTaskPriority>(i % 3),
                  runActionBody(actions.back().get(), records.back().get()));
  }
  ASSERT_TRUE(m_tasks.waitAllDone());
  for (auto& r : records) EXPECT_EQ(RC_SUCCESS, r->resumedWith.load());
}

// With the key set before the pool is built, the pool opens that many workers and no more: a
// third action waits while two block. Each test runs in its own process under ctest; run
// together in one process, the pool may already exist and the case is skipped.
TEST_F(AsyncOverThreadTest, ConfiguredWorkerCountBoundsConcurrency) {
  if (Singleton<AsyncOverThreadRunnerDummyObj, AsyncOverThreadRunnerDummyObj>::peekInstance()) {
    GTEST_SKIP() << "the pool was built earlier in this process";
  }
  Tweaks::instance()->set("t_NumThreadsForAsyncOverThread", "2");
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  std::vector<std::unique_ptr<BlockingAction>> actions;
  std::vector<std::unique_ptr<RunRecord>> records;
  for (int i = 0; i < 3; ++i) {
    actions.emplace_back(new BlockingAction(RC_SUCCESS, 0, gate, &started));
    records.emplace_back(new RunRecord);
    m_tasks.start(Normal, runActionBody(actions.back().get(), records.back().get()));
  }
  ASSERT_TRUE(waitUntil([&] { return started.load() == 2; }));
  // An observation window for a third worker that must not exist.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(2, started.load());
  release.set_value();
  ASSERT_TRUE(m_tasks.waitAllDone());
  EXPECT_EQ(3, started.load());
  Tweaks::instance()->clear("t_NumThreadsForAsyncOverThread");
}

// A worker count far past the maximum is clamped with the bad-value warning, and under a thread
// limit the pool runs with the workers it got (a warning) instead of letting std::system_error
// escape and end the process.
TEST(AsyncOverThreadLimitDeathTest, HugeWorkerCountIsClampedAndSurvivesAThreadLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set a thread limit of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Tweaks::instance()->set("t_NumThreadsForAsyncOverThread", "100000");
        if (!refuseThreadsBeyond(3)) std::_Exit(2);
        static BlockingAction action(RC_PARTIAL_SUCCESS);
        FutureStatus done = AsyncOverThreadRunnerDummyObj::instance()->runOverThread(&action);
        RcStatus rc = RC_ERROR;
        std::_Exit(done.getTimeout(rc, 10000) && rc == RC_PARTIAL_SUCCESS ? 0 : 3);
      },
      ::testing::ExitedWithCode(0),
      "bad value \"100000\" for key \"t_NumThreadsForAsyncOverThread\": using the maximum 256.*could not "
      "start "
      "thread [0-9]+ of 256 for AsyncOverThreadRunnerDummyObj: .*; running with [0-9]+");
}

// Many tasks of every priority each hand over an action with its own code; each gets its own.
TEST_F(AsyncOverThreadTest, ManyActionsEachReachTheirOwnFrame) {
  constexpr int kTasks = 3000;
  std::vector<std::unique_ptr<BlockingAction>> actions;
  std::vector<std::unique_ptr<RunRecord>> records;
  for (int i = 0; i < kTasks; ++i) {
    // RC_WAIT and RC_TASK_DELETED mean something to the dispatch step itself when a resumed
    // child frame returns them; every other code passes through.
    int code = i % RC_LAST;
    if (code == RC_WAIT || code == RC_TASK_DELETED) code = RC_SUCCESS;
    actions.emplace_back(new BlockingAction(static_cast<RcStatus>(code)));
    records.emplace_back(new RunRecord);
    m_tasks.start(static_cast<AsyncTaskPriority>(i % 3),
                  runActionBody(actions.back().get(), records.back().get()));
  }
  ASSERT_TRUE(m_tasks.waitAllDone(60000));
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(actions[i]->m_rc, records[i]->resumedWith.load()) << "task " << i;
    EXPECT_EQ(1, records[i]->resumes.load()) << "task " << i;
    EXPECT_EQ(1, actions[i]->m_runs.load()) << "task " << i;
  }
}

// A null action would be run, and crash, on a worker thread later: refused at the call. So is a
// null task, before a frame is built for it.
class AsyncOverThreadMisuseDeathTest : public DeathCaseTest {};

TEST_P(AsyncOverThreadMisuseDeathTest, FatalAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().body(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, AsyncOverThreadMisuseDeathTest,
    ::testing::Values(DeathCase{"RunOverThreadNull",
                                [] {
                                  (void)AsyncOverThreadRunnerDummyObj::instance()->runOverThread(nullptr);
                                },
                                "Assertion \\(wrapper\\) failed AsyncOverThread.cpp"},
                      DeathCase{"RunWithNullTask",
                                [] {
                                  static BlockingAction action(RC_SUCCESS);
                                  (void)AsyncOverThreadRunnerDummyObj::instance()->run(nullptr, &action);
                                },
                                "Assertion \\(pAsyncTask\\) failed AsyncOverThread.cpp"},
                      DeathCase{"RunWithNullActionFromATask",
                                [] {
                                  static TaskHarness harness;
                                  harness.start(Normal, [](FrameGuard& g, AsyncTask* task) {
                                    g.setState(ASYNC_FRAME_STATE__END);
                                    g.execute(AsyncOverThreadRunnerDummyObj::instance()->run(task, nullptr));
                                  });
                                  std::this_thread::sleep_for(std::chrono::seconds(20));
                                },
                                "Assertion \\(wrapper\\) failed AsyncOverThread.cpp"}),
    deathCaseName);

}  // namespace
