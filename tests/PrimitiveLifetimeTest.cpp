// Lifetime of the synchronization primitives: a task woken by a primitive may destroy it while
// the waking call is still returning, an owner that sees the last user gone may destroy or reuse
// a quiesce blocker, and a guard never reaches a task once its wait has ended. The primitives
// are heap objects deleted at the racy moment, so AddressSanitizer and ThreadSanitizer see any
// access that comes too late.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "AsyncTaskSegmentLock.h"
#include "AsyncTaskSync.h"
#include "MemShield.h"
#include "SyncTestUtil.h"

namespace {

// Spins (yielding) until pred holds, up to timeoutMs. Cheaper than waitUntil's 1 ms sleeps for
// loops that wait thousands of times for something a dispatch thread does in microseconds.
bool spinUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::yield();
  }
  return true;
}

class PrimitiveLifetimeTest : public AsyncTestFixture {
 protected:
  void TearDown() override {
    EXPECT_TRUE(m_harness.waitAllDone()) << "tasks still running at the end of the test";
    AsyncTestFixture::TearDown();
  }

  TaskHarness m_harness;
  ProbeSet m_probes;
};

// ---------------------------------------------------------------------------------------------
// A task woken by a primitive destroys it at once.

// One primitive set up so that park() makes the calling task wait and wake() releases it.
class WakeSubject {
 public:
  virtual ~WakeSubject() {}
  virtual RcStatus park(AsyncTask* task) = 0;
  virtual bool parked() = 0;
  virtual void wake() = 0;
};

class SemSubject : public WakeSubject {
 public:
  RcStatus park(AsyncTask* task) override { return m_sem.decrement(task, kNever); }
  bool parked() override { return m_sem.getWaitersCount() == 1; }
  void wake() override { m_sem.increment(1, nullptr); }

 private:
  AsyncTaskSem m_sem{Normal, 0};
};

class MutexSubject : public WakeSubject {
 public:
  MutexSubject() { m_mutex.acquire(nullptr, kNever); }
  RcStatus park(AsyncTask* task) override { return m_mutex.acquire(task, kNever); }
  bool parked() override { return m_mutex.getWaitersCount() == 1; }
  void wake() override { m_mutex.release(); }

 private:
  AsyncTaskMutex m_mutex{Normal};
};

class RWSubject : public WakeSubject {
 public:
  RWSubject() { m_rw.acquire(AsyncTaskRW::RW_FLAG_EXCLUSIVE, nullptr); }
  RcStatus park(AsyncTask* task) override { return m_rw.acquire(0, task); }
  bool parked() override { return m_rw.getWaitersCount() == 1; }
  void wake() override { m_rw.release(); }

 private:
  AsyncTaskRW m_rw{Normal};
};

class EventSubject : public WakeSubject {
 public:
  RcStatus park(AsyncTask* task) override {
    return m_event.waitFor(task, AsyncTaskEvent::EVENT_WAIT_PARK, kNever);
  }
  bool parked() override { return m_event.getWaitersCount() == 1; }
  void wake() override { m_event.set(1); }

 private:
  AsyncTaskEvent m_event{Normal};
};

class BlockerSubject : public WakeSubject {
 public:
  BlockerSubject() { m_blocker.use(); }
  RcStatus park(AsyncTask* task) override { return m_blocker.quiesce(task); }
  bool parked() override { return m_blocker.isQuiesced(); }
  void wake() override { m_blocker.endUse(); }

 private:
  AsyncTaskBlocker m_blocker{Normal};
};

// The woken task deletes the lock together with both items.
class SegmentLockSubject : public WakeSubject {
 public:
  SegmentLockSubject() { m_lock.acquire(nullptr, &m_granted); }
  RcStatus park(AsyncTask* task) override { return m_lock.acquire(task, &m_waiting); }
  bool parked() override { return m_lock.getWaitingCount() == 1; }
  void wake() override { m_lock.release(&m_granted); }

 private:
  AsyncTaskSegmentLock m_lock{Normal};
  TestSegmentItem m_granted{0, 10};
  TestSegmentItem m_waiting{5, 10};
};

struct WakeCase {
  const char* name;
  std::function<WakeSubject*()> make;
};

TEST_F(PrimitiveLifetimeTest, TaskWokenByAPrimitiveMayDestroyItAtOnce) {
  const WakeCase cases[] = {
      {"semaphore increment", [] { return new SemSubject; }},
      {"mutex release", [] { return new MutexSubject; }},
      {"reader/writer lock release", [] { return new RWSubject; }},
      {"event set", [] { return new EventSubject; }},
      {"last endUse of a quiesce blocker", [] { return new BlockerSubject; }},
      {"segment lock release", [] { return new SegmentLockSubject; }},
  };
  const int kIterations = 1500;
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    int wrongRc = 0;
    for (int i = 0; i < kIterations; ++i) {
      WakeSubject* subject = c.make();
      auto deleted = std::make_shared<std::atomic<bool>>(false);
      auto firstRc = std::make_shared<std::atomic<int>>(-1);
      auto finalRc = std::make_shared<std::atomic<int>>(-1);
      m_harness.start(Normal, [subject, deleted, firstRc, finalRc](FrameGuard& guard, AsyncTask* task) {
        switch (guard.getState()) {
          case ASYNC_FRAME_STATE__INIT: {
            const RcStatus rc = subject->park(task);
            firstRc->store(rc);
            guard.setState(1);
            guard.execute(rc);
            break;
          }
          case 1:
            finalRc->store(guard.getRc());
            delete subject;
            deleted->store(true);
            guard.setState(ASYNC_FRAME_STATE__END);
            guard.execute(RC_SUCCESS);
            break;
          default:
            break;
        }
      });
      ASSERT_TRUE(spinUntil([&] { return firstRc->load() != -1; }));
      ASSERT_EQ(firstRc->load(), RC_WAIT) << "iteration " << i;
      ASSERT_TRUE(spinUntil([subject] { return subject->parked(); })) << "iteration " << i;
      subject->wake();  // the subject may be gone as soon as this returns
      ASSERT_TRUE(spinUntil([&] { return deleted->load(); })) << "iteration " << i;
      if (finalRc->load() != RC_SUCCESS) ++wrongRc;
    }
    EXPECT_EQ(wrongRc, 0) << "woken with something other than RC_SUCCESS";
  }
}

// ---------------------------------------------------------------------------------------------
// Quiesce blocker: once the owner sees no user left, the last endUse is over.

TEST_F(PrimitiveLifetimeTest, OwnerMayDestroyABlockerOnceNoUserIsLeft) {
  const int kIterations = 3000;
  for (int i = 0; i < kIterations; ++i) {
    AsyncTaskBlocker* blocker = new AsyncTaskBlocker(Normal);
    ASSERT_EQ(blocker->use(), 0);
    blocker->block();
    std::thread user([blocker] { blocker->endUse(); });
    ASSERT_TRUE(spinUntil([blocker] { return blocker->getUserCount() == 0; }));
    delete blocker;
    user.join();
  }
}

TEST_F(PrimitiveLifetimeTest, ReusedBlockerIsNotQuiescedByTheSignalOfItsPreviousUse) {
  const int kIterations = 1000;
  AsyncTaskBlocker blocker(Normal);
  int quiescedWithUserInside = 0;
  for (int i = 0; i < kIterations; ++i) {
    blocker.init();
    ASSERT_EQ(blocker.use(), 0);
    blocker.block();
    std::thread user([&blocker] { blocker.endUse(); });
    ASSERT_TRUE(spinUntil([&blocker] { return blocker.getUserCount() == 0; }));
    // Reopened for a new user while the earlier endUse may still be returning.
    blocker.init();
    ASSERT_EQ(blocker.use(), 0);
    user.join();

    WaitProbe* probe = m_probes.add();
    startProbe(m_harness, Normal, probe, [&blocker](AsyncTask* t) { return blocker.quiesce(t); });
    ASSERT_TRUE(spinUntil([probe] { return probe->firstRc.load() != -1; }));
    if (probe->firstRc.load() != RC_WAIT) ++quiescedWithUserInside;
    blocker.endUse();
    ASSERT_TRUE(spinUntil([probe] { return probe->done(); }));
    EXPECT_EQ(probe->finalRc.load(), RC_SUCCESS);
  }
  EXPECT_EQ(quiescedWithUserInside, 0);
}

// ---------------------------------------------------------------------------------------------
// Single-waiter guard: abortWait after a granted decrement never reaches the ended task, nor a
// new task that may have been built at its address and parked on the same semaphore.

TEST_F(PrimitiveLifetimeTest, GuardForgetsItsTaskOnceTheDecrementIsGranted) {
  const int kIterations = 300;
  const u64 tasksBefore = MemShield::instance()->liveCount("AsyncTask");
  int otherTaskAborted = 0;
  for (int i = 0; i < kIterations; ++i) {
    AsyncTaskSem sem(Normal, 0);
    AsyncTaskSemForDummies guard(&sem);

    WaitProbe* granted = m_probes.add();
    startProbe(m_harness, Normal, granted, [&guard](AsyncTask* t) { return guard.decrement(t, false); });
    ASSERT_TRUE(spinUntil([&sem] { return sem.getWaitersCount() == 1; }));
    ASSERT_EQ(sem.increment(1, nullptr), RC_SUCCESS);
    ASSERT_TRUE(spinUntil([granted] { return granted->done(); }));
    EXPECT_EQ(granted->finalRc.load(), RC_SUCCESS);
    // The granted task has ended and is freed.
    ASSERT_TRUE(
        spinUntil([tasksBefore] { return MemShield::instance()->liveCount("AsyncTask") == tasksBefore; }));

    WaitProbe* other = m_probes.add();
    startProbe(m_harness, Normal, other, [&sem](AsyncTask* t) { return sem.decrement(t, kNever); });
    ASSERT_TRUE(spinUntil([&sem] { return sem.getWaitersCount() == 1; }));

    guard.abortWait();
    EXPECT_TRUE(guard.isDecremented()) << "the unit was granted: it is still to be given back";
    guard.increment();  // hands the unit to the other task
    ASSERT_TRUE(spinUntil([other] { return other->done(); }));
    if (other->finalRc.load() != RC_SUCCESS) ++otherTaskAborted;
    EXPECT_EQ(sem.getCounter(), 0u);
    EXPECT_EQ(sem.getWaitersCount(), 0u);
  }
  EXPECT_EQ(otherTaskAborted, 0) << "abortWait reached a task that was not the guard's";
}

// A parked guard wait is still aborted, and ending it any other way (cancel, cancelAll,
// destroying the guard) leaves nothing behind for a later abortWait.
TEST_F(PrimitiveLifetimeTest, GuardWaitEndedElsewhereIsNotAbortedAgain) {
  AsyncTaskSem sem(Normal, 0);
  {
    AsyncTaskSemForDummies guard(&sem);
    WaitProbe* probe = m_probes.add();
    startProbe(m_harness, Normal, probe, [&guard](AsyncTask* t) { return guard.decrement(t, false); });
    ASSERT_TRUE(spinUntil([&sem] { return sem.getWaitersCount() == 1; }));
    guard.abortWait();
    ASSERT_TRUE(spinUntil([probe] { return probe->done(); }));
    EXPECT_EQ(probe->finalRc.load(), RC_ABORTED);
    EXPECT_FALSE(guard.isDecremented());
  }
  {
    AsyncTaskSemForDummies guard(&sem);
    WaitProbe* probe = m_probes.add();
    startProbe(m_harness, Normal, probe, [&guard](AsyncTask* t) { return guard.decrement(t, false); });
    ASSERT_TRUE(spinUntil([&sem] { return sem.getWaitersCount() == 1; }));
    sem.cancelAll();
    ASSERT_TRUE(spinUntil([probe] { return probe->done(); }));
    EXPECT_EQ(probe->finalRc.load(), RC_ABORTED);
    guard.abortWait();  // finds no parked wait: the mark stays
    EXPECT_TRUE(guard.isDecremented());
    guard.increment();
    EXPECT_EQ(sem.getCounter(), 1u);
    ASSERT_EQ(sem.decrement(nullptr, kNever), RC_SUCCESS);
  }
}

}  // namespace
