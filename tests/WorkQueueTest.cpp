// Tests of WorkQueue: order, results, parking items, logging and destruction with work queued.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTask.h"
#include "AsyncTaskSync.h"
#include "MemWatchedContainer.h"
#include "SyncTestUtil.h"
#include "Tweaks.h"
#include "WorkQueue.h"

namespace {

// What the items did, shared with them: the queue frees items after the test may have moved on.
struct RunLog {
  void add(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_order.push_back(id);
  }
  std::vector<int> order() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_order;
  }
  std::mutex m_mutex;
  std::vector<int> m_order;
};

// An item that records its id and finishes with rc; with `parkOn` it first waits for a unit of
// that semaphore.
WorkQueueItem* newItem(std::shared_ptr<RunLog> log, int id, RcStatus rc, AsyncTaskSem* parkOn = nullptr) {
  return ASYNC_NEW(WorkQueueItem, "WorkQueueItem", [log, id, rc, parkOn](AsyncTask* task, AsyncFrame* frame) {
    FrameGuard fg(task, frame);
    while (fg.loop()) {
      switch (fg.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          log->add(id);
          fg.setState(1);
          fg.execute(parkOn ? parkOn->decrement(task, ITimer::NEVER) : RC_SUCCESS);
          break;
        case 1:
          fg.setState(ASYNC_FRAME_STATE__END);
          fg.execute(rc);
          break;
        default:
          break;
      }
    }
    return fg.getRc();
  });
}

RcStatus valueOf(FutureStatus f) {
  RcStatus rc = RC_LAST;
  f.get(rc);
  return rc;
}

class WorkQueueTest : public AsyncTestFixture {
 protected:
  std::shared_ptr<RunLog> m_log = std::make_shared<RunLog>();
};

TEST_F(WorkQueueTest, ItemsFinishInOrderEachWithItsOwnCode) {
  WorkQueue queue(Normal);
  const RcStatus codes[] = {RC_SUCCESS, RC_ERROR, RC_ABORTED, RC_SHOULD_RETRY};
  std::vector<FutureStatus> futures;
  for (int i = 0; i < 4; ++i) futures.push_back(queue.addWork(newItem(m_log, i, codes[i])));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(codes[i], valueOf(futures[i])) << "item " << i;
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), m_log->order());
}

// An item that parks its task holds back the next one until it has finished; the records behind
// it wait in the watched container.
TEST_F(WorkQueueTest, AParkedItemDelaysTheNext) {
  AsyncTaskSem gate(Normal, 0);
  WorkQueue queue(Normal);
  FutureStatus first = queue.addWork(newItem(m_log, 1, RC_ERROR, &gate));
  ASSERT_TRUE(waitUntil([&] { return gate.getWaitersCount() == 1; }));
  FutureStatus second = queue.addWork(newItem(m_log, 2, RC_SUCCESS));
  FutureStatus third = queue.addWork(newItem(m_log, 3, RC_SUCCESS));
  EXPECT_EQ(2u, queue.getQueueLength());
  // The memory report sees them under the container's name.
  EXPECT_EQ(2u, MemWatchedContainerDatabase::instance()->snapshot()["WorkQueue"].m_items);
  EXPECT_FALSE(second.getTimeout(50));
  EXPECT_FALSE(first.isSet());
  gate.increment(1, nullptr);
  EXPECT_EQ(RC_ERROR, valueOf(first));
  EXPECT_EQ(RC_SUCCESS, valueOf(second));
  EXPECT_EQ(RC_SUCCESS, valueOf(third));
  EXPECT_EQ((std::vector<int>{1, 2, 3}), m_log->order());
  EXPECT_EQ(0u, queue.getQueueLength());
}

// Producers that pause now and then let the loop drain the queue and park between their adds, so
// wake-ups race with the loop finding the queue empty: no item may be left waiting.
TEST_F(WorkQueueTest, AddWorkFromSeveralThreadsRunsEveryItemInEachThreadsOrder) {
  const int kThreads = 3;
  const int kPerThread = 2000;
  WorkQueue queue(Low);
  std::vector<std::vector<FutureStatus>> futures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        futures[t].push_back(queue.addWork(newItem(m_log, t * 100000 + i, RC_SUCCESS)));
        if (i % 7 == t) std::this_thread::yield();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& perThread : futures) {
    for (auto& f : perThread) {
      RcStatus rc = RC_LAST;
      ASSERT_TRUE(f.getTimeout(rc, 20000)) << "an item was never run";
      EXPECT_EQ(RC_SUCCESS, rc);
    }
  }
  std::vector<int> next;
  for (int t = 0; t < kThreads; ++t) next.push_back(t * 100000);
  const auto order = m_log->order();
  ASSERT_EQ(static_cast<size_t>(kThreads * kPerThread), order.size());
  for (int id : order) {
    const int t = id / 100000;
    EXPECT_EQ(next[t], id);
    next[t] = id + 1;
  }
}

// "no entries" each time the loop drains the queue; the three state lines only when verbose.
TEST_F(WorkQueueTest, LogLines) {
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "quiet");
    Tweaks::instance()->set("t_WorkQueueVerboseLogs", verbose ? "true" : "false");
    ScopedLogCapture capture(InfoLevel);
    {
      WorkQueue queue(Normal);
      // The loop's first unit drains the empty queue.
      ASSERT_TRUE(waitUntil([&] { return capture->count("WorkQueue: no entries") == 1; }));
      EXPECT_EQ(RC_SUCCESS, valueOf(queue.addWork(newItem(m_log, 1, RC_SUCCESS))));
      ASSERT_TRUE(waitUntil([&] { return capture->count("WorkQueue: no entries") == 2; }));
    }
    Tweaks::instance()->clear("t_WorkQueueVerboseLogs");
    std::vector<std::string> lines;
    for (const LogRecord& r : capture->records()) {
      if (r.m_module == LogModuleQel) lines.push_back(r.m_text + "/" + std::to_string(r.m_option));
    }
    std::vector<std::string> expected;
    const std::string init = "WorkQueue: ASYNC_FRAME_STATE__INIT/0";
    const std::string start = "WorkQueue: ASYNC_FRAME_STATE__START_USER_WORKLOOP/0";
    const std::string end = "WorkQueue: ASYNC_FRAME_STATE__END/0";
    const std::string empty = "WorkQueue: no entries/3";
    if (verbose) {
      expected = {init, empty, end, init, start, end, init, empty, end, "WorkQueue: dtor/3"};
    } else {
      expected = {empty, empty, "WorkQueue: dtor/3"};
    }
    EXPECT_EQ(expected, lines);
    EXPECT_TRUE(waitUntil([&] { return capture->contains("got to end"); }));
  }
}

// Records the loop will never run, and items handed in once destruction has begun, are completed
// with RC_ABORTED and freed (the fixture checks that nothing is left alive).
TEST_F(WorkQueueTest, DestructionAbortsWhatItDoesNotRun) {
  AsyncTaskSem gate(Normal, 0);
  auto* queue = new WorkQueue(Normal);
  FutureStatus running = queue->addWork(newItem(m_log, 1, RC_ERROR, &gate));
  ASSERT_TRUE(waitUntil([&] { return gate.getWaitersCount() == 1; }));
  std::vector<FutureStatus> queued;
  for (int i = 2; i <= 4; ++i) queued.push_back(queue->addWork(newItem(m_log, i, RC_SUCCESS)));
  std::thread destroyer([queue] { delete queue; });
  // Once the destructor has begun, addWork answers RC_ABORTED at once.
  FutureStatus late;
  ASSERT_TRUE(waitUntil([&] {
    late = queue->addWork(newItem(m_log, 99, RC_SUCCESS));
    return late.isSet();
  }));
  EXPECT_EQ(RC_ABORTED, valueOf(late));
  gate.increment(1, nullptr);
  destroyer.join();
  EXPECT_EQ(RC_ERROR, valueOf(running));
  for (auto& f : queued) EXPECT_EQ(RC_ABORTED, valueOf(f));
  EXPECT_EQ(std::vector<int>{1}, m_log->order());
}

// destroy() and destroyAsync() are public: the loop ends at its next turn and would never run what
// is queued then or added afterwards. Those futures are completed with RC_ABORTED at once, not
// when the queue is deleted; the item in progress still finishes with its own code.
TEST_F(WorkQueueTest, DestroyRequestAbortsWhatWillNotRunAtOnce) {
  AsyncTaskSem gate(Normal, 0);
  WorkQueue queue(Normal);
  FutureStatus running = queue.addWork(newItem(m_log, 1, RC_ERROR, &gate));
  ASSERT_TRUE(waitUntil([&] { return gate.getWaitersCount() == 1; }));
  FutureStatus queued = queue.addWork(newItem(m_log, 2, RC_SUCCESS));
  FutureBool done = queue.destroyAsync();
  EXPECT_TRUE(queued.isSet());
  FutureStatus afterRequest = queue.addWork(newItem(m_log, 3, RC_SUCCESS));
  EXPECT_TRUE(afterRequest.isSet());
  EXPECT_FALSE(running.isSet());
  gate.increment(1, nullptr);
  EXPECT_EQ(RC_ERROR, valueOf(running));
  done.get();
  EXPECT_TRUE(queue.destroy());
  FutureStatus afterDestroy = queue.addWork(newItem(m_log, 4, RC_SUCCESS));
  ASSERT_TRUE(afterDestroy.isSet());
  EXPECT_EQ(RC_ABORTED, valueOf(afterDestroy));
  ASSERT_TRUE(queued.isSet() && afterRequest.isSet());
  EXPECT_EQ(RC_ABORTED, valueOf(queued));
  EXPECT_EQ(RC_ABORTED, valueOf(afterRequest));
  EXPECT_EQ(std::vector<int>{1}, m_log->order());
  EXPECT_EQ(0u, queue.getQueueLength());
}

// Runs inside set() on the thread that completes the future, and holds that thread there until the
// test says the queue is gone.
class HoldTheSetter : public FutureInternal::FutureObserver<RcStatus> {
 public:
  void update(const RcStatus&) override {
    m_entered.store(true);
    EXPECT_TRUE(waitUntil([this] { return m_released.load(); }));
  }
  std::atomic<bool> m_entered{false};
  std::atomic<bool> m_released{false};
};

// A caller woken by an aborted item may delete the queue at once, while the thread that asked for
// the destruction is still completing the other records: that thread must be done with the queue
// before it sets the first future.
TEST_F(WorkQueueTest, AWaiterWokenByAnAbortedItemMayDeleteTheQueueAtOnce) {
  AsyncTaskSem gate(Normal, 0);
  auto* queue = new WorkQueue(Normal);
  FutureStatus running = queue->addWork(newItem(m_log, 1, RC_ERROR, &gate));
  ASSERT_TRUE(waitUntil([&] { return gate.getWaitersCount() == 1; }));
  FutureStatus first = queue->addWork(newItem(m_log, 2, RC_SUCCESS));
  FutureStatus second = queue->addWork(newItem(m_log, 3, RC_SUCCESS));
  HoldTheSetter hold;
  first.attach(&hold);
  std::thread deleter([&] {
    EXPECT_TRUE(waitUntil([&] { return hold.m_entered.load(); }));
    gate.increment(1, nullptr);
    delete queue;
    hold.m_released.store(true);
  });
  queue->destroyAsync();
  deleter.join();
  EXPECT_EQ(RC_ERROR, valueOf(running));
  EXPECT_EQ(RC_ABORTED, valueOf(first));
  EXPECT_EQ(RC_ABORTED, valueOf(second));
  EXPECT_EQ(std::vector<int>{1}, m_log->order());
}

TEST_F(WorkQueueTest, AnItemWithoutAFunctionIsRefused) {
  ScopedLogCapture capture(AssertLevel);
  WorkQueue queue(Normal);
  EXPECT_EQ(RC_BAD_PARAMETERS, valueOf(queue.addWork(nullptr)));
  EXPECT_EQ(RC_BAD_PARAMETERS,
            valueOf(queue.addWork(ASYNC_NEW(WorkQueueItem, "WorkQueueItem", WorkQueueItem::Func()))));
  const auto lines = capture->textsAt(AssertLevel);
  ASSERT_EQ(2u, lines.size());
  for (const auto& line : lines) {
    EXPECT_TRUE(matchesSoftAssert(
        line, "WorkQueue.cpp",
        "userEntry != nullptr && userEntry->m_pFunc failed. addWork refuses an item "
        "without a function (u64)this=" +
            [&] {
              std::ostringstream s;
              s << static_cast<const void*>(&queue);
              return s.str();
            }() +
            " "))
        << line;
  }
  // The queue still works.
  EXPECT_EQ(RC_SUCCESS, valueOf(queue.addWork(newItem(m_log, 1, RC_SUCCESS))));
}

// Deleting a queue on its own dispatch thread could neither wait for the loop nor leave it
// running: both assertion lines are written and the process stops.
TEST_F(WorkQueueTest, DeletionOnItsOwnDispatchThreadIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* queue = new WorkQueue(Normal);
        TaskHarness tasks;
        tasks.start(Normal, [queue](FrameGuard& fg, AsyncTask*) {
          delete queue;
          fg.setState(ASYNC_FRAME_STATE__END);
          fg.execute(RC_SUCCESS);
        });
        tasks.waitAllDone();
      },
      "~WorkQueue would block the dispatch thread it waits for priority=Normal (.|\n)*"
      "Assertion \\(!onOwnDispatchThread\\) failed WorkQueue\\.cpp [0-9]+");
}

}  // namespace
