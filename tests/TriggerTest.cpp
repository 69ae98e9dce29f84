// Tests of infra/Trigger.h: a give kept for the next get, gives merged into one wake-up, the
// bounded wait, and no lost wake-up between a producer and a sleeping consumer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Trigger.h"

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(TriggerTest, GiveBeforeGetIsKeptAndGivesMerge) {
  Trigger trigger;
  trigger.give();
  trigger.get();  // returns at once
  trigger.give();
  trigger.give();
  trigger.give();
  EXPECT_TRUE(trigger.getTimeout(0));
  EXPECT_FALSE(trigger.getTimeout(0)) << "three gives before one get are one wake-up";
}

TEST(TriggerTest, TimedWaitWaitsAtLeastItsBound) {
  Trigger trigger;
  for (u32 ms : {1u, 20u, 60u}) {
    const auto start = Clock::now();
    EXPECT_FALSE(trigger.getTimeout(ms));
    EXPECT_GE(msSince(start), static_cast<long long>(ms));
    EXPECT_LT(msSince(start), static_cast<long long>(ms) + 5000);
  }
  trigger.give();
  EXPECT_TRUE(trigger.getTimeout(1000)) << "a timed-out wait leaves the trigger usable";
}

TEST(TriggerTest, GiveWakesASleepingConsumer) {
  Trigger trigger;
  std::atomic<bool> woken{false};
  std::thread consumer([&] {
    trigger.get();
    woken = true;
  });
  // Let the consumer reach its wait (not required for correctness, only to cover the sleep path).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woken.load());
  trigger.give();
  consumer.join();
  EXPECT_TRUE(woken.load());
}

// A producer counts and gives; the consumer must observe every count eventually. A lost wake-up
// leaves the consumer asleep with counts unseen, which the bounded wait turns into a failure.
TEST(TriggerTest, NoLostWakeUpsUnderARace) {
  Trigger trigger;
  constexpr int kGives = 100000;
  std::atomic<int> produced{0};
  std::thread producer([&] {
    for (int i = 0; i < kGives; ++i) {
      produced.store(i + 1, std::memory_order_release);
      trigger.give();
    }
  });
  int seen = 0;
  const auto start = Clock::now();
  while (seen < kGives && msSince(start) < 60000) {
    if (!trigger.getTimeout(10000)) break;
    seen = produced.load(std::memory_order_acquire);
  }
  producer.join();
  EXPECT_EQ(kGives, seen);
}

TEST(TriggerTest, PingPongBetweenTwoThreads) {
  Trigger ping;
  Trigger pong;
  constexpr int kRounds = 20000;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!ping.getTimeout(10000)) return;
      pong.give();
    }
  });
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    ping.give();
    if (!pong.getTimeout(10000)) break;
  }
  other.join();
  EXPECT_EQ(kRounds, rounds);
}

}  // namespace
