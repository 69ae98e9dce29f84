// Allocations made by addTimer on the calling thread, counted by a replacement of the global
// operator new (its own executable, so no other test runs with it): a steady stream of one-shot
// timers allocates nothing once the timer's storage has grown to the most it held at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "AsyncTestFixture.h"
#include "Timer.h"
#include "Tweaks.h"

// The replacement pairs malloc with free, which the compiler cannot see through inlined pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local long t_news = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++t_news;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::atomic<int> g_fired{0};
void countFired(ITimer::Cookie) { g_fired.fetch_add(1); }

class TimerAllocationTest : public AsyncTestFixture {
 protected:
  void TearDown() override {
    Tweaks::instance()->clear("t_TimerCallbackThreads");
    Tweaks::instance()->clear("t_TimerMaxCallbackThreads");
    AsyncTestFixture::TearDown();
  }
};

// Sleeps of one length, as many tasks sleeping in a loop make them: each round adds as many as
// the first round did, after the first round has fired. The rounds after the first reuse the
// storage the first one grew; the shapes cover one length (a single lane), lengths that take
// several lanes, and lengths that fall back to the heap.
TEST_F(TimerAllocationTest, RoundsOfOneShotsAfterTheFirstAllocateNothing) {
  struct Case {
    const char* name;
    u32 firstMs;
    int step;  // added to the length from one timer to the next
  };
  const Case cases[] = {
      {"one length", 5, 0},
      {"growing", 5, 1},
      {"shrinking", 40, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tweaks::instance()->set("t_TimerCallbackThreads", "1");
    Tweaks::instance()->set("t_TimerMaxCallbackThreads", "1");
    std::unique_ptr<Timer> timer(new Timer());
    timer->init();
    const int perRound = 2000;
    long allocations[3] = {0, 0, 0};
    for (long& counted : allocations) {
      g_fired.store(0);
      const long before = t_news;
      for (int i = 0; i < perRound; ++i) {
        const int ms = static_cast<int>(c.firstMs) + c.step * (i % 30);
        timer->addTimer(countFired, 0, static_cast<u32>(ms), true);
      }
      counted = t_news - before;
      ASSERT_TRUE(waitUntil([&] { return g_fired.load() == perRound; }, 10000));
    }
    EXPECT_EQ(0, allocations[1]) << "first round " << allocations[0];
    EXPECT_EQ(0, allocations[2]) << "first round " << allocations[0];
  }
}

}  // namespace
