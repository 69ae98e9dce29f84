// Tests of headers/SyncOverAsyncHelper.h: commands run by one-frame tasks for ordinary threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskFutureObserver.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSync.h"
#include "AsyncTaskThread.h"
#include "AsyncTestFixture.h"
#include "MemShield.h"
#include "SyncOverAsyncHelper.h"
#include "TaskTestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kFrameName =
    "FutureStatus SyncOverAsyncHelper::futureCommand(SyncOverAsyncCommandWrapper*, AsyncTaskPriority)";

u64 totalAllocs(const char* name) {
  const auto stats = MemShield::instance()->snapshot();
  auto it = stats.find(name);
  return it == stats.end() ? 0 : it->second.m_totalAllocs;
}

// A soft assertion's line: " <file> <line>: <rest>", compared exactly but for the line number.
bool isSoftAssertLine(const std::string& line, const std::string& file, const std::string& rest) {
  const std::string head = " " + file + " ";
  if (line.compare(0, head.size(), head) != 0) return false;
  size_t i = head.size();
  const size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return i > digits && line.compare(i, std::string::npos, ": " + rest) == 0;
}

// What a command saw and what became of it, kept outside the command (which the task deletes).
struct CommandTrace {
  std::atomic<int> runs{0};
  std::atomic<int> ranOnPriority{-2};
  std::atomic<AsyncTask*> task{nullptr};
  std::atomic<bool> deleted{false};
  std::atomic<bool> futureSetWhenDeleted{false};
};

// Answers `rc` at once, or parks its task (RC_WAIT) so the test decides when and how it ends.
class TracedCommand : public SyncOverAsyncCommandWrapper {
 public:
  TracedCommand(CommandTrace* trace, RcStatus rc) : m_trace(trace), m_rc(rc) {}
  ~TracedCommand() override {
    m_trace->futureSetWhenDeleted.store(m_future.isSet());
    m_trace->deleted.store(true);
  }
  RcStatus async_cmd_method(AsyncTask* task) override {
    m_trace->runs.fetch_add(1);
    m_trace->ranOnPriority.store(AsyncTaskThread::currentDispatchPriority());
    m_trace->task.store(task);
    // The test keeps the task and wakes it itself.
    if (m_rc == RC_WAIT) task->markParked();
    return m_rc;
  }

 private:
  CommandTrace* m_trace;
  RcStatus m_rc;
};

SyncOverAsyncCommandWrapper* newCommand(CommandTrace* trace, RcStatus rc) {
  return ASYNC_NEW(TracedCommand, "TracedCommand", trace, rc);
}

class SyncOverAsyncTest : public AsyncTestFixture {
 protected:
  TaskHarness m_tasks;
};

// ---- results pass through unchanged ----

struct ResultCase {
  const char* name;
  AsyncTaskPriority priority;
  RcStatus rc;
};
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class SyncCommandResult : public SyncOverAsyncTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(SyncCommandResult, IsTheCommandsCodeFromATaskOfThatPriority) {
  const ResultCase c = GetParam();
  CommandTrace trace;
  EXPECT_EQ(c.rc, SyncOverAsyncHelper::instance()->syncCommand(newCommand(&trace, c.rc), c.priority));
  EXPECT_EQ(1, trace.runs.load());
  EXPECT_EQ(static_cast<int>(c.priority), trace.ranOnPriority.load());
  EXPECT_TRUE(waitUntil([&] { return trace.deleted.load(); }));
  EXPECT_TRUE(trace.futureSetWhenDeleted.load());
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncCommandResult,
                         ::testing::Values(ResultCase{"NormalSuccess", Normal, RC_SUCCESS},
                                           ResultCase{"NormalError", Normal, RC_ERROR},
                                           ResultCase{"LowTimeOut", Low, RC_TIME_OUT},
                                           ResultCase{"LowestAborted", Lowest, RC_ABORTED},
                                           ResultCase{"NormalUserCode", Normal, RC_OUT_OF_SPACE}),
                         [](const ::testing::TestParamInfo<ResultCase>& info) { return info.param.name; });

TEST_F(SyncOverAsyncTest, TaskLogsStartThenDone) {
  ScopedLogCapture capture(InfoLevel);
  CommandTrace trace;
  ASSERT_EQ(RC_SUCCESS, SyncOverAsyncHelper::instance()->syncCommand(newCommand(&trace, RC_SUCCESS), Normal));
  std::vector<std::string> lines;
  for (const LogRecord& r : capture->records()) {
    if (r.m_function != "RcStatus SyncOverAsyncHelper::asyncDo(AsyncTask*, AsyncFrame*)") continue;
    EXPECT_EQ(InfoLevel, r.m_level);
    EXPECT_EQ(LogModuleCommon, r.m_module);
    EXPECT_EQ(trace.task.load(), r.m_task);
    lines.push_back(r.m_text);
  }
  EXPECT_EQ((std::vector<std::string>{"start", "done"}), lines);
  EXPECT_TRUE(waitUntil([&] { return trace.deleted.load(); }));
}

// ---- a command that parks its task ----

TEST_F(SyncOverAsyncTest, FutureCommandReturnsBeforeTheCommandEndsAndDeletesItAfterTheSet) {
  CommandTrace trace;
  FutureStatus f = SyncOverAsyncHelper::instance()->futureCommand(newCommand(&trace, RC_WAIT), Low);
  ASSERT_TRUE(waitUntil([&] { return trace.task.load() != nullptr; }));
  AsyncTask* task = trace.task.load();
  // Parked in state 1 of the bridge's frame, which carries the starter's name.
  std::string name;
  u32 state = 0;
  task->getCurrentFrameNameAndState(name, state);
  EXPECT_EQ(kFrameName, name);
  EXPECT_EQ(1u, state);
  EXPECT_FALSE(f.isSet());
  EXPECT_FALSE(trace.deleted.load());

  doneWaiting(task, RC_SHOULD_RETRY);
  RcStatus rc = RC_LAST;
  f.get(rc);
  EXPECT_EQ(RC_SHOULD_RETRY, rc);
  ASSERT_TRUE(waitUntil([&] { return trace.deleted.load(); }));
  EXPECT_TRUE(trace.futureSetWhenDeleted.load());
  EXPECT_EQ(1, trace.runs.load());
}

// Both callers are inside syncCommand at the same time, each with its own parked task; woken in
// the opposite order with different codes, each gets its own.
TEST_F(SyncOverAsyncTest, TwoThreadsInSyncCommandGetIndependentResults) {
  CommandTrace first;
  CommandTrace second;
  auto a = std::async(std::launch::async, [&] {
    return SyncOverAsyncHelper::instance()->syncCommand(newCommand(&first, RC_WAIT), Normal);
  });
  auto b = std::async(std::launch::async, [&] {
    return SyncOverAsyncHelper::instance()->syncCommand(newCommand(&second, RC_WAIT), Normal);
  });
  ASSERT_TRUE(waitUntil([&] { return first.task.load() && second.task.load(); }));
  EXPECT_NE(first.task.load(), second.task.load());
  EXPECT_EQ(std::future_status::timeout, a.wait_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(std::future_status::timeout, b.wait_for(std::chrono::milliseconds(0)));
  doneWaiting(second.task.load(), RC_IO_ERROR);
  ASSERT_EQ(std::future_status::ready, b.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(RC_IO_ERROR, b.get());
  EXPECT_EQ(std::future_status::timeout, a.wait_for(std::chrono::milliseconds(0)));
  doneWaiting(first.task.load(), RC_PARTIAL_SUCCESS);
  ASSERT_EQ(std::future_status::ready, a.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(RC_PARTIAL_SUCCESS, a.get());
  // syncCommand returns once the future is set; the task deletes the command after that. The
  // traces live on this stack, so both commands must be gone before the test returns.
  EXPECT_TRUE(waitUntil([&] { return first.deleted.load() && second.deleted.load(); }));
}

TEST_F(SyncOverAsyncTest, ManyThreadsManyCommandsEachGetTheirOwnCode) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int code = (t * kPerThread + i) % RC_LAST;
        if (code == RC_WAIT) code = RC_SUCCESS;
        CommandTrace trace;
        const AsyncTaskPriority p = static_cast<AsyncTaskPriority>(i % 3);
        if (SyncOverAsyncHelper::instance()->syncCommand(newCommand(&trace, static_cast<RcStatus>(code)),
                                                         p) != code) {
          wrong.fetch_add(1);
        }
        // The trace lives on this stack: the command must be gone before it goes.
        if (!waitUntil([&] { return trace.deleted.load(); })) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
}

// ---- the command wrappers ----

class Adder {
 public:
  RcStatus add(AsyncTask* task, int a, u64 b, std::string tag) {
    m_task = task;
    m_sum = a + b;
    m_tag = tag;
    return RC_PARTIAL_SUCCESS;
  }
  RcStatus touch(AsyncTask* task) {
    m_task = task;
    m_priority = AsyncTaskThread::currentDispatchPriority();
    return RC_OBJECT_REMOVED;
  }
  AsyncTask* m_task = nullptr;
  u64 m_sum = 0;
  std::string m_tag;
  int m_priority = -2;
};

TEST_F(SyncOverAsyncTest, RunSyncPassesSavedArgumentsInOrderOnNormal) {
  Adder adder;
  const u64 wrappersBefore = totalAllocs("Wrapper");
  std::string tag = "grain";
  EXPECT_EQ(RC_PARTIAL_SUCCESS, runSync(&adder, &Adder::add, 40, u64{2}, tag));
  EXPECT_NE(nullptr, adder.m_task);
  EXPECT_EQ(42u, adder.m_sum);
  EXPECT_EQ("grain", adder.m_tag);
  EXPECT_EQ(wrappersBefore + 1, totalAllocs("Wrapper"));
  // The wrapper points at this stack's adder; the task deletes it just after the result is set.
  EXPECT_TRUE(waitUntil([] { return MemShield::instance()->liveCount("Wrapper") == 0; }));
}

TEST_F(SyncOverAsyncTest, RunSync0RunsOnTheGivenPriority) {
  for (AsyncTaskPriority p : {Normal, Low, Lowest}) {
    Adder adder;
    const u64 before = totalAllocs("cmd_object_type");
    EXPECT_EQ(RC_OBJECT_REMOVED, runSync0(&adder, &Adder::touch, p));
    EXPECT_EQ(static_cast<int>(p), adder.m_priority);
    EXPECT_EQ(before + 1, totalAllocs("cmd_object_type"));
    EXPECT_TRUE(waitUntil([] { return MemShield::instance()->liveCount("cmd_object_type") == 0; }));
  }
}

// ---- on a task semaphore, the bridge's main use ----

TEST_F(SyncOverAsyncTest, RunSyncDecrementTakesAFreeUnit) {
  AsyncTaskSem sem(Normal, 1);
  EXPECT_EQ(RC_SUCCESS, runSync(&sem, &AsyncTaskSem::decrement, ITimer::NEVER));
  EXPECT_EQ(0u, sem.getCounter());
}

TEST_F(SyncOverAsyncTest, RunSyncDecrementOnExhaustedSemaphoreBlocksUntilIncrement) {
  AsyncTaskSem sem(Normal, 0);
  auto waiter =
      std::async(std::launch::async, [&] { return runSync(&sem, &AsyncTaskSem::decrement, ITimer::NEVER); });
  ASSERT_TRUE(waitUntil([&] { return sem.getWaitersCount() == 1; }));
  EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(0)));
  u32 prev = 0;
  ASSERT_EQ(RC_SUCCESS, sem.increment(1, &prev));
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(RC_SUCCESS, waiter.get());
}

TEST_F(SyncOverAsyncTest, RunSyncDecrementWithTimeOutOnExhaustedSemaphoreTimesOut) {
  AsyncTaskSem sem(Low, 0);
  const auto start = Clock::now();
  EXPECT_EQ(RC_TIME_OUT, runSyncAt(Low, &sem, &AsyncTaskSem::decrement, u64{50}));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  EXPECT_GE(ms, 50.0);
  EXPECT_LT(ms, 5000.0);
}

// ---- refusals ----

struct RefusalCase {
  const char* name;
  AsyncTaskPriority taskPriority;
  AsyncTaskPriority commandPriority;
  bool refused;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SyncCommandOnDispatchThread : public SyncOverAsyncTest,
                                    public ::testing::WithParamInterface<RefusalCase> {};

// On the dispatch thread of the priority it would wait for, syncCommand would wait for ever: it
// reports it, deletes the command unrun and answers RC_ERROR. Another priority's dispatch thread
// may wait (it blocks that thread, but the command runs elsewhere).
TEST_P(SyncCommandOnDispatchThread, RefusesOnlyItsOwnPriority) {
  const RefusalCase c = GetParam();
  ScopedLogCapture capture(AssertLevel);
  CommandTrace trace;
  std::atomic<int> answer{-1};
  m_tasks.start(c.taskPriority, [&](FrameGuard& guard, AsyncTask*) {
    if (guard.getState() != ASYNC_FRAME_STATE__INIT) return;
    answer.store(
        SyncOverAsyncHelper::instance()->syncCommand(newCommand(&trace, RC_ABORTED), c.commandPriority));
    guard.setState(ASYNC_FRAME_STATE__END);
    guard.execute(RC_SUCCESS);
  });
  ASSERT_TRUE(m_tasks.waitAllDone());
  ASSERT_TRUE(waitUntil([&] { return trace.deleted.load(); }));
  const auto lines = capture->textsAt(AssertLevel);
  if (c.refused) {
    EXPECT_EQ(RC_ERROR, answer.load());
    EXPECT_EQ(0, trace.runs.load());
    EXPECT_FALSE(trace.futureSetWhenDeleted.load());
    std::ostringstream priorityText;
    priorityText << c.commandPriority;
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(
        isSoftAssertLine(lines[0], "SyncOverAsyncHelper.cpp",
                         "!AsyncTaskThread::isDispatchThreadOf(priority) failed. syncCommand would block the "
                         "dispatch thread it waits for priority=" +
                             priorityText.str() + " "))
        << lines[0];
  } else {
    EXPECT_EQ(RC_ABORTED, answer.load());
    EXPECT_EQ(1, trace.runs.load());
    EXPECT_TRUE(lines.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncCommandOnDispatchThread,
                         ::testing::Values(RefusalCase{"NormalOnNormal", Normal, Normal, true},
                                           RefusalCase{"LowOnLow", Low, Low, true},
                                           RefusalCase{"LowestOnLowest", Lowest, Lowest, true},
                                           RefusalCase{"LowFromNormal", Normal, Low, false},
                                           RefusalCase{"NormalFromLowest", Lowest, Normal, false}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// runSync always waits on Normal, so from the Normal dispatch thread it is refused too.
TEST_F(SyncOverAsyncTest, RunSyncFromTheNormalDispatchThreadIsRefused) {
  ScopedLogCapture capture(AssertLevel);
  Adder adder;
  std::atomic<int> answer{-1};
  m_tasks.start(Normal, [&](FrameGuard& guard, AsyncTask*) {
    if (guard.getState() != ASYNC_FRAME_STATE__INIT) return;
    answer.store(runSync(&adder, &Adder::add, 1, u64{1}, std::string("x")));
    guard.setState(ASYNC_FRAME_STATE__END);
    guard.execute(RC_SUCCESS);
  });
  ASSERT_TRUE(m_tasks.waitAllDone());
  EXPECT_EQ(RC_ERROR, answer.load());
  EXPECT_EQ(nullptr, adder.m_task);
  EXPECT_EQ(1u, capture->textsAt(AssertLevel).size());
}

// A priority outside the three classes has no control: the caller gets RC_ERROR instead of
// blocking for ever, and the command is freed unrun. (3 is the one such value the enumeration's
// range holds.)
TEST_F(SyncOverAsyncTest, UnknownPriorityAnswersErrorAndFreesTheCommand) {
  ScopedLogCapture capture(AssertLevel);
  CommandTrace trace;
  EXPECT_EQ(RC_ERROR, SyncOverAsyncHelper::instance()->syncCommand(newCommand(&trace, RC_SUCCESS),
                                                                   static_cast<AsyncTaskPriority>(3)));
  EXPECT_EQ(0, trace.runs.load());
  EXPECT_TRUE(trace.deleted.load());
  EXPECT_EQ(1u, capture->textsAt(AssertLevel).size());
}

// A null command, object or method would crash on the dispatch thread; each is refused on the
// caller's thread, before any task is created.
class SyncOverAsyncMisuseDeathTest : public DeathCaseTest {};

TEST_P(SyncOverAsyncMisuseDeathTest, FatalAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().body(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, SyncOverAsyncMisuseDeathTest,
    ::testing::Values(DeathCase{"SyncCommandNull",
                                [] { (void)SyncOverAsyncHelper::instance()->syncCommand(nullptr, Normal); },
                                "Assertion \\(a_cmd\\) failed SyncOverAsyncHelper.cpp"},
                      DeathCase{"FutureCommandNull",
                                [] { (void)SyncOverAsyncHelper::instance()->futureCommand(nullptr, Low); },
                                "Assertion \\(a_cmd\\) failed SyncOverAsyncHelper.cpp"},
                      DeathCase{"RunSync0NullObject",
                                [] { (void)runSync0(static_cast<Adder*>(nullptr), &Adder::touch, Normal); },
                                "Assertion \\(a_obj\\) failed SyncOverAsyncHelper.h"},
                      DeathCase{"RunSync0NullMethod",
                                [] {
                                  static Adder adder;
                                  (void)runSync0(
                                      &adder, static_cast<RcStatus (Adder::*)(AsyncTask*)>(nullptr), Normal);
                                },
                                "Assertion \\(a_method\\) failed SyncOverAsyncHelper.h"},
                      DeathCase{"RunSyncNullObject",
                                [] {
                                  (void)runSync(static_cast<Adder*>(nullptr), &Adder::add, 1, u64{2},
                                                std::string("x"));
                                },
                                "Assertion \\(a_obj\\) failed SyncOverAsyncHelper.h"}),
    deathCaseName);

}  // namespace
