// Tests of AsyncTaskBlocker.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "AsyncTaskSync.h"
#include "SyncTestUtil.h"

namespace {

// Exercises a gate that counts the users it admits, refuses new ones once a quiesce has begun, and
// lets quiescers go on when the last user has left. The test thread enters and leaves the gate
// itself, while each quiesce runs in a harness task whose first return code, resumes and final
// code are recorded in a probe. The helper returns only once that first code is known, so the next
// step acts on a settled gate. Gates live on the test's stack and tasks refer to them, so each
// parked quiescer has to be let go before its gate is destroyed.
class BlockerTest : public AsyncTestFixture {
 protected:
  // The wait comes before the base teardown and before the members are destroyed. EXPECT rather
  // than ASSERT lets the base teardown run even when a task is stuck.
  void TearDown() override {
    EXPECT_TRUE(m_harness.waitAllDone()) << "tasks still running at the end of the test";
    AsyncTestFixture::TearDown();
  }

  // Returns after the task has made its call, not after it has finished: RC_WAIT in firstRc means
  // it is parked, RC_SUCCESS that it went straight on. If the wait runs out, the failure is
  // recorded and firstRc is still -1, which no caller expects.
  WaitProbe* quiesceInTask(AsyncTaskBlocker& blocker, bool onBlocked = false,
                           AsyncTaskPriority priority = Normal) {
    WaitProbe* probe = m_probes.add();
    startProbe(m_harness, priority, probe, [&blocker, onBlocked](AsyncTask* t) {
      return onBlocked ? static_cast<RcStatus>(blocker.quiesceOnBlocked(t)) : blocker.quiesce(t);
    });
    EXPECT_TRUE(waitUntil([probe] { return probe->firstRc.load() != -1; }));
    return probe;
  }

  TaskHarness m_harness;
  // Destroyed before m_harness, as members go in reverse order. Tasks hold pointers it handed out,
  // so they must have ended by then.
  ProbeSet m_probes;
};

// ---------------------------------------------------------------------------------------------
// Open, quiescing and quiesced against use, the last endUse and quiesce.

enum BlockerOp { BL_USE, BL_LAST_END_USE, BL_QUIESCE };

struct BlockerRow {
  const char* name;
  u32 users;      // admitted before the operation
  // -1 means that nobody is parked but the blocker is already quiesced, by a quiesce that found no
  // user.
  int quiescers;  // tasks already quiescing (parked) before the operation
  BlockerOp op;
  int expectRc;  // use(): 0/1; quiesce: its RcStatus; -1 for endUse
  // Read right after the operation: a refused use() must leave the count as it was, so 2 users
  // stay 2.
  u32 expectUsers;
  // True as soon as a quiesce has begun, even with users inside: the parking row expects 2 users
  // and true together.
  bool expectQuiesced;
  bool expectResumed;  // the parked quiescers went on with RC_SUCCESS
};

const BlockerRow kBlockerRows[] = {
    {"open: use is admitted", 0, 0, BL_USE, 0, 1, false, false},
    {"open: last endUse signals nothing", 1, 0, BL_LAST_END_USE, -1, 0, false, false},
    {"open, no user: quiesce returns at once", 0, 0, BL_QUIESCE, RC_SUCCESS, 0, true, false},
    {"open, users inside: quiesce parks", 2, 0, BL_QUIESCE, RC_WAIT, 2, true, false},
    {"quiescing: use is refused", 2, 1, BL_USE, 1, 2, true, false},
    {"quiescing: last endUse resumes the quiescer", 1, 1, BL_LAST_END_USE, -1, 0, true, true},
    {"quiescing: a second quiesce parks too", 1, 1, BL_QUIESCE, RC_WAIT, 1, true, false},
    {"quiesced: use is refused", 0, -1, BL_USE, 1, 0, true, false},
    {"quiesced: quiesce returns at once", 0, -1, BL_QUIESCE, RC_SUCCESS, 0, true, false},
};

// Each row gets a fresh blocker, is brought to its start state, does one operation and is then
// drained. For the row with 1 user and 1 quiescer ending in endUse: use() gives 0, the quiesce
// parks, endUse takes the count from 1 to 0, rc stays -1 and the parked task ends with RC_SUCCESS.
TEST_F(BlockerTest, StateTable) {
  for (const BlockerRow& row : kBlockerRows) {
    SCOPED_TRACE(row.name);
    AsyncTaskBlocker blocker(Normal);
    // Users have to enter before any quiesce, since use() returns 1 from then on.
    for (u32 i = 0; i < row.users; ++i) ASSERT_EQ(blocker.use(), 0);
    std::vector<WaitProbe*> parked;
    if (row.quiescers < 0) {
      // Quiesced: a quiesce that found nobody inside.
      ASSERT_EQ(quiesceInTask(blocker)->firstRc.load(), RC_SUCCESS);
    }
    for (int i = 0; i < row.quiescers; ++i) {
      parked.push_back(quiesceInTask(blocker));
      ASSERT_EQ(parked.back()->firstRc.load(), RC_WAIT);
    }

    int rc = -1;
    switch (row.op) {
      case BL_USE:
        rc = blocker.use();
        break;
      case BL_LAST_END_USE:
        for (u32 i = 0; i < row.users; ++i) blocker.endUse();
        break;
      case BL_QUIESCE: {
        WaitProbe* p = quiesceInTask(blocker);
        rc = p->firstRc.load();
        // Only a parked quiescer is kept. One that went straight on may already be done, which the
        // not-done check below would reject.
        if (rc == RC_WAIT) parked.push_back(p);
        break;
      }
    }
    EXPECT_EQ(rc, row.expectRc);
    EXPECT_EQ(blocker.getUserCount(), row.expectUsers);
    EXPECT_EQ(blocker.isQuiesced(), row.expectQuiesced);
    if (row.expectResumed) {
      for (WaitProbe* p : parked) {
        ASSERT_TRUE(waitUntil([p] { return p->done(); }));
        EXPECT_EQ(p->finalRc.load(), RC_SUCCESS);
      }
    } else {
      // In these rows users are still inside, so a parked task has no reason to go on yet.
      for (WaitProbe* p : parked) EXPECT_FALSE(p->done());
    }
    if (row.op == BL_LAST_END_USE && !row.expectQuiesced) {
      // Nothing was signalled: a quiesce with a user inside must still wait.
      ASSERT_EQ(blocker.use(), 0);
      WaitProbe* p = quiesceInTask(blocker);
      EXPECT_EQ(p->firstRc.load(), RC_WAIT);
      parked.push_back(p);
    }
    // Let every parked quiescer go.
    while (blocker.getUserCount() > 0) blocker.endUse();
    // The parked tasks must be through before the blocker goes out of scope at the end of this
    // row.
    for (WaitProbe* p : parked) {
      ASSERT_TRUE(waitUntil([p] { return p->done(); }));
      EXPECT_EQ(p->finalRc.load(), RC_SUCCESS);
      EXPECT_EQ(p->resumes.load(), 1);
    }
  }
}

TEST_F(BlockerTest, TwoQuiescersAreBothResumedByTheLastEndUse) {
  AsyncTaskBlocker blocker(Normal);
  ASSERT_EQ(blocker.use(), 0);
  ASSERT_EQ(blocker.use(), 0);
  WaitProbe* q1 = quiesceInTask(blocker);
  WaitProbe* q2 = quiesceInTask(blocker);
  ASSERT_EQ(q1->firstRc.load(), RC_WAIT);
  ASSERT_EQ(q2->firstRc.load(), RC_WAIT);
  EXPECT_TRUE(blocker.isQuiesced()) << "true at once, although users are still inside";
  // The count goes from 2 to 1, so neither quiescer may go on; the next endUse takes it to 0 and
  // wakes both.
  blocker.endUse();
  EXPECT_FALSE(q1->done());
  blocker.endUse();
  ASSERT_TRUE(waitUntil([&] { return q1->done() && q2->done(); }));
  EXPECT_EQ(q1->finalRc.load(), RC_SUCCESS);
  EXPECT_EQ(q2->finalRc.load(), RC_SUCCESS);
  // A quiesce after the users left finds the event still signalled or no users: at once.
  EXPECT_EQ(quiesceInTask(blocker)->firstRc.load(), RC_SUCCESS);
}

TEST_F(BlockerTest, BlockThenQuiesceOnBlocked) {
  AsyncTaskBlocker blocker(Normal);
  ASSERT_EQ(blocker.use(), 0);
  // block() closes the gate without waiting; quiesceOnBlocked() then does only the waiting. The
  // second blocker below covers the same pair with no user inside.
  blocker.block();
  EXPECT_TRUE(blocker.isQuiesced());
  EXPECT_EQ(blocker.use(), 1);
  WaitProbe* q = quiesceInTask(blocker, true);
  ASSERT_EQ(q->firstRc.load(), RC_WAIT);
  blocker.endUse();
  ASSERT_TRUE(waitUntil([q] { return q->done(); }));
  EXPECT_EQ(q->finalRc.load(), RC_SUCCESS);

  AsyncTaskBlocker empty(Normal);
  empty.block();
  EXPECT_EQ(quiesceInTask(empty, true)->firstRc.load(), RC_SUCCESS);
}

TEST_F(BlockerTest, InitReopensAndANewQuiesceWaitsAgain) {
  AsyncTaskBlocker blocker(Normal);
  ASSERT_EQ(blocker.use(), 0);
  WaitProbe* first = quiesceInTask(blocker);
  blocker.endUse();
  // The first quiescer is let through before init() resets the event it waited on.
  ASSERT_TRUE(waitUntil([first] { return first->done(); }));

  blocker.init();
  EXPECT_FALSE(blocker.isQuiesced());
  ASSERT_EQ(blocker.use(), 0);
  WaitProbe* second = quiesceInTask(blocker);
  EXPECT_EQ(second->firstRc.load(), RC_WAIT) << "init reset the event signalled by the first quiesce";
  EXPECT_FALSE(second->done());
  blocker.endUse();
  ASSERT_TRUE(waitUntil([second] { return second->done(); }));
  EXPECT_EQ(second->finalRc.load(), RC_SUCCESS);
}

TEST_F(BlockerTest, UnmatchedEndUseIsReportedAndTheCounterStaysAtZero) {
  ScopedLogCapture capture(AssertLevel);
  AsyncTaskBlocker blocker(Normal);
  blocker.endUse();
  const auto lines = capture->textsAt(AssertLevel);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(matchesSoftAssert(lines[0], "AsyncTaskSync.cpp", "m_userCounter > 0 failed.  m_userCounter=0 "))
      << lines[0];
  // The count is unsigned: going below zero would read as 4294967295, not -1.
  EXPECT_EQ(blocker.getUserCount(), 0u);
  // A wrapped counter would keep this quiesce waiting for ever.
  EXPECT_EQ(quiesceInTask(blocker)->firstRc.load(), RC_SUCCESS);

  blocker.init();
  ASSERT_EQ(blocker.use(), 0);
  blocker.endUse();
  blocker.endUse();  // unmatched again, after a matched pair
  EXPECT_EQ(blocker.getUserCount(), 0u);
  // The capture spans the whole test, so this is one report for each of the two unmatched calls;
  // the matched endUse() adds none.
  EXPECT_EQ(capture->textsAt(AssertLevel).size(), 2u);
  ASSERT_EQ(blocker.use(), 0);
  WaitProbe* q = quiesceInTask(blocker);
  ASSERT_EQ(q->firstRc.load(), RC_WAIT);
  blocker.endUse();
  ASSERT_TRUE(waitUntil([q] { return q->done(); }));
  EXPECT_EQ(q->finalRc.load(), RC_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// quiesceSync from an ordinary thread, at each priority: the helper task is of the blocker's
// class and runs on that class's dispatch thread.

class BlockerSyncTest : public BlockerTest, public ::testing::WithParamInterface<AsyncTaskPriority> {};

// A trivial task first reveals which thread dispatches this priority, so that the helper's log
// records can be compared with it afterwards.
TEST_P(BlockerSyncTest, QuiesceSyncReturnsOnceTheUsersHaveEnded) {
  const AsyncTaskPriority priority = GetParam();
  WaitProbe* probe = m_probes.add();
  startProbe(m_harness, priority, probe, [](AsyncTask*) { return RC_SUCCESS; });
  ASSERT_TRUE(waitUntil([probe] { return probe->done(); }));
  const int dispatchTid = probe->tid.load();

  ScopedLogCapture capture(DebugLevel);
  AsyncTaskBlocker blocker(priority);
  EXPECT_EQ(blocker.getPriority(), priority);
  ASSERT_EQ(blocker.use(), 0);
  std::atomic<int> result{-1};
  // quiesceSync() blocks its caller until the user leaves, and it is this thread that must call
  // endUse(), so the call needs a thread of its own.
  std::thread caller([&] { result = blocker.quiesceSync() ? 1 : 0; });
  // Turns true while the user is still inside, which shows that the caller's quiesce has begun;
  // checking the result earlier would prove nothing.
  ASSERT_TRUE(waitUntil([&] { return blocker.isQuiesced(); }));
  EXPECT_EQ(result.load(), -1) << "still waiting for the user";
  blocker.endUse();
  caller.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(blocker.quiesceSync()) << "nobody inside: at once";

  std::vector<int> doneThreads;
  for (const LogRecord& r : capture->records()) {
    if (r.m_text == "done" && r.m_function.find("SyncOverAsyncHelper::asyncDo") != std::string::npos) {
      doneThreads.push_back(r.m_tid);
    }
  }
  // Two quiesceSync() calls, the blocked one and the immediate one, give two records, both from
  // the dispatch thread.
  EXPECT_EQ(doneThreads, std::vector<int>(2, dispatchTid));
  for (const auto& line : capture->textsAt(AssertLevel)) {
    EXPECT_EQ(line.find("wrong priority supplied"), std::string::npos) << line;
  }
}

// gtest puts this in the test's name, where only letters, digits and underscores are allowed; the
// printed priorities fit.
std::string priorityName(const ::testing::TestParamInfo<AsyncTaskPriority>& info) {
  std::ostringstream out;
  out << info.param;
  return out.str();
}

INSTANTIATE_TEST_SUITE_P(AllClasses, BlockerSyncTest, ::testing::Values(Normal, Low, Lowest), priorityName);

// ---------------------------------------------------------------------------------------------
// Stress: ordinary threads keep entering and leaving while, round after round, tasks (and once
// in a while an ordinary thread) quiesce and the blocker is reopened. A quiescer goes on exactly
// once, and only when no admitted user is inside.

TEST_F(BlockerTest, StressQuiescersGoOnOnlyWhenNoUserIsInside) {
  constexpr int kRounds = 100;
  constexpr int kUsers = 3;
  ScopedLogCapture capture(AssertLevel);
  AsyncTaskBlocker blocker(Normal);
  // Kept by the users themselves, apart from the blocker's own counter, so that a miscount there
  // cannot hide a violation.
  std::atomic<int> inside{0};
  std::atomic<bool> running{true};
  std::atomic<int> admitted{0};
  std::vector<std::thread> users;
  for (int u = 0; u < kUsers; ++u) {
    users.emplace_back([&, u] {
      // Seeded with the thread's index, so each user draws the same sleep lengths in every run.
      std::mt19937 rng(u);
      while (running.load()) {
        if (blocker.use() == 0) {
          inside++;
          admitted++;
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
          inside--;  // before endUse: a quiescer released by it must see nobody inside
          blocker.endUse();
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      }
    });
  }
  std::atomic<int> violations{0};
  for (int round = 0; round < kRounds; ++round) {
    // The threshold is cumulative: round 0 needs 1 admission, round 10 needs 51. Rounds therefore
    // cannot run far ahead of the users.
    ASSERT_TRUE(waitUntil([&] { return admitted.load() > round * 5; }))
        << "users are admitted between rounds";
    // Of 100 rounds, 20 use quiesceSync(); the other 80 split evenly, odd ones with block() and
    // quiesceOnBlocked(), even ones with quiesce().
    if (round % 5 == 4) {
      EXPECT_TRUE(blocker.quiesceSync());
      if (inside.load() != 0) violations++;
    } else {
      const bool useBlock = round % 2 == 1;
      // One block() serves both quiescers of the round and has to come before either of them
      // starts.
      if (useBlock) blocker.block();
      std::vector<WaitProbe*> quiescers;
      for (int q = 0; q < 2; ++q) {
        WaitProbe* p = m_probes.add();
        startProbe(
            m_harness, Normal, p,
            [&blocker, useBlock](AsyncTask* t) {
              return useBlock ? static_cast<RcStatus>(blocker.quiesceOnBlocked(t)) : blocker.quiesce(t);
            },
            nullptr,
            [&inside, &violations](RcStatus) {
              // Looks from the quiescer's own callback, before this thread has noticed that the
              // task is done.
              if (inside.load() != 0) violations++;
            });
        quiescers.push_back(p);
      }
      for (WaitProbe* p : quiescers) {
        ASSERT_TRUE(waitUntil([p] { return p->done(); }));
        EXPECT_EQ(p->finalRc.load(), RC_SUCCESS);
        // One is expected whether the quiesce parked or went straight on; two would mean it was
        // woken twice.
        EXPECT_EQ(p->resumes.load(), 1);
      }
    }
    if (inside.load() != 0) violations++;
    EXPECT_EQ(blocker.getUserCount(), 0u);
    EXPECT_EQ(blocker.use(), 1) << "quiesced: still refusing";
    // Reopening comes after all the checks of the round, because users may enter again at once and
    // make both counts nonzero.
    blocker.init();
  }
  running = false;
  // The last init() left the blocker open, but a user leaves its loop only after its endUse(), so
  // the final count is 0 once all have joined.
  for (auto& t : users) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(blocker.getUserCount(), 0u);
  EXPECT_TRUE(capture->textsAt(AssertLevel).empty());
}

}  // namespace
