// Tests of infra/Timer.h and infra/TimeCounter.h: one-shot and periodic timers and their order,
// a slow callback not holding others back, a periodic timer never running twice at once,
// 100,000 pending one-shot timers, the clocks, the tick counter and the date parser.
// Most cases use a Timer of their own, which joins its threads when destroyed, so a case cannot
// leave callbacks running into the next one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "AsyncTestFixture.h"
#include "Log.h"
#include "TimeCounter.h"
#include "Timer.h"
#include "Tweaks.h"

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What the callbacks of one case record; the cookie points at one of these.
struct Probe {
  std::mutex m_mutex;
  std::vector<int> m_order;
  std::vector<long long> m_firedAtMs;
  Clock::time_point m_start = Clock::now();
  std::atomic<int> m_calls{0};

  static Probe* of(ITimer::Cookie c) { return reinterpret_cast<Probe*>(c); }
};

struct Tagged {
  Probe* m_probe;
  int m_tag;
};

void recordTag(ITimer::Cookie cookie) {
  Tagged* t = reinterpret_cast<Tagged*>(cookie);
  std::lock_guard<std::mutex> lock(t->m_probe->m_mutex);
  t->m_probe->m_order.push_back(t->m_tag);
  t->m_probe->m_firedAtMs.push_back(msSince(t->m_probe->m_start));
  t->m_probe->m_calls.fetch_add(1);
}

void countCall(ITimer::Cookie cookie) { Probe::of(cookie)->m_calls.fetch_add(1); }

class TimerTest : public AsyncTestFixture {
 protected:
  void TearDown() override {
    Tweaks::instance()->clear("t_TimerCallbackThreads");
    Tweaks::instance()->clear("t_TimerMaxCallbackThreads");
    AsyncTestFixture::TearDown();
  }
  std::unique_ptr<Timer> makeTimer(int callbackThreads, int maxThreads) {
    Tweaks::instance()->set("t_TimerCallbackThreads", std::to_string(callbackThreads));
    Tweaks::instance()->set("t_TimerMaxCallbackThreads", std::to_string(maxThreads));
    return std::unique_ptr<Timer>(new Timer());
  }
};

TEST_F(TimerTest, OneShotFiresOnceNotBeforeItsDelay) {
  struct Case {
    u32 delayMs;
  };
  const Case cases[] = {{0}, {1}, {25}, {120}};
  Timer timer;
  std::vector<std::unique_ptr<Probe>> probes;
  std::vector<std::unique_ptr<Tagged>> tags;
  for (const Case& c : cases) {
    probes.emplace_back(new Probe());
    tags.emplace_back(new Tagged{probes.back().get(), static_cast<int>(c.delayMs)});
    timer.addTimer(recordTag, reinterpret_cast<ITimer::Cookie>(tags.back().get()), c.delayMs, true);
  }
  for (size_t i = 0; i < probes.size(); ++i) {
    SCOPED_TRACE(cases[i].delayMs);
    ASSERT_TRUE(waitUntil([&] { return probes[i]->m_calls.load() == 1; }, 10000));
    std::lock_guard<std::mutex> lock(probes[i]->m_mutex);
    EXPECT_GE(probes[i]->m_firedAtMs[0], static_cast<long long>(cases[i].delayMs));
    EXPECT_LT(probes[i]->m_firedAtMs[0], static_cast<long long>(cases[i].delayMs) + 5000);
  }
  // Long past the last deadline, nothing fired twice.
  const auto settle = Clock::now();
  waitUntil([&] { return msSince(settle) > 150; }, 1000);
  for (auto& p : probes) EXPECT_EQ(1, p->m_calls.load());
  EXPECT_EQ(0u, timer.pendingTimers());
}

TEST_F(TimerTest, OneShotsFireInDeadlineOrderAndTiesInRegistrationOrder) {
  // One callback thread that cannot grow: callbacks run in the order they are dispatched.
  auto timer = makeTimer(1, 1);
  Probe probe;
  const int delays[] = {90, 30, 60, 0, 30, 120, 30};
  std::vector<Tagged> tags;
  tags.reserve(7);
  for (int i = 0; i < 7; ++i) tags.push_back(Tagged{&probe, i});
  for (int i = 0; i < 7; ++i) {
    timer->addTimer(recordTag, reinterpret_cast<ITimer::Cookie>(&tags[i]), static_cast<u32>(delays[i]), true);
  }
  ASSERT_TRUE(waitUntil([&] { return probe.m_calls.load() == 7; }, 10000));
  std::lock_guard<std::mutex> lock(probe.m_mutex);
  EXPECT_EQ((std::vector<int>{3, 1, 4, 6, 2, 0, 5}), probe.m_order);
  for (size_t k = 0; k < 7; ++k) EXPECT_GE(probe.m_firedAtMs[k], delays[probe.m_order[k]]);
}

// Shapes of registration that fill the one-shot lanes in different ways: one length (a single
// lane), lengths growing (each joins the lane of the one before), lengths shrinking (each needs a
// lane of its own until they run out, then the heap), and a saw-tooth mixing both. Whatever holds
// them, timers fire in deadline order, ties in registration order, none before its delay, and
// every one is counted as pending until it fires.
TEST_F(TimerTest, OneShotsFireInDeadlineOrderHoweverTheyAreHeld) {
  struct Case {
    const char* name;
    std::vector<int> delaysMs;
  };
  const Case cases[] = {
      {"one length", {60, 60, 60, 60, 60, 60}},
      {"growing", {40, 55, 70, 85, 100, 115, 130, 145, 160, 175}},
      {"shrinking", {300, 285, 270, 255, 240, 225, 210, 195, 180, 165, 150, 135, 120, 105}},
      {"saw-tooth", {100, 130, 160, 70, 100, 130, 40, 70, 100, 160, 40, 190, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One callback thread that cannot grow: callbacks run in the order they are handed over.
    auto timer = makeTimer(1, 1);
    Probe probe;
    const int n = static_cast<int>(c.delaysMs.size());
    std::vector<Tagged> tags;
    tags.reserve(n);
    for (int i = 0; i < n; ++i) tags.push_back(Tagged{&probe, i});
    for (int i = 0; i < n; ++i) {
      timer->addTimer(recordTag, reinterpret_cast<ITimer::Cookie>(&tags[i]), static_cast<u32>(c.delaysMs[i]),
                      true);
    }
    // The shortest delay is 40 ms: nothing has fired yet unless the machine stalled that long.
    if (msSince(probe.m_start) < 30) {
      EXPECT_EQ(static_cast<size_t>(n), timer->pendingTimers());
    }
    ASSERT_TRUE(waitUntil([&] { return probe.m_calls.load() == n; }, 10000));
    std::vector<int> expected(n);
    for (int i = 0; i < n; ++i) expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(),
                     [&](int a, int b) { return c.delaysMs[a] < c.delaysMs[b]; });
    std::lock_guard<std::mutex> lock(probe.m_mutex);
    EXPECT_EQ(expected, probe.m_order);
    for (int k = 0; k < n; ++k) EXPECT_GE(probe.m_firedAtMs[k], c.delaysMs[probe.m_order[k]]);
    EXPECT_EQ(0u, timer->pendingTimers());
  }
}

TEST_F(TimerTest, PeriodicFiresAtItsInterval) {
  Timer timer;
  Probe probe;
  const auto start = Clock::now();
  timer.addTimer(countCall, reinterpret_cast<ITimer::Cookie>(&probe), 20, false);
  ASSERT_TRUE(waitUntil([&] { return probe.m_calls.load() >= 5; }, 10000));
  const long long elapsed = msSince(start);
  EXPECT_GE(elapsed, 5 * 20 - 1) << "five firings take at least five intervals";
  EXPECT_LE(probe.m_calls.load(), static_cast<int>(elapsed / 20) + 2) << "never faster than its interval";
  EXPECT_EQ(1u, timer.pendingTimers()) << "a periodic timer stays registered";
}

struct Blocker {
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_released = false;
  std::atomic<int> m_entered{0};
  std::atomic<int> m_running{0};
  std::atomic<int> m_maxRunning{0};
  std::atomic<int> m_calls{0};

  void block() {
    const int now = m_running.fetch_add(1) + 1;
    int seen = m_maxRunning.load();
    while (now > seen && !m_maxRunning.compare_exchange_weak(seen, now)) {
    }
    m_entered.fetch_add(1);
    m_calls.fetch_add(1);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait_for(lock, std::chrono::seconds(30), [&] { return m_released; });
    m_running.fetch_sub(1);
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_cond.notify_all();
  }
};

void blockingCallback(ITimer::Cookie cookie) { reinterpret_cast<Blocker*>(cookie)->block(); }

TEST_F(TimerTest, SlowCallbacksDoNotHoldOthersBack) {
  auto timer = makeTimer(2, 8);
  Blocker blocker;
  Probe fast;
  // Occupy both initial callback threads.
  timer->addTimer(blockingCallback, reinterpret_cast<ITimer::Cookie>(&blocker), 0, true);
  timer->addTimer(blockingCallback, reinterpret_cast<ITimer::Cookie>(&blocker), 0, true);
  ASSERT_TRUE(waitUntil([&] { return blocker.m_entered.load() == 2; }, 10000));
  const auto start = Clock::now();
  timer->addTimer(countCall, reinterpret_cast<ITimer::Cookie>(&fast), 10, true);
  timer->addTimer(countCall, reinterpret_cast<ITimer::Cookie>(&fast), 30, true);
  EXPECT_TRUE(waitUntil([&] { return fast.m_calls.load() == 2; }, 5000))
      << "quick timers must run while every initial callback thread is stuck";
  EXPECT_GE(msSince(start), 30);
  EXPECT_EQ(2, blocker.m_running.load()) << "the slow callbacks were still running";
  blocker.release();
}

TEST_F(TimerTest, PeriodicTimerNeverRunsTwiceAtOnce) {
  auto timer = makeTimer(4, 8);
  Blocker blocker;
  timer->addTimer(blockingCallback, reinterpret_cast<ITimer::Cookie>(&blocker), 5, false);
  ASSERT_TRUE(waitUntil([&] { return blocker.m_entered.load() == 1; }, 10000));
  // Many intervals pass while the first call is blocked; those firings are skipped.
  const auto start = Clock::now();
  waitUntil([&] { return msSince(start) >= 100; }, 1000);
  EXPECT_EQ(1, blocker.m_calls.load());
  blocker.release();
  ASSERT_TRUE(waitUntil([&] { return blocker.m_calls.load() >= 3; }, 10000))
      << "firing resumes after the call returns";
  EXPECT_EQ(1, blocker.m_maxRunning.load());
}

TEST_F(TimerTest, HundredThousandPendingOneShots) {
  Timer timer;
  constexpr int kTimers = 100000;
  Probe probe;
  const auto start = Clock::now();
  for (int i = 0; i < kTimers; ++i) {
    timer.addTimer(countCall, reinterpret_cast<ITimer::Cookie>(&probe), 200 + static_cast<u32>(i % 800),
                   true);
  }
  const long long addMs = msSince(start);
  EXPECT_LT(addMs, 5000) << "adding a timer is cheap";
  // No timer fires before its delay: every timer whose delay exceeds the time since the first add
  // (read after the count) is still pending, however slowly the machine added them.
  const size_t pending = timer.pendingTimers();
  const long long elapsedMs = msSince(start);
  size_t notYetDue = 0;
  for (int i = 0; i < kTimers; ++i) notYetDue += 200 + (i % 800) > elapsedMs;
  EXPECT_GE(pending, notYetDue) << "a timer fired before its delay; elapsed " << elapsedMs << " ms";
  ASSERT_TRUE(waitUntil([&] { return probe.m_calls.load() == kTimers; }, 60000)) << probe.m_calls.load();
  EXPECT_GE(msSince(start), 200 + 799 - addMs);
  EXPECT_EQ(0u, timer.pendingTimers());
}

TEST_F(TimerTest, BurstOfQuickExpiriesDoesNotGrowThePool) {
  auto timer = makeTimer(1, 32);
  constexpr int kTimers = 100000;
  Probe probe;
  for (int i = 0; i < kTimers; ++i)
    timer->addTimer(countCall, reinterpret_cast<ITimer::Cookie>(&probe), 50, true);
  ASSERT_TRUE(waitUntil([&] { return probe.m_calls.load() == kTimers; }, 60000)) << probe.m_calls.load();
  // A pool that grows with the number of due callbacks reaches its limit (32) in such a burst. A
  // loaded machine may preempt the draining thread now and then, which may add a thread each time,
  // so the bound leaves room for that while staying far below the limit.
  EXPECT_LE(timer->callbackThreadCount(), 8u);
}

// Callbacks that return steadily but take longer than the gap between their timers: a single
// draining thread falls further behind with every timer (100 to 400 ms by the last one here), so
// idle threads must join in once a job has waited a little.
struct LateProbe {
  Clock::time_point m_due;
  std::atomic<long long>* m_maxLateUs;
  std::atomic<int>* m_calls;
};

void recordLatenessThenWork(ITimer::Cookie cookie) {
  LateProbe* p = reinterpret_cast<LateProbe*>(cookie);
  const long long lateUs =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - p->m_due).count();
  long long seen = p->m_maxLateUs->load();
  while (lateUs > seen && !p->m_maxLateUs->compare_exchange_weak(seen, lateUs)) {
  }
  std::this_thread::sleep_for(std::chrono::microseconds(1500));
  p->m_calls->fetch_add(1);
}

TEST_F(TimerTest, CallbacksSlowerThanTheirSpacingDoNotFallBehind) {
  auto timer = makeTimer(4, 32);
  constexpr int kTimers = 800;
  std::atomic<long long> maxLateUs{0};
  std::atomic<int> calls{0};
  std::vector<LateProbe> probes(kTimers);
  for (int i = 0; i < kTimers; ++i) {
    const u32 delayMs = 20 + static_cast<u32>(i);
    probes[i] = LateProbe{Clock::now() + std::chrono::milliseconds(delayMs), &maxLateUs, &calls};
    timer->addTimer(recordLatenessThenWork, reinterpret_cast<ITimer::Cookie>(&probes[i]), delayMs, true);
  }
  ASSERT_TRUE(waitUntil([&] { return calls.load() == kTimers; }, 60000)) << calls.load();
  // Well below the backlog of one thread, with room for a loaded machine's scheduling delays.
  EXPECT_LT(maxLateUs.load(), 100000) << "latest callback " << maxLateUs.load() / 1000 << " ms late";
}

TEST_F(TimerTest, ProcessWideTimerPassesTheCookie) {
  ITimer* timer = Singleton<ITimer, Timer>::instance();
  EXPECT_EQ(timer, (Singleton<ITimer, Timer>::instance()));
  Probe probe;
  timer->addTimer(countCall, reinterpret_cast<ITimer::Cookie>(&probe), 5, true);
  EXPECT_TRUE(waitUntil([&] { return probe.m_calls.load() == 1; }, 10000));
}

std::atomic<int> g_limitedTimerCalls{0};
void countLimitedCall(ITimer::Cookie) { g_limitedTimerCalls.fetch_add(1); }

// A callback-thread count far past the maximum is clamped with the bad-value warning, and under a
// thread limit the pool keeps the threads it got (a warning) instead of letting std::system_error
// escape; timers still fire.
TEST(TimerLimitDeathTest, HugeCallbackThreadCountIsClampedAndSurvivesAThreadLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set a thread limit of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Tweaks::instance()->set("t_TimerCallbackThreads", "4294967295");
        if (!refuseThreadsBeyond(4)) std::_Exit(2);
        static Timer timer;
        timer.addTimer(&countLimitedCall, 0, 1, true);
        std::_Exit(waitUntil([] { return g_limitedTimerCalls.load() == 1; }) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0),
      "bad value \"4294967295\" for key \"t_TimerCallbackThreads\": using the maximum 256.*could not start a "
      "timer callback thread: .*; running with [0-9]+");
}

// A log sink that uses the timer: on the warning about a refused callback thread it adds a timer
// to the same Timer, from whichever thread logged the warning.
std::atomic<int> g_armedBySinkCalls{0};
void countArmedBySink(ITimer::Cookie) { g_armedBySinkCalls.fetch_add(1); }

class TimerArmingSink : public ILogSink {
 public:
  explicit TimerArmingSink(Timer* timer) : m_timer(timer) {}
  void write(const LogRecord& record) override {
    if (record.m_text.find("could not start a timer callback thread") != 0) return;
    m_timer->addTimer(&countArmedBySink, 0, 1, true);
    m_armed.store(true);
  }
  std::atomic<bool> m_armed{false};

 private:
  Timer* m_timer;
};

// A refused callback thread is reported once the timer's lock is released, both when the first
// timer starts the pool and when a stalled pool tries to grow: a sink that adds a timer then
// neither deadlocks the adding thread nor the scheduler. Each case runs in a child process; a
// hang ends it with the alarm's SIGALRM.
TEST(TimerSinkDeathTest, RefusedThreadIsReportedOutsideTheTimersLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool whenGrowing;
  };
  const Case cases[] = {{"the first timer starts the pool", false}, {"a stalled pool grows", true}};
  const std::string refused =
      std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::alarm(20);
          Tweaks::instance()->set("t_TimerCallbackThreads", c.whenGrowing ? "1" : "4");
          Tweaks::instance()->set("t_TimerMaxCallbackThreads", "8");
          static Timer timer;
          auto sink = std::make_shared<TimerArmingSink>(&timer);
          Logger::instance()->addSink(sink, WarnLevel);
          static Blocker blocker;
          static Probe probe;
          if (c.whenGrowing) {
            timer.init();
            timer_internal::limitCallbackThreadStarts(timer, 0);
            // The one callback thread is stuck, so the next job makes the scheduler grow the pool.
            timer.addTimer(blockingCallback, reinterpret_cast<ITimer::Cookie>(&blocker), 0, true);
            if (!waitUntil([] { return blocker.m_entered.load() == 1; })) std::_Exit(2);
          } else {
            timer_internal::limitCallbackThreadStarts(timer, 1);
          }
          timer.addTimer(countCall, reinterpret_cast<ITimer::Cookie>(&probe), 0, true);
          if (!waitUntil([&] { return sink->m_armed.load(); })) std::_Exit(3);
          blocker.release();
          if (!waitUntil([] { return probe.m_calls.load() == 1 && g_armedBySinkCalls.load() == 1; }))
            std::_Exit(4);
          if (timer.callbackThreadCount() != 1) std::_Exit(5);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "could not start a timer callback thread: " + refused + "; running with 1");
  }
}

// With every callback thread refused, no timer could ever fire: the first timer stops the process
// with the assertion line, after the warning, and a sink that adds a timer on the warning does
// not hold that up (a hang ends with the alarm's SIGALRM).
TEST(TimerSinkDeathTest, NoCallbackThreadAtAllIsFatalOutsideTheTimersLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(20);
        static Timer timer;
        Logger::instance()->addSink(std::make_shared<TimerArmingSink>(&timer), WarnLevel);
        timer_internal::limitCallbackThreadStarts(timer, 0);
        static Probe probe;
        timer.addTimer(countCall, reinterpret_cast<ITimer::Cookie>(&probe), 0, true);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGABRT),
      "could not start a timer callback thread: .*; running with 0\n.*Assertion \\(callbackThreadStarted\\) "
      "failed Timer.cpp");
}

TEST(TimerClockTest, MonotonicClocksAgree) {
  Timer timer;
  u64 last = 0;
  for (int i = 0; i < 1000; ++i) {
    const u64 now = timer.getTimestampNano();
    ASSERT_GE(now, last);
    last = now;
  }
  const u64 ms = timer.getTimestampMs();
  const u64 us = timer.getTimestampMicro();
  const u64 ns = timer.getTimestampNano();
  EXPECT_LE(ms, us / 1000);
  EXPECT_LE(us, ns / 1000);
  EXPECT_LT(ns / 1000000 - ms, 1000u);
  // Each reading is taken into a local first: the arguments of one EXPECT are read in no fixed
  // order, and the later reading may fall after a millisecond boundary.
  const u64 jiffies = timer.getJiffies();
  const u64 msAfterJiffies = timer.getTimestampMs();
  EXPECT_LE(jiffies, msAfterJiffies / 10);
  const u64 msBeforeJiffies = timer.getTimestampMs();
  EXPECT_GE(timer.getJiffies() + 100, msBeforeJiffies / 10);
  EXPECT_EQ(100u, ITimer::JIFFIES_PER_SEC);
  EXPECT_EQ(~0ULL, ITimer::NEVER);
  const u64 clockMs = timer.getClockMs();
  const u64 msAfterClock = timer.getTimestampMs();
  EXPECT_LE(clockMs, msAfterClock);

  const u64 cached = timer.getLastTimestampMs_Inaccurate(true);
  EXPECT_LE(cached, timer.getTimestampMs());
  EXPECT_GE(cached + 1000, timer.getTimestampMs());
  EXPECT_LE(timer.getLastTimestampMs_Inaccurate(false), timer.getTimestampMs());
}

TEST(TimerClockTest, RealClockCanBeSet) {
  Timer timer;
  const u64 system = timer.getRealTimestampMs();
  EXPECT_GT(system, 1500000000000ULL);
  timer.setRealClockTime(1000000);
  const u64 set = timer.getRealTimestampMs();
  EXPECT_GE(set, 1000000u);
  EXPECT_LT(set, 1000000u + 5000u);
}

TEST(TimerClockTest, TickCountMeasuresTheThreadsTime) {
  Timer timer;
  const u64 tps = Timer::ticksPerSecond();
  EXPECT_GT(tps, 100000000ULL) << "an x86-64 time-stamp counter runs at hundreds of MHz or more";
  EXPECT_EQ(tps, Timer::ticksPerSecond()) << "measured once";
  const u64 t0 = timer.getCurentThreadTickCount();
  const u64 cpu0 = Timer::getThreadCpuTimeNs();
  const auto start = Clock::now();
  volatile u64 sink = 0;
  while (msSince(start) < 30) sink = sink + 1;
  const u64 t1 = timer.getCurentThreadTickCount();
  const u64 cpu1 = Timer::getThreadCpuTimeNs();
  EXPECT_GE(t1, t0);
  EXPECT_GE(static_cast<double>(t1 - t0) / static_cast<double>(tps), 0.029);
  EXPECT_GT(cpu1, cpu0);
  EXPECT_LE(cpu1 - cpu0, static_cast<u64>(msSince(start) + 5) * 1000000ULL)
      << "CPU time never exceeds wall time";
  EXPECT_GT(timer.getCurentProcessTickCount(), 0u);
}

TEST(TimerClockTest, UtcStringToTm) {
  Timer timer;
  struct Case {
    const char* text;
    bool ok;
    int year, mon, mday, hour, min, sec, wday, yday;
  };
  const Case cases[] = {
      {"2024-02-29 12:34:56", true, 124, 1, 29, 12, 34, 56, 4, 59},
      {"2024-02-29T00:00:00", true, 124, 1, 29, 0, 0, 0, 4, 59},
      {"1970-01-01 00:00:00", true, 70, 0, 1, 0, 0, 0, 4, 0},
      {"2023-12-31 23:59:59", true, 123, 11, 31, 23, 59, 59, 0, 364},
      {"2000-02-29 01:02:03", true, 100, 1, 29, 1, 2, 3, 2, 59},
      {"2023-02-29 00:00:00", false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"1900-02-29 00:00:00", false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-13-01 00:00:00", false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-00-10 00:00:00", false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-04-31 00:00:00", false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-01 24:00:00", false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-01 23:60:00", false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-1-01 00:00:00", false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-01 00:00:00Z", false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-01_00:00:00", false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024/01/01 00:00:00", false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"garbage", false, 0, 0, 0, 0, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  tm epochCheck{};
  ASSERT_TRUE(timer.utcStringToTm("2024-02-29T00:00:00", epochCheck));
  EXPECT_EQ(1709164800, timegm(&epochCheck)) << "fields name that UTC instant";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tm out{};
    out.tm_year = -5;
    ASSERT_EQ(c.ok, timer.utcStringToTm(c.text, out));
    if (!c.ok) {
      EXPECT_EQ(-5, out.tm_year) << "left alone on bad text";
      continue;
    }
    EXPECT_EQ(0, out.tm_isdst);
    EXPECT_EQ(c.year, out.tm_year);
    EXPECT_EQ(c.mon, out.tm_mon);
    EXPECT_EQ(c.mday, out.tm_mday);
    EXPECT_EQ(c.hour, out.tm_hour);
    EXPECT_EQ(c.min, out.tm_min);
    EXPECT_EQ(c.sec, out.tm_sec);
    EXPECT_EQ(c.wday, out.tm_wday);
    EXPECT_EQ(c.yday, out.tm_yday);
  }
}

TEST(TimeCounterTest, AnswersTrueAtMostOncePerInterval) {
  TimeCounter counter(60);
  EXPECT_TRUE(counter.peekAndUpdate()) << "the first call answers true";
  const auto start = Clock::now();
  EXPECT_FALSE(counter.peekAndUpdate());
  ASSERT_TRUE(waitUntil([&] { return counter.peekAndUpdate(); }, 10000));
  EXPECT_GE(msSince(start), 59);
  EXPECT_FALSE(counter.peekAndUpdate()) << "the true answer restarted the interval";
  counter.setMsBetweenHits(0);
  EXPECT_EQ(0u, counter.m_msBetweenHits);
  EXPECT_TRUE(counter.peekAndUpdate());
}

}  // namespace
