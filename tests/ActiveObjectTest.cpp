// Tests of infra/ActiveObject.h: actions run on the worker threads and their codes arrive
// through the returned futures, an action may be freed as soon as its future is set, several
// workers run actions at once, and stopping completes queued actions with RC_ABORTED.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ActiveObject.h"
#include "AsyncTestFixture.h"
#include "ThreadWrapper.h"

namespace {

// Drives a small ActiveObject subclass with StatusActions that note the thread they ran on or
// block in a gate, and checks the codes that come back through the futures of addStatusAction(). A
// test builds Workers, queues actions before or after open(n), waits on the futures with a bound
// and compares. Gate is the meeting point: actions enter wait(), the test sees them arrive with
// waitInside() and lets them go with open(). The actions belong to the tests, so their futures
// must be set before they are destroyed.
bool g_flag = false;

class Workers : public ActiveObject {
 public:
  // A bound of 0 means unbounded: EmptySlotsFollowTheQueueBound expects more than 1000000 free
  // slots then, but exactly 2 with maxQueue 2.
  explicit Workers(u32 maxQueue = 0) : ActiveObject(1, "ActiveObjectTestWorkers", true, maxQueue, g_flag) {}
  // Runs on the worker threads while the test may be reading indices(), hence the lock. A set
  // makes the check independent of the order in which workers start.
  void executingThreadStarted(u32 index) override {
    std::lock_guard<std::mutex> lock(m_indexMutex);
    m_indices.insert(index);
  }
  // Stops the workers while the object still lives, so that an action can be added afterwards.
  void stop() { stopWorkers(); }
  std::set<u32> indices() {
    std::lock_guard<std::mutex> lock(m_indexMutex);
    return m_indices;
  }

 private:
  std::mutex m_indexMutex;
  std::set<u32> m_indices;
};

class ReturnCode : public ActiveObject::StatusAction {
 public:
  explicit ReturnCode(RcStatus rc) : m_rc(rc) {}
  RcStatus execSync() override {
    m_tid = ThreadWrapper::currentTid();
    return m_rc;
  }
  RcStatus m_rc;
  // 0 means that execSync() never ran, which the abort tests rely on. Atomic because a worker
  // writes it and the test thread reads it.
  std::atomic<int> m_tid{0};
};

// Blocks until released; counts how many of its kind run at once.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counts arrivals and never goes down, so an opened gate cannot be used for a second round.
    ++m_inside;
    // One condition variable serves both sides: notify_one could wake another blocked action
    // instead of the test in waitInside().
    m_cond.notify_all();
    m_cond.wait_for(lock, std::chrono::seconds(30), [&] { return m_open; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cond.notify_all();
  }
  // Gives up after 10 seconds, less than the 30 an action stays blocked, so the early arrivals are
  // still inside when the last one is counted.
  bool waitInside(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(10), [&] { return m_inside >= n; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  int m_inside = 0;
  bool m_open = false;
};

class GatedAction : public ActiveObject::StatusAction {
 public:
  GatedAction(Gate& gate, RcStatus rc) : m_gate(gate), m_rc(rc) {}
  RcStatus execSync() override {
    m_gate.wait();
    return m_rc;
  }
  Gate& m_gate;
  RcStatus m_rc;
};

class ActiveObjectTest : public AsyncTestFixture {};

TEST_F(ActiveObjectTest, ActionCodesArriveThroughTheirFutures) {
  Workers workers;
  EXPECT_EQ("ActiveObjectTestWorkers", workers.getName());
  EXPECT_EQ("(anonymous namespace)::Workers", workers.getTypeName());
  workers.open(1);
  ASSERT_TRUE(workers.m_allThreadsOpen.getTimeout(10000));
  const RcStatus codes[] = {RC_SUCCESS, RC_ERROR, RC_TIME_OUT, RC_YIELD, RC_IO_ERROR};
  std::vector<std::unique_ptr<ReturnCode>> actions;
  std::vector<FutureStatus> futures;
  for (RcStatus rc : codes) {
    // Held by pointer, because the queued address must stay valid while the vector grows.
    actions.emplace_back(new ReturnCode(rc));
    futures.push_back(workers.addStatusAction(actions.back().get(), 0));
  }
  for (size_t i = 0; i < futures.size(); ++i) {
    RcStatus got = RC_LAST;
    ASSERT_TRUE(futures[i].getTimeout(got, 10000)) << i;
    EXPECT_EQ(codes[i], got);
    EXPECT_NE(ThreadWrapper::currentTid(), actions[i]->m_tid.load()) << "run on a worker thread";
    Guard guard(workers.m_mutex);
    EXPECT_EQ(workers.m_tids[0], actions[i]->m_tid.load());
  }
  EXPECT_EQ(std::set<u32>{0}, workers.indices());
}

TEST_F(ActiveObjectTest, NoWorkerRunsBeforeOpen) {
  Workers workers;
  ReturnCode action(RC_SUCCESS);
  FutureStatus f = workers.addStatusAction(&action, 0);
  EXPECT_FALSE(f.getTimeout(50));
  EXPECT_EQ(1u, workers.queuedActions());
  workers.open(1);
  RcStatus got = RC_LAST;
  ASSERT_TRUE(f.getTimeout(got, 10000));
  EXPECT_EQ(RC_SUCCESS, got);
  EXPECT_EQ(0u, workers.queuedActions());
}

TEST_F(ActiveObjectTest, ActionMayBeFreedAsSoonAsItsFutureIsSet) {
  Workers workers;
  workers.open(2);
  for (int i = 0; i < 500; ++i) {
    // Even i gives RC_ERROR and odd i RC_SUCCESS, so a code left over from the previous round
    // would be noticed.
    auto* action = new ReturnCode(i % 2 ? RC_SUCCESS : RC_ERROR);
    FutureStatus f = workers.addStatusAction(action, 0);
    RcStatus got = RC_LAST;
    ASSERT_TRUE(f.getTimeout(got, 10000));
    delete action;  // the worker must not touch it any more (ASan run checks)
    EXPECT_EQ(i % 2 ? RC_SUCCESS : RC_ERROR, got);
  }
}

TEST_F(ActiveObjectTest, WorkersRunActionsConcurrently) {
  Workers workers;
  workers.open(3);
  Gate gate;
  // Three different codes, so that a result delivered to the wrong future shows.
  GatedAction a(gate, RC_SUCCESS), b(gate, RC_ERROR), c(gate, RC_STOP);
  FutureStatus fa = workers.addStatusAction(&a, 0);
  FutureStatus fb = workers.addStatusAction(&b, 0);
  FutureStatus fc = workers.addStatusAction(&c, 0);
  EXPECT_TRUE(gate.waitInside(3)) << "three workers run three blocking actions at once";
  gate.open();
  RcStatus ra, rb, rc;
  ASSERT_TRUE(fa.getTimeout(ra, 10000));
  ASSERT_TRUE(fb.getTimeout(rb, 10000));
  ASSERT_TRUE(fc.getTimeout(rc, 10000));
  EXPECT_EQ(RC_SUCCESS, ra);
  EXPECT_EQ(RC_ERROR, rb);
  EXPECT_EQ(RC_STOP, rc);
  EXPECT_TRUE(waitUntil([&] { return workers.indices() == std::set<u32>{0, 1, 2}; }));
}

// A burst queued just after an action finished, while its worker is still polling for more:
// the polling worker takes one action, and the others must still reach the sleeping workers.
TEST_F(ActiveObjectTest, BurstAfterAnActionRunsSideBySide) {
  Workers workers;
  workers.open(3);
  for (int round = 0; round < 20; ++round) {
    ReturnCode quick(RC_SUCCESS);
    FutureStatus fq = workers.addStatusAction(&quick, 0);
    RcStatus rq;
    ASSERT_TRUE(fq.getTimeout(rq, 10000));
    // A fresh gate for each round, since an opened one does not close again.
    Gate gate;
    GatedAction a(gate, RC_SUCCESS), b(gate, RC_SUCCESS), c(gate, RC_SUCCESS);
    FutureStatus fa = workers.addStatusAction(&a, 0);
    FutureStatus fb = workers.addStatusAction(&b, 0);
    FutureStatus fc = workers.addStatusAction(&c, 0);
    // The verdict is kept and the gate opened before anything is asserted: returning with the gate
    // shut would destroy it and the actions under workers still blocked in them.
    const bool together = gate.waitInside(3);
    gate.open();
    ASSERT_TRUE(fa.getTimeout(10000) && fb.getTimeout(10000) && fc.getTimeout(10000));
    ASSERT_TRUE(together) << "round " << round << ": queued actions waited behind one worker";
  }
}

TEST_F(ActiveObjectTest, DestructionAbortsQueuedActionsAndLetsTheRunningOneFinish) {
  auto workers = std::make_unique<Workers>();
  workers->open(1);
  Gate gate;
  GatedAction running(gate, RC_PARTIAL_SUCCESS);
  FutureStatus fRunning = workers->addStatusAction(&running, 0);
  ASSERT_TRUE(gate.waitInside(1));
  // The single worker is held in the gate, so these three have to stay queued.
  ReturnCode q1(RC_SUCCESS), q2(RC_SUCCESS), q3(RC_SUCCESS);
  std::vector<FutureStatus> queued = {workers->addStatusAction(&q1, 0), workers->addStatusAction(&q2, 0),
                                      workers->addStatusAction(&q3, 0)};
  EXPECT_EQ(3u, workers->queuedActions());
  // The destructor joins the worker, which is held in the gate: destroy on another thread.
  std::thread destroyer([&] { workers.reset(); });
  // These futures complete while the worker is still blocked, so aborting the queue does not wait
  // for the join.
  for (FutureStatus& f : queued) {
    RcStatus got = RC_LAST;
    ASSERT_TRUE(f.getTimeout(got, 10000));
    EXPECT_EQ(RC_ABORTED, got);
  }
  EXPECT_EQ(0, q1.m_tid.load()) << "an aborted action never ran";
  EXPECT_FALSE(fRunning.isSet());
  gate.open();
  // Joined before the locals go, because that thread uses workers by reference.
  destroyer.join();
  RcStatus got = RC_LAST;
  ASSERT_TRUE(fRunning.getTimeout(got, 10000));
  EXPECT_EQ(RC_PARTIAL_SUCCESS, got);
}

TEST_F(ActiveObjectTest, ActionsAddedAfterStopAreAborted) {
  Workers workers;
  workers.open(2);
  workers.stop();
  ReturnCode late(RC_SUCCESS);
  FutureStatus f = workers.addStatusAction(&late, 0);
  RcStatus got = RC_LAST;
  ASSERT_TRUE(f.getTimeout(got, 1000));
  EXPECT_EQ(RC_ABORTED, got);
  EXPECT_EQ(0, late.m_tid.load());
}

TEST_F(ActiveObjectTest, EmptySlotsFollowTheQueueBound) {
  // Not opened yet, so nothing leaves the queue and the free slots fall 2, 1, 0.
  Workers bounded(2);
  ReturnCode a(RC_SUCCESS), b(RC_SUCCESS);
  EXPECT_EQ(2u, bounded.getAvailableEmptySlots());
  FutureStatus fa = bounded.addStatusAction(&a, 0);
  EXPECT_EQ(1u, bounded.getAvailableEmptySlots());
  FutureStatus fb = bounded.addStatusAction(&b, 0);
  EXPECT_EQ(0u, bounded.getAvailableEmptySlots());
  Workers unbounded;
  EXPECT_GT(unbounded.getAvailableEmptySlots(), 1000000u);
  // Opened at the end so that both actions finish while they exist; declared after bounded, they
  // are destroyed before it.
  bounded.open(1);
  ASSERT_TRUE(fa.getTimeout(10000));
  ASSERT_TRUE(fb.getTimeout(10000));
}

TEST_F(ActiveObjectTest, ExecOutsideAnObjectWithoutAFutureIsHarmless) {
  ReturnCode action(RC_ERROR);
  action.exec();
  EXPECT_NE(0, action.m_tid.load());
  EXPECT_EQ(0u, action.deadLockTimeOutSec());
}

}  // namespace
