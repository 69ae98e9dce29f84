// Tests of AsyncTaskActiveRunner.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTaskActiveRunner.h"
#include "AsyncTaskThread.h"
#include "MemShield.h"
#include "MemWatchedContainer.h"
#include "SyncTestUtil.h"
#include "TrackedAlloc.h"

namespace {

constexpr char kFile[] = "AsyncTaskActiveRunner.cpp";

std::atomic<u64>& actionSequence() {
  static std::atomic<u64> s_seq{0};
  return s_seq;
}

// What one action saw. Shared with the test, since the pool deletes the action itself.
struct ActionRecord {
  RcStatus rc = RC_SUCCESS;
  bool park = false;  // run() returns RC_WAIT; the test resumes the runner with wake()
  FutureStatus future{false};
  // The action itself looks at the futures (its own at destruction, the previous one's when it
  // runs) only when this is set: the test then assigns them while a parked gate holds it back.
  bool checkFutures = false;
  std::shared_ptr<ActionRecord> previous;
  std::function<void()> onRun;

  std::atomic<AsyncTask*> task{nullptr};
  std::atomic<int> runs{0};
  std::atomic<u64> runSeq{0};
  std::atomic<int> runPriority{-2};
  std::atomic<int> previousSetAtRun{-1};
  std::atomic<int> destroyPriority{-2};
  std::atomic<int> futureSetAtDestroy{-1};

  bool parked() const { return task.load() != nullptr; }
  void wake(RcStatus code) {
    AsyncTask* t = task.load();
    AsyncTaskControlPriority::getControl(t->getPriority())
        ->enqueueToReadyQueue(t, AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, code);
  }
};
typedef std::shared_ptr<ActionRecord> RecordPtr;

class RecordingAction : public IRunnerAction {
 public:
  explicit RecordingAction(RecordPtr record) : m_record(std::move(record)) {}
  ~RecordingAction() override {
    m_record->destroyPriority.store(AsyncTaskThread::currentDispatchPriority());
    if (m_record->checkFutures) m_record->futureSetAtDestroy.store(m_record->future.isSet() ? 1 : 0);
  }
  RcStatus run(AsyncTask* task) override {
    ActionRecord& r = *m_record;
    r.runSeq.store(actionSequence().fetch_add(1) + 1);
    r.runPriority.store(AsyncTaskThread::currentDispatchPriority());
    if (r.checkFutures && r.previous) r.previousSetAtRun.store(r.previous->future.isSet() ? 1 : 0);
    if (r.onRun) r.onRun();
    r.runs.fetch_add(1);
    if (r.park) {
      // The test keeps the task and wakes it itself.
      task->markParked();
      r.task.store(task);
      return RC_WAIT;
    }
    return r.rc;
  }

 private:
  RecordPtr m_record;
};

RcStatus valueOf(FutureStatus f) {
  RcStatus rc = RC_LAST;
  f.get(rc);
  return rc;
}

class ActiveRunnerTest : public AsyncTestFixture {
 protected:
  static RecordPtr record(RcStatus rc = RC_SUCCESS) {
    RecordPtr r = std::make_shared<ActionRecord>();
    r->rc = rc;
    return r;
  }
  static IRunnerAction* action(const RecordPtr& r) {
    return ASYNC_NEW(RecordingAction, "RecordingAction", r);
  }

  // Queues an action that parks its runner, and waits until it has.
  static RecordPtr parkRunner(AsyncTaskActiveRunner& pool, u32 level = 0) {
    RecordPtr gate = record();
    gate->park = true;
    gate->future = pool.run(action(gate), level);
    EXPECT_TRUE(waitUntil([&] { return gate->parked(); }));
    return gate;
  }
};

// ---------------------------------------------------------------------------------------------
// Running actions.

TEST_F(ActiveRunnerTest, OneRunnerRunsActionsInQueueOrder) {
  AsyncTaskActiveRunner pool(1, Normal, 1);
  RecordPtr gate = parkRunner(pool);
  std::vector<RecordPtr> recs;
  for (int i = 0; i < 3; ++i) {
    recs.push_back(record());
    recs[i]->checkFutures = true;
    if (i > 0) recs[i]->previous = recs[i - 1];
    recs[i]->future = pool.run(action(recs[i]), 0);
  }
  EXPECT_FALSE(recs[0]->future.isSet());
  gate->wake(RC_SUCCESS);
  for (auto& r : recs) EXPECT_EQ(valueOf(r->future), RC_SUCCESS);
  EXPECT_EQ(valueOf(gate->future), RC_SUCCESS);

  EXPECT_LT(recs[0]->runSeq.load(), recs[1]->runSeq.load());
  EXPECT_LT(recs[1]->runSeq.load(), recs[2]->runSeq.load());
  // Each future is set before the next action starts, and before its own action goes.
  EXPECT_EQ(recs[1]->previousSetAtRun.load(), 1);
  EXPECT_EQ(recs[2]->previousSetAtRun.load(), 1);
  ASSERT_TRUE(waitUntil([&] { return recs[2]->destroyPriority.load() != -2; }));
  for (auto& r : recs) {
    EXPECT_EQ(r->runs.load(), 1);
    EXPECT_EQ(r->runPriority.load(), static_cast<int>(Normal));
    EXPECT_EQ(r->destroyPriority.load(), static_cast<int>(Normal));
    EXPECT_EQ(r->futureSetAtDestroy.load(), 1);
  }
}

TEST_F(ActiveRunnerTest, ParkedActionLetsAnotherRunnerGoOn) {
  AsyncTaskActiveRunner pool(2, Normal, 1);
  RecordPtr parked = parkRunner(pool);
  RecordPtr quick = record(RC_ERROR);
  quick->future = pool.run(action(quick), 0);
  EXPECT_EQ(valueOf(quick->future), RC_ERROR);
  EXPECT_FALSE(parked->future.isSet());
  // The parked action's result is the code its runner is resumed with.
  parked->wake(RC_NET_ERROR);
  EXPECT_EQ(valueOf(parked->future), RC_NET_ERROR);
}

TEST_F(ActiveRunnerTest, EveryCodeReachesTheFutureUnchanged) {
  const RcStatus codes[] = {RC_SUCCESS, RC_ERROR,        RC_ABORTED, RC_EMPTY,         RC_TIME_OUT,
                            RC_YIELD,   RC_TASK_DELETED, RC_STOP,    RC_BAD_PARAMETERS};
  AsyncTaskActiveRunner pool(1, Low, 1);
  std::vector<FutureStatus> futures;
  for (RcStatus rc : codes) futures.push_back(pool.run(action(record(rc)), 0));
  for (size_t i = 0; i < futures.size(); ++i) EXPECT_EQ(valueOf(futures[i]), codes[i]) << "code " << codes[i];
}

TEST_F(ActiveRunnerTest, HigherLevelRunsFirst) {
  ScopedLogCapture log(AssertLevel);
  AsyncTaskActiveRunner pool(1, Normal, 2);
  EXPECT_EQ(
      countSoftAsserts(*log, kFile,
                       "nActionsPriorities == 1 failed.  nActionsPriorities=2 AsyncTaskActiveRunner was not "
                       "tested with more than a single priority"),
      1u);
  RecordPtr gate = parkRunner(pool);
  RecordPtr low1 = record(), low2 = record(), high = record();
  low1->future = pool.run(action(low1), 0);
  low2->future = pool.run(action(low2), 0);
  high->future = pool.run(action(high), 1);
  gate->wake(RC_SUCCESS);
  for (auto& r : {low1, low2, high}) EXPECT_EQ(valueOf(r->future), RC_SUCCESS);
  EXPECT_LT(high->runSeq.load(), low1->runSeq.load());
  EXPECT_LT(low1->runSeq.load(), low2->runSeq.load());
}

// Levels the pool was not built for: reported, and the action still runs.
TEST_F(ActiveRunnerTest, OddLevelsAreReportedAndServed) {
  ScopedLogCapture log(AssertLevel);
  {
    AsyncTaskActiveRunner pool(1, Normal, 1);
    EXPECT_EQ(valueOf(pool.run(action(record(RC_ERROR)), 5)), RC_ERROR);
    EXPECT_EQ(countSoftAsserts(
                  *log, "PriorityQueue.h",
                  "priority < m_queues.size() failed. priority too high priority=5  m_queues.size()=1 "),
              1u);
  }
  {
    // No level at all: served as one level, and the destructor still ends.
    AsyncTaskActiveRunner pool(2, Normal, 0);
    EXPECT_EQ(countSoftAsserts(
                  *log, kFile,
                  "nActionsPriorities == 1 failed.  nActionsPriorities=0 AsyncTaskActiveRunner was not "
                  "tested with more than a single priority"),
              1u);
    EXPECT_EQ(valueOf(pool.run(action(record(RC_NET_ERROR)), 0)), RC_NET_ERROR);
  }
}

TEST_F(ActiveRunnerTest, ActionsMayQueueMoreActionsOnTheirPool) {
  AsyncTaskActiveRunner pool(2, Normal, 1);
  RecordPtr follower = record(RC_PARTIAL_SUCCESS);
  std::atomic<bool> queued{false};
  RecordPtr first = record();
  first->onRun = [&] {
    follower->future = pool.run(action(follower), 0);
    queued.store(true);
  };
  EXPECT_EQ(valueOf(pool.run(action(first), 0)), RC_SUCCESS);
  ASSERT_TRUE(queued.load());
  EXPECT_EQ(valueOf(follower->future), RC_PARTIAL_SUCCESS);
}

// An action that queues its successor on its own pool, over and over (a polling loop), must not
// hold the dispatch thread: the other tasks of the class still get their turns. The chain ends
// when such a task has run, or, if none ever does, at a deadline.
TEST_F(ActiveRunnerTest, ActionsThatRequeueThemselvesLetOtherTasksOfTheClassRun) {
  struct Chain {
    AsyncTaskActiveRunner* pool;
    std::chrono::steady_clock::time_point deadline;
    std::atomic<bool> otherTaskRan{false};
    std::atomic<u64> links{0};
    std::atomic<int> endedByOtherTask{-1};
  };
  class RequeueingAction : public IRunnerAction {
   public:
    explicit RequeueingAction(Chain* chain) : m_chain(chain) {}
    RcStatus run(AsyncTask*) override {
      m_chain->links.fetch_add(1);
      const bool other = m_chain->otherTaskRan.load();
      if (other || std::chrono::steady_clock::now() > m_chain->deadline) {
        m_chain->endedByOtherTask.store(other ? 1 : 0);
        return RC_SUCCESS;
      }
      m_chain->pool->run(ASYNC_NEW(RequeueingAction, "RequeueingAction", m_chain), 0);
      return RC_SUCCESS;
    }

   private:
    Chain* m_chain;
  };
  for (u32 runners : {1u, 2u}) {
    SCOPED_TRACE(runners);
    Chain chain;
    AsyncTaskActiveRunner pool(runners, Normal, 1);
    chain.pool = &pool;
    chain.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    pool.run(ASYNC_NEW(RequeueingAction, "RequeueingAction", &chain), 0);
    ASSERT_TRUE(waitUntil([&] { return chain.links.load() > 1000; }));
    TaskHarness harness;
    harness.start(Normal, [&](FrameGuard& guard, AsyncTask*) {
      if (guard.getState() == ASYNC_FRAME_STATE__END) return;
      chain.otherTaskRan.store(true);
      guard.setState(ASYNC_FRAME_STATE__END);
      guard.execute(RC_SUCCESS);
    });
    ASSERT_TRUE(waitUntil([&] { return chain.endedByOtherTask.load() != -1; }, 20000));
    EXPECT_EQ(chain.endedByOtherTask.load(), 1);
    EXPECT_TRUE(harness.waitAllDone());
  }
}

// ---------------------------------------------------------------------------------------------
// Destruction.

TEST_F(ActiveRunnerTest, DestructionRunsEverythingQueuedBefore) {
  constexpr int kActions = 500;
  auto* pool = new AsyncTaskActiveRunner(3, Normal, 1);
  RecordPtr gate = parkRunner(*pool);
  std::vector<RecordPtr> recs;
  std::vector<FutureStatus> futures;
  for (int i = 0; i < kActions; ++i) {
    recs.push_back(record(i % 2 ? RC_SUCCESS : RC_ERROR));
    futures.push_back(pool->run(action(recs.back()), 0));
  }
  // The gate opens while the destructor waits, behind the stop markers' queueing.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate->wake(RC_SUCCESS);
  });
  delete pool;
  opener.join();
  EXPECT_TRUE(gate->future.isSet());
  for (int i = 0; i < kActions; ++i) {
    ASSERT_TRUE(futures[i].isSet()) << "action " << i;
    EXPECT_EQ(valueOf(futures[i]), i % 2 ? RC_SUCCESS : RC_ERROR);
    EXPECT_EQ(recs[i]->runs.load(), 1);
  }
}

TEST_F(ActiveRunnerTest, NullActionIsRefusedAndStopsNoRunner) {
  ScopedLogCapture log(AssertLevel);
  {
    AsyncTaskActiveRunner pool(1, Normal, 1);
    FutureStatus refused = pool.run(nullptr, 0);
    ASSERT_TRUE(refused.isSet());
    EXPECT_EQ(valueOf(refused), RC_BAD_PARAMETERS);
    EXPECT_EQ(
        countSoftAsserts(*log, kFile,
                         "action failed. AsyncTaskActiveRunner a null action is refused actionPriority=0 "),
        1u);
    // The one runner is still there to run this, and the destructor ends.
    EXPECT_EQ(valueOf(pool.run(action(record(RC_ERROR)), 0)), RC_ERROR);
  }
}

TEST_F(ActiveRunnerTest, WithoutRunnersQueuedActionsAreAbortedAtDestruction) {
  ScopedLogCapture log(AssertLevel);
  RecordPtr r = record();
  FutureStatus f(false);
  {
    AsyncTaskActiveRunner pool(0, Normal, 1);
    f = pool.run(action(r), 0);
    EXPECT_EQ(countSoftAsserts(*log, kFile, "m_runners.size() > 0 failed. AsyncTaskActiveRunner No runners"),
              1u);
    EXPECT_FALSE(f.isSet());
  }
  ASSERT_TRUE(f.isSet());
  EXPECT_EQ(valueOf(f), RC_ABORTED);
  EXPECT_EQ(r->runs.load(), 0);
}

// An aborted entry is answered as a run one is: its future is set while the action still exists,
// so an observer of the future may look at it.
TEST_F(ActiveRunnerTest, AbortedFutureIsSetBeforeItsActionIsDestroyed) {
  ScopedLogCapture log(AssertLevel);  // "No runners"
  class ActionAliveAtSet : public FutureInternal::FutureObserver<RcStatus> {
   public:
    explicit ActionAliveAtSet(RecordPtr r) : m_record(std::move(r)) {}
    void update(const RcStatus& rc) override {
      m_rc = rc;
      m_actionAlive = m_record->destroyPriority.load() == -2;
    }
    RecordPtr m_record;
    RcStatus m_rc = RC_LAST;
    bool m_actionAlive = false;
  };
  RecordPtr r = record();
  ActionAliveAtSet observer(r);
  FutureStatus f(false);
  {
    AsyncTaskActiveRunner pool(0, Normal, 1);
    f = pool.run(action(r), 0);
    f.attach(&observer);
  }
  ASSERT_TRUE(f.isSet());
  EXPECT_EQ(observer.m_rc, RC_ABORTED);
  EXPECT_TRUE(observer.m_actionAlive);
  EXPECT_NE(r->destroyPriority.load(), -2);
}

// An action that destroys its own pool runs on the pool's dispatch thread, where the destructor
// cannot wait: it is refused, returns at once, and the runners finish what is queued and free
// what they used.
TEST_F(ActiveRunnerTest, DestroyOnTheOwnDispatchThreadDoesNotBlock) {
  ScopedLogCapture log(AssertLevel);
  auto* pool = new AsyncTaskActiveRunner(2, Normal, 1);
  // Both runners parked, so the destroyer and the action behind it are queued before either runs.
  RecordPtr held = parkRunner(*pool);
  RecordPtr gate = parkRunner(*pool);
  RecordPtr destroyer = record(RC_PARTIAL_SUCCESS);
  destroyer->onRun = [pool] { delete pool; };
  FutureStatus destroyed = pool->run(action(destroyer), 0);
  RecordPtr after = record(RC_ERROR);
  FutureStatus afterFuture = pool->run(action(after), 0);
  gate->wake(RC_SUCCESS);

  EXPECT_EQ(valueOf(destroyed), RC_PARTIAL_SUCCESS);
  EXPECT_EQ(countSoftAsserts(
                *log, kFile,
                "!AsyncTaskThread::isDispatchThreadOf(m_priority) failed. ~AsyncTaskActiveRunner would "
                "block the dispatch thread it waits for priority=Normal "),
            1u);
  // Queued before the destroy: still run, the parked one included, which then stops too.
  EXPECT_EQ(valueOf(afterFuture), RC_ERROR);
  EXPECT_FALSE(held->future.isSet());
  held->wake(RC_TIME_OUT);
  EXPECT_EQ(valueOf(held->future), RC_TIME_OUT);
  // The fixture checks that the runners, their frames and the feeder queue are freed.
}

// The refused destroy from a task of the pool's class that is not one of its runners: with idle
// runners they wake for the queued actions and stop; with none, the stop is complete at once and
// what is queued is answered RC_ABORTED. Either way everything is freed.
TEST_F(ActiveRunnerTest, DestroyFromAnotherTaskOfTheClassDoesNotBlock) {
  ScopedLogCapture log(AssertLevel);
  struct Case {
    u32 runners;
    RcStatus expected;
  };
  for (const Case& c : {Case{0, RC_ABORTED}, Case{2, RC_ERROR}}) {
    SCOPED_TRACE(c.runners);
    auto* pool = new AsyncTaskActiveRunner(c.runners, Normal, 1);
    RecordPtr r = record(RC_ERROR);
    FutureStatus f(false);
    TaskHarness harness;
    harness.start(Normal, [&](FrameGuard& guard, AsyncTask*) {
      if (guard.getState() == ASYNC_FRAME_STATE__END) return;
      f = pool->run(action(r), 0);
      delete pool;
      guard.setState(ASYNC_FRAME_STATE__END);
      guard.execute(RC_SUCCESS);
    });
    ASSERT_TRUE(harness.waitAllDone());
    ASSERT_TRUE(f.getTimeout(10000));
    EXPECT_EQ(valueOf(f), c.expected);
    EXPECT_TRUE(
        waitUntil([] { return MemShield::instance()->liveCount("RunnerExecutionActionQueue") == 0; }));
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up and logging.

TEST_F(ActiveRunnerTest, CreatorOverrideReceivesTheRunnerFrames) {
  struct Captured {
    AsyncTaskPriority priority;
    AsyncTaskQueue::AsyncTaskQueueID queueID;
    AsyncFrame* frame;
  };
  std::vector<Captured> captured;
  const u64 tasksBefore = MemShield::instance()->liveCount("AsyncTask");
  AsyncTaskActiveRunner::Runner::s_asyncTaskCreatorOverrideFunc_ForTestsOnly =
      [&](AsyncTaskPriority p, AsyncTaskQueue::AsyncTaskQueueID q, AsyncFrame* f) {
        captured.push_back({p, q, f});
      };
  auto* pool = new AsyncTaskActiveRunner(2, Low, 1);
  AsyncTaskActiveRunner::Runner::s_asyncTaskCreatorOverrideFunc_ForTestsOnly = nullptr;
  EXPECT_EQ(MemShield::instance()->liveCount("AsyncTask"), tasksBefore);
  ASSERT_EQ(captured.size(), 2u);
  for (const Captured& c : captured) {
    EXPECT_EQ(c.priority, Low);
    EXPECT_EQ(c.queueID, AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL);
    EXPECT_STREQ(c.frame->getNameText(),
                 "AsyncTaskActiveRunner::Runner::Runner(AsyncTaskPriority, "
                 "AsyncTaskActiveRunner::RunnerExecutionActionQueue*)");
  }
  // The frames are ordinary runner frames: started by hand, the pool works and stops.
  for (const Captured& c : captured)
    AsyncTaskControlPriority::getControl(c.priority)->createAsyncTask(c.queueID, c.frame);
  EXPECT_EQ(valueOf(pool->run(action(record(RC_EMPTY)), 0)), RC_EMPTY);
  delete pool;
}

TEST_F(ActiveRunnerTest, LifecycleLogLines) {
  ScopedLogCapture log(InfoLevel);
  { AsyncTaskActiveRunner pool(2, Lowest, 1); }
  EXPECT_TRUE(log->contains("AsyncTaskActiveRunner  nRunners=2  priority=Lowest  nActionsPriorities=1 "));
  EXPECT_EQ(log->count("AsyncTaskRunner NULL action received. terminating..."), 2u);
  const std::vector<std::string> texts = log->texts();
  size_t runnerLines = 0;
  for (const std::string& t : texts) runnerLines += t == "AsyncTaskRunner " ? 1 : 0;
  EXPECT_EQ(runnerLines, 4u);  // two started, two destroyed
}

// A runner count beyond the bound (here a negative count passed as u32) would go on creating
// tasks until memory runs out: it is clamped, with the warning of a bad value, and the pool works
// with the bound.
TEST_F(ActiveRunnerTest, RunnerCountBeyondTheBoundIsClamped) {
  ScopedLogCapture log(InfoLevel);
  const u64 runnersBefore = MemShield::instance()->liveCount("Runner");
  {
    AsyncTaskActiveRunner pool(1u << 31, Lowest, 1);
    EXPECT_EQ(MemShield::instance()->liveCount("Runner") - runnersBefore, 65536u);
    EXPECT_EQ(valueOf(pool.run(action(record(RC_ERROR)), 0)), RC_ERROR);
  }
  EXPECT_EQ(log->textsAt(WarnLevel),
            std::vector<std::string>{
                "bad value \"2147483648\" for argument \"nRunners\": using the maximum 65536"});
  EXPECT_TRUE(log->contains("AsyncTaskActiveRunner  nRunners=65536  priority=Lowest  nActionsPriorities=1 "));
}

// Every action level is a list of its own, counted and written into the feeder queue's statistics
// line: a count of levels far beyond any use (a negative number passed as u32) would reserve
// gigabytes or fail the allocation. It is clamped with the warning of a bad value; the top level
// of the bound is served first and without a report.
TEST_F(ActiveRunnerTest, ActionLevelsBeyondTheBoundAreClamped) {
  struct LevelsCase {
    u32 given;
    u32 used;
    bool warned;
  };
  const LevelsCase cases[] = {{1024, 1024, false}, {1025, 1024, true}, {0xFFFFFFFFu, 1024, true}};
  for (const LevelsCase& c : cases) {
    SCOPED_TRACE(c.given);
    ScopedLogCapture log(InfoLevel);
    {
      AsyncTaskActiveRunner pool(1, Normal, c.given);
      RecordPtr gate = parkRunner(pool);
      RecordPtr low = record(), top = record();
      low->future = pool.run(action(low), 0);
      top->future = pool.run(action(top), c.used - 1);
      gate->wake(RC_SUCCESS);
      EXPECT_EQ(valueOf(low->future), RC_SUCCESS);
      EXPECT_EQ(valueOf(top->future), RC_SUCCESS);
      EXPECT_LT(top->runSeq.load(), low->runSeq.load());
    }
    const std::vector<std::string> warnings =
        c.warned ? std::vector<std::string>{"bad value \"" + std::to_string(c.given) +
                                            "\" for argument \"nActionsPriorities\": using the maximum 1024"}
                 : std::vector<std::string>{};
    EXPECT_EQ(log->textsAt(WarnLevel), warnings);
    for (const std::string& line : log->textsAt(AssertLevel))
      EXPECT_EQ(line.find("priority too high"), std::string::npos) << line;
    EXPECT_TRUE(log->contains("AsyncTaskActiveRunner  nRunners=1  priority=Normal  nActionsPriorities=" +
                              std::to_string(c.used) + " "));
  }
}

// ---------------------------------------------------------------------------------------------
// Several producer threads against a pool whose actions park now and then.

TEST_F(ActiveRunnerTest, ProducersAndParkingActionsUnderLoad) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 1500;
  AsyncTaskSem gate(Normal, 0);
  std::atomic<int> ran{0};
  std::vector<std::vector<FutureStatus>> futures(kProducers);

  // Every tenth action parks on a task semaphore that a helper thread feeds.
  class GateAction : public IRunnerAction {
   public:
    GateAction(AsyncTaskSem& gate, std::atomic<int>& ran, bool park)
        : m_gate(gate), m_ran(ran), m_park(park) {}
    RcStatus run(AsyncTask* task) override {
      m_ran.fetch_add(1);
      return m_park ? m_gate.decrement(task, kNever) : RC_PARTIAL_SUCCESS;
    }

   private:
    AsyncTaskSem& m_gate;
    std::atomic<int>& m_ran;
    const bool m_park;
  };
  {
    AsyncTaskActiveRunner pool(4, Normal, 1);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i)
          futures[p].push_back(pool.run(ASYNC_NEW(GateAction, "GateAction", gate, ran, i % 10 == 0), 0));
      });
    }
    std::thread feeder([&] {
      for (int i = 0; i < kProducers * kPerProducer / 10; ++i) gate.increment(1, nullptr);
    });
    for (auto& t : producers) t.join();
    feeder.join();
  }
  EXPECT_EQ(ran.load(), kProducers * kPerProducer);
  for (int p = 0; p < kProducers; ++p)
    for (int i = 0; i < kPerProducer; ++i) {
      ASSERT_TRUE(futures[p][i].isSet());
      EXPECT_EQ(valueOf(futures[p][i]), i % 10 == 0 ? RC_SUCCESS : RC_PARTIAL_SUCCESS);
    }
}

// ---------------------------------------------------------------------------------------------
// Many posters: nothing lost, nothing reordered.

// Records the order in which one poster's actions ran; counts any that ran out of its order.
class SequenceAction : public IRunnerAction {
 public:
  SequenceAction(std::atomic<int>* lastRun, std::atomic<int>* outOfOrder, int index,
                 std::atomic<int>* levelSeen, int level)
      : m_lastRun(lastRun),
        m_outOfOrder(outOfOrder),
        m_index(index),
        m_levelSeen(levelSeen),
        m_level(level) {}
  RcStatus run(AsyncTask*) override {
    if (m_lastRun->load(std::memory_order_relaxed) + 1 != m_index) m_outOfOrder->fetch_add(1);
    m_lastRun->store(m_index, std::memory_order_relaxed);
    // The lowest level run so far: a higher level after a lower one was served too late.
    if (m_levelSeen) {
      if (m_level > m_levelSeen->load()) m_outOfOrder->fetch_add(1);
      if (m_level < m_levelSeen->load()) m_levelSeen->store(m_level);
    }
    return RC_SUCCESS;
  }

 private:
  std::atomic<int>* m_lastRun;
  std::atomic<int>* m_outOfOrder;
  const int m_index;
  std::atomic<int>* m_levelSeen;
  const int m_level;
};

// Four threads post at once while the runners drain: every action runs once, each thread's
// actions in the order it posted them, and every future is set.
TEST_F(ActiveRunnerTest, FourPostersLoseAndReorderNothing) {
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 20000;
  std::vector<std::atomic<int>> lastRun(kPosters);
  for (auto& l : lastRun) l.store(-1);
  std::atomic<int> outOfOrder{0};
  std::vector<std::vector<FutureStatus>> futures(kPosters);
  {
    AsyncTaskActiveRunner pool(4, Normal, 1);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        futures[p].reserve(kPerPoster);
        for (int i = 0; i < kPerPoster; ++i)
          futures[p].push_back(pool.run(
              ASYNC_NEW(SequenceAction, "SequenceAction", &lastRun[p], &outOfOrder, i, nullptr, 0), 0));
      });
    }
    for (auto& t : posters) t.join();
    for (auto& perPoster : futures)
      for (auto& f : perPoster) ASSERT_EQ(valueOf(f), RC_SUCCESS);
  }
  EXPECT_EQ(outOfOrder.load(), 0);
  for (int p = 0; p < kPosters; ++p) EXPECT_EQ(lastRun[p].load(), kPerPoster - 1) << p;
}

// Entries of four posters wait behind a parked runner at two levels: once it is released, every
// level-1 action runs before any level-0 one, each poster's actions of a level in its order.
TEST_F(ActiveRunnerTest, FourPostersAtTwoLevelsAreServedHighestFirst) {
  ScopedLogCapture log(AssertLevel);  // the two-level pool's soft assertion
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 2000;
  std::vector<std::atomic<int>> lastRun(2 * kPosters);
  for (auto& l : lastRun) l.store(-1);
  std::atomic<int> outOfOrder{0};
  std::atomic<int> levelSeen{1};
  std::vector<FutureStatus> lastFutures(2 * kPosters);
  {
    AsyncTaskActiveRunner pool(1, Normal, 2);
    RecordPtr gate = parkRunner(pool);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        int next[2] = {0, 0};
        for (int i = 0; i < 2 * kPerPoster; ++i) {
          const int level = (i / 3) % 2;  // runs of three at each level, interleaved
          const int slot = 2 * p + level;
          lastFutures[slot] = pool.run(ASYNC_NEW(SequenceAction, "SequenceAction", &lastRun[slot],
                                                 &outOfOrder, next[level]++, &levelSeen, level),
                                       level);
        }
      });
    }
    for (auto& t : posters) t.join();
    gate->wake(RC_SUCCESS);
    for (auto& f : lastFutures) EXPECT_EQ(valueOf(f), RC_SUCCESS);
  }
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(levelSeen.load(), 0);
}

// A lost wake-up leaves entries queued while every runner idles, and only a later post would
// move them. Rounds of short bursts from three threads, each round waited for with no post after
// it, make the runners go idle, park and wake again and again: each round must finish by itself.
TEST_F(ActiveRunnerTest, NoEntryWaitsWhileRunnersIdle) {
  constexpr int kRounds = 300;
  constexpr int kPosters = 3;
  AsyncTaskSem gate(Normal, 0);
  // Parks on the gate, returns at once, or queues a follower on the pool, by kind.
  class MixedAction : public IRunnerAction {
   public:
    MixedAction(AsyncTaskActiveRunner* pool, AsyncTaskSem* gate, int kind,
                std::vector<FutureStatus>* followers)
        : m_pool(pool), m_gate(gate), m_kind(kind), m_followers(followers) {}
    RcStatus run(AsyncTask* task) override {
      if (m_kind == 0) return m_gate->decrement(task, kNever);
      if (m_kind == 1)
        m_followers->push_back(
            m_pool->run(ASYNC_NEW(MixedAction, "MixedAction", m_pool, m_gate, 2, nullptr), 0));
      return RC_SUCCESS;
    }

   private:
    AsyncTaskActiveRunner* m_pool;
    AsyncTaskSem* m_gate;
    const int m_kind;
    std::vector<FutureStatus>* m_followers;
  };
  AsyncTaskActiveRunner pool(3, Normal, 1);
  // Followers are queued on the dispatch thread only; read once the round's futures are all set.
  std::vector<FutureStatus> followers;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::vector<FutureStatus>> futures(kPosters);
    std::atomic<int> parking{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        const int n = 1 + (round * 7 + p * 3) % 9;
        for (int i = 0; i < n; ++i) {
          const int kind = (round + p + i) % 5 == 0 ? 0 : (i % 4 == 1 ? 1 : 2);
          if (kind == 0) parking.fetch_add(1);
          futures[p].push_back(
              pool.run(ASYNC_NEW(MixedAction, "MixedAction", &pool, &gate, kind, &followers), 0));
          if (i % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
    }
    for (auto& t : posters) t.join();
    gate.increment(parking.load(), nullptr);
    for (int p = 0; p < kPosters; ++p)
      for (auto& f : futures[p]) ASSERT_TRUE(f.getTimeout(10000)) << "round " << round;
    for (auto& f : followers) ASSERT_TRUE(f.getTimeout(10000)) << "round " << round;
    followers.clear();
  }
}

// ---------------------------------------------------------------------------------------------
// Posts racing the destructor.

// Four threads post while another destroys the pool, its one runner held by a parked action so
// that the destructor cannot end before the posts are done. Each late action either runs (queued
// before the stop marker, or above it) or is answered RC_ABORTED; none is left unanswered or
// leaked, and of one poster's actions at one level the ones that ran come first.
TEST_F(ActiveRunnerTest, PostsRacingTheDestructorAreRunOrAborted) {
  ScopedLogCapture log(AssertLevel);
  struct Case {
    const char* name;
    u32 levels;
    u32 lateLevel;
    bool allRun;  // above the markers' level 0, every late action overtakes them
  };
  const Case cases[] = {{"same level as the markers", 1, 0, false}, {"above the markers", 2, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kPosters = 4;
    constexpr int kPerPoster = 500;
    std::vector<std::vector<FutureStatus>> futures(kPosters);
    auto* pool = new AsyncTaskActiveRunner(1, Normal, c.levels);
    RecordPtr gate = parkRunner(*pool);
    std::atomic<bool> go{false};
    std::thread destroyer([&] {
      while (!go.load()) std::this_thread::yield();
      delete pool;
    });
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kPerPoster; ++i) futures[p].push_back(pool->run(action(record()), c.lateLevel));
      });
    }
    go.store(true);
    for (auto& t : posters) t.join();
    gate->wake(RC_SUCCESS);
    destroyer.join();
    EXPECT_EQ(valueOf(gate->future), RC_SUCCESS);
    for (int p = 0; p < kPosters; ++p) {
      bool aborted = false;
      for (auto& f : futures[p]) {
        ASSERT_TRUE(f.isSet());
        const RcStatus rc = valueOf(f);
        ASSERT_TRUE(rc == RC_SUCCESS || rc == RC_ABORTED) << rc;
        if (rc == RC_ABORTED) aborted = true;
        // Behind the marker at one level: once one is aborted, so is every later one.
        if (aborted) {
          EXPECT_EQ(rc, RC_ABORTED);
        }
        if (c.allRun) {
          EXPECT_EQ(rc, RC_SUCCESS);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// What the memory report shows.

// Entries waiting behind a parked runner are counted by the report: one "RunnerPendingAction" and
// one "FutureRep<T>" each (while their futures are held), and the feeder queue's item count, the
// entries not yet moved out of the arrival stack included. Once all have run, the counts are back.
TEST_F(ActiveRunnerTest, MemoryReportCountsQueuedEntries) {
  auto feederItems = [] {
    return MemWatchedContainerDatabase::instance()->snapshot()["ExecutionActionFeederQueue"].m_items;
  };
  auto live = [](const char* name) { return MemShield::instance()->liveCount(name); };
  AsyncTaskActiveRunner pool(1, Normal, 1);
  const u64 pendingBefore = live("RunnerPendingAction");
  const u64 repsBefore = live("FutureRep<T>");
  RecordPtr gate = parkRunner(pool);
  EXPECT_EQ(feederItems(), 0u);
  EXPECT_EQ(live("RunnerPendingAction"), pendingBefore + 1);

  constexpr int kQueued = 5;
  std::vector<FutureStatus> futures;
  for (int i = 0; i < kQueued; ++i) futures.push_back(pool.run(action(record()), 0));
  EXPECT_EQ(feederItems(), static_cast<std::size_t>(kQueued));
  EXPECT_EQ(live("RunnerPendingAction"), pendingBefore + 1 + kQueued);
  EXPECT_EQ(live("FutureRep<T>"), repsBefore + 1 + kQueued);

  gate->wake(RC_SUCCESS);
  for (auto& f : futures) EXPECT_EQ(valueOf(f), RC_SUCCESS);
  EXPECT_EQ(feederItems(), 0u);
  // The runner frees each entry right after setting its future.
  EXPECT_TRUE(waitUntil([&] { return live("RunnerPendingAction") == pendingBefore; }));
  futures.clear();
  gate->future = FutureStatus(false);
  EXPECT_EQ(live("FutureRep<T>"), repsBefore);
}

// The memory report may ask the feeder queue for its count on any thread while a pool is being
// built or destroyed: the queue is in the report from its construction to its destruction, and
// the count is never read from counters not yet built or already gone (AddressSanitizer and
// UBSan check the reads).
TEST_F(ActiveRunnerTest, MemoryReportReadsFeederQueuesWhilePoolsComeAndGo) {
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    while (!stop.load()) MemWatchedContainerDatabase::instance()->snapshot();
  });
  for (int i = 0; i < 200; ++i) {
    AsyncTaskActiveRunner pool(1, Normal, 1);
    EXPECT_EQ(valueOf(pool.run(action(record(RC_ERROR)), 0)), RC_ERROR);
  }
  stop.store(true);
  reporter.join();
}

// An ordinary thread that posts far ahead of its runners waits for them only while they make
// progress: with the one runner held by a parked action, posting well past the backlog bound
// (65,536 entries) still returns, and every action runs once the runner is released.
TEST_F(ActiveRunnerTest, PosterFarAheadOfAHeldUpPoolIsNotHeldForEver) {
  constexpr int kActions = 80000;
  std::atomic<int> ran{0};
  class CountingAction : public IRunnerAction {
   public:
    explicit CountingAction(std::atomic<int>* ran) : m_ran(ran) {}
    RcStatus run(AsyncTask*) override {
      m_ran->fetch_add(1);
      return RC_SUCCESS;
    }

   private:
    std::atomic<int>* m_ran;
  };
  AsyncTaskActiveRunner pool(1, Normal, 1);
  RecordPtr gate = parkRunner(pool);
  FutureStatus last(false);
  for (int i = 0; i < kActions; ++i) last = pool.run(ASYNC_NEW(CountingAction, "CountingAction", &ran), 0);
  EXPECT_EQ(ran.load(), 0);
  gate->wake(RC_SUCCESS);
  EXPECT_EQ(valueOf(last), RC_SUCCESS);
  EXPECT_EQ(ran.load(), kActions);
}

}  // namespace
