// Tests of infra/MultiFuture.h: the combined code (success, or the first failure in the order
// given), set only once every future is set, already-set and repeated futures, futures set on
// many threads, and the tracked observers freed once they fired.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "AsyncTestFixture.h"
#include "MemShield.h"
#include "MultiFuture.h"

namespace {

// Checks how several status futures are merged into one. Each case passes source futures to
// createMultiFuture, sets them in a chosen order or from several threads, and reads the combined
// code. Observers waiting on the sources are counted through MemShield, which shows when they are
// freed. Waits use getTimeout, so a combined future that is never set fails the case instead of
// hanging it.
class MultiFutureTest : public AsyncTestFixture {};

TEST_F(MultiFutureTest, CombinedCodeIsSuccessOrTheFirstFailureInGivenOrder) {
  struct Case {
    const char* name;
    std::vector<RcStatus> codes;
    std::vector<size_t> setOrder;  // indices, in the order the futures are set
    RcStatus expected;
  };
  // In the fourth row RC_ABORTED (index 2) is set first, yet RC_TIME_OUT (index 1) is expected
  // because it comes earlier in the list.
  const Case cases[] = {
      {"one success", {RC_SUCCESS}, {0}, RC_SUCCESS},
      {"all success", {RC_SUCCESS, RC_SUCCESS, RC_SUCCESS}, {2, 0, 1}, RC_SUCCESS},
      {"one failure", {RC_SUCCESS, RC_ERROR, RC_SUCCESS}, {0, 1, 2}, RC_ERROR},
      {"first failure by position, not by time",
       {RC_SUCCESS, RC_TIME_OUT, RC_ABORTED},
       {2, 1, 0},
       RC_TIME_OUT},
      {"only failures", {RC_IO_ERROR, RC_NET_ERROR}, {1, 0}, RC_IO_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FutureStatus> futures(c.codes.size());
    FutureStatus combined = MultiFuture_Status::createMultiFuture(futures);
    for (size_t k = 0; k < c.setOrder.size(); ++k) {
      EXPECT_FALSE(combined.isSet()) << "set before the last source future";
      futures[c.setOrder[k]].set(c.codes[c.setOrder[k]]);
    }
    // No row expects RC_LAST, so a result that was never written fails the comparison.
    RcStatus got = RC_LAST;
    ASSERT_TRUE(combined.getTimeout(got, 1000));
    EXPECT_EQ(c.expected, got);
  }
}

TEST_F(MultiFutureTest, EmptyListGivesASetSuccess) {
  FutureStatus combined = MultiFuture_Status::createMultiFuture({});
  ASSERT_TRUE(combined.isSet());
  RcStatus got = RC_LAST;
  combined.get(got);
  EXPECT_EQ(RC_SUCCESS, got);
}

TEST_F(MultiFutureTest, AlreadySetAndRepeatedFutures) {
  FutureStatus done;
  done.set(RC_SUCCESS);
  FutureStatus pending;
  // The list holds copies of done and pending, so copies must share state for the later set to
  // reach the combined future.
  FutureStatus combined = MultiFuture_Status::createMultiFuture({done, pending, done, pending});
  EXPECT_FALSE(combined.isSet());
  // Four entries need four observers; the two on done fire during creation, leaving the two on
  // pending. The single set below fires both.
  EXPECT_EQ(2u, MemShield::instance()->liveCount("MultiFutureObserver"))
      << "fired observers are freed at once";
  pending.set(RC_WRONG_OBJECT_STATE);
  RcStatus got = RC_LAST;
  ASSERT_TRUE(combined.getTimeout(got, 1000));
  EXPECT_EQ(RC_WRONG_OBJECT_STATE, got);

  FutureStatus allDone = MultiFuture_Status::createMultiFuture({done, done});
  ASSERT_TRUE(allDone.isSet());
  allDone.get(got);
  EXPECT_EQ(RC_SUCCESS, got);
}

TEST_F(MultiFutureTest, ObserversAreTrackedAndFreedWhenTheyFire) {
  const u64 before = MemShield::instance()->liveCount("MultiFutureObserver");
  std::vector<FutureStatus> futures(5);
  FutureStatus combined = MultiFuture_Status::createMultiFuture(futures);
  EXPECT_EQ(before + 5, MemShield::instance()->liveCount("MultiFutureObserver"));
  for (size_t i = 0; i < futures.size(); ++i) {
    futures[i].set(RC_SUCCESS);
    // Read right after set(), so the observer must be freed before that call returns. With i = 0
    // four are left, with i = 4 none beyond the baseline.
    EXPECT_EQ(before + futures.size() - i - 1, MemShield::instance()->liveCount("MultiFutureObserver"));
  }
  EXPECT_TRUE(combined.isSet());
}

TEST_F(MultiFutureTest, FuturesSetOnManyThreads) {
  for (int round = 0; round < 50; ++round) {
    std::vector<FutureStatus> futures(8);
    FutureStatus combined = MultiFuture_Status::createMultiFuture(futures);
    std::vector<std::thread> setters;
    for (size_t i = 0; i < futures.size(); ++i) {
      // i and round are captured by value because the loops change them; futures is captured by
      // reference and must outlive the joins below. In odd rounds future 5 gives RC_STOP, the only
      // failure.
      setters.emplace_back(
          [&futures, i, round] { futures[i].set(i == 5 && round % 2 ? RC_STOP : RC_SUCCESS); });
    }
    RcStatus got = RC_LAST;
    ASSERT_TRUE(combined.getTimeout(got, 10000));
    for (std::thread& t : setters) t.join();
    EXPECT_EQ(round % 2 ? RC_STOP : RC_SUCCESS, got);
  }
}

TEST_F(MultiFutureTest, CombinedFutureCanFeedAnotherCombination) {
  std::vector<FutureStatus> inner(2);
  FutureStatus first = MultiFuture_Status::createMultiFuture(inner);
  FutureStatus other;
  FutureStatus outer = MultiFuture_Status::createMultiFuture({first, other});
  other.set(RC_SUCCESS);
  inner[1].set(RC_SUCCESS);
  EXPECT_FALSE(outer.isSet());
  // Completes first with RC_EMPTY, which in turn completes outer. Anything but RC_SUCCESS counts
  // as a failure, so it wins over the success of other.
  inner[0].set(RC_EMPTY);
  RcStatus got = RC_LAST;
  ASSERT_TRUE(outer.getTimeout(got, 1000));
  EXPECT_EQ(RC_EMPTY, got);
}

}  // namespace
