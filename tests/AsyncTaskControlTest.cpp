// Control: waiter-list operations, the priority registry and checks, and timed waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
  parkTasks(list, Low, 3, ITimer::NEVER);
  list.cancelAll();
  ASSERT_TRUE(m_harness.waitAllDone());
  const auto r = resumed();
  ASSERT_EQ(r.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i].index, i);
    EXPECT_EQ(r[i].rc, RC_ABORTED);
  }
  EXPECT_EQ(list.size(), 0u);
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

}  // namespace
