// Tests of AsyncTaskSchedulingQueue.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTaskSchedulingQueue.h"
#include "SyncTestUtil.h"

namespace {

// Fixture for the tests that use real objects. The test thread calls the queue directly, and goes
// through inTask for the calls that may park, since parking needs a task to resume.
class SchedulingQueueTest : public AsyncTestFixture {
 protected:
  // Runs after the test body, when a queue local to that body is already destroyed. A test that
  // parks tasks on its queue therefore has to wait for them itself; this check only reports the
  // ones left over.
  void TearDown() override {
    EXPECT_TRUE(m_harness.waitAllDone()) << "tasks still running at the end of the test";
    AsyncTestFixture::TearDown();
  }

  // Objects are opaque to the queue; the addresses of these slots stand for them.
  void* obj(int i) { return &m_objects[i]; }

  // Starts a task that runs op once and records what it saw.
  WaitProbe* inTask(WaitOp op) {
    WaitProbe* probe = m_probes.add();
    startProbe(m_harness, Normal, probe, std::move(op));
    // firstRc stays -1 until op has returned for the first time. Waiting for that makes the order
    // of the tests definite: when inTask returns, op has either finished or returned RC_WAIT.
    EXPECT_TRUE(waitUntil([probe] { return probe->firstRc.load() != -1; }));
    return probe;
  }

  // Selects until the queue returns null, which gives the order of service. Every object returned
  // is left busy, so the caller has to release each one before it can be selected again.
  std::vector<void*> selectAll(AsyncTaskSchedulingQueue& q, bool bResetHasWork = true) {
    std::vector<void*> order;
    while (void* p = q.selectNextObjectForWork(bResetHasWork)) order.push_back(p);
    return order;
  }

  TaskHarness m_harness;
  ProbeSet m_probes;
  // Only the addresses are used, the values are never read. Slots 0 to 2 are registered as
  // objects; slot 7 serves as a non-null marker.
  int m_objects[8] = {};
};

// ---------------------------------------------------------------------------------------------
// Least recently served first.

struct MarkOrderRow {
  // Becomes the suffix of the generated test name, so it has to be a valid gtest name without
  // spaces.
  const char* name;
  std::vector<int> markOrder;
};

class SchedulingQueueOrderTest : public SchedulingQueueTest,
                                 public ::testing::WithParamInterface<MarkOrderRow> {};

// Shows that the order of service comes from the timestamps and not from the order of the marks.
// With the row CBA the marks come as 2, 1, 0, and the selection still gives 0, 1, 2.
TEST_P(SchedulingQueueOrderTest, RegistrationOrderThenReleaseOrder) {
  AsyncTaskSchedulingQueue q(Normal);
  for (int i = 0; i < 3; ++i) q.addObject(obj(i));
  for (int i : GetParam().markOrder) q.markWorkStatus(obj(i), true);

  // Marking order does not matter: A, B, C were registered in that order.
  EXPECT_EQ(q.selectNextObjectForWork(false), obj(0));
  EXPECT_EQ(q.selectNextObjectForWork(true), obj(1));
  EXPECT_EQ(q.selectNextObjectForWork(true), obj(2));
  // All three objects are still registered, but each is busy, and a busy object is not in the
  // ready list.
  EXPECT_EQ(q.selectNextObjectForWork(true), nullptr);

  // A is released with work still pending (its flag was kept): it goes behind B and C.
  q.releaseObject(obj(0));
  // B and C were selected with a reset, so their releases leave them idle and only A is ready. The
  // two marks below then insert them behind A.
  q.releaseObject(obj(1));
  q.releaseObject(obj(2));
  q.markWorkStatus(obj(1), true);
  q.markWorkStatus(obj(2), true);
  // B and C kept the timestamps of their releases, which came after A's.
  EXPECT_EQ(selectAll(q), (std::vector<void*>{obj(0), obj(1), obj(2)}));
  for (int i = 0; i < 3; ++i) q.releaseObject(obj(i));
}

INSTANTIATE_TEST_SUITE_P(AnyMarkOrder, SchedulingQueueOrderTest,
                         ::testing::Values(MarkOrderRow{"ABC", {0, 1, 2}}, MarkOrderRow{"CBA", {2, 1, 0}},
                                           MarkOrderRow{"BCA", {1, 2, 0}}, MarkOrderRow{"CAB", {2, 0, 1}}),
                         [](const ::testing::TestParamInfo<MarkOrderRow>& info) { return info.param.name; });

// Numbering the timestamps from 1, the registrations give A=1, B=2, C=3, and the release of A
// gives it 4. The order of service becomes B, C, A.
TEST_F(SchedulingQueueTest, ReleaseWithWorkGoesBehindTheOthers) {
  AsyncTaskSchedulingQueue q(Normal);
  for (int i = 0; i < 3; ++i) q.addObject(obj(i));
  for (int i = 0; i < 3; ++i) q.markWorkStatus(obj(i), true);
  // Passing false keeps the work flag set. With true, the release below would leave the object
  // idle and it would be missing from the order checked afterwards.
  ASSERT_EQ(q.selectNextObjectForWork(false), obj(0));
  q.releaseObject(obj(0));  // still has work: requeued with a new timestamp
  EXPECT_EQ(selectAll(q), (std::vector<void*>{obj(1), obj(2), obj(0)}));
  for (int i = 0; i < 3; ++i) q.releaseObject(obj(i));
  EXPECT_TRUE(q.isEmpty());
}

// An idle object keeps its old timestamp. With registrations numbered 1, 2, 3, the releases give
// obj(0) 4 and obj(1) 5, while obj(2) stays at 3. The marks arrive as 1, 0, 2, but the selection
// gives 2, 0, 1.
TEST_F(SchedulingQueueTest, LongIdleObjectGoesBeforeRecentlyServedOnes) {
  AsyncTaskSchedulingQueue q(Normal);
  q.addObject(obj(0));
  q.addObject(obj(1));
  q.addObject(obj(2));  // registered last, never served
  q.markWorkStatus(obj(0), true);
  q.markWorkStatus(obj(1), true);
  ASSERT_EQ(selectAll(q), (std::vector<void*>{obj(0), obj(1)}));
  q.releaseObject(obj(0));
  q.releaseObject(obj(1));
  q.markWorkStatus(obj(1), true);
  q.markWorkStatus(obj(0), true);
  q.markWorkStatus(obj(2), true);
  EXPECT_EQ(selectAll(q), (std::vector<void*>{obj(2), obj(0), obj(1)}));
  for (int i = 0; i < 3; ++i) q.releaseObject(obj(i));
}

TEST_F(SchedulingQueueTest, BusyObjectMarkedWithWorkEntersAtItsRelease) {
  AsyncTaskSchedulingQueue q(Normal);
  q.addObject(obj(0));
  q.addObject(obj(1));
  q.markWorkStatus(obj(0), true);
  ASSERT_EQ(q.selectNextObjectForWork(true), obj(0));
  q.markWorkStatus(obj(0), true);  // busy: nothing enters the ready list
  // isEmpty looks at the ready list only, so a busy object with pending work does not count until
  // it is released.
  EXPECT_TRUE(q.isEmpty());
  EXPECT_EQ(q.getReadyCount(), 0u);
  q.markWorkStatus(obj(1), true);
  q.releaseObject(obj(0));  // enters behind B, whose timestamp is its registration
  EXPECT_EQ(selectAll(q), (std::vector<void*>{obj(1), obj(0)}));
  q.releaseObject(obj(0));
  q.releaseObject(obj(1));
}

struct ResetRow {
  const char* name;
  // Passed to the selection: true clears the work flag of the selected object, false leaves it
  // set.
  bool bResetHasWork;
  // Expected result: whether the release puts the object back into the ready list without another
  // mark.
  bool requeuedByRelease;
};

class SchedulingQueueResetTest : public SchedulingQueueTest,
                                 public ::testing::WithParamInterface<ResetRow> {};

// The flag left by the selection decides what the release does. If it was cleared, the object goes
// idle and the next selection returns null; if it was kept, the object is ready again and is
// returned a second time.
TEST_P(SchedulingQueueResetTest, WorkFlagAfterSelection) {
  AsyncTaskSchedulingQueue q(Normal);
  q.addObject(obj(0));
  q.markWorkStatus(obj(0), true);
  ASSERT_EQ(q.selectNextObjectForWork(GetParam().bResetHasWork), obj(0));
  q.releaseObject(obj(0));
  EXPECT_EQ(q.isEmpty(), !GetParam().requeuedByRelease);
  EXPECT_EQ(q.selectNextObjectForWork(true), GetParam().requeuedByRelease ? obj(0) : nullptr);
  // Only the row that keeps the flag has selected the object again. Releasing an object that is
  // not held is a fatal assertion, so the other row must not get here.
  if (GetParam().requeuedByRelease) q.releaseObject(obj(0));
}

INSTANTIATE_TEST_SUITE_P(Select, SchedulingQueueResetTest,
                         ::testing::Values(ResetRow{"ResetTakesAllWork", true, false},
                                           ResetRow{"KeepLeavesWorkForTheRelease", false, true}),
                         [](const ::testing::TestParamInfo<ResetRow>& info) { return info.param.name; });

TEST_F(SchedulingQueueTest, MarkWithoutWork) {
  AsyncTaskSchedulingQueue q(Normal);
  q.addObject(obj(0));
  q.addObject(obj(1));
  // Not in the ready list: only the flag changes.
  q.markWorkStatus(obj(0), false);
  EXPECT_TRUE(q.isEmpty());
  // Ready: taken out again, the others stay.
  q.markWorkStatus(obj(0), true);
  q.markWorkStatus(obj(1), true);
  q.markWorkStatus(obj(0), false);
  EXPECT_EQ(selectAll(q), (std::vector<void*>{obj(1)}));
  // Busy: the flag is cleared, so the release leaves it idle.
  q.markWorkStatus(obj(1), true);
  // The selection has already reset the flag, so the mark with true above sets it again while the
  // object is busy. Without that mark there would be nothing for this call to clear.
  q.markWorkStatus(obj(1), false);
  q.releaseObject(obj(1));
  EXPECT_TRUE(q.isEmpty());
  EXPECT_EQ(q.getManagedCount(), 2u);
}

// Walks one object through idle, ready and busy. The queue counts as non-empty only in the ready
// state, however many objects it manages.
TEST_F(SchedulingQueueTest, IsEmptyWithIdleAndBusyObjects) {
  AsyncTaskSchedulingQueue q(Normal);
  EXPECT_TRUE(q.isEmpty());
  q.addObject(obj(0));
  q.addObject(obj(1));
  EXPECT_TRUE(q.isEmpty());
  q.markWorkStatus(obj(0), true);
  EXPECT_FALSE(q.isEmpty());
  ASSERT_EQ(q.selectNextObjectForWork(true), obj(0));
  EXPECT_TRUE(q.isEmpty());
  q.releaseObject(obj(0));
}

// ---------------------------------------------------------------------------------------------
// Removal.

TEST_F(SchedulingQueueTest, RemoveIdleAndReadyObjectsAtOnce) {
  AsyncTaskSchedulingQueue q(Normal);
  q.addObject(obj(0));
  q.addObject(obj(1));
  q.addObject(obj(2));
  q.markWorkStatus(obj(1), true);
  q.markWorkStatus(obj(2), true);
  // A null task is accepted here because neither object is held: the removal completes within the
  // call and nothing has to wait. The same call on a held object is fatal.
  EXPECT_EQ(q.removeObject(obj(0), nullptr), RC_SUCCESS);
  EXPECT_EQ(q.removeObject(obj(1), nullptr), RC_SUCCESS);
  EXPECT_EQ(q.getManagedCount(), 1u);
  // obj(1) was ready when it was removed, so the removal also has to take it out of the ready
  // list. Otherwise the selection would return an object that is no longer managed.
  EXPECT_EQ(selectAll(q), (std::vector<void*>{obj(2)}));
  q.releaseObject(obj(2));
  // Removed objects may be registered again.
  q.addObject(obj(0));
  EXPECT_EQ(q.getManagedCount(), 2u);
}

// A removal does not take back the signal that the mark has set. A worker can therefore get
// RC_SUCCESS from waitForWork and find nothing to select, so each worker has to handle a null
// selection.
TEST_F(SchedulingQueueTest, RemovingTheLastReadyObjectLeavesTheWakeUpPending) {
  AsyncTaskSchedulingQueue q(Normal);
  q.addObject(obj(0));
  q.markWorkStatus(obj(0), true);  // nobody waits: the event keeps one signal
  EXPECT_EQ(q.removeObject(obj(0), nullptr), RC_SUCCESS);
  EXPECT_TRUE(q.isEmpty());
  // Starts as a non-null address, so that the null checked at the end can only come from the
  // selection made in the task.
  std::atomic<void*> selected{obj(7)};
  WaitProbe* worker = inTask([&](AsyncTask* t) {
    const int rc = q.waitForWork(t);
    selected.store(q.selectNextObjectForWork(true));
    return static_cast<RcStatus>(rc);
  });
  ASSERT_TRUE(m_probes.waitAllDone());
  // The first call returned RC_SUCCESS, so the worker did not park: the leftover signal let it
  // through although the ready list was empty.
  EXPECT_EQ(worker->firstRc.load(), RC_SUCCESS);
  EXPECT_EQ(selected.load(), nullptr);
}

// A held object cannot leave at once. The remover parks with RC_WAIT, and the holder's release
// completes the removal and resumes it.
TEST_F(SchedulingQueueTest, RemovingABusyObjectResumesTheRemoverAtTheRelease) {
  AsyncTaskSchedulingQueue q(Normal);
  q.addObject(obj(0));
  q.addObject(obj(1));
  q.markWorkStatus(obj(0), true);
  ASSERT_EQ(q.selectNextObjectForWork(true), obj(0));
  WaitProbe* remover = inTask([&](AsyncTask* t) { return static_cast<RcStatus>(q.removeObject(obj(0), t)); });
  EXPECT_EQ(remover->firstRc.load(), RC_WAIT);
  q.markWorkStatus(obj(0), true);  // work arrives while it is leaving
  // Until the release the leaving object is still managed and counted, which is why it can still
  // be marked without hitting the assertion for unknown objects.
  EXPECT_EQ(q.getManagedCount(), 2u);
  EXPECT_FALSE(remover->done());

  q.releaseObject(obj(0));
  ASSERT_TRUE(m_probes.waitAllDone());
  EXPECT_EQ(remover->finalRc.load(), RC_SUCCESS);
  EXPECT_EQ(remover->resumes.load(), 1);
  // Gone, and not requeued for its work.
  EXPECT_EQ(q.getManagedCount(), 1u);
  EXPECT_TRUE(q.isEmpty());
}

// The second remover, from a task or from a thread without one, waits for nothing: it is refused.
TEST_F(SchedulingQueueTest, SecondRemovalOfALeavingObjectIsRefused) {
  // Both kinds of second remover have to give the same result. The log capture and the queue are
  // created anew in each turn, so the count of one assertion holds for that turn alone.
  for (const bool secondHasTask : {true, false}) {
    SCOPED_TRACE(secondHasTask ? "second remover in a task" : "second remover without a task");
    ScopedLogCapture log(AssertLevel);
    AsyncTaskSchedulingQueue q(Normal);
    q.addObject(obj(0));
    q.markWorkStatus(obj(0), true);
    ASSERT_EQ(q.selectNextObjectForWork(true), obj(0));
    WaitProbe* first = inTask([&](AsyncTask* t) { return static_cast<RcStatus>(q.removeObject(obj(0), t)); });
    ASSERT_EQ(first->firstRc.load(), RC_WAIT);
    if (secondHasTask) {
      WaitProbe* second =
          inTask([&](AsyncTask* t) { return static_cast<RcStatus>(q.removeObject(obj(0), t)); });
      EXPECT_EQ(second->firstRc.load(), RC_OBJECT_UNDER_DESTRUCTION);
    } else {
      EXPECT_EQ(q.removeObject(obj(0), nullptr), RC_OBJECT_UNDER_DESTRUCTION);
    }
    std::ostringstream text;
    // obj(0) is a void*, so the stream prints its address. The trailing space belongs to the
    // expected text.
    text << "!iter->second.m_exitWaiter failed. the object is already being removed pObj=" << obj(0) << " ";
    EXPECT_EQ(countSoftAsserts(*log, "AsyncTaskSchedulingQueue.cpp", text.str()), 1u);

    // The refused attempt has not disturbed the first one: the release still resumes the first
    // remover with RC_SUCCESS, and the object is gone.
    q.releaseObject(obj(0));
    ASSERT_TRUE(m_probes.waitAllDone());
    EXPECT_EQ(first->finalRc.load(), RC_SUCCESS);
    EXPECT_EQ(q.getManagedCount(), 0u);
  }
}

// A null object would be selected as "nothing ready" and never released: refused, and the queue
// goes on.
TEST_F(SchedulingQueueTest, NullObjectIsRefused) {
  ScopedLogCapture log(AssertLevel);
  AsyncTaskSchedulingQueue q(Normal);
  EXPECT_EQ(q.addObject(nullptr), RC_BAD_PARAMETERS);
  EXPECT_EQ(q.getManagedCount(), 0u);
  const auto lines = log->textsAt(AssertLevel);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      matchesSoftAssert(lines[0], "AsyncTaskSchedulingQueue.cpp",
                        "pObj != nullptr failed. AsyncTaskSchedulingQueue addObject refuses a null object "))
      << lines[0];
  // The refusal left no entry behind, so a valid object goes through the whole cycle of adding,
  // marking, selecting, releasing and removing.
  EXPECT_EQ(q.addObject(obj(0)), RC_SUCCESS);
  q.markWorkStatus(obj(0), true);
  EXPECT_EQ(selectAll(q), (std::vector<void*>{obj(0)}));
  q.releaseObject(obj(0));
  EXPECT_EQ(q.removeObject(obj(0), nullptr), RC_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Waiting for work.

TEST_F(SchedulingQueueTest, WaitForWorkParksUntilAnObjectIsReady) {
  AsyncTaskSchedulingQueue q(Normal);
  q.addObject(obj(0));
  WaitProbe* worker = inTask([&](AsyncTask* t) { return static_cast<RcStatus>(q.waitForWork(t)); });
  EXPECT_EQ(worker->firstRc.load(), RC_WAIT);
  EXPECT_FALSE(worker->done());
  q.markWorkStatus(obj(0), true);
  ASSERT_TRUE(m_probes.waitAllDone());
  EXPECT_EQ(worker->finalRc.load(), RC_SUCCESS);
  // The wake-up was consumed by the worker: the next wait parks again.
  WaitProbe* next = inTask([&](AsyncTask* t) { return static_cast<RcStatus>(q.waitForWork(t)); });
  EXPECT_EQ(next->firstRc.load(), RC_WAIT);
  // The worker only waited, so obj(0) has been ready all along. The second wait parked
  // nevertheless: a signal on the event lets a worker through, not the mere presence of a ready
  // object.
  ASSERT_EQ(q.selectNextObjectForWork(true), obj(0));
  q.markWorkStatus(obj(0), true);
  q.releaseObject(obj(0));  // re-enters with work and signals
  ASSERT_TRUE(m_probes.waitAllDone());
  EXPECT_EQ(next->finalRc.load(), RC_SUCCESS);
}

// Three parked workers are resumed one by one, by two marks and one release. Calls that should not
// signal are placed between them and would show up as a count that is too high.
TEST_F(SchedulingQueueTest, EachSignalWakesOneParkedWorker) {
  AsyncTaskSchedulingQueue q(Normal);
  for (int i = 0; i < 3; ++i) q.addObject(obj(i));
  std::vector<WaitProbe*> workers;
  for (int i = 0; i < 3; ++i)
    workers.push_back(inTask([&](AsyncTask* t) { return static_cast<RcStatus>(q.waitForWork(t)); }));
  for (WaitProbe* w : workers) ASSERT_EQ(w->firstRc.load(), RC_WAIT);

  // Counts the workers that have gone on. The resumption happens on other threads, so the tests
  // below poll this count where a change is expected.
  auto resumed = [&] {
    int n = 0;
    for (WaitProbe* w : workers) n += w->done() ? 1 : 0;
    return n;
  };
  q.markWorkStatus(obj(0), true);
  ASSERT_TRUE(waitUntil([&] { return resumed() == 1; }));
  q.markWorkStatus(obj(0), true);  // already ready: no new signal
  q.markWorkStatus(obj(1), true);
  ASSERT_TRUE(waitUntil([&] { return resumed() == 2; }));
  // A selection that leaves the ready list non-empty does not signal; the release does.
  ASSERT_EQ(q.selectNextObjectForWork(true), obj(0));
  EXPECT_EQ(resumed(), 2);
  // obj(0) goes idle here, as the selection cleared its flag. obj(1) is still in the ready list,
  // and the release signals for it, which resumes the third worker.
  q.releaseObject(obj(0));
  ASSERT_TRUE(m_probes.waitAllDone());
  EXPECT_EQ(resumed(), 3);
}

// ---------------------------------------------------------------------------------------------
// Worker tasks against producer threads: an object is never held twice at once, and every piece
// of work marked is served.

// Each worker holds its object across a yield, so the holds of the workers interleave.
class SchedulingWorker {
 public:
  // Keeps references and raw pointers only. The queue, the counters and the objects have to
  // outlive the task that runs step.
  SchedulingWorker(AsyncTaskSchedulingQueue& q, std::vector<std::atomic<int>>& pending,
                   std::vector<std::atomic<int>>& holders, std::atomic<int>& overlaps, void* stop, int* base)
      : m_q(q), m_pending(pending), m_holders(holders), m_overlaps(overlaps), m_stop(stop), m_base(base) {}

  // Runs once per entry of the task. While selecting, it takes an object and yields, or waits for
  // work, or ends on the stop object. While holding, it gives the object back and returns to
  // selecting. The state is set before each execute or yield, so that the next entry finds it.
  void step(FrameGuard& guard, AsyncTask* task) {
    if (guard.getState() == kHolding) {
      // The count goes down before the release. In the other order another worker could select the
      // object in between and count an overlap that never happened.
      m_holders[m_held].fetch_sub(1);
      m_q.releaseObject(m_base + m_held);
      guard.setState(kSelecting);
      guard.execute(RC_SUCCESS);
      return;
    }
    void* p = m_q.selectNextObjectForWork(true);
    if (!p) {
      // After a wake-up the worker selects again instead of assuming that an object is there,
      // since another worker may have taken it first.
      guard.setState(kSelecting);
      guard.execute(static_cast<RcStatus>(m_q.waitForWork(task)));
      return;
    }
    // Checked before the index is computed. The stop object lies one past the counted objects, so
    // its index 64 would be outside the 64 counters.
    if (p == m_stop) {
      // Passed on, so that every worker sees it.
      m_q.releaseObject(p);
      m_q.markWorkStatus(p, true);
      guard.setState(ASYNC_FRAME_STATE__END);
      guard.execute(RC_SUCCESS);
      return;
    }
    m_held = static_cast<int*>(p) - m_base;
    // fetch_add returns the count before the addition. Anything but 0 means that another worker
    // holds the same object.
    if (m_holders[m_held].fetch_add(1) != 0) m_overlaps.fetch_add(1);
    // All the work there is was taken with the selection.
    m_pending[m_held].store(0);
    guard.setState(kHolding);
    guard.yield(RC_SUCCESS);
  }

 private:
  // kSelecting equals the initial frame state, so a new task starts by selecting.
  enum { kSelecting = ASYNC_FRAME_STATE__INIT, kHolding = 1 };
  AsyncTaskSchedulingQueue& m_q;
  std::vector<std::atomic<int>>& m_pending;
  std::vector<std::atomic<int>>& m_holders;
  std::atomic<int>& m_overlaps;
  void* const m_stop;
  int* const m_base;
  // Index of the held object, kept across the yield and meaningful only in kHolding. Each worker
  // object serves one task, so it needs no lock.
  size_t m_held = 0;
};

TEST_F(SchedulingQueueTest, WorkersAndProducersUnderLoad) {
  constexpr int kObjects = 64;
  constexpr int kWorkers = 4;
  constexpr int kProducers = 2;
  constexpr int kMarksPerProducer = 5000;
  AsyncTaskSchedulingQueue q(Normal);
  // The extra element is the stop object. The vector must not be resized after this, because the
  // addresses of its elements are the registered objects.
  std::vector<int> objects(kObjects + 1);
  std::vector<std::atomic<int>> pending(kObjects);
  std::vector<std::atomic<int>> holders(kObjects);
  std::atomic<int> overlaps{0};
  for (int i = 0; i < kObjects; ++i) q.addObject(&objects[i]);
  void* stop = &objects[kObjects];
  q.addObject(stop);

  // The tasks keep raw pointers to the workers. Holding them by unique_ptr keeps those addresses
  // valid when the vector grows.
  std::vector<std::unique_ptr<SchedulingWorker>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back(new SchedulingWorker(q, pending, holders, overlaps, stop, objects.data()));
    SchedulingWorker* worker = workers.back().get();
    m_harness.start(Normal, [worker](FrameGuard& g, AsyncTask* t) { worker->step(g, t); });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int n = 0; n < kMarksPerProducer; ++n) {
        // 7 and 64 have no common factor, so each producer visits all 64 objects in every 64
        // marks. Producer 0 starts with 0, 7, 14 and producer 1 with 1, 8, 15, so both keep
        // hitting the same objects.
        const int i = (n * 7 + p) % kObjects;
        // Counted before the mark, so a worker that takes the object takes this piece too.
        pending[i].store(1);
        q.markWorkStatus(&objects[i], true);
      }
    });
  }
  for (auto& t : producers) t.join();
  // Every piece of work is taken by some worker.
  EXPECT_TRUE(waitUntil([&] {
    for (auto& p : pending)
      if (p.load() != 0) return false;
    return true;
  }));
  // Marked only after the producers have been joined and all pending counters have dropped to 0.
  // An earlier stop could end the workers while work is left.
  q.markWorkStatus(stop, true);
  // Also keeps the queue, the workers and the counters alive until the last task has ended, as all
  // of them are local to this test.
  ASSERT_TRUE(m_harness.waitAllDone());
  EXPECT_EQ(overlaps.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Misuse of the object protocol is fatal.

struct SchedulingFatalRow {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything. Each builds its
  // own queue and uses the global objects.
  void (*body)();
  // A regular expression searched for in the error output of the dying process, hence the escaped
  // parentheses.
  const char* message;
};

class SchedulingQueueDeathTest : public ::testing::TestWithParam<SchedulingFatalRow> {};

TEST_P(SchedulingQueueDeathTest, FatalAssertion) {
  // The threadsafe style starts the test binary again for the death test instead of running the
  // body right after a fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().body(), GetParam().message);
}

int g_deathObjects[2];

INSTANTIATE_TEST_SUITE_P(
    Misuse, SchedulingQueueDeathTest,
    ::testing::Values(SchedulingFatalRow{"AddTwice",
                                         [] {
                                           AsyncTaskSchedulingQueue q(Normal);
                                           q.addObject(&g_deathObjects[0]);
                                           // The second registration of the same address is the
                                           // fatal one; the first succeeds.
                                           q.addObject(&g_deathObjects[0]);
                                         },
                                         "Assertion \\(rt\\) failed AsyncTaskSchedulingQueue.cpp"},
                      SchedulingFatalRow{"MarkUnknown",
                                         [] {
                                           AsyncTaskSchedulingQueue q(Normal);
                                           q.markWorkStatus(&g_deathObjects[1], true);
                                         },
                                         "Assertion \\(iter != m_managedObjects.end\\(\\)\\) failed"},
                      SchedulingFatalRow{"RemoveUnknown",
                                         [] {
                                           AsyncTaskSchedulingQueue q(Normal);
                                           q.removeObject(&g_deathObjects[1], nullptr);
                                         },
                                         "Assertion \\(iter != m_managedObjects.end\\(\\)\\) failed"},
                      // Waiting for the release needs a task to resume.
                      SchedulingFatalRow{"RemoveHeldWithoutTask",
                                         [] {
                                           AsyncTaskSchedulingQueue q(Normal);
                                           q.addObject(&g_deathObjects[0]);
                                           q.markWorkStatus(&g_deathObjects[0], true);
                                           // The selection makes the object busy. Without it the
                                           // removal would complete at once and the null task
                                           // would not matter.
                                           q.selectNextObjectForWork(true);
                                           q.removeObject(&g_deathObjects[0], nullptr);
                                         },
                                         "Assertion \\(pAsyncTask != nullptr\\) failed "
                                         "AsyncTaskSchedulingQueue\\.cpp [0-9]+"},
                      SchedulingFatalRow{"ReleaseNotHeld",
                                         [] {
                                           AsyncTaskSchedulingQueue q(Normal);
                                           q.addObject(&g_deathObjects[0]);
                                           // The object is registered but was never selected, so
                                           // its busy flag is not set.
                                           q.releaseObject(&g_deathObjects[0]);
                                         },
                                         "Assertion \\(iter->second.m_bBusy\\) failed"}),
    [](const ::testing::TestParamInfo<SchedulingFatalRow>& info) { return info.param.name; });

}  // namespace
