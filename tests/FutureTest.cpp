// Tests of infra/Future.h and infra/Semaphore.h: getters on many threads, the attach and detach
// rules around set(), observer order, shared state between copies, the timed waits, and the lock
// that any thread may give back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTestFixture.h"
#include "Future.h"
#include "MemShield.h"
#include "Semaphore.h"

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Records each update: the value, the thread it ran on, and its place among all recorded updates.
class RecordingObserver : public FutureInternal::FutureObserver<RcStatus> {
 public:
  explicit RecordingObserver(std::vector<RecordingObserver*>* order = nullptr) : m_order(order) {}
  void update(const RcStatus& val) override {
    m_value = val;
    m_thread = std::this_thread::get_id();
    ++m_calls;
    if (m_order) m_order->push_back(this);
  }

  std::vector<RecordingObserver*>* m_order;
  RcStatus m_value = RC_LAST;
  std::thread::id m_thread;
  int m_calls = 0;
};

class FutureTest : public AsyncTestFixture {
 protected:
  static u64 liveReps() { return MemShield::instance()->liveCount("FutureRep<T>"); }
};

TEST_F(FutureTest, GetAfterSetReturnsTheValueOnEveryThreadEveryTime) {
  FutureStatus future;
  future.set(RC_TIME_OUT);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> getters;
  for (int t = 0; t < 8; ++t) {
    getters.emplace_back([future, &mismatches]() mutable {
      for (int i = 0; i < 200; ++i) {
        RcStatus val = RC_SUCCESS;
        future.get(val);
        future.get();
        if (val != RC_TIME_OUT) ++mismatches;
      }
    });
  }
  for (std::thread& t : getters) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Getters blocked before the value arrives are all released by the one set().
TEST_F(FutureTest, SetReleasesEveryBlockedGetter) {
  FutureStatus future;
  std::atomic<int> released{0};
  std::vector<std::thread> getters;
  for (int t = 0; t < 6; ++t) {
    getters.emplace_back([future, &released]() mutable {
      RcStatus val = RC_SUCCESS;
      if (future.getTimeout(val, 30000) && val == RC_ABORTED) ++released;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(released.load(), 0);
  future.set(RC_ABORTED);
  for (std::thread& t : getters) t.join();
  EXPECT_EQ(released.load(), 6);
}

TEST_F(FutureTest, SetWithNobodyWaitingOnlyStoresTheValue) {
  FutureBool future;
  EXPECT_FALSE(future.isSet());
  future.set(true);
  EXPECT_TRUE(future.isSet());
  bool val = false;
  future.get(val);
  EXPECT_TRUE(val);
}

TEST_F(FutureTest, AttachOnASetFutureCallsTheObserverAtOnceOnTheCallersThread) {
  FutureStatus future;
  future.set(RC_STOP);
  RecordingObserver observer;
  future.attach(&observer);
  EXPECT_EQ(observer.m_calls, 1);
  EXPECT_EQ(observer.m_value, RC_STOP);
  EXPECT_EQ(observer.m_thread, std::this_thread::get_id());
  EXPECT_TRUE(future.m_futureRep->m_observers.empty());
  EXPECT_FALSE(future.detach(&observer));
}

TEST_F(FutureTest, ObserversRunOnTheSettingThreadInAttachOrder) {
  FutureStatus future;
  std::vector<RecordingObserver*> order;
  RecordingObserver first(&order), second(&order), third(&order);
  future.attach(&first);
  future.attach(&second);
  future.attach(&third);
  EXPECT_TRUE(order.empty());

  std::thread::id setter;
  std::thread([&setter, future]() mutable {
    setter = std::this_thread::get_id();
    future.set(RC_EMPTY);
  }).join();

  const std::vector<RecordingObserver*> expected = {&first, &second, &third};
  EXPECT_EQ(order, expected);
  for (RecordingObserver* o : expected) {
    EXPECT_EQ(o->m_calls, 1);
    EXPECT_EQ(o->m_value, RC_EMPTY);
    EXPECT_EQ(o->m_thread, setter);
  }
}

TEST_F(FutureTest, DetachRules) {
  struct Case {
    const char* name;
    bool attachFirst;
    bool attachSecond;
    bool setBeforeDetach;
    bool expectDetached;
    int expectFirstCalls;  // after set()
  };
  const Case cases[] = {
      {"detach one of two before set", true, true, false, true, 0},
      {"detach the only observer", true, false, false, true, 0},
      {"detach an observer never attached", false, true, false, false, 0},
      {"detach after set", true, true, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FutureStatus future;
    RecordingObserver first, second;
    if (c.attachFirst) future.attach(&first);
    if (c.attachSecond) future.attach(&second);
    if (c.setBeforeDetach) future.set(RC_SUCCESS);
    EXPECT_EQ(future.detach(&first), c.expectDetached);
    if (!c.setBeforeDetach) future.set(RC_SUCCESS);
    EXPECT_EQ(first.m_calls, c.expectFirstCalls);
    EXPECT_EQ(second.m_calls, c.attachSecond ? 1 : 0);
  }
}

// An observer attached twice is detached once per call, the first entry first.
TEST_F(FutureTest, DetachRemovesOneEntryAndKeepsTheOrderOfTheRest) {
  FutureStatus future;
  std::vector<RecordingObserver*> order;
  RecordingObserver a(&order), b(&order), c(&order);
  future.attach(&a);
  future.attach(&b);
  future.attach(&a);
  future.attach(&c);
  EXPECT_TRUE(future.detach(&a));
  future.set(RC_SUCCESS);
  const std::vector<RecordingObserver*> expected = {&b, &a, &c};
  EXPECT_EQ(order, expected);
}

TEST_F(FutureTest, CopiesShareOneStateAndCopyingAllocatesNothing) {
  const u64 before = liveReps();
  FutureStatus original;
  EXPECT_EQ(liveReps(), before + 1);
  FutureStatus copy(original);
  FutureStatus assigned(false);
  assigned = original;
  EXPECT_EQ(liveReps(), before + 1);

  original.set(RC_IO_ERROR);
  RcStatus val = RC_SUCCESS;
  copy.get(val);
  EXPECT_EQ(val, RC_IO_ERROR);
  EXPECT_TRUE(assigned.isSet());

  // Reassigning the last handles of a state frees it, set or not.
  FutureStatus unset;
  EXPECT_EQ(liveReps(), before + 2);
  unset = original;
  EXPECT_EQ(liveReps(), before + 1);
}

// A move hands the one reference over: the source is left empty, nothing is counted twice, and the
// state goes with the last handle wherever it has moved to. Handles dropped on many threads at
// once free it exactly once.
TEST_F(FutureTest, MovesHandOverTheStateAndTheLastHandleFreesIt) {
  const u64 before = liveReps();
  {
    FutureStatus original;
    FutureStatus moved(std::move(original));
    EXPECT_TRUE(original.empty());
    EXPECT_FALSE(moved.empty());
    FutureStatus target;
    EXPECT_EQ(liveReps(), before + 2);
    target = std::move(moved);  // the target's own state goes
    EXPECT_EQ(liveReps(), before + 1);
    EXPECT_TRUE(moved.empty());
    FutureStatus& alias = target;
    target = alias;  // assigned to itself: still shared, still alive
    target.set(RC_IO_ERROR);
    RcStatus val = RC_SUCCESS;
    alias.get(val);
    EXPECT_EQ(val, RC_IO_ERROR);
  }
  EXPECT_EQ(liveReps(), before);

  FutureStatus shared;
  std::vector<FutureStatus> copies(8, shared);
  shared = FutureStatus(false);
  std::vector<std::thread> droppers;
  for (auto& copy : copies) {
    droppers.emplace_back([&copy] {
      for (int i = 0; i < 1000; ++i) {
        FutureStatus extra(copy);
        FutureStatus taken(std::move(extra));
      }
      copy = FutureStatus(false);
    });
  }
  for (auto& t : droppers) t.join();
  EXPECT_EQ(liveReps(), before);
}

TEST_F(FutureTest, EmptyMeansNoSharedState) {
  FutureStatus empty(false);
  EXPECT_TRUE(empty.empty());
  FutureStatus fresh;
  EXPECT_FALSE(fresh.empty());
  empty = fresh;
  EXPECT_FALSE(empty.empty());
  EXPECT_FALSE(empty.isSet());
}

// Observers attached and detached on four threads while another sets the future and getters wait
// on a fifth: each observer is called exactly once unless its detach succeeded, and then never;
// every getter passes with the value.
TEST_F(FutureTest, AttachAndDetachRacingSetCallEachObserverOnceOrNever) {
  class CountingObserver : public FutureInternal::FutureObserver<RcStatus> {
   public:
    void update(const RcStatus& val) override {
      m_value.store(val);
      m_calls.fetch_add(1);
    }
    std::atomic<int> m_calls{0};
    std::atomic<int> m_value{-1};
  };
  constexpr int kThreads = 4;
  constexpr int kPerThread = 64;
  for (int round = 0; round < 50; ++round) {
    FutureStatus future;
    std::vector<std::vector<CountingObserver>> observers(kThreads);
    std::vector<std::vector<char>> detached(kThreads, std::vector<char>(kPerThread, 0));
    for (auto& v : observers) v = std::vector<CountingObserver>(kPerThread);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        FutureStatus mine(future);
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kPerThread; ++i) {
          mine.attach(&observers[t][i]);
          if (i % 2) detached[t][i] = mine.detach(&observers[t][i]) ? 1 : 0;
        }
      });
    }
    std::thread getter([&] {
      FutureStatus mine(future);
      RcStatus val = RC_LAST;
      mine.get(val);
      EXPECT_EQ(val, RC_IO_ERROR);
    });
    go.store(true);
    future.set(RC_IO_ERROR);
    for (auto& th : threads) th.join();
    getter.join();
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_EQ(observers[t][i].m_calls.load(), detached[t][i] ? 0 : 1) << t << "/" << i;
        if (!detached[t][i]) {
          ASSERT_EQ(observers[t][i].m_value.load(), RC_IO_ERROR);
        }
      }
    }
  }
}

// set() works on its own copy of the state, so an observer may destroy the very handle that set()
// was called through.
TEST_F(FutureTest, SetSurvivesAnObserverThatDestroysTheHandle) {
  class DestroyingObserver : public FutureInternal::FutureObserver<RcStatus> {
   public:
    void update(const RcStatus& val) override {
      m_value = val;
      delete m_handle;
      m_handle = nullptr;
    }
    FutureStatus* m_handle = nullptr;
    RcStatus m_value = RC_LAST;
  };
  DestroyingObserver destroyer;
  RecordingObserver after;
  FutureStatus* handle = new FutureStatus();
  destroyer.m_handle = handle;
  handle->attach(&destroyer);
  handle->attach(&after);
  handle->set(RC_SUCCESS);
  EXPECT_EQ(destroyer.m_handle, nullptr);
  EXPECT_EQ(destroyer.m_value, RC_SUCCESS);
  EXPECT_EQ(after.m_calls, 1);
}

TEST_F(FutureTest, TimedGetWaitsForTheValueOrTheTimeOut) {
  struct Case {
    const char* name;
    u32 timeoutMs;
    int setAfterMs;  // < 0: never set
    bool expected;
  };
  const Case cases[] = {
      {"already set, no wait", 0, 0, true},
      {"never set, no wait", 0, -1, false},
      {"never set", 50, -1, false},
      {"set by another thread in time", 20000, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FutureStatus future;
    std::thread setter;
    if (c.setAfterMs == 0) {
      future.set(RC_PENDING);
    } else if (c.setAfterMs > 0) {
      setter = std::thread([future, c]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.setAfterMs));
        future.set(RC_PENDING);
      });
    }
    const Clock::time_point start = Clock::now();
    RcStatus val = RC_SUCCESS;
    EXPECT_EQ(future.getTimeout(val, c.timeoutMs), c.expected);
    const long long elapsed = msSince(start);
    EXPECT_EQ(val, c.expected ? RC_PENDING : RC_SUCCESS);
    if (!c.expected) {
      EXPECT_GE(elapsed, static_cast<long long>(c.timeoutMs));
    }
    EXPECT_LT(elapsed, 10000);
    // The value-less form answers the same and leaves the future readable.
    EXPECT_EQ(future.getTimeout(0), c.expected);
    if (setter.joinable()) setter.join();
  }
}

// An observer that sets another future takes that future's guarding mutex inside its own, as the
// combined future of MultiFuture does. States are freed and built again on the same memory: each
// new one is a new lock, so chains that run one way and then the other way over recycled memory
// are no lock-order inversion (ThreadSanitizer checks the order).
TEST_F(FutureTest, ChainsOverRecycledStatesAreNoLockOrderInversion) {
  class SetsAnother : public FutureInternal::FutureObserver<RcStatus> {
   public:
    explicit SetsAnother(FutureStatus next) : m_next(std::move(next)) {}
    void update(const RcStatus& val) override { m_next.set(val); }
    FutureStatus m_next;
  };
  for (int round = 0; round < 64; ++round) {
    FutureStatus first;
    FutureStatus second;
    FutureStatus& from = round % 2 ? second : first;
    FutureStatus& to = round % 2 ? first : second;
    SetsAnother observer(to);
    from.attach(&observer);
    std::thread setter([&from] { from.set(RC_SUCCESS); });
    setter.join();
    ASSERT_TRUE(to.getTimeout(10000));
  }
}

TEST(FutureDeathTest, SecondSetIsAFatalAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FutureStatus future;
        future.set(RC_SUCCESS);
        future.set(RC_ERROR);
      },
      "Assertion \\(!tempSmartPtr->m_bSet\\) failed");
}

// An empty handle (Future(false)) has no state to wait on or to set, and a null observer would
// crash on whichever thread sets the future later: both are refused at the call.
class FutureMisuseDeathTest : public DeathCaseTest {};

TEST_P(FutureMisuseDeathTest, FatalAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().body(), GetParam().message);
}

const char kEmptyFuture[] = "Assertion \\(m_futureRep\\) failed Future.h [0-9]+";

INSTANTIATE_TEST_SUITE_P(
    Future, FutureMisuseDeathTest,
    ::testing::Values(DeathCase{"GetValueOfEmpty",
                                [] {
                                  RcStatus rc;
                                  FutureStatus(false).get(rc);
                                },
                                kEmptyFuture},
                      DeathCase{"GetOfEmpty", [] { FutureStatus(false).get(); }, kEmptyFuture},
                      DeathCase{"GetTimeoutOfEmpty", [] { (void)FutureBool(false).getTimeout(10); },
                                kEmptyFuture},
                      DeathCase{"SetEmpty", [] { FutureStatus(false).set(RC_SUCCESS); }, kEmptyFuture},
                      DeathCase{"IsSetOfEmpty", [] { (void)FutureStatus(false).isSet(); }, kEmptyFuture},
                      DeathCase{"AttachToEmpty",
                                [] {
                                  RecordingObserver observer;
                                  FutureStatus(false).attach(&observer);
                                },
                                kEmptyFuture},
                      DeathCase{"DetachFromEmpty",
                                [] {
                                  RecordingObserver observer;
                                  (void)FutureStatus(false).detach(&observer);
                                },
                                kEmptyFuture},
                      DeathCase{"AttachNull", [] { FutureStatus().attach(nullptr); },
                                "Assertion \\(ob\\) failed Future.h [0-9]+"}),
    deathCaseName);

TEST(SemaphoreTest, ZeroTimeoutTakesAUnitOnlyIfOneIsThere) {
  Semaphore semaphore(2);
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(semaphore.getTimeout(0));
  EXPECT_TRUE(semaphore.getTimeout(0));
  EXPECT_FALSE(semaphore.getTimeout(0));
  semaphore.give();
  EXPECT_TRUE(semaphore.getTimeout(0));
  EXPECT_FALSE(semaphore.getTimeout(0));
  EXPECT_LT(msSince(start), 5000);
}

TEST(SemaphoreTest, TimedTakeWaitsForAGiveFromAnotherThread) {
  Semaphore semaphore(0);
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(semaphore.getTimeout(40));
  EXPECT_GE(msSince(start), 40);

  std::thread giver([&semaphore] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    semaphore.give();
  });
  EXPECT_TRUE(semaphore.getTimeout(20000));
  giver.join();
  EXPECT_FALSE(semaphore.getTimeout(0));
}

// Each give() lets exactly one get() through, however many threads wait.
TEST(SemaphoreTest, CountsUnitsAcrossThreads) {
  Semaphore semaphore(0);
  std::atomic<int> taken{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        semaphore.get();
        ++taken;
      }
    });
  }
  for (int i = 0; i < 1000; ++i) semaphore.give();
  for (std::thread& t : takers) t.join();
  EXPECT_EQ(taken.load(), 1000);
  EXPECT_FALSE(semaphore.getTimeout(0));
}

TEST(UnownedMutexTest, AnotherThreadMayGiveItBack) {
  UnownedMutex mutex;
  EXPECT_TRUE(mutex.getTimeout(0));
  EXPECT_FALSE(mutex.getTimeout(0));
  std::thread other([&mutex] { mutex.give(); });
  EXPECT_TRUE(mutex.getTimeout(20000));
  other.join();
  mutex.give();
  mutex.get();
  mutex.give();
}

}  // namespace
