// Tests of headers/AsyncTaskFutureObserver.h: FrameGuard::executeFuture / executeFutureBool, the
// three observers and doneWaiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskFutureObserver.h"
#include "AsyncTaskPriority.h"
#include "AsyncTestFixture.h"
#include "MemShield.h"
#include "TaskTestUtil.h"
#include "Timer.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kStatusObserver = "AsyncTaskStatusObserver";
const char* const kTimeoutObserver = "AsyncTaskStatusTimeoutObserver";
const char* const kBoolObserver = "AsyncTaskBoolObserver";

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

u64 liveCount(const char* name) { return MemShield::instance()->liveCount(name); }

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

size_t observersAttached(FutureStatus& f) {
  Guard guard(f.m_futureRep->m_guardingMutex);
  return f.m_futureRep->m_observers.size();
}

class FutureObserverTest : public AsyncTestFixture {
 protected:
  TaskHarness m_tasks;
};

// ---- a future that is already set ----

struct PresetCase {
  const char* name;
  u64 timeout;
  RcStatus value;
};
void PrintTo(const PresetCase& c, std::ostream* os) { *os << c.name; }

class ExecuteFutureOnSetFuture : public FutureObserverTest,
                                 public ::testing::WithParamInterface<PresetCase> {};

TEST_P(ExecuteFutureOnSetFuture, ContinuesWithTheValueAndCreatesNoObserver) {
  const PresetCase c = GetParam();
  FutureStatus f(true);
  f.set(c.value);
  const u64 statusBefore = totalAllocs(kStatusObserver);
  const u64 timeoutBefore = totalAllocs(kTimeoutObserver);
  std::atomic<int> seen{-1};
  std::atomic<int> passesInOne{0};
  m_tasks.start(Normal, [&](FrameGuard& guard, AsyncTask*) {
    switch (guard.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        guard.setState(1);
        guard.executeFuture(f, c.timeout);
        break;
      case 1:
        seen.store(guard.getRc());
        passesInOne.fetch_add(1);
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(guard.getRc());
        break;
      default:
        break;
    }
  });
  ASSERT_TRUE(m_tasks.waitAllDone());
  EXPECT_EQ(c.value, seen.load());
  EXPECT_EQ(1, passesInOne.load());
  EXPECT_EQ(statusBefore, totalAllocs(kStatusObserver));
  EXPECT_EQ(timeoutBefore, totalAllocs(kTimeoutObserver));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExecuteFutureOnSetFuture,
                         ::testing::Values(PresetCase{"NeverSuccess", ITimer::NEVER, RC_SUCCESS},
                                           PresetCase{"NeverError", ITimer::NEVER, RC_ERROR},
                                           PresetCase{"TimeoutTimeOutCode", 50, RC_TIME_OUT},
                                           PresetCase{"TimeoutPassThrough", 50, RC_IO_ERROR}),
                         [](const ::testing::TestParamInfo<PresetCase>& info) { return info.param.name; });

// A set future carrying RC_WAIT is reported and then treated as execute(RC_WAIT): the frame parks
// and only an explicit doneWaiting brings it back.
TEST_F(FutureObserverTest, SetFutureHoldingWaitIsReportedAndParksTheFrame) {
  // Nothing holds the task once its step returns RC_WAIT: the dispatch step says so too.
  expectNotParkedReports();
  ScopedLogCapture capture(AssertLevel);
  FutureStatus f(true);
  f.set(RC_WAIT);
  std::atomic<AsyncTask*> parked{nullptr};
  std::atomic<int> resumedWith{-1};
  m_tasks.start(Normal, [&](FrameGuard& guard, AsyncTask* task) {
    switch (guard.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        guard.setState(1);
        guard.executeFuture(f, ITimer::NEVER);
        parked.store(task);
        break;
      case 1:
        resumedWith.store(guard.getRc());
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(RC_SUCCESS);
        break;
      default:
        break;
    }
  });
  ASSERT_TRUE(waitUntil([&] { return parked.load() != nullptr; }));
  // Parked frames keep the task's lock free; reading through it proves the dispatch has ended.
  std::string name;
  u32 state = 0;
  parked.load()->getCurrentFrameNameAndState(name, state);
  EXPECT_EQ(1u, state);
  EXPECT_EQ(-1, resumedWith.load());
  doneWaiting(parked.load(), RC_ERROR);
  ASSERT_TRUE(m_tasks.waitAllDone());
  EXPECT_EQ(RC_ERROR, resumedWith.load());
  const auto lines = capture->textsAt(AssertLevel);
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(isSoftAssertLine(lines[0], "AsyncTaskBooleanObserver.cpp", "rs != RC_WAIT failed. "))
      << lines[0];
  EXPECT_EQ(1u, m_notParked->reports().size());
}

// ---- a future set by another thread after the task parked ----

struct LaterSetCase {
  const char* name;
  u64 timeout;
  RcStatus value;
  const char* observer;
};
void PrintTo(const LaterSetCase& c, std::ostream* os) { *os << c.name; }

class ExecuteFutureSetLater : public FutureObserverTest,
                              public ::testing::WithParamInterface<LaterSetCase> {};

TEST_P(ExecuteFutureSetLater, WakesTheParkedTaskWithTheValue) {
  const LaterSetCase c = GetParam();
  FutureStatus f(true);
  std::atomic<int> seen{-1};
  std::atomic<int> wakes{0};
  m_tasks.start(Normal, [&](FrameGuard& guard, AsyncTask*) {
    switch (guard.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        guard.setState(1);
        guard.executeFuture(f, c.timeout);
        break;
      case 1:
        wakes.fetch_add(1);
        seen.store(guard.getRc());
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(RC_SUCCESS);
        break;
      default:
        break;
    }
  });
  // The observer is attached once it is on the future's list.
  ASSERT_TRUE(waitUntil([&] { return observersAttached(f) == 1; }));
  EXPECT_EQ(1u, liveCount(c.observer));
  EXPECT_EQ(0, wakes.load());
  std::thread setter([&] { f.set(c.value); });
  setter.join();
  ASSERT_TRUE(m_tasks.waitAllDone());
  EXPECT_EQ(c.value, seen.load());
  EXPECT_EQ(1, wakes.load());
  // Whichever observer it was, it is gone once it delivered (the time-out one at the next tick).
  EXPECT_TRUE(waitUntil([&] { return liveCount(c.observer) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecuteFutureSetLater,
    ::testing::Values(LaterSetCase{"NoTimeoutError", ITimer::NEVER, RC_ERROR, kStatusObserver},
                      LaterSetCase{"NoTimeoutSuccess", ITimer::NEVER, RC_SUCCESS, kStatusObserver},
                      LaterSetCase{"LongTimeoutAborted", 60000, RC_ABORTED, kTimeoutObserver},
                      LaterSetCase{"HugeTimeoutSuccess", ITimer::NEVER - 1, RC_SUCCESS, kTimeoutObserver}),
    [](const ::testing::TestParamInfo<LaterSetCase>& info) { return info.param.name; });

// ---- time-outs ----

struct TimeoutCase {
  const char* name;
  u64 timeoutMs;
  int setAfterMs;  // -1: never set during the wait
  RcStatus expected;
  double minWakeMs;
};
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class ExecuteFutureTimeout : public FutureObserverTest, public ::testing::WithParamInterface<TimeoutCase> {};

// After the wake-up the frame parks on a second future and stays there until the time-out
// observer is gone (the tick that deletes it is when a second wake-up would come) and, for a
// timed-out wait, until the first future has been set late. Any extra wake-up would show as a
// second pass in state 1 or as a wrong code in state 2.
TEST_P(ExecuteFutureTimeout, WakesExactlyOnce) {
  const TimeoutCase c = GetParam();
  FutureStatus f(true);
  FutureStatus park(true);
  std::atomic<int> firstRc{-1};
  std::atomic<int> firstWakes{0};
  std::atomic<int> parkRc{-1};
  std::atomic<int> parkWakes{0};
  std::atomic<double> wakeMs{0};
  Clock::time_point start;
  m_tasks.start(Normal, [&](FrameGuard& guard, AsyncTask*) {
    switch (guard.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        start = Clock::now();
        guard.setState(1);
        guard.executeFuture(f, c.timeoutMs);
        break;
      case 1:
        wakeMs.store(msSince(start));
        firstRc.store(guard.getRc());
        firstWakes.fetch_add(1);
        guard.setState(2);
        guard.executeFuture(park, ITimer::NEVER);
        break;
      case 2:
        parkRc.store(guard.getRc());
        parkWakes.fetch_add(1);
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(RC_SUCCESS);
        break;
      default:
        break;
    }
  });
  if (c.setAfterMs >= 0) {
    ASSERT_TRUE(waitUntil([&] { return observersAttached(f) == 1; }));
    // The delay under test, not a synchronization: the task is parked already.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.setAfterMs));
    f.set(RC_PARTIAL_SUCCESS);
  }
  ASSERT_TRUE(waitUntil([&] { return firstWakes.load() == 1; }));
  EXPECT_EQ(c.expected, firstRc.load());
  EXPECT_GE(wakeMs.load(), c.minWakeMs);
  EXPECT_LT(wakeMs.load(), 5000.0);

  ASSERT_TRUE(waitUntil([&] { return liveCount(kTimeoutObserver) == 0; }));
  EXPECT_TRUE(
      waitUntil([&] { return AsyncTaskControlPriority::getControl(Normal)->timerObjectCount() == 0; }));
  if (c.setAfterMs < 0) {
    // A late set finds no observer: set() would call it right here, on this thread.
    f.set(RC_SUCCESS);
  }
  park.set(RC_SHOULD_RETRY);
  ASSERT_TRUE(m_tasks.waitAllDone());
  EXPECT_EQ(1, firstWakes.load());
  EXPECT_EQ(1, parkWakes.load());
  EXPECT_EQ(RC_SHOULD_RETRY, parkRc.load());
}

INSTANTIATE_TEST_SUITE_P(Cases, ExecuteFutureTimeout,
                         ::testing::Values(TimeoutCase{"SetAfter10msOf50ms", 50, 10, RC_PARTIAL_SUCCESS,
                                                       10.0},
                                           TimeoutCase{"NeverSetIn50ms", 50, -1, RC_TIME_OUT, 50.0},
                                           TimeoutCase{"NeverSetZeroTimeout", 0, -1, RC_TIME_OUT, 0.0},
                                           TimeoutCase{"NeverSetIn250ms", 250, -1, RC_TIME_OUT, 250.0}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) { return info.param.name; });

// Creating the time-out observer directly with NEVER is reported, yet the wait still works: the
// set wakes the task and the next pass deletes the observer.
TEST_F(FutureObserverTest, TimeoutObserverWithNeverIsReportedAndStillDelivers) {
  ScopedLogCapture capture(AssertLevel);
  FutureStatus f(true);
  std::atomic<int> seen{-1};
  m_tasks.start(Normal, [&](FrameGuard& guard, AsyncTask* task) {
    switch (guard.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        AsyncTaskStatusTimeoutObserver::create(task, f, ITimer::NEVER);
        guard.setState(1);
        guard.execute(RC_WAIT);
        break;
      case 1:
        seen.store(guard.getRc());
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(RC_SUCCESS);
        break;
      default:
        break;
    }
  });
  ASSERT_TRUE(waitUntil([&] { return observersAttached(f) == 1; }));
  f.set(RC_NET_ERROR);
  ASSERT_TRUE(m_tasks.waitAllDone());
  EXPECT_EQ(RC_NET_ERROR, seen.load());
  const auto lines = capture->textsAt(AssertLevel);
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(isSoftAssertLine(lines[0], "AsyncTaskBooleanObserver.cpp", "endTime != Timer::NEVER failed. "))
      << lines[0];
}

// ---- executeFutureBool ----

struct BoolCase {
  const char* name;
  bool presetBeforeWait;
  bool value;
  RcStatus expected;
};
void PrintTo(const BoolCase& c, std::ostream* os) { *os << c.name; }

class ExecuteFutureBool : public FutureObserverTest, public ::testing::WithParamInterface<BoolCase> {};

TEST_P(ExecuteFutureBool, MapsTheValueToItsCode) {
  const BoolCase c = GetParam();
  FutureBool f(true);
  if (c.presetBeforeWait) f.set(c.value);
  const u64 before = totalAllocs(kBoolObserver);
  std::atomic<int> seen{-1};
  std::atomic<bool> waitStarted{false};
  m_tasks.start(Normal, [&](FrameGuard& guard, AsyncTask*) {
    switch (guard.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        guard.setState(1);
        guard.executeFutureBool(f, RC_SUCCESS, RC_ABORTED);
        waitStarted.store(true);
        break;
      case 1:
        seen.store(guard.getRc());
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(RC_SUCCESS);
        break;
      default:
        break;
    }
  });
  if (!c.presetBeforeWait) {
    ASSERT_TRUE(waitUntil([&] { return waitStarted.load(); }));
    EXPECT_EQ(1u, liveCount(kBoolObserver));
    f.set(c.value);
  }
  ASSERT_TRUE(m_tasks.waitAllDone());
  EXPECT_EQ(c.expected, seen.load());
  EXPECT_EQ(before + (c.presetBeforeWait ? 0 : 1), totalAllocs(kBoolObserver));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExecuteFutureBool,
                         ::testing::Values(BoolCase{"PresetTrue", true, true, RC_SUCCESS},
                                           BoolCase{"PresetFalse", true, false, RC_ABORTED},
                                           BoolCase{"LaterTrue", false, true, RC_SUCCESS},
                                           BoolCase{"LaterFalse", false, false, RC_ABORTED}),
                         [](const ::testing::TestParamInfo<BoolCase>& info) { return info.param.name; });

// ---- races ----

// The setter is aimed at the gap between executeFuture's isSet check and its attach. Which side
// of the gap a round landed on is read back afterwards: no observer allocated means the value was
// there at the check; an observer allocated but never stored on the future's list means attach
// found the value and fired inside create (the gap); a stored observer means set came after
// attach. One signed offset, steered from those outcomes, delays the setter (positive) or the
// task's check (negative) after their common start signal, so that the gap is hit again and
// again. Whatever the outcome, the task must be woken exactly once, with the value.
struct RaceCase {
  const char* name;
  u64 timeout;
  const char* observer;
};
void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class SetBetweenCheckAndAttach : public FutureObserverTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(SetBetweenCheckAndAttach, WakesOnce) {
  const RaceCase c = GetParam();
  enum Outcome { SET_BEFORE_CHECK, SET_IN_GAP, SET_AFTER_ATTACH, OUTCOMES };
  int outcomes[OUTCOMES] = {0, 0, 0};
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::mt19937 rng(12345);
  int offset = 0;
  int rounds = 0;
  for (; rounds < 20000 && Clock::now() < deadline; ++rounds) {
    if (rounds >= 300 && outcomes[SET_IN_GAP] >= 30) break;
    FutureStatus f(true);
    const RcStatus value = static_cast<RcStatus>(rounds % 2 ? RC_SUCCESS : RC_PARTIAL_SUCCESS);
    std::atomic<bool> go{false};
    std::atomic<int> outcome{-1};
    std::atomic<int> wakes{0};
    std::atomic<int> seen{-1};
    const int taskLead = offset < 0 ? -offset : 0;
    const int setterDelay = offset > 0 ? offset : 0;
    TaskHarness tasks;
    tasks.start(Normal, [&](FrameGuard& guard, AsyncTask*) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT: {
          const u64 before = totalAllocs(c.observer);
          guard.setState(1);
          go.store(true, std::memory_order_release);
          for (int i = 0; i < taskLead; ++i) __builtin_ia32_pause();
          guard.executeFuture(f, c.timeout);
          const u64 after = totalAllocs(c.observer);
          if (after == before) {
            outcome.store(SET_BEFORE_CHECK);
          } else {
            outcome.store(observersAttached(f) == 0 ? SET_IN_GAP : SET_AFTER_ATTACH);
          }
          break;
        }
        case 1:
          wakes.fetch_add(1);
          seen.store(guard.getRc());
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(RC_SUCCESS);
          break;
        default:
          break;
      }
    });
    // Spin (the gap is a fraction of a microsecond), but give the core away now and then in case
    // the dispatch thread needs it.
    for (int spins = 0; !go.load(std::memory_order_acquire); ++spins) {
      if (spins % 65536 == 65535) std::this_thread::yield();
    }
    for (int i = 0; i < setterDelay; ++i) __builtin_ia32_pause();
    f.set(value);
    ASSERT_TRUE(tasks.waitAllDone()) << "round " << rounds;
    ASSERT_EQ(1, wakes.load()) << "round " << rounds;
    ASSERT_EQ(value, seen.load()) << "round " << rounds;
    const int o = outcome.load();
    ASSERT_GE(o, 0);
    ++outcomes[o];
    const int step = 1 + std::abs(offset) / 8 + static_cast<int>(rng() % 4);
    if (o == SET_BEFORE_CHECK) offset += step;
    if (o == SET_AFTER_ATTACH) offset -= step;
    // A setter that shares a core with the dispatch thread reacts late, which the walk makes up
    // for with a long lead; bounded, so that a round never spins for more than a few ms.
    offset = std::max(-100000, std::min(100000, offset));
  }
  std::ostringstream summary;
  summary << rounds << " rounds: set before the check " << outcomes[SET_BEFORE_CHECK] << ", in the gap "
          << outcomes[SET_IN_GAP] << ", after attach " << outcomes[SET_AFTER_ATTACH] << ", final offset "
          << offset;
  RecordProperty("outcomes", summary.str());
  std::cout << summary.str() << std::endl;
  // Every round above checked the single wake-up. Whether the gap itself was hit depends on the
  // setter and the dispatch thread running at once (never with one core): say so if it was not.
  if (outcomes[SET_IN_GAP] == 0) GTEST_SKIP() << "the gap was never hit: " << summary.str();
}

INSTANTIATE_TEST_SUITE_P(Cases, SetBetweenCheckAndAttach,
                         ::testing::Values(RaceCase{"StatusObserver", ITimer::NEVER, kStatusObserver},
                                           RaceCase{"TimeoutObserver", 60000, kTimeoutObserver}),
                         [](const ::testing::TestParamInfo<RaceCase>& info) { return info.param.name; });

// Futures set around the deadline, while the timer pass may be detaching: each task is woken
// once, with the value or RC_TIME_OUT, and a set that lost to the time-out wakes nothing.
TEST_F(FutureObserverTest, SetRacingTheTimeOutWakesOnce) {
  constexpr int kTasks = 48;
  constexpr int kRounds = 4;
  int timedOut = 0;
  int delivered = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<FutureStatus> futures;
    std::vector<FutureStatus> parks;
    for (int i = 0; i < kTasks; ++i) {
      futures.emplace_back(true);
      parks.emplace_back(true);
    }
    std::vector<std::atomic<int>> rcs(kTasks);
    std::vector<std::atomic<int>> wakes(kTasks);
    std::vector<std::atomic<int>> parkRcs(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      rcs[i].store(-1);
      wakes[i].store(0);
      parkRcs[i].store(-1);
    }
    TaskHarness tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.start(Normal, [&, i](FrameGuard& guard, AsyncTask*) {
        switch (guard.getState()) {
          case ASYNC_FRAME_STATE__INIT:
            guard.setState(1);
            guard.executeFuture(futures[i], 50);
            break;
          case 1:
            wakes[i].fetch_add(1);
            rcs[i].store(guard.getRc());
            guard.setState(2);
            guard.executeFuture(parks[i], ITimer::NEVER);
            break;
          case 2:
            parkRcs[i].store(guard.getRc());
            guard.setState(ASYNC_FRAME_STATE__END);
            guard.execute(RC_SUCCESS);
            break;
          default:
            break;
        }
      });
    }
    // Spread the sets over 0..250 ms: some before the deadline, some around the first and second
    // passes after it, some after the time-out has been delivered.
    const auto start = Clock::now();
    for (int i = 0; i < kTasks; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 250000 / kTasks));
      futures[i].set(RC_SUCCESS);
    }
    ASSERT_TRUE(waitUntil([&] {
      for (int i = 0; i < kTasks; ++i)
        if (wakes[i].load() == 0) return false;
      return true;
    }));
    ASSERT_TRUE(waitUntil([&] { return liveCount(kTimeoutObserver) == 0; }));
    for (int i = 0; i < kTasks; ++i) parks[i].set(RC_SHOULD_RETRY);
    ASSERT_TRUE(tasks.waitAllDone());
    for (int i = 0; i < kTasks; ++i) {
      EXPECT_EQ(1, wakes[i].load()) << "task " << i;
      EXPECT_TRUE(rcs[i].load() == RC_SUCCESS || rcs[i].load() == RC_TIME_OUT) << rcs[i].load();
      EXPECT_EQ(RC_SHOULD_RETRY, parkRcs[i].load()) << "task " << i;
      (rcs[i].load() == RC_TIME_OUT ? timedOut : delivered)++;
    }
  }
  RecordProperty("timed_out", timedOut);
  RecordProperty("delivered", delivered);
}

// ---- the time-out observer's two "detach fails" rows, made to happen for certain ----

// Delivers nothing to a task; keeps set() (and so the future's guarding mutex) busy for a while.
class SlowObserver : public FutureInternal::FutureObserver<RcStatus> {
 public:
  explicit SlowObserver(int ms) : m_ms(ms) {}
  void update(const RcStatus&) override { std::this_thread::sleep_for(std::chrono::milliseconds(m_ms)); }
  int m_ms;
};

// Records what a frame that waits once and then parks on a second future saw.
struct OneWaitRecord {
  std::atomic<int> firstRc{-1};
  std::atomic<int> firstWakes{0};
  std::atomic<int> parkRc{-1};
  std::atomic<int> parkWakes{0};
};

// State 1 and 2 of such a frame; state INIT is the caller's.
void waitedThenPark(FrameGuard& guard, OneWaitRecord& r, FutureStatus& park) {
  switch (guard.getState()) {
    case 1:
      r.firstRc.store(guard.getRc());
      r.firstWakes.fetch_add(1);
      guard.setState(2);
      guard.executeFuture(park, ITimer::NEVER);
      break;
    case 2:
      r.parkRc.store(guard.getRc());
      r.parkWakes.fetch_add(1);
      guard.setState(ASYNC_FRAME_STATE__END);
      guard.execute(RC_SUCCESS);
      break;
    default:
      break;
  }
}

// A 50 ms wait whose future is set at once, but whose set() is still calling an earlier observer
// for 250 ms: the timer pass that finds the deadline passed cannot detach (its detach waits for
// set() and then finds the future set) and must leave the wake-up to update().
TEST_F(FutureObserverTest, TimeOutWhileTheValueIsBeingDeliveredLeavesTheWakeToTheValue) {
  FutureStatus f(true);
  FutureStatus park(true);
  SlowObserver slow(250);
  f.attach(&slow);
  OneWaitRecord r;
  m_tasks.start(Normal, [&](FrameGuard& guard, AsyncTask*) {
    if (guard.getState() == ASYNC_FRAME_STATE__INIT) {
      guard.setState(1);
      guard.executeFuture(f, 50);
      return;
    }
    waitedThenPark(guard, r, park);
  });
  ASSERT_TRUE(waitUntil([&] { return observersAttached(f) == 2; }));
  f.set(RC_PARTIAL_SUCCESS);
  ASSERT_TRUE(waitUntil([&] { return r.firstWakes.load() == 1; }));
  EXPECT_EQ(RC_PARTIAL_SUCCESS, r.firstRc.load());
  ASSERT_TRUE(waitUntil([&] { return liveCount(kTimeoutObserver) == 0; }));
  park.set(RC_SHOULD_RETRY);
  ASSERT_TRUE(m_tasks.waitAllDone());
  EXPECT_EQ(1, r.firstWakes.load());
  EXPECT_EQ(RC_SHOULD_RETRY, r.parkRc.load());
}

// The observer is on the timer before it is on the future. Holding the future's guarding mutex
// keeps create() between the two while the deadline passes and passes come; whichever of attach
// and the pass's detach then goes first, the task is woken once, with RC_TIME_OUT, and a later
// set reaches no observer. The task first parks on a gate, so that the mutex is taken only
// after the task exists (a task is built under its own lock, which a frame holds around attach).
TEST_F(FutureObserverTest, DeadlinePassingBeforeAttachTimesOutOnce) {
  FutureStatus f(true);
  FutureStatus gate(true);
  FutureStatus park(true);
  OneWaitRecord r;
  std::atomic<u64> endTime{0};
  m_tasks.start(Normal, [&](FrameGuard& guard, AsyncTask* task) {
    switch (guard.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        guard.setState(10);
        guard.executeFuture(gate, ITimer::NEVER);
        return;
      case 10:
        endTime.store(Singleton<ITimer, Timer>::instance()->getTimestampMs() + 10);
        AsyncTaskStatusTimeoutObserver::create(task, f, endTime.load());
        guard.setState(1);
        guard.execute(RC_WAIT);
        return;
      default:
        waitedThenPark(guard, r, park);
    }
  });
  ASSERT_TRUE(waitUntil([&] { return liveCount(kStatusObserver) == 1; }));
  f.m_futureRep->m_guardingMutex.get();
  gate.set(RC_SUCCESS);
  ASSERT_TRUE(waitUntil([&] { return liveCount(kTimeoutObserver) == 1; }));
  // Two timer periods past the deadline: at least one pass has tried the expired observer.
  ASSERT_TRUE(waitUntil([&] {
    return endTime.load() && Singleton<ITimer, Timer>::instance()->getTimestampMs() > endTime.load() + 250;
  }));
  EXPECT_EQ(0, r.firstWakes.load());
  f.m_futureRep->m_guardingMutex.give();
  ASSERT_TRUE(waitUntil([&] { return r.firstWakes.load() == 1; }));
  EXPECT_EQ(RC_TIME_OUT, r.firstRc.load());
  ASSERT_TRUE(waitUntil([&] { return liveCount(kTimeoutObserver) == 0; }));
  EXPECT_EQ(0u, observersAttached(f));
  f.set(RC_SUCCESS);
  park.set(RC_SHOULD_RETRY);
  ASSERT_TRUE(m_tasks.waitAllDone());
  EXPECT_EQ(1, r.firstWakes.load());
  EXPECT_EQ(RC_SHOULD_RETRY, r.parkRc.load());
}

// Many tasks of every priority parked on one future at once: one set wakes each exactly once.
TEST_F(FutureObserverTest, OneSetWakesEveryWaiterOfEveryPriority) {
  constexpr int kPerPriority = 30;
  FutureStatus f(true);
  std::atomic<int> wakes{0};
  std::atomic<int> wrong{0};
  for (AsyncTaskPriority p : {Normal, Low, Lowest}) {
    for (int i = 0; i < kPerPriority; ++i) {
      const u64 timeout = i % 2 ? ITimer::NEVER : 60000;
      m_tasks.start(p, [&, timeout](FrameGuard& guard, AsyncTask*) {
        switch (guard.getState()) {
          case ASYNC_FRAME_STATE__INIT:
            guard.setState(1);
            guard.executeFuture(f, timeout);
            break;
          case 1:
            wakes.fetch_add(1);
            if (guard.getRc() != RC_OBJECT_REMOVED) wrong.fetch_add(1);
            guard.setState(ASYNC_FRAME_STATE__END);
            guard.execute(RC_SUCCESS);
            break;
          default:
            break;
        }
      });
    }
  }
  ASSERT_TRUE(waitUntil([&] { return observersAttached(f) == 3 * kPerPriority; }));
  f.set(RC_OBJECT_REMOVED);
  ASSERT_TRUE(m_tasks.waitAllDone());
  EXPECT_EQ(3 * kPerPriority, wakes.load());
  EXPECT_EQ(0, wrong.load());
}

// Waiting on an empty future (Future(false)) has nothing to attach to: refused in the frame that
// asks, on its dispatch thread.
class ExecuteFutureMisuseDeathTest : public DeathCaseTest {};

TEST_P(ExecuteFutureMisuseDeathTest, FatalAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().body(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Observers, ExecuteFutureMisuseDeathTest,
    ::testing::Values(DeathCase{"StatusFutureEmpty",
                                [] {
                                  static TaskHarness harness;
                                  harness.start(Normal, [](FrameGuard& g, AsyncTask*) {
                                    g.setState(ASYNC_FRAME_STATE__END);
                                    g.executeFuture(FutureStatus(false), ITimer::NEVER);
                                  });
                                  std::this_thread::sleep_for(std::chrono::seconds(20));
                                },
                                "Assertion \\(!s.empty\\(\\)\\) failed AsyncTaskBooleanObserver.cpp"},
                      DeathCase{"BoolFutureEmpty",
                                [] {
                                  static TaskHarness harness;
                                  harness.start(Low, [](FrameGuard& g, AsyncTask*) {
                                    g.setState(ASYNC_FRAME_STATE__END);
                                    g.executeFutureBool(FutureBool(false), RC_SUCCESS, RC_ERROR);
                                  });
                                  std::this_thread::sleep_for(std::chrono::seconds(20));
                                },
                                "Assertion \\(!s.empty\\(\\)\\) failed AsyncTaskBooleanObserver.cpp"}),
    deathCaseName);

}  // namespace
