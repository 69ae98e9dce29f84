// Tests of AsyncTaskEvent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "AsyncTaskSync.h"
#include "MemWatchedContainer.h"
#include "SyncTestUtil.h"

namespace {

// Runs AsyncTaskEvent against real tasks and checks the code each task gets, the order in which
// tasks resume, and the signal and waiter count left behind. Most tests go through waitInTask,
// which starts a task that waits on the event and returns its probe once the first answer is in,
// so tasks park in call order. The test then sets, pulses, resets or cancels from its own thread
// and polls the probes for the final code. Two tables drive the state and time-out cases, while
// the stress and death tests start their tasks directly. Waiters left over must be released before
// an event goes out of scope.
constexpr u32 kPark = AsyncTaskEvent::EVENT_WAIT_PARK;
constexpr u32 kManual = AsyncTaskEvent::EVENT_MANUAL_RESET;
// Auto-reset has no bit of its own: it is the absence of the manual-reset bit.
constexpr u32 kAuto = 0;

class EventTest : public AsyncTestFixture {
 protected:
  // Waits for the tasks first, because they write to probes owned by m_probes, which is destroyed
  // with the fixture.
  void TearDown() override {
    EXPECT_TRUE(m_harness.waitAllDone()) << "tasks still running at the end of the test";
    AsyncTestFixture::TearDown();
  }

  // Starts a task that waits on the event, and blocks until waitFor has given its first code; -1
  // means no answer yet. A caller that sees RC_WAIT can therefore count on the task being in the
  // waiter list already, and successive calls park in call order. The event is captured by
  // reference, so it has to outlive the wait.
  WaitProbe* waitInTask(AsyncTaskEvent& event, u32 flags, u64 timeout) {
    WaitProbe* probe = m_probes.add();
    startProbe(m_harness, Normal, probe,
               [&event, flags, timeout](AsyncTask* t) { return event.waitFor(t, flags, timeout); });
    EXPECT_TRUE(waitUntil([probe] { return probe->firstRc.load() != -1; }));
    return probe;
  }

  TaskHarness m_harness;
  ProbeSet m_probes;
};

// ---------------------------------------------------------------------------------------------
// Every mode and signal state against every operation, with and without parked tasks.

enum EventOp { EV_WAIT_PARK, EV_WAIT_NO_PARK, EV_SET, EV_PULSE, EV_RESET };

// One case: the state to build, the single operation to apply and the state expected afterwards. A
// new operation needs both an EventOp value and a branch in the switch of StateTable.
struct EventRow {
  const char* name;
  u32 mode;
  bool signaled;
  int parked;
  EventOp op;
  // Argument of set or pulse; the wait and reset rows leave it unused at 0.
  int tasksNum;
  int expectRc;  // of waitFor; -1 for the other operations
  bool expectSignaled;
  // Must not exceed parked, since it is subtracted from it and used to index the parked probes.
  int expectReleased;  // the first parked tasks resumed with RC_SUCCESS
};

// The count given to set or pulse matters only in auto-reset mode: with three tasks parked, set(1)
// on a manual-reset event frees all three, while on an auto-reset event it frees one. An
// auto-reset set that frees somebody on a clear event leaves it clear; one that frees nobody,
// including set(0) with three parked, leaves it signalled. A pulse ends clear in either mode.
const EventRow kEventRows[] = {
    {"manual, clear: wait parks", kManual, false, 0, EV_WAIT_PARK, 0, RC_WAIT, false, 0},
    {"manual, clear: wait without park bit is refused", kManual, false, 0, EV_WAIT_NO_PARK, 0, RC_ERROR,
     false, 0},
    {"manual, clear: set signals and releases all", kManual, false, 3, EV_SET, 1, -1, true, 3},
    {"manual, clear: set with nobody parked signals", kManual, false, 0, EV_SET, 1, -1, true, 0},
    {"manual, clear: pulse releases all, stays clear", kManual, false, 3, EV_PULSE, 1, -1, false, 3},
    {"manual, clear: reset changes nothing", kManual, false, 2, EV_RESET, 0, -1, false, 0},
    {"manual, signalled: wait goes on, stays signalled", kManual, true, 0, EV_WAIT_PARK, 0, RC_SUCCESS, true,
     0},
    {"manual, signalled: wait without park bit goes on", kManual, true, 0, EV_WAIT_NO_PARK, 0, RC_SUCCESS,
     true, 0},
    {"manual, signalled: set releases the parked, stays signalled", kManual, true, 3, EV_SET, 1, -1, true, 3},
    {"manual, signalled: set with nobody parked", kManual, true, 0, EV_SET, 1, -1, true, 0},
    {"manual, signalled: pulse releases the parked and clears", kManual, true, 3, EV_PULSE, 1, -1, false, 3},
    {"manual, signalled: pulse with nobody parked clears", kManual, true, 0, EV_PULSE, 1, -1, false, 0},
    {"manual, signalled: reset clears", kManual, true, 0, EV_RESET, 0, -1, false, 0},
    {"auto, clear: wait parks", kAuto, false, 0, EV_WAIT_PARK, 0, RC_WAIT, false, 0},
    {"auto, clear: wait without park bit is refused", kAuto, false, 0, EV_WAIT_NO_PARK, 0, RC_ERROR, false,
     0},
    {"auto, clear: set(1) releases the first only", kAuto, false, 3, EV_SET, 1, -1, false, 1},
    {"auto, clear: set(2) releases two", kAuto, false, 3, EV_SET, 2, -1, false, 2},
    {"auto, clear: set with nobody parked leaves a signal", kAuto, false, 0, EV_SET, 1, -1, true, 0},
    {"auto, clear: set(0) releases nobody and signals", kAuto, false, 3, EV_SET, 0, -1, true, 0},
    {"auto, clear: pulse(1) releases the first, stays clear", kAuto, false, 3, EV_PULSE, 1, -1, false, 1},
    {"auto, clear: pulse with nobody parked stays clear", kAuto, false, 0, EV_PULSE, 1, -1, false, 0},
    {"auto, clear: reset changes nothing", kAuto, false, 1, EV_RESET, 0, -1, false, 0},
    {"auto, signalled: wait consumes the signal", kAuto, true, 0, EV_WAIT_PARK, 0, RC_SUCCESS, false, 0},
    {"auto, signalled: wait without park bit consumes it", kAuto, true, 0, EV_WAIT_NO_PARK, 0, RC_SUCCESS,
     false, 0},
    {"auto, signalled: set releases one parked, stays signalled", kAuto, true, 3, EV_SET, 1, -1, true, 1},
    {"auto, signalled: set with nobody parked stays signalled", kAuto, true, 0, EV_SET, 1, -1, true, 0},
    {"auto, signalled: pulse releases one parked and clears", kAuto, true, 3, EV_PULSE, 1, -1, false, 1},
    {"auto, signalled: pulse with nobody parked clears", kAuto, true, 0, EV_PULSE, 1, -1, false, 0},
    {"auto, signalled: reset clears", kAuto, true, 2, EV_RESET, 0, -1, false, 0},
};

// Each row gets its own event. The row's state is built with tasks parked first and the signal
// raised second, because a wait on a signalled event would go straight on instead of parking.
TEST_F(EventTest, StateTable) {
  for (const EventRow& row : kEventRows) {
    SCOPED_TRACE(row.name);
    AsyncTaskEvent event(Normal);
    EXPECT_TRUE(event.isManualReset()) << "a new event is manual-reset";
    EXPECT_FALSE(event.isSignaled()) << "a new event is not signalled";
    event.setMode(row.mode);
    std::vector<WaitProbe*> parked;
    for (int i = 0; i < row.parked; ++i) parked.push_back(waitInTask(event, kPark, kNever));
    if (row.signaled) {
      if (row.parked > 0) {
        // Signalled with tasks parked: only an auto-reset set(0) leaves the event so.
        event.setMode(kAuto);
        event.set(0);
        event.setMode(row.mode);
      } else {
        // With nobody parked, set(1) leaves the signal up in both modes, so no mode switch is
        // needed here.
        event.set(1);
      }
    }
    // The setup is asserted before the operation runs, so a row that failed to reach its starting
    // state is not mistaken for a wrong result.
    ASSERT_EQ(event.isSignaled(), row.signaled);
    ASSERT_EQ(event.getWaitersCount(), static_cast<size_t>(row.parked));

    int rc = -1;
    // Tasks that should still be parked afterwards. For auto-reset set(2) with three parked this
    // is 3 - 2 = 1; a wait row starts at 0 and goes up to 1 below if its own task parks.
    size_t expectWaiters = row.parked - row.expectReleased;
    switch (row.op) {
      case EV_WAIT_PARK:
      case EV_WAIT_NO_PARK: {
        WaitProbe* p = waitInTask(event, row.op == EV_WAIT_PARK ? kPark : 0, kNever);
        rc = p->firstRc.load();
        if (rc == RC_WAIT) {
          // The new waiter joins the list so that the cancelAll check further down covers it too.
          parked.push_back(p);
          ++expectWaiters;
        }
        break;
      }
      case EV_SET:
        event.set(row.tasksNum);
        break;
      case EV_PULSE:
        event.pulse(row.tasksNum);
        break;
      case EV_RESET:
        event.reset();
        break;
    }
    EXPECT_EQ(rc, row.expectRc);
    EXPECT_EQ(event.isSignaled(), row.expectSignaled);
    EXPECT_EQ(event.getWaitersCount(), expectWaiters);
    EXPECT_EQ(event.isManualReset(), row.mode == kManual);
    std::vector<size_t> order;
    // The released tasks must be the ones parked earliest, so they are the first entries of
    // parked, and their resume numbers must rise in the same order.
    for (int i = 0; i < row.expectReleased; ++i) {
      WaitProbe* p = parked[i];
      ASSERT_TRUE(waitUntil([p] { return p->done(); }));
      EXPECT_EQ(p->finalRc.load(), RC_SUCCESS);
      if (i > 0) {
        EXPECT_LT(parked[i - 1]->resumeSeq.load(), p->resumeSeq.load()) << "released in parking order";
      }
    }
    // Frees the remaining waiters before the event is destroyed at the end of the iteration. It
    // also proves who was left: a task released wrongly would have ended with RC_SUCCESS, not
    // RC_ABORTED.
    event.cancelAll();
    for (size_t i = row.expectReleased; i < parked.size(); ++i) {
      WaitProbe* p = parked[i];
      ASSERT_TRUE(waitUntil([p] { return p->done(); }));
      EXPECT_EQ(p->finalRc.load(), RC_ABORTED) << "was still parked";
    }
    EXPECT_EQ(event.isSignaled(), row.expectSignaled) << "cancelAll keeps the signal";
  }
}

// Changes the mode both with a signal up and with a task parked: the first must keep the signal,
// the second must neither invent one nor lose the waiter.
TEST_F(EventTest, SetModeKeepsTheSignal) {
  AsyncTaskEvent event(Normal);
  event.set(1);
  event.setMode(kAuto | 0x2);  // other bits are ignored
  EXPECT_FALSE(event.isManualReset());
  EXPECT_TRUE(event.isSignaled());
  WaitProbe* first = waitInTask(event, kPark, kNever);
  // The first wait uses up the signal carried over from manual-reset mode, which is why the second
  // one has to park.
  EXPECT_EQ(first->firstRc.load(), RC_SUCCESS) << "one signal left for one waiter";
  WaitProbe* second = waitInTask(event, kPark, kNever);
  EXPECT_EQ(second->firstRc.load(), RC_WAIT);
  event.setMode(kManual);
  // The signal was consumed before the switch, so going back to manual-reset must not bring it
  // back; the parked task needs the next set.
  EXPECT_FALSE(event.isSignaled());
  event.set(1);
  ASSERT_TRUE(waitUntil([second] { return second->done(); }));
  EXPECT_EQ(second->finalRc.load(), RC_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Timed waits on an auto-reset event.

struct EventTimeoutRow {
  const char* name;
  u64 timeout;
  int setAfterMs;  // -1: never set
  RcStatus expect;
};

const EventTimeoutRow kEventTimeoutRows[] = {
    {"never set: times out", 50, -1, RC_TIME_OUT},
    {"time-out 0 still parks, then times out", 0, -1, RC_TIME_OUT},
    {"deadline between two passes", 250, -1, RC_TIME_OUT},
    {"set before the deadline", 10000, 100, RC_SUCCESS},
    {"no deadline waits for the set", kNever, 300, RC_SUCCESS},
    {"set after the deadline leaves the signal", 50, 2000, RC_TIME_OUT},
};

// All rows run side by side, each on its own event, so the test takes about as long as its slowest
// row rather than the sum of them.
TEST_F(EventTest, TimeoutTable) {
  const size_t n = sizeof(kEventTimeoutRows) / sizeof(kEventTimeoutRows[0]);
  std::vector<std::unique_ptr<AsyncTaskEvent>> events;
  std::vector<WaitProbe*> probes;
  std::vector<std::thread> setters;
  for (size_t i = 0; i < n; ++i) {
    events.emplace_back(new AsyncTaskEvent(Normal));
    events.back()->setMode(kAuto);
  }
  for (size_t i = 0; i < n; ++i) {
    probes.push_back(waitInTask(*events[i], kPark, kEventTimeoutRows[i].timeout));
    // The setter starts only after waitInTask has returned, so its delay begins with the task
    // already parked.
    if (kEventTimeoutRows[i].setAfterMs >= 0) {
      AsyncTaskEvent* event = events[i].get();
      // Copied into a local and captured by value, as the thread outlives this pass of the loop.
      const int delay = kEventTimeoutRows[i].setAfterMs;
      setters.emplace_back([event, delay] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        event->set(1);
      });
    }
  }
  // Joining before the checks ensures that the late set, 2000 ms against a 50 ms deadline, has
  // happened by the time its leftover signal is looked for.
  for (auto& t : setters) t.join();
  for (size_t i = 0; i < n; ++i) {
    const EventTimeoutRow& row = kEventTimeoutRows[i];
    SCOPED_TRACE(row.name);
    WaitProbe* p = probes[i];
    ASSERT_TRUE(waitUntil([p] { return p->done(); }));
    EXPECT_EQ(p->firstRc.load(), RC_WAIT);
    EXPECT_EQ(p->finalRc.load(), row.expect);
    if (row.expect == RC_TIME_OUT) {
      // A time-out may not come early, and since deadlines are noticed by a periodic timer pass it
      // may come up to one period late, plus slack for scheduling.
      EXPECT_GT(p->elapsedMs(), row.timeout);
      EXPECT_LE(p->elapsedMs(), row.timeout + kTimerPeriodMs + kSlackMs);
    } else {
      // Only rows expecting RC_SUCCESS get here, and they need a setAfterMs of 0 or more: -1 would
      // turn into a huge unsigned limit and the check would pass for anything.
      EXPECT_LE(p->elapsedMs(), static_cast<u64>(row.setAfterMs) + kSlackMs);
    }
    // A set that wakes the waiter is used up by it. Only the row whose set comes after the
    // time-out finds nobody parked and leaves the event signalled.
    EXPECT_EQ(events[i]->isSignaled(), row.expect == RC_TIME_OUT && row.setAfterMs >= 0);
    EXPECT_EQ(events[i]->getWaitersCount(), 0u);
  }
}

// Parks one task without a deadline and one with 60 ms on the same event. Only the second may time
// out, and the event must then leave the timer although the first is still parked.
TEST_F(EventTest, OnlyTimedWaitersTimeOutAndTheTimerLetsGo) {
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(Normal);
  AsyncTaskEvent event(Normal);
  WaitProbe* untimed = waitInTask(event, kPark, kNever);
  // With no deadline among the waiters, timerCalled is expected to return false.
  EXPECT_FALSE(event.timerCalled(nowMs()));
  WaitProbe* timed = waitInTask(event, kPark, 60);
  ASSERT_TRUE(waitUntil([timed] { return timed->done(); }));
  EXPECT_EQ(timed->finalRc.load(), RC_TIME_OUT);
  // Polled rather than checked once, because the timed task may be seen as done before the event
  // is off the timer. The count belongs to the whole Normal control, so nothing else may be on its
  // timer here.
  EXPECT_TRUE(waitUntil([&] { return control->timerObjectCount() == 0; }, 3000));
  EXPECT_FALSE(untimed->done());
  event.set(1);
  ASSERT_TRUE(waitUntil([untimed] { return untimed->done(); }));
  EXPECT_EQ(untimed->finalRc.load(), RC_SUCCESS);
}

// Time-outs take tasks out of the waiter list at its head, its tail and in between: the untimed
// ones, and those parked after the time-outs, are released in parking order, each once, and the
// list's watched count follows them.
TEST_F(EventTest, TimeOutsFromAnyPositionKeepTheRestInParkingOrder) {
  AsyncTaskEvent event(Normal);
  // The 40 ms entries sit at the head (0), in the middle (2) and at the tail (5), covering each
  // kind of removal from the list.
  const u64 timeouts[] = {40, kNever, 40, kNever, kNever, 40};
  auto watchedItems = [] {
    return MemWatchedContainerDatabase::instance()->snapshot()["AsyncTaskEventQ"].m_items;
  };
  // Later counts are compared with this baseline, so the test does not depend on the watched count
  // starting at zero.
  const size_t itemsBefore = watchedItems();
  std::vector<WaitProbe*> probes;
  for (u64 timeout : timeouts) probes.push_back(waitInTask(event, kPark, timeout));
  EXPECT_EQ(watchedItems(), itemsBefore + 6);
  for (size_t i = 0; i < probes.size(); ++i) {
    if (timeouts[i] == kNever) continue;
    WaitProbe* p = probes[i];
    ASSERT_TRUE(waitUntil([p] { return p->done(); }));
    EXPECT_EQ(p->finalRc.load(), RC_TIME_OUT);
  }
  for (int i = 0; i < 2; ++i) probes.push_back(waitInTask(event, kPark, kNever));
  // Six parked, three timed out and two added: 6 - 3 + 2 = 5.
  EXPECT_EQ(event.getWaitersCount(), 5u);
  EXPECT_EQ(watchedItems(), itemsBefore + 5);
  event.set(1);
  std::vector<WaitProbe*> released;
  for (size_t i = 0; i < probes.size(); ++i) {
    // Probes 6 and 7 were parked later and have no entry in timeouts, so the index test has to
    // come first. The released ones are probes 1, 3, 4, 6 and 7.
    if (i < 6 && timeouts[i] != kNever) continue;
    released.push_back(probes[i]);
    WaitProbe* p = probes[i];
    ASSERT_TRUE(waitUntil([p] { return p->done(); }));
    EXPECT_EQ(p->finalRc.load(), RC_SUCCESS);
  }
  for (size_t k = 1; k < released.size(); ++k)
    EXPECT_LT(released[k - 1]->resumeSeq.load(), released[k]->resumeSeq.load())
        << "released out of order at " << k;
  // Covers the timed-out tasks as well: the later set must not resume them a second time.
  for (WaitProbe* p : probes) EXPECT_EQ(p->resumes.load(), 1);
  EXPECT_EQ(watchedItems(), itemsBefore);
}

TEST_F(EventTest, CancelAllAbortsEveryParkedTaskFrontFirstAndKeepsTheSignal) {
  AsyncTaskEvent event(Normal);
  std::vector<size_t> idx;
  for (int i = 0; i < 3; ++i) {
    // The middle waiter alone has a deadline, far enough away not to expire, so cancelAll has to
    // remove a timed waiter from between untimed ones. The probes are read back through m_probes,
    // where they have the indexes 0 to 2.
    waitInTask(event, kPark, i == 1 ? 60000 : kNever);
    idx.push_back(i);
  }
  event.cancelAll();
  EXPECT_EQ(event.getWaitersCount(), 0u);
  ASSERT_TRUE(m_probes.waitAllDone());
  for (size_t i : idx) EXPECT_EQ(m_probes[i].finalRc.load(), RC_ABORTED);
  EXPECT_EQ(resumeOrder(m_probes, idx), idx);
  EXPECT_FALSE(event.isSignaled());
  EXPECT_FALSE(event.timerCalled(nowMs())) << "the timed waiter left with the others";
  event.set(1);
  event.cancelAll();
  EXPECT_TRUE(event.isSignaled());
}

// ---------------------------------------------------------------------------------------------
// Stress: tasks wait on an auto-reset event with and without deadlines (some only test it);
// ordinary threads set, pulse and cancel all. Every task goes on exactly once with a code the
// event may give, and no set or pulse lets more than one task through.

TEST_F(EventTest, StressEverySignalReleasesAtMostOneAndEveryWaiterGoesOnOnce) {
  constexpr int kTasks = 300;
  constexpr int kSetters = 2;
  constexpr int kSetsPerSetter = 100;
  constexpr int kPulses = 60;
  AsyncTaskEvent event(Normal);
  event.setMode(kAuto);
  std::vector<u64> timeouts;
  std::vector<u32> flags;
  for (int i = 0; i < kTasks; ++i) {
    // Every third task has no deadline; the others get 10 to 409 ms. Task 1 gets 10 + 53 = 63 ms,
    // task 8 gets 10 + 424 % 400 = 34 ms.
    const u64 timeout = (i % 3 == 0) ? kNever : 10 + (i * 53) % 400;
    // Tasks 7, 17, 27 and so on, 30 of the 300, wait without the park bit and get their answer at
    // once.
    const u32 f = (i % 10 == 7) ? 0u : kPark;
    timeouts.push_back(timeout);
    flags.push_back(f);
    WaitProbe* p = m_probes.add();
    startProbe(m_harness, Normal, p,
               [&event, f, timeout](AsyncTask* t) { return event.waitFor(t, f, timeout); });
  }
  std::atomic<int> signals{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSetters; ++s) {
    threads.emplace_back([&, s] {
      // Seeding with the setter's index gives each thread its own repeatable sequence of pauses;
      // how the threads interleave still varies from run to run.
      std::mt19937 rng(s);
      for (int k = 0; k < kSetsPerSetter; ++k) {
        event.set(1);
        signals++;
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      }
    });
  }
  threads.emplace_back([&] {
    for (int k = 0; k < kPulses; ++k) {
      event.pulse(1);
      signals++;
      // Cancels after pulses 20, 40 and 60, while the setters may still be running.
      if (k % 20 == 19) event.cancelAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  for (auto& t : threads) t.join();
  // Every task must have its first answer before the last cancelAll. A task without a deadline
  // that parked after it would have nothing left to wake it.
  ASSERT_TRUE(waitUntil([&] {
    for (int i = 0; i < kTasks; ++i)
      if (m_probes[i].firstRc.load() == -1) return false;
    return true;
  }));
  event.cancelAll();
  ASSERT_TRUE(m_probes.waitAllDone());

  int successes = 0;
  for (int i = 0; i < kTasks; ++i) {
    WaitProbe& p = m_probes[i];
    const int rc = p.finalRc.load();
    // Holds for tasks that never parked too: going straight on counts as one resume.
    EXPECT_EQ(p.resumes.load(), 1) << "task " << i;
    // Without the park bit a task either takes a signal or is refused; it is never in the list, so
    // it can neither time out nor be aborted.
    if (flags[i] == 0) {
      EXPECT_TRUE(rc == RC_SUCCESS || rc == RC_ERROR) << "task " << i << " rc=" << rc;
    } else {
      EXPECT_TRUE(rc == RC_SUCCESS || rc == RC_TIME_OUT || rc == RC_ABORTED) << "task " << i << " rc=" << rc;
    }
    if (timeouts[i] == kNever) {
      EXPECT_NE(rc, RC_TIME_OUT) << "task " << i << " had no deadline";
    }
    if (rc == RC_SUCCESS) ++successes;
  }
  // At most 2 * 100 + 60 = 260 signals were given, and each lets through one task or is still up
  // at the end. Fewer successes are fine: a set on an event already signalled adds nothing, and a
  // pulse with nobody parked is lost.
  EXPECT_LE(successes + (event.isSignaled() ? 1 : 0), signals.load());
  EXPECT_EQ(event.getWaitersCount(), 0u);
}

// ---------------------------------------------------------------------------------------------

TEST(EventDeathTest, DestroyingWithParkedTasksReportsAndLeavesThemParked) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking a
  // process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScopedLogCapture capture(AssertLevel);
        TaskHarness* harness = new TaskHarness;
        WaitProbe* probe = new WaitProbe;
        AsyncTaskEvent* event = new AsyncTaskEvent(Normal);
        startProbe(*harness, Normal, probe,
                   [event](AsyncTask* t) { return event->waitFor(t, kPark, kNever); });
        bool ok = waitUntil([event] { return event->getWaitersCount() == 1; });
        delete event;
        ok = ok && countSoftAsserts(*capture, "AsyncTaskSync.cpp", "m_asyncTasksQ.empty() failed. ") == 1;
        ok = ok && probe->resumes.load() == 0;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
