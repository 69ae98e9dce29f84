// Tests of AsyncTaskSegmentLock.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTaskSegmentLock.h"
#include "AsyncTaskSync.h"
#include "SyncTestUtil.h"

namespace {

// Fixture for tests in which each request for a segment runs in a task of its own, while the
// releases come from ordinary threads.
class SegmentLockTest : public AsyncTestFixture {
 protected:
  void TearDown() override {
    EXPECT_TRUE(m_harness.waitAllDone()) << "tasks still running at the end of the test";
    AsyncTestFixture::TearDown();
  }

  // Returns once the first call of acquire has returned, so successive calls reach the lock in the
  // order of the test. firstRc is then RC_SUCCESS for a granted item or RC_WAIT for a queued one.
  // The task refers to the lock and the item, so both have to live until it is done.
  WaitProbe* acquireInTask(AsyncTaskSegmentLock& lock, ISegmentLockItem* item) {
    WaitProbe* probe = m_probes.add();
    startProbe(m_harness, Normal, probe, [&lock, item](AsyncTask* t) { return lock.acquire(t, item); });
    EXPECT_TRUE(waitUntil([probe] { return probe->firstRc.load() != -1; }));
    return probe;
  }

  TaskHarness m_harness;
  ProbeSet m_probes;
};

// ---------------------------------------------------------------------------------------------

struct IntersectionRow {
  const char* name;
  // Item and request are half-open ranges: offset 0 with length 10 covers the positions 0 to 9.
  u64 itemOffset;
  u32 itemLength;
  u64 offset;
  u32 length;
  bool expect;
};

// Two ranges intersect if each starts before the other ends. A zero-length request at 5 lies
// inside 0 to 10 and counts, while at 0 or 10 it does not. In the rows near 2^64 the sum of offset
// and length wraps: 0xFFFFFFFFFFFFFFFA plus 6 gives 0 in 64 bits, so comparing plain sums would
// miss an overlap.
const IntersectionRow kIntersectionRows[] = {
    {"adjacent after", 0, 10, 10, 10, false},
    {"adjacent before", 10, 10, 0, 10, false},
    {"last position shared", 0, 10, 9, 1, true},
    {"first position shared", 5, 10, 0, 6, true},
    {"ends where the item starts", 5, 10, 0, 5, false},
    {"contains the item", 5, 2, 0, 100, true},
    {"inside the item", 0, 100, 40, 2, true},
    {"zero length at the item's start", 0, 10, 0, 0, false},
    {"zero length strictly inside", 0, 10, 5, 0, true},
    {"zero length at the item's end", 0, 10, 10, 0, false},
    {"item end beyond 32 bits", 0xFFFFFFF0ULL, 0x20, 0x100000005ULL, 1, true},
    {"request end beyond 32 bits", 0x100000000ULL, 1, 0xFFFFFFFFULL, 2, true},
    {"far apart above 32 bits", 0x100000000ULL, 10, 0x200000000ULL, 10, false},
    {"both end at 2^64, request inside the item", 0xFFFFFFFFFFFFFFFAULL, 6, 0xFFFFFFFFFFFFFFFDULL, 1, true},
    {"both end at 2^64, item inside the request", 0xFFFFFFFFFFFFFFFDULL, 3, 0xFFFFFFFFFFFFFFFAULL, 6, true},
    {"item ends at 2^64, request before it", 0xFFFFFFFFFFFFFFFAULL, 6, 0xFFFFFFFFFFFFFFF0ULL, 10, false},
    {"request ends at 2^64, item before it", 0xFFFFFFFFFFFFFFF0ULL, 10, 0xFFFFFFFFFFFFFFFAULL, 6, false},
    {"item ends at 2^64, request at 0", 0xFFFFFFFFFFFFFFFAULL, 6, 0, 10, false},
    {"request ends at 2^64, item at 0", 0, 10, 0xFFFFFFFFFFFFFFFAULL, 6, false},
};

TEST_F(SegmentLockTest, IntersectionTable) {
  AsyncTaskSegmentLock lock(Normal);
  for (const IntersectionRow& row : kIntersectionRows) {
    SCOPED_TRACE(row.name);
    // The item is never acquired. checkIntersection compares it directly with the range, so one
    // lock serves all rows.
    TestSegmentItem item(row.itemOffset, row.itemLength);
    EXPECT_EQ(lock.checkIntersection(&item, row.offset, row.length), row.expect);
  }
}

// ---------------------------------------------------------------------------------------------
// Scenarios: after each step, the state of every item: G granted, W waiting, - outside.

enum SegOp { SEG_ACQUIRE, SEG_RELEASE };

struct SegStep {
  SegOp op;
  int item;
  // The expected state after the step, one character per item in the order of the scenario's
  // items.
  const char* expect;
};

struct SegScenario {
  const char* name;
  // Offset and length of each item; the steps refer to them by index.
  std::vector<std::pair<u64, u32>> items;
  std::vector<SegStep> steps;
};

// The order rules are easiest to see in the scenario about the head of the list. Items 0 and 1
// hold 0-9 and 20-29, item 2 waits for 5-7 and item 3 for 25-27. Releasing item 1 frees the range
// of item 3, but item 2 is ahead of it and still blocked, so neither is granted. Releasing item 0
// then grants both.
const std::vector<SegScenario>& segScenarios() {
  static const std::vector<SegScenario> kScenarios = {
      {"a waiter is granted by the release of what it overlaps",
       {{0, 10}, {5, 10}, {20, 10}},
       {{SEG_ACQUIRE, 0, "G--"},
        {SEG_ACQUIRE, 1, "GW-"},
        {SEG_ACQUIRE, 2, "GWG"},
        {SEG_RELEASE, 0, "-GG"},
        {SEG_RELEASE, 1, "--G"},
        {SEG_RELEASE, 2, "---"}}},
      {"a request overlapping only a waiting one queues behind it",
       {{0, 10}, {5, 10}, {12, 2}},
       {{SEG_ACQUIRE, 0, "G--"},
        {SEG_ACQUIRE, 1, "GW-"},
        {SEG_ACQUIRE, 2, "GWW"},
        {SEG_RELEASE, 0, "-GW"},
        {SEG_RELEASE, 1, "--G"},
        {SEG_RELEASE, 2, "---"}}},
      {"only the head of the waiting list is examined",
       {{0, 10}, {20, 10}, {5, 3}, {25, 3}},
       {{SEG_ACQUIRE, 0, "G---"},
        {SEG_ACQUIRE, 1, "GG--"},
        {SEG_ACQUIRE, 2, "GGW-"},
        {SEG_ACQUIRE, 3, "GGWW"},
        {SEG_RELEASE, 1, "G-WW"},
        {SEG_RELEASE, 0, "--GG"},
        {SEG_RELEASE, 2, "---G"},
        {SEG_RELEASE, 3, "----"}}},
      {"adjacent segments pass together",
       {{0, 10}, {10, 10}},
       {{SEG_ACQUIRE, 0, "G-"}, {SEG_ACQUIRE, 1, "GG"}, {SEG_RELEASE, 0, "-G"}, {SEG_RELEASE, 1, "--"}}},
      {"zero length: at a start passes, strictly inside waits",
       {{0, 10}, {0, 0}, {5, 0}},
       {{SEG_ACQUIRE, 0, "G--"},
        {SEG_ACQUIRE, 1, "GG-"},
        {SEG_ACQUIRE, 2, "GGW"},
        {SEG_RELEASE, 0, "-GG"},
        {SEG_RELEASE, 1, "--G"},
        {SEG_RELEASE, 2, "---"}}},
      {"releasing a waiting item leaves it waiting",
       {{0, 10}, {5, 10}},
       {{SEG_ACQUIRE, 0, "G-"},
        {SEG_ACQUIRE, 1, "GW"},
        {SEG_RELEASE, 1, "GW"},
        {SEG_RELEASE, 0, "-G"},
        {SEG_RELEASE, 1, "--"}}},
      {"arrival order among three overlapping requests",
       {{0, 10}, {0, 10}, {0, 10}},
       {{SEG_ACQUIRE, 0, "G--"},
        {SEG_ACQUIRE, 1, "GW-"},
        {SEG_ACQUIRE, 2, "GWW"},
        {SEG_RELEASE, 0, "-GW"},
        {SEG_RELEASE, 1, "--G"},
        {SEG_RELEASE, 2, "---"}}},
  };
  return kScenarios;
}

TEST_F(SegmentLockTest, Scenarios) {
  for (const SegScenario& sc : segScenarios()) {
    SCOPED_TRACE(sc.name);
    AsyncTaskSegmentLock lock(Normal);
    std::vector<std::unique_ptr<TestSegmentItem>> items;
    // Allocated one by one, because the lock and the tasks keep pointers to the items.
    for (const auto& r : sc.items) items.emplace_back(new TestSegmentItem(r.first, r.second));
    std::vector<WaitProbe*> probes(items.size(), nullptr);
    // The test's own model of the lock, updated from what the tasks report and compared with the
    // expected string after every step.
    std::string state(items.size(), '-');
    for (size_t s = 0; s < sc.steps.size(); ++s) {
      const SegStep& step = sc.steps[s];
      SCOPED_TRACE("step " + std::to_string(s));
      const size_t i = static_cast<size_t>(step.item);
      if (step.op == SEG_ACQUIRE) {
        probes[i] = acquireInTask(lock, items[i].get());
        const int rc = probes[i]->firstRc.load();
        ASSERT_TRUE(rc == RC_SUCCESS || rc == RC_WAIT) << rc;
        state[i] = rc == RC_SUCCESS ? 'G' : 'W';
      } else {
        lock.release(items[i].get());
        // Releasing an item that still waits has no effect on it, so its W stays.
        if (state[i] == 'G') state[i] = '-';
      }
      // Waiting items whose task went on have been granted.
      for (size_t k = 0; k < items.size(); ++k) {
        // A granted waiter goes on in its own task, some time after release has returned. The test
        // waits only for the items that this step should grant, so a missing grant fails here.
        if (state[k] == 'W' && step.expect[k] == 'G') {
          WaitProbe* p = probes[k];
          ASSERT_TRUE(waitUntil([p] { return p->done(); }));
        }
        // Looks at every waiting item, not only at the expected ones. A waiter found to have gone
        // on too early turns into G and makes the comparison below fail.
        if (state[k] == 'W' && probes[k]->done()) {
          EXPECT_EQ(probes[k]->finalRc.load(), RC_SUCCESS);
          state[k] = 'G';
        }
      }
      EXPECT_EQ(state, std::string(step.expect));
      // The counts of the lock have to agree with the model too, so an item left behind in one of
      // its lists is noticed.
      EXPECT_EQ(lock.getActiveCount(), static_cast<size_t>(std::count(state.begin(), state.end(), 'G')));
      EXPECT_EQ(lock.getWaitingCount(), static_cast<size_t>(std::count(state.begin(), state.end(), 'W')));
    }
    for (WaitProbe* p : probes) {
      if (p) {
        // Holds for items granted at once as well as for those that waited: each task goes on
        // exactly once.
        EXPECT_EQ(p->resumes.load(), 1);
      }
    }
  }
}

TEST_F(SegmentLockTest, CancelAllAbortsTheWaitingTasksAndForgetsEveryItem) {
  AsyncTaskSegmentLock lock(Normal);
  // b covers 5-14 and overlaps a. c covers only 8 and overlaps both a and b. d is far away and is
  // granted although others are waiting.
  TestSegmentItem a(0, 10), b(5, 10), c(8, 1), d(100, 10);
  EXPECT_EQ(acquireInTask(lock, &a)->firstRc.load(), RC_SUCCESS);
  WaitProbe* pb = acquireInTask(lock, &b);
  WaitProbe* pc = acquireInTask(lock, &c);
  EXPECT_EQ(acquireInTask(lock, &d)->firstRc.load(), RC_SUCCESS);
  ASSERT_EQ(pb->firstRc.load(), RC_WAIT);
  ASSERT_EQ(pc->firstRc.load(), RC_WAIT);

  lock.cancelAll();
  EXPECT_EQ(lock.getActiveCount(), 0u);
  EXPECT_EQ(lock.getWaitingCount(), 0u);
  ASSERT_TRUE(waitUntil([&] { return pb->done() && pc->done(); }));
  EXPECT_EQ(pb->finalRc.load(), RC_ABORTED);
  EXPECT_EQ(pc->finalRc.load(), RC_ABORTED);
  // b was queued before c, so it has to be resumed first.
  EXPECT_LT(pb->resumeSeq.load(), pc->resumeSeq.load()) << "in waiting order";
  // The wake-up sent by the cancellation was consumed by the waiting task and is not left on the
  // item's event.
  EXPECT_FALSE(b.getEvent()->isSignaled());

  lock.release(&a);  // forgotten: nothing to remove, nothing to grant
  EXPECT_EQ(lock.getActiveCount(), 0u);
  // Covers the same range as a. Being granted at once shows that the lock no longer counts a as
  // active.
  TestSegmentItem again(0, 10);
  EXPECT_EQ(acquireInTask(lock, &again)->firstRc.load(), RC_SUCCESS);
  lock.release(&again);
  lock.cancelAll();  // empty: nothing happens
}

// ---------------------------------------------------------------------------------------------
// Stress: tasks ask for random overlapping ranges; ordinary threads release granted items in
// random order. No two granted items ever overlap, every task goes on exactly once with
// RC_SUCCESS, and the lock ends empty.

struct SegmentStress {
  // With 300 ranges of at most 50 positions, starting below 1000, many requests overlap and have
  // to wait.
  static constexpr int kTasks = 300;
  std::vector<std::unique_ptr<TestSegmentItem>> items;
  std::mutex mutex;
  // Guarded by mutex, as the tasks add to it and the releasing threads take from it.
  std::vector<TestSegmentItem*> granted;  // granted and not yet handed back
  std::atomic<int> conflicts{0};
  std::atomic<int> released{0};

  // Offsets run from 0 to 999 and lengths from 1 to 50. No length is 0, and the sums stay far
  // below any overflow.
  explicit SegmentStress(unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kTasks; ++i) items.emplace_back(new TestSegmentItem(rng() % 1000, 1 + rng() % 50));
  }
  // Computed here without asking the lock, so that the check does not depend on the code under
  // test. Ranges 0-9 and 10-19 do not overlap, since 10 is not less than 10.
  static bool overlap(const TestSegmentItem* x, const TestSegmentItem* y) {
    return x->getOffset() < y->getOffset() + y->getLength() &&
           y->getOffset() < x->getOffset() + x->getLength();
  }
  // Called when a task has got its item. Comparing and adding under one mutex means that, of two
  // overlapping grants, the later one sees the earlier. The comparison is left out where cancelAll
  // is used: the lock then forgets items that are still listed here, and a new grant may rightly
  // overlap them.
  void onGranted(TestSegmentItem* item, bool checkOverlap) {
    std::lock_guard<std::mutex> lock(mutex);
    if (checkOverlap) {
      for (TestSegmentItem* other : granted)
        if (overlap(item, other)) conflicts++;
    }
    granted.push_back(item);
  }
  // Hands a random granted item to exactly one caller, or returns null if there is none. The last
  // element fills the gap: taking index 0 from a, b, c leaves c, b.
  TestSegmentItem* takeRandom(std::mt19937& rng) {
    std::lock_guard<std::mutex> lock(mutex);
    if (granted.empty()) return nullptr;
    const size_t k = rng() % granted.size();
    TestSegmentItem* item = granted[k];
    granted[k] = granted.back();
    granted.pop_back();
    return item;
  }
};

// Grants feed the list of granted items, the releasing threads empty it, and their releases let
// further waiters in. The test ends when this cycle has carried all tasks through.
TEST_F(SegmentLockTest, StressGrantedItemsNeverOverlapAndEveryWaiterGoesOnOnce) {
  AsyncTaskSegmentLock lock(Normal);
  SegmentStress st(3);
  for (int i = 0; i < SegmentStress::kTasks; ++i) {
    TestSegmentItem* item = st.items[i].get();
    WaitProbe* p = m_probes.add();
    startProbe(
        m_harness, Normal, p, [&lock, item](AsyncTask* t) { return lock.acquire(t, item); }, nullptr,
        [&st, item](RcStatus rc) {
          if (rc == RC_SUCCESS) st.onGranted(item, true);
        });
  }
  std::atomic<bool> running{true};
  std::vector<std::thread> releasers;
  for (int r = 0; r < 3; ++r) {
    releasers.emplace_back([&, r] {
      // Each thread has its own generator, since std::mt19937 must not be shared between threads
      // without a lock.
      std::mt19937 rng(100 + r);
      while (running.load()) {
        if (TestSegmentItem* item = st.takeRandom(rng)) {
          lock.release(item);  // removed from `granted` first: the next grant may overlap it
          st.released++;
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    });
  }
  // Has to happen while the releasing threads are still running, because the waiting tasks depend
  // on their releases.
  const bool allDone = m_probes.waitAllDone();
  running = false;
  // Joined before the result is asserted. A failing ASSERT returns from the test, and destroying a
  // joinable std::thread would terminate the program.
  for (auto& t : releasers) t.join();
  ASSERT_TRUE(allDone);
  std::mt19937 rng(5);
  // The threads may have stopped with granted items left in the list. These are released here, so
  // that the lock can be checked for being empty.
  while (TestSegmentItem* item = st.takeRandom(rng)) {
    lock.release(item);
    st.released++;
  }
  for (int i = 0; i < SegmentStress::kTasks; ++i) {
    EXPECT_EQ(m_probes[i].resumes.load(), 1) << "task " << i;
    EXPECT_EQ(m_probes[i].finalRc.load(), RC_SUCCESS) << "task " << i;
  }
  EXPECT_EQ(st.conflicts.load(), 0);
  // Together with the single resumption of each task, this shows that every item was granted and
  // handed back.
  EXPECT_EQ(st.released.load(), SegmentStress::kTasks);
  EXPECT_EQ(lock.getActiveCount(), 0u);
  EXPECT_EQ(lock.getWaitingCount(), 0u);
}

// Releases and cancellations race for the same waiters. Whichever comes first decides between
// RC_SUCCESS and RC_ABORTED, but no task may be resumed twice or be left waiting.
TEST_F(SegmentLockTest, StressCancelAllWhileReleasingResumesEveryWaiterOnce) {
  AsyncTaskSegmentLock lock(Normal);
  SegmentStress st(4);
  for (int i = 0; i < SegmentStress::kTasks; ++i) {
    TestSegmentItem* item = st.items[i].get();
    WaitProbe* p = m_probes.add();
    startProbe(
        m_harness, Normal, p, [&lock, item](AsyncTask* t) { return lock.acquire(t, item); }, nullptr,
        [&st, item](RcStatus rc) {
          if (rc == RC_SUCCESS) st.onGranted(item, false);
        });
  }
  std::atomic<bool> running{true};
  std::thread releaser([&] {
    std::mt19937 rng(9);
    while (running.load()) {
      if (TestSegmentItem* item = st.takeRandom(rng)) {
        // The item may already have been forgotten by a cancellation, in which case the release
        // finds nothing to remove.
        lock.release(item);
        // Slow enough that the cancellations find items still waiting.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  std::thread canceller([&] {
    for (int k = 0; k < 5; ++k) {
      // Five cancellations spread over the run, so that some fall between the requests and the
      // releases.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lock.cancelAll();
    }
  });
  canceller.join();
  // Waits until every task has called acquire. A request arriving after the last cancellation
  // could otherwise queue again.
  ASSERT_TRUE(waitUntil([&] {
    for (int i = 0; i < SegmentStress::kTasks; ++i)
      if (m_probes[i].firstRc.load() == -1) return false;
    return true;
  }));
  // No new request can arrive now, so this call empties the waiting list for good.
  lock.cancelAll();
  const bool allDone = m_probes.waitAllDone();
  running = false;
  releaser.join();
  ASSERT_TRUE(allDone);
  int aborted = 0;
  for (int i = 0; i < SegmentStress::kTasks; ++i) {
    const int rc = m_probes[i].finalRc.load();
    EXPECT_EQ(m_probes[i].resumes.load(), 1) << "task " << i;
    EXPECT_TRUE(rc == RC_SUCCESS || rc == RC_ABORTED) << "task " << i << " rc=" << rc;
    if (rc == RC_ABORTED) ++aborted;
  }
  // Shows that the cancellations really met waiting items. Without this check, a run in which
  // everything was granted first would pass and test nothing.
  EXPECT_GT(aborted, 0);
  EXPECT_EQ(lock.getWaitingCount(), 0u);
}

}  // namespace
