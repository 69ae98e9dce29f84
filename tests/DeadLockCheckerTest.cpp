// Tests of infra/DeadLockChecker.h: a stalled lease reported once per stall with its thread id,
// reported again after a renewal and a new stall, and never while renewed, inactive or destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "AsyncTestFixture.h"
#include "DeadLockChecker.h"
#include "ThreadWrapper.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops the fraction, so 99.9 ms counts as 99 and a result of 100 means at least 100 ms
// really passed.
long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits a while during which something must NOT happen; the window is what is asserted.
void observeFor(int ms) {
  const auto start = Clock::now();
  // The predicate ends the wait; the extra second only keeps the bound from cutting the window
  // short.
  waitUntil([&] { return msSince(start) >= ms; }, ms + 1000);
}

// Reports arrive on another thread while the test thread polls, so the mutex guards the vectors.
// One call appends to all three under one lock, so equal indexes describe the same report.
class RecordingListener : public IDlcListener {
 public:
  void onLeaseExpired(const std::string& name, int tid, u64 stalledMs) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_names.push_back(name);
    m_tids.push_back(tid);
    m_stalls.push_back(stalledMs);
  }
  size_t calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_names.size();
  }
  std::mutex m_mutex;
  std::vector<std::string> m_names;
  std::vector<int> m_tids;
  std::vector<u64> m_stalls;
};

// Parses "keep-alive lease <name> of thread <tid> not renewed for <ms> ms"; false if the line
// has another shape or another name.
bool parseStallLine(const std::string& line, const std::string& name, int& tid, unsigned long long& ms) {
  const std::string head = "keep-alive lease " + name + " of thread ";
  if (line.compare(0, head.size(), head) != 0) return false;
  int end = 0;
  // %n is not counted in sscanf's result, so 2 means both numbers were read. If " ms" is missing,
  // %n is not reached and end stays 0, which the length check below rejects.
  if (std::sscanf(line.c_str() + head.size(), "%d not renewed for %llu ms%n", &tid, &ms, &end) != 2)
    return false;
  // Refuses trailing text. For lease dlcStall, thread 42 and 105 ms, the head has 36 characters
  // and the rest 25, which must equal the line's 61.
  return head.size() + static_cast<size_t>(end) == line.size();
}

size_t linesFor(LogCaptureSink& capture, const std::string& name) {
  size_t n = 0;
  for (const std::string& t : capture.textsAt(ErrorLevel)) {
    // The space after the name keeps a longer name with the same beginning from being counted.
    if (t.find("keep-alive lease " + name + " ") == 0) ++n;
  }
  return n;
}

class DeadLockCheckerTest : public AsyncTestFixture {};

TEST_F(DeadLockCheckerTest, StallIsReportedOncePerStallWithTheThreadId) {
  ScopedLogCapture capture(ErrorLevel);
  RecordingListener listener;
  // Declared after the listener, so the lease is destroyed first and never holds a pointer to a
  // dead listener.
  DlcKeepalive lease("dlcStall", 0, &listener);
  // Taken before activate, so the measured time cannot come out shorter than the lease's own.
  const auto start = Clock::now();
  lease.activate(100);
  EXPECT_EQ(ThreadWrapper::currentTid(), lease.getTid());
  ASSERT_TRUE(waitUntil([&] { return listener.calls() == 1; }, 10000));
  EXPECT_GE(msSince(start), 100);

  const std::vector<std::string> lines = capture->textsAt(ErrorLevel);
  // Checked without another wait, so this relies on the line being logged before the listener is
  // called.
  ASSERT_EQ(1u, linesFor(*capture, "dlcStall"));
  bool matched = false;
  for (const std::string& line : lines) {
    int tid = 0;
    unsigned long long ms = 0;
    if (parseStallLine(line, "dlcStall", tid, ms)) {
      matched = true;
      EXPECT_EQ(ThreadWrapper::currentTid(), tid);
      EXPECT_GE(ms, 100u);
    }
  }
  EXPECT_TRUE(matched);
  {
    std::lock_guard<std::mutex> lock(listener.m_mutex);
    EXPECT_EQ("dlcStall", listener.m_names[0]);
    EXPECT_EQ(ThreadWrapper::currentTid(), listener.m_tids[0]);
    EXPECT_GE(listener.m_stalls[0], 100u);
  }

  // Four lease periods: a checker that repeated its report every period would be caught here.
  observeFor(400);
  EXPECT_EQ(1u, listener.calls()) << "one stall, one report";
  EXPECT_EQ(1u, linesFor(*capture, "dlcStall"));

  // Renewal alone must arm the next report; activate is not called again.
  lease.updateLease();
  ASSERT_TRUE(waitUntil([&] { return listener.calls() == 2; }, 10000))
      << "a new stall after a renewal is reported";
  EXPECT_EQ(2u, linesFor(*capture, "dlcStall"));
  lease.deactivate();
}

TEST_F(DeadLockCheckerTest, RenewedInactiveOrDestroyedLeasesAreNotReported) {
  ScopedLogCapture capture(ErrorLevel);
  // Shared by all three leases, so a single zero count covers them all.
  RecordingListener listener;
  DlcKeepalive renewed("dlcRenewed", 0, &listener);
  DlcKeepalive inactive("dlcInactive", 0, &listener);
  auto destroyed = std::make_unique<DlcKeepalive>("dlcDestroyed", 0, &listener);

  inactive.activate(50);
  inactive.deactivate();
  destroyed->activate(50);
  // Destroyed while still active: the destructor itself has to end the watch.
  destroyed.reset();
  renewed.activate(300);
  const auto start = Clock::now();
  // Lasts two 300 ms periods with a renewal about every 10 ms, so only the renewals prevent a
  // report. It also gives the two 50 ms leases ample time to be reported wrongly.
  while (msSince(start) < 600) {
    renewed.updateLease();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  renewed.deactivate();
  EXPECT_EQ(0u, listener.calls());
  EXPECT_EQ(0u, linesFor(*capture, "dlcRenewed"));
  EXPECT_EQ(0u, linesFor(*capture, "dlcInactive"));
  EXPECT_EQ(0u, linesFor(*capture, "dlcDestroyed"));
}

TEST_F(DeadLockCheckerTest, ReactivationStartsANewWatch) {
  ScopedLogCapture capture(ErrorLevel);
  // With no listener, the log line is the only sign of a report.
  DlcKeepalive lease("dlcReactivated", 0, nullptr);
  lease.activate(80);
  ASSERT_TRUE(waitUntil([&] { return linesFor(*capture, "dlcReactivated") == 1; }, 10000));
  // Idle, then busy again on another thread: the id in the next report is the new holder's.
  lease.deactivate();
  int otherTid = 0;
  std::thread other([&] {
    otherTid = ThreadWrapper::currentTid();
    lease.activate(80);
  });
  // The join makes otherTid safe to read here. The lease stays active after its thread has ended
  // and must still be reported.
  other.join();
  ASSERT_TRUE(waitUntil([&] { return linesFor(*capture, "dlcReactivated") == 2; }, 10000));
  size_t fromOther = 0;
  for (const std::string& line : capture->textsAt(ErrorLevel)) {
    int tid = 0;
    unsigned long long ms = 0;
    // The first report carries this thread's id, so only the second one counts.
    if (parseStallLine(line, "dlcReactivated", tid, ms) && tid == otherTid) ++fromOther;
  }
  EXPECT_EQ(1u, fromOther);
  EXPECT_EQ(otherTid, lease.getTid());
  lease.deactivate();
}

TEST_F(DeadLockCheckerTest, ManyLeasesComeAndGoWhileWatched) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        DlcKeepalive lease("dlcChurn", 0, nullptr);
        // A minute is far longer than the loop needs, so the test exercises leases being added and
        // removed concurrently, not expiry.
        lease.activate(60000);
        lease.updateLease();
        lease.deactivate();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Reaching this point without a crash or a hang is the result.
  SUCCEED();
}

}  // namespace
