// Tests of AsyncTaskRW.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "AsyncTaskSync.h"
#include "SyncTestUtil.h"

namespace {

// A shared request has no bit of its own: kTry | kRead is just kTry, and only the kWrite bit tells
// the modes apart.
constexpr u32 kRead = 0;
constexpr u32 kWrite = AsyncTaskRW::RW_FLAG_EXCLUSIVE;
constexpr u32 kTry = AsyncTaskRW::RW_FLAG_TRY;
// What getHolderCount() reports while a writer holds. Otherwise the count is the number of
// readers, 0 for a free lock.
constexpr u32 kExclusive = AsyncTaskRW::EXCLUSIVE_HOLDER;

// Tasks ask for the lock while the test thread, not the task that got the hold, gives it back with
// release(). That lets a test drive the lock step by step. The lock is a local of the test body
// and is gone when TearDown runs, so each test has to grant or cancel its waiters before it
// returns.
class RWTest : public AsyncTestFixture {
 protected:
  // The wait comes first because running tasks still write to the probes, which are destroyed with
  // the fixture.
  void TearDown() override {
    EXPECT_TRUE(m_harness.waitAllDone()) << "tasks still running at the end of the test";
    AsyncTestFixture::TearDown();
  }

  // Starts a task that asks for the lock and waits until it holds it or has parked.
  WaitProbe* acquireInTask(AsyncTaskRW& rw, u32 flags, AsyncTaskEvent* gate = nullptr) {
    // Callers keep this pointer while later calls add more probes, so ProbeSet must not move its
    // elements.
    WaitProbe* probe = m_probes.add();
    startProbe(
        m_harness, Normal, probe, [&rw, flags](AsyncTask* t) { return rw.acquire(flags, t); }, gate);
    // firstRc stays -1 until acquire() has answered. Waiting for that here makes the order of
    // calls in a test the order of the queue.
    EXPECT_TRUE(waitUntil([probe] { return probe->firstRc.load() != -1; }));
    return probe;
  }

  TaskHarness m_harness;
  ProbeSet m_probes;
};

// ---------------------------------------------------------------------------------------------
// Each state of the lock against each request.

enum RWState { RW_FREE, RW_SHARED_2, RW_SHARED_1_WRITER_PARKED, RW_EXCLUSIVE };
// An ASK may park with RC_WAIT; a TRY is answered at once with RC_SUCCESS or RC_ERROR.
enum RWOp { RW_ASK_READ, RW_ASK_WRITE, RW_TRY_READ, RW_TRY_WRITE, RW_RELEASE };

struct RWRow {
  const char* name;
  RWState state;
  RWOp op;
  int expectRc;  // -1 for release
  u32 expectHolders;
  size_t expectWaiters;
  // Splits the parked list: indexes below it must end with RC_SUCCESS, the rest with RC_ABORTED
  // from the closing cancelAll.
  int expectGranted;  // parked tasks granted by the operation, front first
};

// Example, "last release grants the writer": one reader holds and one writer is parked. The
// release takes the count from 1 to 0 and the writer at the front gets the lock, so holders become
// kExclusive, waiters 0 and granted 1.
const RWRow kRWRows[] = {
    {"free: read is held", RW_FREE, RW_ASK_READ, RC_SUCCESS, 1, 0, 0},
    {"free: write is held", RW_FREE, RW_ASK_WRITE, RC_SUCCESS, kExclusive, 0, 0},
    {"free: try read is held", RW_FREE, RW_TRY_READ, RC_SUCCESS, 1, 0, 0},
    {"free: try write is held", RW_FREE, RW_TRY_WRITE, RC_SUCCESS, kExclusive, 0, 0},
    {"shared, nobody parked: read joins", RW_SHARED_2, RW_ASK_READ, RC_SUCCESS, 3, 0, 0},
    {"shared, nobody parked: write parks", RW_SHARED_2, RW_ASK_WRITE, RC_WAIT, 2, 1, 0},
    {"shared, nobody parked: try write refused", RW_SHARED_2, RW_TRY_WRITE, RC_ERROR, 2, 0, 0},
    {"shared, nobody parked: release leaves one reader", RW_SHARED_2, RW_RELEASE, -1, 1, 0, 0},
    {"shared, writer parked: read parks behind it", RW_SHARED_1_WRITER_PARKED, RW_ASK_READ, RC_WAIT, 1, 2, 0},
    {"shared, writer parked: try read refused", RW_SHARED_1_WRITER_PARKED, RW_TRY_READ, RC_ERROR, 1, 1, 0},
    {"shared, writer parked: write parks", RW_SHARED_1_WRITER_PARKED, RW_ASK_WRITE, RC_WAIT, 1, 2, 0},
    {"shared, writer parked: last release grants the writer", RW_SHARED_1_WRITER_PARKED, RW_RELEASE, -1,
     kExclusive, 0, 1},
    {"exclusive: read parks", RW_EXCLUSIVE, RW_ASK_READ, RC_WAIT, kExclusive, 1, 0},
    {"exclusive: write parks", RW_EXCLUSIVE, RW_ASK_WRITE, RC_WAIT, kExclusive, 1, 0},
    {"exclusive: try read refused", RW_EXCLUSIVE, RW_TRY_READ, RC_ERROR, kExclusive, 0, 0},
    {"exclusive: try write refused", RW_EXCLUSIVE, RW_TRY_WRITE, RC_ERROR, kExclusive, 0, 0},
    {"exclusive: release frees the lock", RW_EXCLUSIVE, RW_RELEASE, -1, 0, 0, 0},
};

TEST_F(RWTest, StateTable) {
  for (const RWRow& row : kRWRows) {
    SCOPED_TRACE(row.name);
    // Each row has its own lock, and a row may end with it still held. Only the parked tasks have
    // to be gone by then.
    AsyncTaskRW rw(Normal);
    // Kept in queue order, front first; tasks that got the lock at once are not in it.
    std::vector<WaitProbe*> parked;
    switch (row.state) {
      case RW_FREE:
        break;
      case RW_SHARED_2:
        acquireInTask(rw, kRead);
        acquireInTask(rw, kRead);
        break;
      case RW_SHARED_1_WRITER_PARKED:
        acquireInTask(rw, kRead);
        parked.push_back(acquireInTask(rw, kWrite));
        break;
      case RW_EXCLUSIVE:
        acquireInTask(rw, kWrite);
        break;
    }
    const size_t waitersBefore = parked.size();
    // Stops the test if the starting state was not reached, since the row's expectations would
    // then mean nothing.
    ASSERT_EQ(rw.getWaitersCount(), waitersBefore);

    int rc = -1;
    switch (row.op) {
      case RW_ASK_READ:
      case RW_ASK_WRITE:
      case RW_TRY_READ:
      case RW_TRY_WRITE: {
        // RW_TRY_WRITE gives kWrite | kTry, RW_ASK_READ gives 0.
        const u32 flags = (row.op == RW_ASK_WRITE || row.op == RW_TRY_WRITE ? kWrite : kRead) |
                          (row.op == RW_TRY_READ || row.op == RW_TRY_WRITE ? kTry : 0);
        WaitProbe* p = acquireInTask(rw, flags);
        rc = p->firstRc.load();
        // The new waiter goes behind the one from the setup, which keeps the list in queue order.
        // A refused try is not queued, so it is left out.
        if (rc == RC_WAIT) parked.push_back(p);
        break;
      }
      case RW_RELEASE:
        rw.release();
        break;
    }
    EXPECT_EQ(rc, row.expectRc);
    // Read without waiting for any task: a grant has to change the holder and waiter counts inside
    // release(), before the granted task runs.
    EXPECT_EQ(rw.getHolderCount(), row.expectHolders);
    EXPECT_EQ(rw.getWaitersCount(), row.expectWaiters);
    for (int i = 0; i < row.expectGranted; ++i) {
      WaitProbe* p = parked[i];
      ASSERT_TRUE(waitUntil([p] { return p->done(); }));
      EXPECT_EQ(p->finalRc.load(), RC_SUCCESS);
    }
    // Clears out the waiters that were not granted, so that no task is left parked on a lock about
    // to be destroyed.
    rw.cancelAll(0, nullptr);
    for (size_t i = row.expectGranted; i < parked.size(); ++i) {
      WaitProbe* p = parked[i];
      ASSERT_TRUE(waitUntil([p] { return p->done(); }));
      EXPECT_EQ(p->finalRc.load(), RC_ABORTED);
    }
    EXPECT_EQ(rw.getHolderCount(), row.expectHolders) << "cancelAll leaves the holders alone";
  }
}

// A plain TEST without the fixture, so no task harness is set up for it.
TEST(RWDeathTest, ReleasingAFreeLockIsFatal) {
  // The threadsafe style runs the test binary afresh for the dying statement instead of going on
  // from a bare fork, which matters in a program with other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AsyncTaskRW rw(Normal);
  // The pattern holds the text of the assertion and the source file name, so renaming either
  // breaks the test. Only the line number may vary.
  EXPECT_DEATH(rw.release(), "Assertion \\(m_holderCount > 0\\) failed AsyncTaskSync\\.cpp [0-9]+");
}

// ---------------------------------------------------------------------------------------------
// First come, first served.

TEST_F(RWTest, WriterParkedBehindReadersIsNotOvertakenByLaterReaders) {
  AsyncTaskRW rw(Normal);
  acquireInTask(rw, kRead);
  WaitProbe* writer = acquireInTask(rw, kWrite);
  WaitProbe* reader = acquireInTask(rw, kRead);
  ASSERT_EQ(writer->firstRc.load(), RC_WAIT);
  ASSERT_EQ(reader->firstRc.load(), RC_WAIT) << "queues behind the writer although the lock is shared";

  // The count goes from 1 to 0 with writer, reader in the queue. The writer is taken and the grant
  // stops there, as nobody can share with it.
  rw.release();
  ASSERT_TRUE(waitUntil([writer] { return writer->done(); }));
  EXPECT_EQ(writer->finalRc.load(), RC_SUCCESS);
  EXPECT_EQ(rw.getHolderCount(), kExclusive);
  EXPECT_EQ(rw.getWaitersCount(), 1u) << "the writer alone got it";
  // This alone could pass because the reader had not run yet; the waiter count above is the firm
  // evidence.
  EXPECT_FALSE(reader->done());

  rw.release();
  ASSERT_TRUE(waitUntil([reader] { return reader->done(); }));
  EXPECT_EQ(reader->finalRc.load(), RC_SUCCESS);
  EXPECT_EQ(rw.getHolderCount(), 1u);
  rw.release();
  EXPECT_EQ(rw.getHolderCount(), 0u);
}

TEST_F(RWTest, OneReleaseGrantsTheWholeRunOfReadersUpToTheNextWriter) {
  AsyncTaskRW rw(Normal);
  acquireInTask(rw, kWrite);
  // Indexes rather than pointers, because resumeOrder works on positions in m_probes.
  std::vector<size_t> readers;
  for (int i = 0; i < 3; ++i) {
    acquireInTask(rw, kRead);
    readers.push_back(m_probes.size() - 1);
  }
  WaitProbe* writer = acquireInTask(rw, kWrite);
  ASSERT_EQ(rw.getWaitersCount(), 4u);

  // The queue is read, read, read, write. The grant runs from the front and stops at the writer,
  // giving 3 holders and 1 waiter.
  rw.release();
  for (size_t i : readers) {
    WaitProbe* p = &m_probes[i];
    ASSERT_TRUE(waitUntil([p] { return p->done(); }));
    EXPECT_EQ(p->finalRc.load(), RC_SUCCESS);
  }
  // Probe 0 is the first writer, so both sides should be 1, 2, 3: readers granted together still
  // resume in the order they parked.
  EXPECT_EQ(resumeOrder(m_probes, readers), readers);
  EXPECT_EQ(rw.getHolderCount(), 3u);
  EXPECT_EQ(rw.getWaitersCount(), 1u);
  // Two releases take the count from 3 to 1, which must not let the writer in. The third brings it
  // to 0 and does.
  rw.release();
  rw.release();
  EXPECT_FALSE(writer->done());
  rw.release();
  ASSERT_TRUE(waitUntil([writer] { return writer->done(); }));
  EXPECT_EQ(writer->finalRc.load(), RC_SUCCESS);
  EXPECT_EQ(rw.getHolderCount(), kExclusive);
  rw.release();
}

TEST_F(RWTest, CancelOfTheHeadWriterLeavesReadersParkedUntilTheNextRelease) {
  AsyncTaskRW rw(Normal);
  acquireInTask(rw, kRead);
  acquireInTask(rw, kRead);
  WaitProbe* writer = acquireInTask(rw, kWrite);
  WaitProbe* r1 = acquireInTask(rw, kRead);
  WaitProbe* r2 = acquireInTask(rw, kRead);
  // After this the queue starts with two readers that could share with the two holders, yet they
  // stay parked.
  EXPECT_EQ(rw.cancel(0, false, writer->task.load()), RC_SUCCESS);
  ASSERT_TRUE(waitUntil([writer] { return writer->done(); }));
  EXPECT_EQ(writer->finalRc.load(), RC_ABORTED);
  EXPECT_EQ(rw.getWaitersCount(), 2u) << "the queue is not re-examined by cancel";
  EXPECT_FALSE(r1->done());

  rw.release();  // holders 2 -> 1: no grant while readers still hold
  EXPECT_EQ(rw.getWaitersCount(), 2u);
  // The count reaches 0, the queue is looked at again and both readers are granted by this one
  // release.
  rw.release();
  ASSERT_TRUE(waitUntil([&] { return r1->done() && r2->done(); }));
  EXPECT_EQ(r1->finalRc.load(), RC_SUCCESS);
  EXPECT_EQ(r2->finalRc.load(), RC_SUCCESS);
  EXPECT_EQ(rw.getHolderCount(), 2u);
  rw.release();
  rw.release();
}

TEST_F(RWTest, TryRequestsNeverParkNorTouchTheTaskFlags) {
  AsyncTaskRW rw(Normal);
  acquireInTask(rw, kWrite);
  // The lock is held exclusively throughout, so both kinds of try must be refused, whatever the
  // flag was before.
  for (const u32 flags : {kTry | kRead, kTry | kWrite}) {
    for (const bool readerBitBefore : {false, true}) {
      WaitProbe* p = m_probes.add();
      // Starts as the opposite of the expected value, so the check cannot pass unless the task
      // really stored its result.
      std::atomic<bool> bitAfter{!readerBitBefore};
      startProbe(m_harness, Normal, p, [&, flags, readerBitBefore](AsyncTask* t) {
        if (readerBitBefore) {
          t->setFlag(ASYNC_TASK_FLAG_RW_READER);
        } else {
          t->resetFlag(ASYNC_TASK_FLAG_RW_READER);
        }
        const RcStatus rc = rw.acquire(flags, t);
        bitAfter = (t->getFlag() & ASYNC_TASK_FLAG_RW_READER) != 0;
        return rc;
      });
      ASSERT_TRUE(waitUntil([p] { return p->done(); }));
      EXPECT_EQ(p->finalRc.load(), RC_ERROR);
      EXPECT_EQ(bitAfter.load(), readerBitBefore);
    }
  }
  EXPECT_EQ(rw.getWaitersCount(), 0u);
  rw.release();
}

TEST_F(RWTest, CancelAndCancelAll) {
  AsyncTaskEvent gate(Normal);
  AsyncTaskRW rw(Normal);
  // A lone reader on a free lock is granted at once. The gate is set only at the end, after the
  // cancel that uses this task's pointer.
  WaitProbe* holder = acquireInTask(rw, kRead, &gate);
  ASSERT_TRUE(waitUntil([holder] { return holder->done(); }));
  EXPECT_EQ(rw.cancel(0, false, holder->task.load()), RC_OBJECT_DOESNT_EXIST) << "holds, does not wait";
  std::vector<size_t> waiters;
  // All three park: the first write because a reader holds, the others because somebody is already
  // queued.
  for (u32 flags : {kWrite, kRead, kWrite}) {
    acquireInTask(rw, flags);
    waiters.push_back(m_probes.size() - 1);
  }
  rw.cancelAll(0, nullptr);
  for (size_t i : waiters) {
    WaitProbe* p = &m_probes[i];
    ASSERT_TRUE(waitUntil([p] { return p->done(); }));
    EXPECT_EQ(p->finalRc.load(), RC_ABORTED);
  }
  // cancelAll resumes the waiters in the order they parked.
  EXPECT_EQ(resumeOrder(m_probes, waiters), waiters);
  EXPECT_EQ(rw.getHolderCount(), 1u);
  rw.release();
  gate.set(1);
}

// A task whose earlier timed wait (here on a semaphore) timed out parks on the lock without a
// deadline: nothing may time it out, and a cancel of a null task finds nobody.
TEST_F(RWTest, WaiterLeftWithAnOldDeadlineIsNotTimedOut) {
  AsyncTaskSem sem(Normal, 0);
  AsyncTaskRW rw(Normal);
  // Taken from the test thread with no task, which works here because the lock is free and nothing
  // has to park.
  ASSERT_EQ(rw.acquire(kWrite, nullptr), RC_SUCCESS);
  std::atomic<int> semRc{-1};
  std::atomic<int> rwRc{-1};
  std::atomic<AsyncTask*> parkedTask{nullptr};
  m_harness.start(Normal, [&](FrameGuard& guard, AsyncTask* task) {
    switch (guard.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        // The next state is set before execute(), since that is where the frame continues once the
        // result is known.
        guard.setState(1);
        guard.execute(sem.decrement(task, 0));
        break;
      case 1:
        // Stored before the lock is asked for, so once the waiter count is 1 the test thread can
        // read both values.
        semRc.store(guard.getRc());
        parkedTask.store(task);
        guard.setState(2);
        guard.execute(rw.acquire(kRead, task));
        break;
      case 2:
        rwRc.store(guard.getRc());
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(RC_SUCCESS);
        break;
      default:
        break;
    }
  });
  ASSERT_TRUE(waitUntil([&] { return rw.getWaitersCount() == 1; }));
  EXPECT_EQ(semRc.load(), RC_TIME_OUT);
  // Parking on the lock has to replace the deadline left by the semaphore wait.
  EXPECT_EQ(parkedTask.load()->m_endTimeForWaitingOperation, kNever);
  EXPECT_EQ(rw.cancel(0, false, nullptr), RC_OBJECT_DOESNT_EXIST);
  EXPECT_EQ(rw.getWaitersCount(), 1u);
  rw.release();
  // The frame refers to locals of this body, so the task must end before they go.
  ASSERT_TRUE(m_harness.waitAllDone());
  EXPECT_EQ(rwRc.load(), RC_SUCCESS);
  rw.release();
}

// ---------------------------------------------------------------------------------------------
// Stress: tasks ask for read, write and try holds; ordinary threads release on their behalf,
// cancel single waits and cancel all. Readers and a writer never hold at once, every task goes
// on exactly once with a code the lock may give, and every hold is released in the end.

TEST_F(RWTest, StressHoldersNeverConflictAndEveryWaiterGoesOnOnce) {
  constexpr int kTasks = 400;
  // Holds every task after its answer until the end of the test, so the task pointers used for
  // cancelling stay valid.
  AsyncTaskEvent gate(Normal);
  AsyncTaskRW rw(Normal);
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> conflicts{0};
  std::mutex holdsMutex;
  std::vector<bool> holds;  // the modes of the holds waiting for a releaser; true for write
  std::vector<u32> flagsOf;

  // Each side raises its own counter first and looks at the other one second. If a reader and a
  // writer overlap, whichever comes later sees the other; looking first could let both miss it.
  auto onGranted = [&](bool write) {
    if (write) {
      if (writers.fetch_add(1) != 0 || readers.load() != 0) conflicts++;
    } else {
      readers.fetch_add(1);
      if (writers.load() != 0) conflicts++;
    }
    // The hold is published only after the counters are raised, so a releaser cannot lower them
    // too early.
    std::lock_guard<std::mutex> lock(holdsMutex);
    holds.push_back(write);
  };

  std::mt19937 rng(7);
  for (int i = 0; i < kTasks; ++i) {
    const u32 r = rng() % 10;
    // With r from 0 to 9, 0 to 2 ask for write, 3 to 8 for read and 9 for a try read. A try write
    // does not occur here.
    const u32 flags = (r < 3 ? kWrite : kRead) | (r == 9 ? kTry : 0);
    flagsOf.push_back(flags);
    WaitProbe* p = m_probes.add();
    const bool write = (flags & kWrite) != 0;
    // The grant is seen in the frame: at once (state INIT) or when resumed with RC_SUCCESS.
    m_harness.start(Normal, [&, p, flags, write](FrameGuard& g, AsyncTask* t) {
      switch (g.getState()) {
        case ASYNC_FRAME_STATE__INIT: {
          // Stored before asking, so the cancelling thread can already find the task when it
          // parks.
          p->task.store(t);
          const RcStatus rc = rw.acquire(flags, t);
          p->firstRc.store(rc);
          g.setState(1);
          g.execute(rc);
          break;
        }
        // Every answer arrives here, including refusals and cancelled waits, but only RC_SUCCESS
        // creates a hold to release.
        case 1:
          p->finalRc.store(g.getRc());
          if (g.getRc() == RC_SUCCESS) onGranted(write);
          p->resumes.fetch_add(1);
          g.setState(2);
          g.execute(gate.waitFor(t, AsyncTaskEvent::EVENT_WAIT_PARK, kNever));
          break;
        case 2:
          g.setState(ASYNC_FRAME_STATE__END);
          g.execute(RC_SUCCESS);
          break;
        default:
          break;
      }
    });
  }

  std::atomic<bool> running{true};
  std::atomic<int> released{0};
  auto releaseOne = [&]() -> bool {
    bool write;
    {
      std::lock_guard<std::mutex> lock(holdsMutex);
      if (holds.empty()) return false;
      write = holds.back();
      holds.pop_back();
    }
    // The counters drop before the lock is given back, so the next grant finds them consistent.
    if (write) {
      writers.fetch_sub(1);
    } else {
      readers.fetch_sub(1);
    }
    // Called without holdsMutex, which the tasks granted by it need in onGranted.
    rw.release();
    released++;
    return true;
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([&] {
      while (running.load()) {
        if (!releaseOne()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  // Cancels a random task each round and the whole queue at rounds 49, 99 and 149, racing with the
  // two releasers.
  threads.emplace_back([&] {
    std::mt19937 crng(11);
    for (int k = 0; k < 150; ++k) {
      WaitProbe& p = m_probes[crng() % kTasks];
      // Null as long as the chosen task has not started.
      if (AsyncTask* t = p.task.load()) {
        // Both codes are right: the task may be waiting, or already granted, refused or cancelled.
        const int rc = rw.cancel(0, false, t);
        EXPECT_TRUE(rc == RC_SUCCESS || rc == RC_OBJECT_DOESNT_EXIST) << rc;
      }
      if (k % 50 == 49) rw.cancelAll(0, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Only the cancelling thread is joined; the releasers must go on, as waiters may depend on them.
  threads.back().join();
  threads.pop_back();
  // Every task has asked; whoever still waits is either granted by the releasers or cancelled.
  ASSERT_TRUE(waitUntil([&] {
    for (int i = 0; i < kTasks; ++i)
      if (m_probes[i].firstRc.load() == -1) return false;
    return true;
  }));
  // Each task asks once and all have asked, so no new waiter can appear after this.
  rw.cancelAll(0, nullptr);
  ASSERT_TRUE(m_probes.waitAllDone());
  running = false;
  for (auto& t : threads) t.join();
  // Releases the holds still listed when the releasers stopped, so that the count can reach 0.
  while (releaseOne()) {
  }

  int granted = 0;
  for (int i = 0; i < kTasks; ++i) {
    WaitProbe& p = m_probes[i];
    const int rc = p.finalRc.load();
    // 0 would mean a waiter that was lost.
    EXPECT_EQ(p.resumes.load(), 1) << "task " << i;
    if (flagsOf[i] & kTry) {
      EXPECT_TRUE(rc == RC_SUCCESS || rc == RC_ERROR) << "task " << i << " rc=" << rc;
      // A try must not have been parked even for a moment, whatever its final code.
      EXPECT_NE(p.firstRc.load(), RC_WAIT);
    } else {
      EXPECT_TRUE(rc == RC_SUCCESS || rc == RC_ABORTED) << "task " << i << " rc=" << rc;
    }
    if (rc == RC_SUCCESS) ++granted;
  }
  EXPECT_EQ(conflicts.load(), 0);
  EXPECT_EQ(granted, released.load()) << "every hold was released once";
  EXPECT_EQ(rw.getHolderCount(), 0u);
  EXPECT_EQ(rw.getWaitersCount(), 0u);
  // Opened last, since the tasks may end from here on; the wait then keeps the locals alive until
  // they have.
  gate.set(1);
  ASSERT_TRUE(m_harness.waitAllDone());
}

}  // namespace
