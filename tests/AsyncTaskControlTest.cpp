// Control: waiter-list operations, the priority registry and checks, and timed waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTestFixture.h"
#include "TaskTestUtil.h"
#include "TestWaitList.h"
#include "Tweaks.h"

namespace {

u64 nowMs() { return Singleton<ITimer, Timer>::instance()->getTimestampMs(); }

class AsyncTaskControlTest : public AsyncTestFixture {
 protected:
  // Starts `count` tasks that park on `list` (with timeoutMs) and record the code they resume with.
  void parkTasks(TestWaitList& list, AsyncTaskPriority priority, int count, u64 timeoutMs) {
    for (int i = 0; i < count; ++i) {
      const size_t parkedBefore = list.size();
      const int index = static_cast<int>(m_startedCount++);
      (void)i;
      m_harness.start(priority, [this, &list, index, timeoutMs](FrameGuard& g, AsyncTask* task) {
        switch (g.getState()) {
          case ASYNC_FRAME_STATE__INIT: {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tasks.push_back(task);
            m_parkedAt.push_back(nowMs());
          }
            g.setState(1);
            g.execute(list.park(task, timeoutMs));
            break;
          case 1: {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_resumed.push_back({index, g.getRc(), nowMs()});
          }
            g.setState(ASYNC_FRAME_STATE__END);
            g.execute(RC_SUCCESS);
            break;
        }
      });
      // One at a time, so that list order is start order.
      ASSERT_TRUE(waitUntil([&] { return list.size() == parkedBefore + 1; }));
    }
  }
  struct Resumed {
    int index;
    RcStatus rc;
    u64 atMs;
  };
  std::vector<Resumed> resumed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resumed;
  }
  std::vector<AsyncTask*> parkedTasks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks;
  }

  std::mutex m_mutex;
  std::vector<AsyncTask*> m_tasks;
  size_t m_startedCount = 0;
  std::vector<u64> m_parkedAt;
  std::vector<Resumed> m_resumed;
  TaskHarness m_harness;
};

TEST_F(AsyncTaskControlTest, EmptyListsAndQueues) {
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(Normal);
  AsyncTaskControl::ListType list("EmptyTestList");
  EXPECT_EQ(control->dequeue(&list, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM), nullptr);
  control->dispatchWaiters(&list);
  control->cancelAllWaiters(&list, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM, false);
  EXPECT_EQ(control->cancelWaiter(nullptr, &list, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM),
            RC_OBJECT_DOESNT_EXIST);
  AsyncTaskQueue ready(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL);
  EXPECT_EQ(ready.dequeue(nullptr), nullptr);
  ready.sanityValidateListIntegrity();
}

TEST_F(AsyncTaskControlTest, CancelWaiterOfUnknownTaskChangesNothing) {
  TestWaitList list(Normal), other(Normal);
  parkTasks(list, Normal, 1, ITimer::NEVER);
  parkTasks(other, Normal, 1, ITimer::NEVER);
  EXPECT_EQ(list.cancel(m_tasks[1]), RC_OBJECT_DOESNT_EXIST);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(m_tasks[1]->getQueue(), AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM);
  EXPECT_EQ(list.cancel(m_tasks[0]), RC_SUCCESS);
  EXPECT_EQ(other.cancel(m_tasks[1]), RC_SUCCESS);
  ASSERT_TRUE(m_harness.waitAllDone());
  for (const Resumed& r : resumed()) EXPECT_EQ(r.rc, RC_ABORTED);
}

TEST_F(AsyncTaskControlTest, CancelAllReadiesWaitersInListOrder) {
  TestWaitList list(Low);
  AsyncTaskQueue* sem =
      AsyncTaskControlPriority::getControl(Low)->getAsyncTaskQueue(AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM);
  const u32 countBefore = sem->getCurNumOfEntries();
  const u32 enqueuesBefore = sem->getAccNumOfEntries();
  parkTasks(list, Low, 3, ITimer::NEVER);
  // Counted in on the dispatch thread, out on this one.
  EXPECT_EQ(sem->getCurNumOfEntries(), countBefore + 3);
  list.cancelAll();
  EXPECT_EQ(sem->getCurNumOfEntries(), countBefore);
  EXPECT_EQ(sem->getAccNumOfEntries(), enqueuesBefore + 3);
  ASSERT_TRUE(m_harness.waitAllDone());
  const auto r = resumed();
  ASSERT_EQ(r.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i].index, i);
    EXPECT_EQ(r[i].rc, RC_ABORTED);
  }
  EXPECT_EQ(list.size(), 0u);
}

// Producers on four threads push parked tasks into a ready queue of its own while this thread
// takes them: every task comes out exactly once per round, each producer's tasks in the order
// it pushed them, and the watched count returns to 0.
TEST_F(AsyncTaskControlTest, ReadyQueueHoldsATaskOnceAndKeepsEachProducersOrder) {
  const int kProducers = 4;
  const int kPerProducer = 25;
  const size_t kTotal = kProducers * kPerProducer;
  TestWaitList list(Lowest);
  parkTasks(list, Lowest, static_cast<int>(kTotal), ITimer::NEVER);
  const std::vector<AsyncTask*> tasks = parkedTasks();
  ASSERT_EQ(tasks.size(), kTotal);
  AsyncTaskQueue ready(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) ready.enqueue(tasks[p * kPerProducer + i]);
      });
    }
    std::vector<AsyncTask*> taken;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (taken.size() < kTotal && std::chrono::steady_clock::now() < deadline) {
      if (AsyncTask* task = ready.dequeue(nullptr)) {
        taken.push_back(task);
      } else {
        std::this_thread::yield();
      }
    }
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(ready.dequeue(nullptr), nullptr);
    EXPECT_EQ(ready.m_asyncTasks.getItemCount(), 0u);
    ASSERT_EQ(taken.size(), kTotal);
    std::vector<int> next(kProducers, 0);
    for (AsyncTask* task : taken) {
      const size_t index = std::find(tasks.begin(), tasks.end(), task) - tasks.begin();
      ASSERT_LT(index, kTotal);
      const int producer = static_cast<int>(index) / kPerProducer;
      EXPECT_EQ(static_cast<int>(index) % kPerProducer, next[producer]) << "producer " << producer;
      ++next[producer];
      EXPECT_EQ(task->m_queueID, AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID);
    }
  }
  ready.sanityValidateListIntegrity();
  // They are still parked on the list: give them back their tag so it can release them.
  for (AsyncTask* task : tasks) task->setQueue(AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM);
  list.releaseAll();
  ASSERT_TRUE(m_harness.waitAllDone());
}

// The ready queue's counts are kept in two halves: the consumer's own enqueues (a task that
// yields) with plain stores, other threads' with atomic increments. Here the consumer, on a
// thread of its own, puts back every task the first time it takes it while four producers keep
// pushing: each task comes out exactly twice a round, and the accumulated and current counts and
// the watched count add up exactly, whichever half each enqueue landed in.
TEST_F(AsyncTaskControlTest, ReadyQueueCountsAddUpWhenTheConsumerAndProducersBothEnqueue) {
  const int kProducers = 4;
  const int kPerProducer = 25;
  const size_t kTotal = kProducers * kPerProducer;
  const int kRounds = 10;
  TestWaitList list(Lowest);
  parkTasks(list, Lowest, static_cast<int>(kTotal), ITimer::NEVER);
  const std::vector<AsyncTask*> tasks = parkedTasks();
  ASSERT_EQ(tasks.size(), kTotal);
  AsyncTaskQueue ready(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<int> takes(kTotal, 0);
    size_t taken = 0;
    // The consumer thread ends with the round, so no other queue is ever taken for this one.
    std::thread consumer([&] {
      ready.becomeConsumer();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (taken < 2 * kTotal && std::chrono::steady_clock::now() < deadline) {
        AsyncTask* task = ready.dequeue(nullptr);
        if (!task) {
          std::this_thread::yield();
          continue;
        }
        ++taken;
        const size_t index = std::find(tasks.begin(), tasks.end(), task) - tasks.begin();
        if (index >= kTotal) continue;
        if (++takes[index] == 1) ready.enqueue(task);
      }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) ready.enqueue(tasks[p * kPerProducer + i]);
      });
    }
    for (std::thread& t : producers) t.join();
    consumer.join();
    ASSERT_EQ(taken, 2 * kTotal);
    for (size_t i = 0; i < kTotal; ++i) EXPECT_EQ(takes[i], 2) << "task " << i;
    EXPECT_EQ(ready.dequeue(nullptr), nullptr);
    EXPECT_EQ(ready.getCurNumOfEntries(), 0u);
    EXPECT_EQ(ready.m_asyncTasks.getItemCount(), 0u);
    EXPECT_EQ(ready.getAccNumOfEntries(), static_cast<u32>(2 * kTotal * (round + 1)));
  }
  ready.sanityValidateListIntegrity();
  for (AsyncTask* task : tasks) task->setQueue(AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM);
  list.releaseAll();
  ASSERT_TRUE(m_harness.waitAllDone());
}

// The double-enqueue check of the ready queue: a foreign thread's insert and the consumer's own
// race for the same parked tasks, again and again. However they interleave, exactly one of them
// takes each task; two winners would put the task on both lists, its links overwritten.
TEST_F(AsyncTaskControlTest, ConsumerAndForeignInsertsOfOneTaskNeverBothWin) {
  const int kTasks = 16;
  const int kForeign = 2;
  TestWaitList list(Lowest);
  parkTasks(list, Lowest, kTasks, ITimer::NEVER);
  const std::vector<AsyncTask*> tasks = parkedTasks();
  ASSERT_EQ(tasks.size(), static_cast<size_t>(kTasks));
  AsyncTaskQueue::TaskSet set;
  // wins[round % 2][task]: each racer adds 1 for a task it took.
  std::atomic<int> wins[kTasks];
  std::atomic<int> round{0};
  std::atomic<int> finished{0};
  std::atomic<bool> stop{false};
  auto racer = [&](bool consumer) {
    for (int seen = 0;;) {
      int r;
      // Spin first, so the racers start a round together; then give way, for a small machine.
      for (int spins = 0; (r = round.load(std::memory_order_acquire)) == seen; ++spins) {
        if (stop.load(std::memory_order_acquire)) return;
        if (spins > 1000) std::this_thread::yield();
      }
      seen = r;
      for (int i = 0; i < kTasks; ++i) {
        const bool won = consumer ? set.insertByConsumer(tasks[i]) : set.insert(tasks[i]);
        if (won) wins[i].fetch_add(1, std::memory_order_relaxed);
      }
      finished.fetch_add(1, std::memory_order_acq_rel);
    }
  };
  std::vector<std::thread> racers;
  racers.emplace_back(racer, true);
  for (int f = 0; f < kForeign; ++f) racers.emplace_back(racer, false);
  const int kRacers = 1 + kForeign;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int doubleWins = 0;
  int rounds = 0;
  for (; rounds < 20000 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    for (std::atomic<int>& w : wins) w.store(0, std::memory_order_relaxed);
    finished.store(0, std::memory_order_relaxed);
    round.store(rounds + 1, std::memory_order_release);
    for (int spins = 0; finished.load(std::memory_order_acquire) < kRacers; ++spins) {
      if (spins > 1000) std::this_thread::yield();
    }
    for (int i = 0; i < kTasks; ++i) {
      const int w = wins[i].load(std::memory_order_relaxed);
      if (w != 1) ++doubleWins;
      // Whoever took it, it is a member once; taking it out lets the next round race again.
      EXPECT_TRUE(set.erase(tasks[i]));
    }
    EXPECT_EQ(set.size(), 0u);
    if (doubleWins) break;
  }
  stop.store(true, std::memory_order_release);
  for (std::thread& t : racers) t.join();
  EXPECT_EQ(doubleWins, 0) << "after " << rounds << " rounds";
  list.releaseAll();
  ASSERT_TRUE(m_harness.waitAllDone());
}

// The waiter list links its tasks through the tasks themselves and keeps a tail: taking tasks
// out at the head, the tail or in between, and parking more behind them afterwards, keeps the
// others in parking order, and each task is woken once.
TEST_F(AsyncTaskControlTest, WaiterListKeepsParkingOrderWhicheverTasksAreCancelled) {
  struct Case {
    const char* name;
    std::vector<int> cancelled;  // positions among the five parked first, in the order cancelled
  };
  const Case cases[] = {
      {"head", {0}},
      {"tail", {4}},
      {"middle", {2}},
      {"tail, then the new tail", {4, 3}},
      {"head and tail", {0, 4}},
      {"all but the middle", {1, 0, 3, 4}},
      {"all", {2, 0, 4, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestWaitList list(Normal);
    const int base = static_cast<int>(m_startedCount);
    const size_t resumedBefore = resumed().size();
    parkTasks(list, Normal, 5, ITimer::NEVER);
    for (int pos : c.cancelled) EXPECT_EQ(list.cancel(parkedTasks()[base + pos]), RC_SUCCESS);
    EXPECT_EQ(list.size(), 5u - c.cancelled.size());
    // Parked behind whatever is left, the tail included.
    parkTasks(list, Normal, 2, ITimer::NEVER);
    EXPECT_EQ(list.size(), 7u - c.cancelled.size());
    // Walked as the standard algorithms walk it: every task left is found, and the walk ends.
    // (A cancelled task may have ended and its address been reused: only those left are looked up.)
    EXPECT_EQ(list.countedSize(), list.size());
    for (int pos = 0; pos < 7; ++pos) {
      if (std::find(c.cancelled.begin(), c.cancelled.end(), pos) == c.cancelled.end()) {
        EXPECT_TRUE(list.holds(parkedTasks()[base + pos])) << "position " << pos;
      }
    }
    ASSERT_TRUE(waitUntil([&] { return resumed().size() == resumedBefore + c.cancelled.size(); }));
    list.releaseAll();
    ASSERT_TRUE(m_harness.waitAllDone());
    std::vector<std::pair<int, RcStatus>> expected;
    for (int pos : c.cancelled) expected.push_back({base + pos, RC_ABORTED});
    for (int pos = 0; pos < 7; ++pos) {
      if (std::find(c.cancelled.begin(), c.cancelled.end(), pos) == c.cancelled.end())
        expected.push_back({base + pos, RC_SUCCESS});
    }
    const std::vector<Resumed> all = resumed();
    std::vector<std::pair<int, RcStatus>> got;
    for (size_t k = resumedBefore; k < all.size(); ++k) got.push_back({all[k].index, all[k].rc});
    EXPECT_EQ(expected, got);
    EXPECT_EQ(list.size(), 0u);
  }
}

TEST_F(AsyncTaskControlTest, TimeOutScanSkipsUnexpiredAndNeverDeadlines) {
  TestWaitList list(Normal);
  parkTasks(list, Normal, 2, ITimer::NEVER);
  EXPECT_EQ(list.timeOutOne(), RC_OBJECT_DOESNT_EXIST) << "NEVER never expires";
  // A deadline equal to the clock's reading is not expired yet; one before it is.
  bool sawEqual = false;
  for (int attempt = 0; attempt < 1000 && !sawEqual; ++attempt) {
    const u64 now = nowMs();
    m_tasks[1]->m_endTimeForWaitingOperation = now;
    const RcStatus rc = list.timeOutOne();
    if (nowMs() == now) {
      EXPECT_EQ(rc, RC_OBJECT_DOESNT_EXIST);
      sawEqual = true;
    } else if (rc == RC_SUCCESS) {
      break;  // the clock moved on and the waiter expired; nothing more to learn here
    }
  }
  if (list.size() == 2) {
    m_tasks[1]->m_endTimeForWaitingOperation = nowMs() - 1;
    EXPECT_EQ(list.timeOutOne(), RC_SUCCESS);
  }
  EXPECT_EQ(list.size(), 1u) << "the NEVER waiter keeps its place";
  list.releaseAll();
  ASSERT_TRUE(m_harness.waitAllDone());
  const auto r = resumed();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].index, 1);
  EXPECT_EQ(r[0].rc, RC_TIME_OUT);
  EXPECT_EQ(r[1].index, 0);
  EXPECT_EQ(r[1].rc, RC_SUCCESS);
}

TEST_F(AsyncTaskControlTest, TimedWaitIsWokenByTimerPassAfterDeadline) {
  struct Case {
    u64 timeoutMs;
  };
  for (const Case c : {Case{50}, Case{0}, Case{250}}) {
    SCOPED_TRACE(c.timeoutMs);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_resumed.clear();
      m_tasks.clear();
      m_parkedAt.clear();
      m_startedCount = 0;
    }
    TestWaitList list(Normal);
    parkTasks(list, Normal, 1, c.timeoutMs);
    ASSERT_TRUE(m_harness.waitAllDone());
    const auto r = resumed();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].rc, RC_TIME_OUT);
    const u64 waited = r[0].atMs - m_parkedAt[0];
    EXPECT_GT(waited, c.timeoutMs) << "deadlines compare strictly";
    EXPECT_LT(waited, c.timeoutMs + 3000) << "a pass runs every 100 ms";
  }
}

// An object the control's timer calls; answers by a configurable rule and counts calls.
class ProbeObject : public AsyncTaskControl::TimerWaitingObject {
 public:
  std::atomic<int> m_calls{0};
  std::atomic<bool> m_keep{true};
  std::atomic<bool> m_readdOnCall{false};
  std::atomic<bool> m_removed{false};
  std::atomic<int> m_callsAfterRemoved{0};
  AsyncTaskControl* m_control = AsyncTaskControlPriority::getControl(Normal);

  bool timerCalled(u64) override {
    if (m_removed.load()) m_callsAfterRemoved++;
    m_calls++;
    if (m_readdOnCall.exchange(false)) m_control->addToTimer(this);
    return m_keep.load();
  }
};

TEST_F(AsyncTaskControlTest, ObjectAnsweringFalseLeavesTheTimer) {
  ProbeObject probe;
  probe.m_keep = false;
  const size_t before = probe.m_control->timerObjectCount();
  probe.m_control->addToTimer(&probe);
  probe.m_control->addToTimer(&probe);
  EXPECT_EQ(probe.m_control->timerObjectCount(), before + 1) << "one entry per object";
  ASSERT_TRUE(waitUntil([&] { return probe.m_control->timerObjectCount() == before; }));
  EXPECT_EQ(probe.m_calls.load(), 1);
}

TEST_F(AsyncTaskControlTest, ReRegisteringDuringPassKeepsTheEntry) {
  ScopedLogCapture capture(InfoLevel);
  ProbeObject probe;
  probe.m_keep = false;
  probe.m_readdOnCall = true;
  probe.m_control->addToTimer(&probe);
  std::ostringstream line;
  line << static_cast<const void*>(&probe) << " is not a remove candidate anymore";
  ASSERT_TRUE(waitUntil([&] { return capture->contains(line.str()); }));
  // Registered again, answered false again: removed by the next pass.
  ASSERT_TRUE(waitUntil([&] { return probe.m_calls.load() >= 2; }));
  probe.m_control->removeFromTimer(&probe);
}

TEST_F(AsyncTaskControlTest, RemoveFromTimerWaitsUntilNoPassCallsTheObject) {
  std::vector<std::unique_ptr<ProbeObject>> probes;
  for (int i = 0; i < 8; ++i) {
    probes.emplace_back(new ProbeObject());
    probes.back()->m_control->addToTimer(probes.back().get());
  }
  ASSERT_TRUE(waitUntil([&] { return probes.back()->m_calls.load() >= 1; }));
  std::vector<std::thread> destroyers;
  for (auto& probe : probes) {
    destroyers.emplace_back([&probe] {
      const auto start = std::chrono::steady_clock::now();
      probe->m_control->removeFromTimer(probe.get());
      probe->m_removed = true;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    });
  }
  for (auto& t : destroyers) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(350));  // room for passes that must not call
  for (auto& probe : probes) EXPECT_EQ(probe->m_callsAfterRemoved.load(), 0);
  // Removing an object that is not registered returns at once.
  probes[0]->m_control->removeFromTimer(probes[0].get());
}

TEST_F(AsyncTaskControlTest, ReAddingACanceledEntryIsReported) {
  ScopedLogCapture capture(AssertLevel);
  ProbeObject probe;
  AsyncTaskControl* control = probe.m_control;
  control->addToTimer(&probe);
  std::thread destroyer([&] { control->removeFromTimer(&probe); });
  ASSERT_TRUE(waitUntil([&] {
    Guard guard(control->m_timerSetMutex);
    auto it = control->m_timerWaitingObjectsMap.find(&probe);
    return it == control->m_timerWaitingObjectsMap.end() || it->second.m_canceled;
  }));
  control->addToTimer(&probe);
  destroyer.join();
  bool reported = false;
  for (const std::string& text : capture->textsAt(AssertLevel)) {
    reported |=
        text.find("!it->second.m_canceled failed. can't re-add a canceled timer") != std::string::npos;
  }
  // Rarely a pass removes the entry between the cancel and the second add: then that add made a
  // new entry, which is not an error, and goes the usual way.
  if (!reported) control->removeFromTimer(&probe);
}

TEST_F(AsyncTaskControlTest, InvalidPriorityGivesNoControl) {
  ScopedLogCapture capture(AssertLevel);
  EXPECT_EQ(AsyncTaskControlPriority::getControl(static_cast<AsyncTaskPriority>(7)), nullptr);
  const auto texts = capture->textsAt(AssertLevel);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find(": validatePriority(priority) failed.  priority=Unknown "), std::string::npos)
      << texts[0];
  EXPECT_EQ(texts[0].rfind(" AsyncTaskPriority.cpp ", 0), 0u) << texts[0];
}

TEST_F(AsyncTaskControlTest, PriorityMismatchIsReportedUnlessSwitchedOff) {
  struct Case {
    const char* setting;
    bool reported;
  };
  for (const Case c : {Case{"2", true}, Case{"1", false}, Case{"", true}}) {
    SCOPED_TRACE(c.setting);
    if (*c.setting) {
      Tweaks::instance()->set("t_AsyncTaskAssertOnWrongPriority", c.setting);
    } else {
      Tweaks::instance()->clear("t_AsyncTaskAssertOnWrongPriority");
    }
    AsyncTaskControlPriority::resetPriorityValidation();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_tasks.clear();
    }
    TestWaitList lowList(Low);
    parkTasks(lowList, Low, 1, ITimer::NEVER);
    ScopedLogCapture capture(AssertLevel);
    AsyncTaskControl::validateAsyncTaskPriority(Normal, m_tasks[0]);
    const auto texts = capture->textsAt(AssertLevel);
    if (c.reported) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_NE(
          texts[0].find("validationPriority == asyncTask->m_priority failed. AsyncTaskControl wrong priority "
                        "supplied validationPriority=Normal  asyncTask->m_priority=Low "),
          std::string::npos)
          << texts[0];
    } else {
      EXPECT_TRUE(texts.empty());
    }
    lowList.releaseAll();
    ASSERT_TRUE(waitUntil([&] { return lowList.size() == 0; }));
  }
  Tweaks::instance()->clear("t_AsyncTaskAssertOnWrongPriority");
  AsyncTaskControlPriority::resetPriorityValidation();
  ASSERT_TRUE(m_harness.waitAllDone());
}

TEST_F(AsyncTaskControlTest, PriorityNames) {
  struct Case {
    int value;
    const char* text;
  };
  for (const Case c :
       {Case{0, "Normal"}, Case{1, "Low"}, Case{2, "Lowest"}, Case{3, "Unknown"}, Case{-1, "Unknown"}}) {
    std::ostringstream out;
    out << static_cast<AsyncTaskPriority>(c.value);
    EXPECT_EQ(out.str(), c.text);
  }
}

// Queue IDs index the control's registry array, and the waiter-list operations count a parked
// task in a waiter registry: an ID outside those, or a null task or list, is refused on the
// caller's thread instead of reading past the array or corrupting the ready queue.
class AsyncTaskControlMisuseDeathTest : public DeathCaseTest {};

TEST_P(AsyncTaskControlMisuseDeathTest, FatalAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().body(), GetParam().message);
}

AsyncTaskControl* normalControl() { return AsyncTaskControlPriority::getControl(Normal); }
AsyncTaskQueue::AsyncTaskQueueID queueId(int id) { return static_cast<AsyncTaskQueue::AsyncTaskQueueID>(id); }
// Never dereferenced: every case below is refused before the task is looked at.
AsyncTask* fakeTask() {
  static char storage[sizeof(void*)];
  return reinterpret_cast<AsyncTask*>(storage);
}
AsyncTaskControl::ListType* deathList() {
  static AsyncTaskControl::ListType* list = new AsyncTaskControl::ListType("DeathTestList");
  return list;
}

const char kQueueIdRange[] =
    "Assertion \\(queueID >= 0 && queueID < AsyncTaskQueue::ASYNC_TASK_Q__NUM\\) failed AsyncTaskControl.cpp";
const char kWaiterQueueId[] =
    "Assertion \\(queueID >= AsyncTaskQueue::ASYNC_TASK_Q_ID__RWLOCK && queueID <= "
    "AsyncTaskQueue::ASYNC_TASK_Q_ID__USER\\) failed AsyncTaskControl.cpp";

INSTANTIATE_TEST_SUITE_P(
    Control, AsyncTaskControlMisuseDeathTest,
    ::testing::Values(
        DeathCase{
            "CreateWithIdPastTheRegistries",
            [] { normalControl()->createAsyncTask(queueId(AsyncTaskQueue::ASYNC_TASK_Q__NUM), nullptr); },
            kQueueIdRange},
        DeathCase{"CreateWithId99", [] { normalControl()->createAsyncTask(queueId(99), nullptr); },
                  kQueueIdRange},
        DeathCase{"CreateWithNegativeId", [] { normalControl()->createAsyncTask(queueId(-1), nullptr); },
                  kQueueIdRange},
        DeathCase{
            "EnqueueNullTask",
            [] { normalControl()->enqueue(nullptr, deathList(), AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM); },
            "Assertion \\(task\\) failed AsyncTaskControl.cpp"},
        DeathCase{"EnqueueNullList",
                  [] { normalControl()->enqueue(fakeTask(), nullptr, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM); },
                  "Assertion \\(list\\) failed AsyncTaskControl.cpp"},
        DeathCase{"EnqueueOnTheReadyQueueId",
                  [] {
                    normalControl()->enqueue(fakeTask(), deathList(),
                                             AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL);
                  },
                  kWaiterQueueId},
        DeathCase{"EnqueueWithIdPastTheRegistries",
                  [] { normalControl()->enqueue(fakeTask(), deathList(), queueId(6)); }, kWaiterQueueId},
        DeathCase{
            "DequeueWithNotValidId",
            [] { normalControl()->dequeue(deathList(), AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID); },
            kWaiterQueueId},
        DeathCase{"CancelWaiterWithId99",
                  [] { normalControl()->cancelWaiter(nullptr, deathList(), queueId(99)); }, kWaiterQueueId},
        DeathCase{
            "CancelAllWaitersWithNullList",
            [] { normalControl()->cancelAllWaiters(nullptr, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM, false); },
            "Assertion \\(list\\) failed AsyncTaskControl.cpp"},
        DeathCase{"EnqueueToReadyQueueNullTask",
                  [] {
                    normalControl()->enqueueToReadyQueue(
                        nullptr, AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, RC_SUCCESS);
                  },
                  "Assertion \\(asyncTask\\) failed AsyncTaskControl.cpp"},
        DeathCase{"EnqueueToReadyQueueWithId6",
                  [] { normalControl()->enqueueToReadyQueue(fakeTask(), queueId(6), RC_SUCCESS); },
                  kQueueIdRange},
        DeathCase{"DequeueFromReadyQueueWithId99",
                  [] { normalControl()->dequeueFromReadyQueue(queueId(99)); }, kQueueIdRange},
        DeathCase{"GetQueueWithIdPastTheRegistries",
                  [] { normalControl()->getAsyncTaskQueue(queueId(AsyncTaskQueue::ASYNC_TASK_Q__NUM)); },
                  kQueueIdRange},
        DeathCase{"GetQueueWithNegativeId", [] { normalControl()->getAsyncTaskQueue(queueId(-1)); },
                  kQueueIdRange}),
    deathCaseName);

// A task in a waiter list is linked through itself: putting it on a second list (it would be
// woken twice) is refused where it happens, on the thread that does it.
TEST(AsyncTaskControlMisuseDeathTest, TaskPutOnASecondWaiterListIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        static AsyncTaskControl::ListType first("DeathTestFirstList");
        static AsyncTaskControl::ListType second("DeathTestSecondList");
        AsyncFrame* frame = AsyncFrameCallback<LambdaTask>::create(
            nullptr,
            new LambdaTask(
                [](FrameGuard& g, AsyncTask* task) {
                  normalControl()->enqueue(task, &first, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM);
                  normalControl()->enqueue(task, &second, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM);
                  g.execute(RC_WAIT);
                },
                nullptr),
            &LambdaTask::frame, "RcStatus LambdaTask::frame(AsyncTask*, AsyncFrame*)");
        normalControl()->createAsyncTask(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, frame);
        std::this_thread::sleep_for(std::chrono::seconds(20));
      },
      "is put on a waiter list while it is on one already.*Assertion \\(inNoOtherWaiterList\\) failed "
      "AsyncTask.cpp");
}

// A frame that parks its task and then finishes anyway would leave the list linking through the
// deleted task: the task's end is refused while it is on a waiter list.
TEST(AsyncTaskControlMisuseDeathTest, TaskEndingWhileOnAWaiterListIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        static AsyncTaskControl::ListType list("DeathTestList");
        AsyncFrame* frame = AsyncFrameCallback<LambdaTask>::create(
            nullptr,
            new LambdaTask(
                [](FrameGuard& g, AsyncTask* task) {
                  if (g.getState() != ASYNC_FRAME_STATE__INIT) return;
                  normalControl()->enqueue(task, &list, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM);
                  g.setState(ASYNC_FRAME_STATE__END);
                  g.execute(RC_SUCCESS);
                },
                nullptr),
            &LambdaTask::frame, "RcStatus LambdaTask::frame(AsyncTask*, AsyncFrame*)");
        normalControl()->createAsyncTask(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, frame);
        std::this_thread::sleep_for(std::chrono::seconds(20));
      },
      "ends while it is on a waiter list.*Assertion \\(m_waitNext == nullptr\\) failed AsyncTask.cpp");
}

// A task created into a registry other than the ready queue is never dispatched: that is
// reported. It then waits there for ever, so each case runs in a child process.
TEST(AsyncTaskControlMisuseDeathTest, CreateIntoAWaiterRegistryIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int id = AsyncTaskQueue::ASYNC_TASK_Q_ID__RWLOCK; id <= AsyncTaskQueue::ASYNC_TASK_Q_ID__USER; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EXIT(
        {
          AsyncFrame* frame = AsyncFrameCallback<LambdaTask>::create(
              nullptr, new LambdaTask([](FrameGuard& g, AsyncTask*) { g.execute(RC_SUCCESS); }, nullptr),
              &LambdaTask::frame, "RcStatus LambdaTask::frame(AsyncTask*, AsyncFrame*)");
          normalControl()->createAsyncTask(queueId(id), frame);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        " AsyncTaskControl.cpp [0-9]+: queueID == AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL failed\\. the "
        "task will never run queueID=" +
            std::to_string(id) + " ");
  }
}

}  // namespace
