// Frames, frame guard, tasks and their dispatch.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AsyncCallBack.h"
#include "AsyncFrame.h"
#include "AsyncStack.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSync.h"
#include "AsyncTaskThread.h"
#include "AsyncTaskTracker.h"
#include "AsyncTaskWaiter.h"
#include "AsyncTestFixture.h"
#include "MemShield.h"
#include "TaskTestUtil.h"
#include "TestWaitList.h"
#include "Tweaks.h"

namespace {

class AsyncTaskTest : public AsyncTestFixture {
 protected:
  TaskHarness m_harness;
};

// Records the order in which things happen, from any thread.
struct EventLog {
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(event);
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  std::mutex m_mutex;
  std::vector<std::string> m_events;
};

// A child frame function: parks on a wait list in its first pass, finishes with `result` after.
class ParkingChild {
 public:
  ParkingChild(TestWaitList* list, RcStatus result, EventLog* log)
      : m_list(list), m_result(result), m_log(log) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<ParkingChild>::create(frame, this, &ParkingChild::run,
                                                     "RcStatus ParkingChild::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          m_log->add("child parks");
          guard.setState(1);
          guard.execute(m_list->park(task, ITimer::NEVER));
          break;
        case 1:
          m_log->add("child resumed");
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(m_result);
          break;
        case ASYNC_FRAME_STATE__END:
          break;
      }
    }
    return guard.getRc();
  }
  TestWaitList* m_list;
  RcStatus m_result;
  EventLog* m_log;
};

TEST_F(AsyncTaskTest, StackOrderAndEmptyStack) {
  struct NamedFrame : AsyncFrame {
    NamedFrame() : AsyncFrame(std::string("frame")) {}
    RcStatus callback(AsyncTask*) override { return RC_SUCCESS; }
  };
  AsyncStack stack;
  EXPECT_EQ(stack.popFrame(), nullptr);
  EXPECT_EQ(stack.getTopFrame(), nullptr);
  EXPECT_EQ(stack.getLastFrame(), nullptr);
  EXPECT_FALSE(stack.isMoreFrames());
  NamedFrame a, b, c;
  stack.pushFrame(&a);
  stack.pushFrame(&b);
  stack.pushFrame(&c);  // past the inline slots
  EXPECT_EQ(stack.getTopFrame(), &a);
  EXPECT_EQ(stack.getLastFrame(), &c);
  EXPECT_EQ(stack.popFrame(), &c);
  EXPECT_EQ(stack.popFrame(), &b);
  EXPECT_EQ(stack.getTopFrame(), &a);
  EXPECT_EQ(stack.getLastFrame(), &a);
  EXPECT_TRUE(stack.isMoreFrames());
  EXPECT_EQ(stack.popFrame(), &a);
  EXPECT_FALSE(stack.isMoreFrames());
}

TEST_F(AsyncTaskTest, CreateWithExistingFrameAllocatesNothing) {
  struct Obj {
    RcStatus f(AsyncTask*, AsyncFrame*) { return RC_SUCCESS; }
  } obj;
  AsyncFrame* frame =
      AsyncFrameCallback<Obj>::create(nullptr, &obj, &Obj::f, "RcStatus Obj::f(AsyncTask*, AsyncFrame*)");
  const u64 before = MemShield::instance()->liveCount("AsyncFrameCallback<T>");
  EXPECT_EQ(AsyncFrameCallback<Obj>::create(frame, &obj, &Obj::f, "other"), frame);
  EXPECT_EQ(MemShield::instance()->liveCount("AsyncFrameCallback<T>"), before);
  EXPECT_EQ(frame->getName(), "RcStatus Obj::f(AsyncTask*, AsyncFrame*)");
  EXPECT_EQ(frame->getState(), ASYNC_FRAME_STATE__INIT);
  EXPECT_EQ(frame->getFrameLocals(), nullptr);
  std::string dynamicName = "dynamic name longer than the small string buffer";
  AsyncFrame* named = AsyncFrameCallback<Obj>::create(nullptr, &obj, &Obj::f, dynamicName);
  dynamicName.assign("changed");
  EXPECT_EQ(named->getName(), "dynamic name longer than the small string buffer");
  ASYNC_DELETE(named);
  ASYNC_DELETE(frame);
}

// Text that cannot change or go away is borrowed; a name from any buffer the caller may reuse
// or free is copied when the frame is made, so the frame keeps its own name.
TEST_F(AsyncTaskTest, FrameBorrowsOnlyReadOnlyTextAndCopiesEveryBuffer) {
  struct Obj {
    RcStatus f(AsyncTask*, AsyncFrame*) { return RC_SUCCESS; }
  } obj;
  const char* const literalPointer = "RcStatus Obj::f(AsyncTask*, AsyncFrame*) via pointer";
  AsyncFrame* fromLiteral = AsyncFrameCallback<Obj>::create(nullptr, &obj, &Obj::f, "literal name");
  AsyncFrame* fromPretty = AsyncFrameCallback<Obj>::create(nullptr, &obj, &Obj::f, __PRETTY_FUNCTION__);
  AsyncFrame* fromPointer = AsyncFrameCallback<Obj>::create(nullptr, &obj, &Obj::f, literalPointer);
  EXPECT_TRUE(fromLiteral->isNameLiteral());
  EXPECT_TRUE(fromPretty->isNameLiteral());
  EXPECT_TRUE(fromPointer->isNameLiteral());
  EXPECT_EQ(fromPretty->getName(), std::string(__PRETTY_FUNCTION__));
  EXPECT_EQ(fromPointer->getName(), literalPointer);

  char localBuffer[64];
  const char* heapText = nullptr;
  std::vector<AsyncFrame*> copied;
  for (int i = 0; i < 2; ++i) {
    std::snprintf(localBuffer, sizeof(localBuffer), "local frame %d", i);
    copied.push_back(AsyncFrameCallback<Obj>::create(nullptr, &obj, &Obj::f, localBuffer));
  }
  {
    const char constLocal[64] = "const local frame";
    copied.push_back(AsyncFrameCallback<Obj>::create(nullptr, &obj, &Obj::f, constLocal));
  }
  {
    std::string onHeap = "heap frame name, long enough to live outside the string object";
    heapText = onHeap.c_str();
    copied.push_back(AsyncFrameCallback<Obj>::create(nullptr, &obj, &Obj::f, heapText));
    onHeap.assign(onHeap.size(), 'x');
  }
  std::snprintf(localBuffer, sizeof(localBuffer), "reused");
  const char* const expected[] = {"local frame 0", "local frame 1", "const local frame",
                                  "heap frame name, long enough to live outside the string object"};
  ASSERT_EQ(copied.size(), 4u);
  for (size_t i = 0; i < copied.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_FALSE(copied[i]->isNameLiteral());
    EXPECT_EQ(copied[i]->getName(), expected[i]);
    ASYNC_DELETE(copied[i]);
  }
  const char* nullName = nullptr;
  AsyncFrame* unnamed = AsyncFrameCallback<Obj>::create(nullptr, &obj, &Obj::f, nullName);
  EXPECT_EQ(unnamed->getName(), "");
  ASYNC_DELETE(unnamed);
  ASYNC_DELETE(fromLiteral);
  ASYNC_DELETE(fromPretty);
  ASYNC_DELETE(fromPointer);
}

TEST_F(AsyncTaskTest, TasksRunInTheOrderTheyBecameReady) {
  EventLog log;
  for (const char* name : {"T1", "T2", "T3"}) {
    std::string n = name;
    m_harness.start(Low, [&log, n](FrameGuard& g, AsyncTask*) {
      if (g.getState() == ASYNC_FRAME_STATE__INIT) log.add(n);
      g.setState(ASYNC_FRAME_STATE__END);
      g.execute(RC_SUCCESS);
    });
  }
  ASSERT_TRUE(m_harness.waitAllDone());
  EXPECT_EQ(log.events(), (std::vector<std::string>{"T1", "T2", "T3"}));
}

TEST_F(AsyncTaskTest, EndStateGetsOneMorePassAndWaitStopsAtOnce) {
  std::atomic<int> endPasses{0}, waitPasses{0};
  TestWaitList list(Normal);
  m_harness.start(Normal, [&](FrameGuard& g, AsyncTask*) {
    switch (g.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        g.setState(ASYNC_FRAME_STATE__END);
        g.execute(RC_SUCCESS);
        break;
      case ASYNC_FRAME_STATE__END:
        endPasses++;
        break;
    }
  });
  m_harness.start(Normal, [&](FrameGuard& g, AsyncTask* task) {
    switch (g.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        // RC_WAIT in the end state stops the loop: the frame stays for the next dispatch.
        g.setState(ASYNC_FRAME_STATE__END);
        waitPasses++;
        g.execute(list.park(task, ITimer::NEVER));
        break;
      case ASYNC_FRAME_STATE__END:
        waitPasses++;
        break;
    }
  });
  ASSERT_TRUE(m_harness.waitDone(1));
  ASSERT_TRUE(waitUntil([&] { return list.size() == 1; }));
  EXPECT_EQ(waitPasses.load(), 1);
  list.releaseAll();
  ASSERT_TRUE(m_harness.waitAllDone());
  EXPECT_EQ(endPasses.load(), 1);
  EXPECT_EQ(waitPasses.load(), 2);
}

TEST_F(AsyncTaskTest, ChildFinishingAfterWaitResumesParentWithoutReadyQueue) {
  EventLog log;
  TestWaitList list(Normal);
  ParkingChild child(&list, RC_PARTIAL_SUCCESS, &log);
  std::atomic<int> parentRc{-1};
  m_harness.start(Normal, [&](FrameGuard& g, AsyncTask* task) {
    switch (g.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        g.setState(1);
        g.execute(child.run(task, nullptr));
        break;
      case 1:
        log.add("parent resumed");
        parentRc = g.getRc();
        g.setState(ASYNC_FRAME_STATE__END);
        g.execute(RC_SUCCESS);
        break;
    }
  });
  ASSERT_TRUE(waitUntil([&] { return list.size() == 1; }));
  AsyncTaskQueue* ready = AsyncTaskControlPriority::getControl(Normal)->getAsyncTaskQueue(
      AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL);
  const u32 enqueuesBefore = ready->getAccNumOfEntries();
  list.releaseAll();
  ASSERT_TRUE(m_harness.waitAllDone());
  EXPECT_EQ(ready->getAccNumOfEntries() - enqueuesBefore, 1u) << "only the wake-up passes the ready queue";
  EXPECT_EQ(parentRc.load(), RC_PARTIAL_SUCCESS);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"child parks", "child resumed", "parent resumed"}));
}

TEST_F(AsyncTaskTest, TaskDeletedWithFramesBelowEndsTheTask) {
  EventLog log;
  TestWaitList list(Normal);
  ParkingChild child(&list, RC_TASK_DELETED, &log);
  std::atomic<bool> parentResumed{false};
  std::atomic<bool> taskGone{false};
  AsyncTaskTracker* tracker = AsyncTaskControlPriority::getControl(Normal)->getTracker();
  const size_t tasksBefore = tracker->taskCount();
  m_harness.start(Normal, [&](FrameGuard& g, AsyncTask* task) {
    switch (g.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        g.setState(1);
        g.execute(child.run(task, nullptr));
        break;
      default:
        parentResumed = true;
        g.setState(ASYNC_FRAME_STATE__END);
        g.execute(RC_SUCCESS);
        break;
    }
  });
  ASSERT_TRUE(waitUntil([&] { return list.size() == 1; }));
  list.releaseAll();
  // The registry's lock also orders the task's last steps before this test's end.
  taskGone = waitUntil([&] { return tracker->taskCount() == tasksBefore; });
  EXPECT_TRUE(taskGone.load());
  EXPECT_FALSE(parentResumed.load());
  EXPECT_EQ(log.events(), (std::vector<std::string>{"child parks", "child resumed"}));
  // The parent's frame went with the task (the fixture checks no frame is left alive).
}

TEST_F(AsyncTaskTest, YieldResumesBehindReadyTasksWithGivenCode) {
  EventLog log;
  std::atomic<int> rcAfterYield{-1};
  TestWaitList gate(Lowest);
  // Hold the dispatch thread's attention: the first task parks until all three are queued.
  m_harness.start(Lowest, [&](FrameGuard& g, AsyncTask* task) {
    switch (g.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        g.setState(1);
        g.execute(gate.park(task, ITimer::NEVER));
        break;
      case 1:
        log.add("A runs");
        g.setState(2);
        g.yield(RC_PARTIAL_SUCCESS);
        break;
      case 2:
        log.add("A resumed");
        rcAfterYield = g.getRc();
        g.setState(ASYNC_FRAME_STATE__END);
        g.execute(RC_SUCCESS);
        break;
    }
  });
  ASSERT_TRUE(waitUntil([&] { return gate.size() == 1; }));
  m_harness.start(Lowest, [&](FrameGuard& g, AsyncTask* task) {
    switch (g.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        g.setState(1);
        g.execute(gate.park(task, ITimer::NEVER));
        break;
      case 1:
        log.add("B runs");
        g.setState(ASYNC_FRAME_STATE__END);
        g.execute(RC_SUCCESS);
        break;
    }
  });
  ASSERT_TRUE(waitUntil([&] { return gate.size() == 2; }));
  // Released from a step on the same dispatch thread, so both are ready before either runs.
  m_harness.start(Lowest, [&](FrameGuard& g, AsyncTask*) {
    gate.releaseAll();
    g.setState(ASYNC_FRAME_STATE__END);
    g.execute(RC_SUCCESS);
  });
  ASSERT_TRUE(m_harness.waitAllDone());
  EXPECT_EQ(log.events(), (std::vector<std::string>{"A runs", "B runs", "A resumed"}));
  EXPECT_EQ(rcAfterYield.load(), RC_PARTIAL_SUCCESS);
}

TEST_F(AsyncTaskTest, ValidateIsSilentOnHealthyTaskAndFrameNameIsVisible) {
  ScopedLogCapture capture(InfoLevel);
  std::string name;
  u32 state = 77;
  TestWaitList list(Normal);
  std::atomic<AsyncTask*> parked{nullptr};
  m_harness.start(Normal, [&](FrameGuard& g, AsyncTask* task) {
    switch (g.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        task->validate();
        parked = task;
        g.setState(5);
        g.execute(list.park(task, ITimer::NEVER));
        break;
      default:
        g.setState(ASYNC_FRAME_STATE__END);
        g.execute(RC_SUCCESS);
        break;
    }
  });
  ASSERT_TRUE(waitUntil([&] { return list.size() == 1; }));
  parked.load()->getCurrentFrameNameAndState(name, state);
  EXPECT_EQ(name, "RcStatus LambdaTask::frame(AsyncTask*, AsyncFrame*)");
  EXPECT_EQ(state, 5u);
  list.releaseAll();
  ASSERT_TRUE(m_harness.waitAllDone());
  EXPECT_TRUE(capture->textsAt(AssertLevel).empty());
}

// The frames of a task are read between its steps only: a reader that comes while a step runs
// waits for it to end (and the non-blocking read gives up), then sees the state the step left.
TEST_F(AsyncTaskTest, FrameReadersWaitForTheRunningStepToEnd) {
  TestWaitList list(Low);
  std::atomic<AsyncTask*> running{nullptr};
  std::atomic<bool> release{false};
  m_harness.start(Low, [&](FrameGuard& g, AsyncTask* task) {
    switch (g.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        g.setState(3);
        running.store(task);
        waitUntil([&] { return release.load(); });
        g.setState(4);
        g.execute(list.park(task, ITimer::NEVER));
        break;
      default:
        g.setState(ASYNC_FRAME_STATE__END);
        g.execute(RC_SUCCESS);
        break;
    }
  });
  ASSERT_TRUE(waitUntil([&] { return running.load() != nullptr; }));
  AsyncTask* task = running.load();
  std::string name;
  u32 state = 0;
  EXPECT_FALSE(task->tryGetCurrentFrameNameAndState(name, state));
  std::atomic<bool> read{false};
  std::thread reader([&] {
    task->getCurrentFrameNameAndState(name, state);
    read.store(true);
  });
  // The step is held until released, so the reader cannot be done before that.
  EXPECT_FALSE(waitUntil([&] { return read.load(); }, 50));
  release.store(true);
  reader.join();
  EXPECT_EQ(name, "RcStatus LambdaTask::frame(AsyncTask*, AsyncFrame*)");
  EXPECT_EQ(state, 4u);
  ASSERT_TRUE(waitUntil([&] { return list.size() == 1; }));
  EXPECT_TRUE(task->tryGetCurrentFrameNameAndState(name, state));
  list.releaseAll();
  ASSERT_TRUE(m_harness.waitAllDone());
}

// A reader that blocks for the task's lock gets it between the steps of a task that keeps its
// dispatch thread busy, yielding step after step, however briefly the lock is free between them.
TEST_F(AsyncTaskTest, FrameReaderIsNotStarvedByATaskThatRunsStepAfterStep) {
  std::atomic<bool> stop{false};
  std::atomic<AsyncTask*> running{nullptr};
  std::atomic<u64> steps{0};
  m_harness.start(Low, [&](FrameGuard& g, AsyncTask* task) {
    running.store(task);
    steps.fetch_add(1);
    if (stop.load()) {
      g.setState(ASYNC_FRAME_STATE__END);
      g.execute(RC_SUCCESS);
      return;
    }
    g.setState(1);
    g.yield(RC_SUCCESS);
  });
  ASSERT_TRUE(waitUntil([&] { return running.load() != nullptr; }));
  std::atomic<int> reads{0};
  std::thread reader([&] {
    std::string name;
    u32 state = 0;
    for (int i = 0; i < 200; ++i) {
      running.load()->getCurrentFrameNameAndState(name, state);
      reads.fetch_add(1);
    }
  });
  const bool done = waitUntil([&] { return reads.load() == 200; }, 20000);
  const u64 stepsSeen = steps.load();
  stop.store(true);
  reader.join();
  EXPECT_TRUE(done) << reads.load() << " reads in 20 s, " << stepsSeen << " steps";
  ASSERT_TRUE(m_harness.waitAllDone());
}

// Starts a Normal task that yields step after step until stop, its frame in an odd state while a
// step runs and an even one between steps; running gets the task.
void startOddEvenStepper(TaskHarness& harness, std::atomic<bool>& stop, std::atomic<AsyncTask*>& running) {
  harness.start(Normal, [&](FrameGuard& g, AsyncTask* task) {
    if (g.getState() == ASYNC_FRAME_STATE__END) return;
    running.store(task);
    if (stop.load()) {
      g.setState(ASYNC_FRAME_STATE__END);
      g.execute(RC_SUCCESS);
      return;
    }
    const int next = (g.getState() + 2) % 64;
    g.setState(next + 1);
    // Keeps the odd state in memory while the step runs, where a reader could see it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    volatile int sink = 0;
    for (int i = 0; i < 2000; ++i) sink = sink + i;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g.setState(next);
    g.yield(RC_SUCCESS);
  });
}

// Readers that wait for the task's lock and readers that only try it, both at once, never see a
// step half done: each step leaves its frame in an odd state while it runs and an even one when it
// yields, and the dispatch thread takes the lock step after step without a pause.
TEST_F(AsyncTaskTest, FrameReadersNeverSeeAStepHalfDone) {
  std::atomic<bool> stop{false};
  std::atomic<AsyncTask*> running{nullptr};
  startOddEvenStepper(m_harness, stop, running);
  ASSERT_TRUE(waitUntil([&] { return running.load() != nullptr; }));
  AsyncTask* task = running.load();
  const int kReads = 300;
  std::atomic<int> oddStates{0};
  std::atomic<int> tried{0};
  std::thread waiting([&] {
    std::string name;
    for (int i = 0; i < kReads; ++i) {
      u32 state = 0;
      task->getCurrentFrameNameAndState(name, state);
      if (state % 2) oddStates.fetch_add(1);
    }
  });
  std::thread trying([&] {
    std::string name;
    for (int i = 0; i < kReads * 100 && tried.load() < kReads; ++i) {
      u32 state = 0;
      if (!task->tryGetCurrentFrameNameAndState(name, state)) continue;
      tried.fetch_add(1);
      if (state % 2) oddStates.fetch_add(1);
    }
  });
  waiting.join();
  trying.join();
  stop.store(true);
  ASSERT_TRUE(m_harness.waitAllDone());
  EXPECT_EQ(oddStates.load(), 0);
  EXPECT_GT(tried.load(), 0);
}

// The steps of one task never overlap and no reader sees one half done, while the task's steps
// alternate between its own dispatch thread (yields) and the dispatch thread of another class
// (it parks on a list of that class, whose wake readies it there), and reader threads that come
// and go wait for its lock or only try it.
TEST_F(AsyncTaskTest, StepsOnTwoDispatchThreadsAndChurningReadersStayExclusive) {
  const int kSteps = 3000;
  // Parking on a list of another class is what this test does on purpose.
  Tweaks::instance()->set("t_AsyncTaskAssertOnWrongPriority", "1");
  AsyncTaskControlPriority::resetPriorityValidation();
  struct RestorePriorityCheck {
    ~RestorePriorityCheck() {
      Tweaks::instance()->clear("t_AsyncTaskAssertOnWrongPriority");
      AsyncTaskControlPriority::resetPriorityValidation();
    }
  } restore;
  TestWaitList lowList(Low);
  TestWaitList normalList(Normal);
  std::atomic<int> inStep{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> oddStates{0};
  std::atomic<int> parkedSteps{0};
  std::atomic<int> stepCount{0};
  std::atomic<AsyncTask*> running{nullptr};
  std::atomic<bool> finish{false};  // once the readers are gone
  m_harness.start(Normal, [&](FrameGuard& g, AsyncTask* task) {
    if (g.getState() == ASYNC_FRAME_STATE__END) return;
    if (inStep.fetch_add(1) != 0) overlaps.fetch_add(1);
    running.store(task);
    const int step = stepCount.fetch_add(1);
    const int next = (g.getState() + 2) % 64;
    g.setState(next + 1);
    volatile int sink = 0;
    for (int i = 0; i < 500; ++i) sink = sink + i;
    inStep.fetch_sub(1);
    if (finish.load()) {
      g.setState(ASYNC_FRAME_STATE__END);
      g.execute(RC_SUCCESS);
      return;
    }
    g.setState(next);
    // On the other class's thread the task parks on a list of its own class to go back (a yield
    // there would be taken by its own thread at once, while this step is still being finished).
    if (AsyncTaskThread::currentDispatchPriority() == Low) {
      parkedSteps.fetch_add(1);
      g.execute(normalList.park(task, ITimer::NEVER));
    } else if (step % 3 == 0) {
      parkedSteps.fetch_add(1);
      g.execute(lowList.park(task, ITimer::NEVER));
    } else {
      g.yield(RC_SUCCESS);
    }
  });
  ASSERT_TRUE(waitUntil([&] { return running.load() != nullptr; }));
  AsyncTask* task = running.load();
  std::atomic<bool> stop{false};
  std::atomic<bool> stopWaker{false};
  std::thread waker([&] {
    while (!stopWaker.load()) {
      if (lowList.size() > 0) lowList.releaseAll();
      if (normalList.size() > 0) normalList.releaseAll();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        // A short-lived thread per round: each counts itself afresh.
        std::thread([&] {
          std::string name;
          for (int i = 0; i < 20; ++i) {
            u32 state = 0;
            if (r % 2) {
              task->getCurrentFrameNameAndState(name, state);
            } else if (!task->tryGetCurrentFrameNameAndState(name, state)) {
              continue;
            }
            if (state % 2) oddStates.fetch_add(1);
          }
        }).join();
      }
    });
  }
  const bool stepped = waitUntil([&] { return stepCount.load() >= kSteps; }, 60000);
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  finish.store(true);
  const bool ended = m_harness.waitAllDone();
  stopWaker.store(true);
  waker.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(stepped) << stepCount.load() << " steps";
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(oddStates.load(), 0);
  EXPECT_GT(parkedSteps.load(), 0);
}

// Makes membarrier fail with EPERM on the calling thread from now on, as a sandbox's system-call
// filter installed after start-up does. False where no filter can be installed.
bool refuseMembarrierOnThisThread() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_membarrier, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// A process may lose the right to call membarrier after its dispatch threads started (a sandbox
// that installs its system-call filter once it is set up). A reader on such a thread still gets
// each task's lock between whole steps, with the dispatch thread taking it step after step.
TEST_F(AsyncTaskTest, FrameReaderThatMayNotCallMembarrierStillSeesWholeSteps) {
  std::atomic<bool> stop{false};
  std::atomic<AsyncTask*> running{nullptr};
  startOddEvenStepper(m_harness, stop, running);
  ASSERT_TRUE(waitUntil([&] { return running.load() != nullptr; }));
  AsyncTask* task = running.load();
  std::atomic<bool> filtered{false};
  std::atomic<int> reads{0};
  std::atomic<int> oddStates{0};
  std::thread reader([&] {
    if (!refuseMembarrierOnThisThread()) return;
    filtered.store(true);
    std::string name;
    for (int i = 0; i < 300; ++i) {
      u32 state = 0;
      task->getCurrentFrameNameAndState(name, state);
      if (state % 2) oddStates.fetch_add(1);
      if (i % 2 && task->tryGetCurrentFrameNameAndState(name, state) && state % 2) oddStates.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  reader.join();
  stop.store(true);
  ASSERT_TRUE(m_harness.waitAllDone());
  if (!filtered.load()) GTEST_SKIP() << "no system-call filter can be installed here";
  EXPECT_EQ(reads.load(), 300);
  EXPECT_EQ(oddStates.load(), 0);
}

// A child forked while the dispatch threads run (a crash reporter, a helper that forks to write a
// dump) reads the frames its parent's tasks left, waiting for their locks and trying them.
TEST_F(AsyncTaskTest, ForkedChildReadsTheFramesOfParkedTasks) {
  TestWaitList list(Normal);
  std::atomic<AsyncTask*> parked{nullptr};
  m_harness.start(Normal, [&](FrameGuard& g, AsyncTask* task) {
    if (g.getState() == ASYNC_FRAME_STATE__END) return;
    if (g.getState() == ASYNC_FRAME_STATE__INIT) {
      g.setState(6);
      g.execute(list.park(task, ITimer::NEVER));
      parked.store(task);
      return;
    }
    g.setState(ASYNC_FRAME_STATE__END);
    g.execute(RC_SUCCESS);
  });
  ASSERT_TRUE(waitUntil([&] { return parked.load() != nullptr && list.size() == 1; }));
  AsyncTask* task = parked.load();
  // Its parking step is over once its lock is free.
  ASSERT_TRUE(waitUntil([&] {
    std::string name;
    u32 state = 0;
    return task->tryGetCurrentFrameNameAndState(name, state);
  }));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a child that hangs ends
    std::string name;
    u32 state = 0;
    task->getCurrentFrameNameAndState(name, state);
    bool ok = name == "RcStatus LambdaTask::frame(AsyncTask*, AsyncFrame*)" && state == 6;
    state = 0;
    ok = ok && task->tryGetCurrentFrameNameAndState(name, state) && state == 6;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  list.releaseAll();
  ASSERT_TRUE(m_harness.waitAllDone());
}

TEST_F(AsyncTaskTest, CreationAndDeletionLogLines) {
  ScopedLogCapture capture(InfoLevel);
  std::atomic<AsyncTask*> seen{nullptr};
  m_harness.start(Normal, [&](FrameGuard& g, AsyncTask* task) {
    seen = task;
    g.setState(ASYNC_FRAME_STATE__END);
    g.execute(RC_SUCCESS);
  });
  ASSERT_TRUE(m_harness.waitAllDone());
  std::ostringstream addr;
  addr << static_cast<const void*>(seen.load());
  ASSERT_TRUE(waitUntil([&] { return capture->contains(" this=" + addr.str() + " "); }));
  EXPECT_TRUE(capture->contains("init: this=" + addr.str() + "  m_queueID=1  m_priority=Normal "));
  EXPECT_TRUE(capture->contains("calling delete this=" + addr.str() + " "));
}

TEST_F(AsyncTaskTest, CpuAccountGrowsWithSteps) {
  std::atomic<u64> ticksAtEnd{0};
  int spins = 0;
  m_harness.start(Normal, [&](FrameGuard& g, AsyncTask* task) {
    if (g.getState() < 3) {
      volatile u64 sink = 0;
      for (int i = 0; i < 200000; ++i) sink = sink + i;
      ++spins;
      g.setState(g.getState() + 1);
      g.yield(RC_SUCCESS);
      return;
    }
    ticksAtEnd = task->getCpuTickCount();
    g.setState(ASYNC_FRAME_STATE__END);
    g.execute(RC_SUCCESS);
  });
  ASSERT_TRUE(m_harness.waitAllDone());
  EXPECT_EQ(spins, 3);
  EXPECT_GT(ticksAtEnd.load(), 0u);
}

// Each step is charged to the task that ran it, though the end of one step is the start of the
// next: of two tasks that alternate through yields, the one that spins in every step holds at
// least its spins, the one that does nothing much less, and both together no more than the time
// the run took.
TEST_F(AsyncTaskTest, CpuAccountsOfAlternatingYieldingTasksHoldTheirOwnSteps) {
  ITimer* timer = Singleton<ITimer, Timer>::instance();
  const int kSteps = 20;
  const u64 kSpinTicks = 5000000;
  std::atomic<u64> spunTicks{0};
  std::atomic<u64> busyAccount{0};
  std::atomic<u64> idleAccount{0};
  auto yielder = [&](bool busy, std::atomic<u64>* account) {
    return [&, busy, account](FrameGuard& g, AsyncTask* task) {
      if (g.getState() == ASYNC_FRAME_STATE__END) return;
      if (g.getState() < kSteps) {
        if (busy) {
          const u64 start = timer->getCurentThreadTickCount();
          u64 now = start;
          while (now - start < kSpinTicks) now = timer->getCurentThreadTickCount();
          spunTicks.fetch_add(now - start);
        }
        g.setState(g.getState() + 1);
        g.yield(RC_SUCCESS);
        return;
      }
      account->store(task->getCpuTickCount());
      g.setState(ASYNC_FRAME_STATE__END);
      g.execute(RC_SUCCESS);
    };
  };
  const u64 runStart = timer->getCurentThreadTickCount();
  m_harness.start(Normal, yielder(true, &busyAccount));
  m_harness.start(Normal, yielder(false, &idleAccount));
  ASSERT_TRUE(m_harness.waitAllDone());
  const u64 runTicks = timer->getCurentThreadTickCount() - runStart;
  EXPECT_GE(busyAccount.load(), spunTicks.load());
  EXPECT_LT(idleAccount.load(), spunTicks.load() / 2);
  EXPECT_LE(busyAccount.load() + idleAccount.load(), runTicks);
}

// A task parks and is woken by another thread while its parking step may still be running: the
// wake lands before the step returns, while it is being finished, or after. Every wake is
// followed by exactly one step, none is lost and none runs twice.
TEST_F(AsyncTaskTest, WokenFromAnotherThreadDuringItsStepRunsTheNextStepOnce) {
  const int kRounds = 300;
  TestWaitList list(Normal);
  std::atomic<int> parkedRound{-1};
  std::vector<std::atomic<int>> resumes(kRounds);
  int round = 0;  // dispatch thread only
  m_harness.start(Normal, [&](FrameGuard& g, AsyncTask* task) {
    if (g.getState() == ASYNC_FRAME_STATE__END) return;
    if (g.getState() == ASYNC_FRAME_STATE__INIT) {
      const RcStatus rc = list.park(task, ITimer::NEVER);
      parkedRound.store(round);
      // A different head start for the waker in each round.
      volatile int sink = 0;
      for (int i = 0; i < (round % 8) * 300; ++i) sink = sink + i;
      g.setState(1);
      g.execute(rc);
      return;
    }
    resumes[round].fetch_add(1);
    g.setState(++round < kRounds ? ASYNC_FRAME_STATE__INIT : ASYNC_FRAME_STATE__END);
    g.execute(RC_SUCCESS);
  });
  std::atomic<bool> wakerOk{true};
  std::thread waker([&] {
    for (int r = 0; r < kRounds && wakerOk; ++r) {
      if (!waitUntil([&] { return parkedRound.load() >= r; }, 20000)) wakerOk = false;
      list.releaseAll();
    }
  });
  waker.join();
  ASSERT_TRUE(wakerOk.load());
  ASSERT_TRUE(m_harness.waitAllDone());
  for (int r = 0; r < kRounds; ++r) EXPECT_EQ(resumes[r].load(), 1) << "round " << r;
  EXPECT_EQ(list.size(), 0u);
}

// A step that returns RC_WAIT must leave its task somewhere a waker will find it. One that does
// not is reported with one ErrorLevel line naming the class, the task and the frame; every way of
// parking, and a task already woken when its step returns, is silent.
struct ParkContext {
  TestWaitList list{Normal};
  FutureStatus future{true};
  std::atomic<AsyncTask*> task{nullptr};
  std::atomic<bool> parked{false};
};

struct ParkCase {
  const char* name;
  // The first step: parks the task (or not) and hands the frame guard RC_WAIT.
  void (*park)(ParkContext&, FrameGuard&, AsyncTask*);
  // Wakes the task from the test thread once it has parked; null when it needs no help.
  void (*wake)(ParkContext&);
  bool reported;
};

void wakeByKeeper(ParkContext& c) {
  AsyncTaskControlPriority::getControl(Normal)->enqueueToReadyQueue(
      c.task.load(), AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, RC_SUCCESS);
}

const ParkCase kParkCases[] = {
    {"returns RC_WAIT without parking", [](ParkContext&, FrameGuard& g, AsyncTask*) { g.execute(RC_WAIT); },
     wakeByKeeper, true},
    {"parks on a waiter list",
     [](ParkContext& c, FrameGuard& g, AsyncTask* task) { g.execute(c.list.park(task, ITimer::NEVER)); },
     [](ParkContext& c) { c.list.releaseAll(); }, false},
    {"parks on a waiter list and is released before its step returns",
     [](ParkContext& c, FrameGuard& g, AsyncTask* task) {
       const RcStatus rc = c.list.park(task, ITimer::NEVER);
       // Released from another thread while this step still runs.
       std::thread releaser([&c] { c.list.releaseAll(); });
       releaser.join();
       g.execute(rc);
     },
     nullptr, false},
    {"yields", [](ParkContext&, FrameGuard& g, AsyncTask*) { g.yield(RC_SUCCESS); }, nullptr, false},
    {"sleeps",
     [](ParkContext&, FrameGuard& g, AsyncTask* task) {
       g.execute(AsyncTaskWaiter::instance()->wait(task, 1, RC_SUCCESS));
     },
     nullptr, false},
    {"waits for a future",
     [](ParkContext& c, FrameGuard& g, AsyncTask*) { g.executeFuture(c.future, ITimer::NEVER); },
     [](ParkContext& c) { c.future.set(RC_SUCCESS); }, false},
    {"waits for a future with a time-out",
     [](ParkContext& c, FrameGuard& g, AsyncTask*) { g.executeFuture(c.future, 60000); },
     [](ParkContext& c) { c.future.set(RC_SUCCESS); }, false},
    {"is kept by its own code and marked parked",
     [](ParkContext&, FrameGuard& g, AsyncTask* task) {
       task->markParked();
       g.execute(RC_WAIT);
     },
     wakeByKeeper, false},
};

TEST_F(AsyncTaskTest, StepReturningWaitWithoutParkingIsReported) {
  expectNotParkedReports();
  const std::string kPrefix = "frame returned RC_WAIT but its task is not parked:";
  for (const ParkCase& c : kParkCases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture capture(ErrorLevel);
    ParkContext context;
    TaskHarness harness;
    harness.start(Normal, [&](FrameGuard& g, AsyncTask* task) {
      switch (g.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          context.task.store(task);
          g.setState(1);
          c.park(context, g, task);
          context.parked.store(true);
          break;
        default:
          g.setState(ASYNC_FRAME_STATE__END);
          g.execute(RC_SUCCESS);
          break;
      }
    });
    ASSERT_TRUE(waitUntil([&] { return context.parked.load(); }));
    const auto reports = [&] {
      std::vector<std::string> lines;
      for (const std::string& text : capture->textsAt(ErrorLevel)) {
        if (text.compare(0, kPrefix.size(), kPrefix) == 0) lines.push_back(text);
      }
      return lines;
    };
    if (c.reported) {
      // Written by the dispatch thread after the frame returned.
      ASSERT_TRUE(waitUntil([&] { return !reports().empty(); }));
      std::ostringstream expected;
      expected << kPrefix << " m_priority=Normal task " << static_cast<const void*>(context.task.load())
               << " RcStatus LambdaTask::frame(AsyncTask*, AsyncFrame*) state 1";
      EXPECT_EQ(reports(), std::vector<std::string>{expected.str()});
    }
    if (c.wake) {
      // Parked frames keep the task's lock free: taking it proves the step, and its check, ended.
      std::string name;
      u32 state = 0;
      context.task.load()->getCurrentFrameNameAndState(name, state);
      c.wake(context);
    }
    ASSERT_TRUE(harness.waitAllDone());
    if (!c.reported) {
      EXPECT_EQ(reports(), std::vector<std::string>{});
    }
  }
}

// With the priority check switched off, a task may park on a primitive of another class: its
// waker readies it into that class's ready queue, whose dispatch thread may take it while the
// parking step still runs. That thread waits for the step to end before it runs the task, and
// the step, which did park its task, is not reported.
TEST_F(AsyncTaskTest, TaskTakenByAnotherClassWhileItsParkingStepRunsIsNotReported) {
  Tweaks::instance()->set("t_AsyncTaskAssertOnWrongPriority", "1");
  AsyncTaskControlPriority::resetPriorityValidation();
  ScopedLogCapture capture(ErrorLevel);
  {
    AsyncTaskSem lowSem(Low, 0);
    m_harness.start(Normal, [&](FrameGuard& g, AsyncTask* task) {
      switch (g.getState()) {
        case ASYNC_FRAME_STATE__INIT: {
          g.setState(1);
          const RcStatus rc = lowSem.decrement(task, ITimer::NEVER);
          lowSem.increment(1, nullptr);
          // The Low dispatch thread has taken the task off its ready queue ...
          waitUntil([task] { return task->getQueue() == AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID; });
          // ... and has had time to start on it.
          waitUntil([task] { return task->m_parkMark.load() == 0; }, 200);
          g.execute(rc);
          break;
        }
        default:
          g.setState(ASYNC_FRAME_STATE__END);
          g.execute(RC_SUCCESS);
          break;
      }
    });
    ASSERT_TRUE(m_harness.waitAllDone());
  }
  Tweaks::instance()->clear("t_AsyncTaskAssertOnWrongPriority");
  AsyncTaskControlPriority::resetPriorityValidation();
  for (const std::string& text : capture->textsAt(ErrorLevel)) {
    EXPECT_EQ(text.find("but its task is not parked"), std::string::npos) << text;
  }
}

// A frame that returns RC_WAIT without its guard leaves the stack empty: fatal.
class BareWaitFrame : public AsyncFrame {
 public:
  BareWaitFrame() : AsyncFrame("RcStatus BareWaitFrame::callback(AsyncTask*)", FrameName::Literal()) {}
  RcStatus callback(AsyncTask*) override { return RC_WAIT; }
};

// A frame that pushes itself a second time while it is on its task's stack.
class SelfNestingFrame : public AsyncFrame {
 public:
  SelfNestingFrame() : AsyncFrame("RcStatus SelfNestingFrame::callback(AsyncTask*)", FrameName::Literal()) {}
  RcStatus callback(AsyncTask* task) override {
    FrameGuard outer(task, this);
    FrameGuard inner(task, this);
    inner.execute(RC_WAIT);
    outer.execute(RC_WAIT);
    return RC_WAIT;
  }
};

// Starts a task of priority whose frame is `frame`.
void createTaskWith(AsyncTaskPriority priority, AsyncFrame* frame) {
  AsyncTaskControlPriority::getControl(priority)->createAsyncTask(
      AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, frame);
}

struct FatalCase {
  const char* name;
  void (*body)();
  const char* message;
};

class AsyncTaskDeathTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(AsyncTaskDeathTest, FatalAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().body(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Core, AsyncTaskDeathTest,
    ::testing::Values(
        FatalCase{"NullTaskInGuard",
                  [] {
                    BareWaitFrame frame;
                    FrameGuard guard(nullptr, &frame);
                  },
                  "Assertion \\(m_task\\) failed AsyncFrame.cpp"},
        FatalCase{"InvalidQueueId",
                  [] {
                    AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(
                        AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID, new BareWaitFrame());
                  },
                  "Assertion \\(queueID != AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID\\) failed"},
        FatalCase{"FrameGivenToTwoTasks",
                  [] {
                    // The first task parks for ever (nothing wakes it), so its frame lives on.
                    static LambdaTask parked([](FrameGuard& g, AsyncTask*) { g.execute(RC_WAIT); }, nullptr);
                    AsyncFrame* frame = AsyncFrameCallback<LambdaTask>::create(
                        nullptr, &parked, &LambdaTask::frame,
                        "RcStatus LambdaTask::frame(AsyncTask*, AsyncFrame*)");
                    createTaskWith(Lowest, frame);
                    createTaskWith(Normal, frame);
                  },
                  "frame \"RcStatus LambdaTask::frame\\(AsyncTask\\*, AsyncFrame\\*\\)\" "
                  "0x[0-9a-f]+ is already on the stack of another task.*"
                  "Assertion \\(owner == this\\) failed AsyncStack.cpp"},
        FatalCase{"FramePushedTwiceOnItsOwnStack",
                  [] {
                    createTaskWith(Low, ASYNC_NEW(SelfNestingFrame, "SelfNestingFrame"));
                    std::this_thread::sleep_for(std::chrono::seconds(20));
                  },
                  "frame \"RcStatus SelfNestingFrame::callback\\(AsyncTask\\*\\)\" 0x[0-9a-f]+ is "
                  "already on this task's stack.*Assertion \\(!frame->m_onStack\\) failed "
                  "AsyncStack.cpp"},
        FatalCase{"WaitWithEmptyStack",
                  [] {
                    AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(
                        AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
                        ASYNC_NEW(BareWaitFrame, "BareWaitFrame"));
                    std::this_thread::sleep_for(std::chrono::seconds(10));
                  },
                  "Assertion \\(rc != RC_WAIT\\) failed AsyncTask.cpp"},
        FatalCase{"TaskTwiceInReadyQueue",
                  [] {
                    TestWaitList list(Lowest);
                    std::atomic<AsyncTask*> task{nullptr};
                    TaskHarness harness;
                    harness.start(Lowest, [&](FrameGuard& g, AsyncTask* t) {
                      task = t;
                      g.setState(1);
                      g.execute(list.park(t, ITimer::NEVER));
                    });
                    while (list.size() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    // A registry of its own that no dispatch thread reads: the second enqueue
                    // finds it.
                    AsyncTaskQueue ready(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL);
                    ready.enqueue(task);
                    ready.enqueue(task);
                  },
                  "Assertion \\(insertRes\\) failed AsyncTaskQueue.cpp"}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

}  // namespace
