#include "AsyncTask.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "Assert.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskDiagnostics.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskThread.h"
#include "AsyncTaskTracker.h"
#include "Log.h"
#include "Timer.h"
#include "TrackedAlloc.h"

namespace {
// The timer service's per-thread tick count (Timer::getCurentThreadTickCount reads the same
// time-stamp counter), read in place: a step then pays no call into the timer service.
inline u64 readStepTicks() { return __rdtsc(); }

// On a dispatch thread, the tick reading that ended the previous step (or the thread's wake-up):
// it starts the next step, so a step costs one reading. The little work between two steps
// (taking the next task) is charged to the second. 0 on other threads, which read twice.
__attribute__((tls_model("initial-exec"))) thread_local u64 t_stepBoundary = 0;
}  // namespace

namespace {
// The lock's waits: the holder is a step (or a report), which may take a while: spin a little,
// then give the processor away, then nap.
void backOff(int attempt) {
  if (attempt < 64) {
    __builtin_ia32_pause();
  } else if (attempt < 128) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

#ifndef ASYNCTASK_TSAN_TASK_LOCK
// Set once owners may mark the lock instead of taking m_held (see TaskLock).
std::atomic<bool> g_ownerMarksOn{false};
// How deep the calling thread is in other-holder sections; it is counted once.
__attribute__((tls_model("initial-exec"))) thread_local int t_otherHolderDepth = 0;

// A full memory barrier on every running thread of the process; false where the process may no
// longer call membarrier (a system-call filter installed after the dispatch threads started).
bool barrierOnEveryThread() {
  long rc;
  do {
    rc = ::syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}
std::once_flag g_ownerMarksRefused;
#endif
}  // namespace

std::atomic<int> asynctask_internal::TaskLock::s_otherHolders{1};

void asynctask_internal::TaskLock::getContended() {
  for (int attempt = 0; !takeIfFree(); ++attempt) backOff(attempt);
}

void asynctask_internal::TaskLock::waitForOwner() {
  for (int attempt = 0; m_ownerBusy.load(std::memory_order_acquire); ++attempt) backOff(attempt);
}

bool asynctask_internal::TaskLock::tryGet() {
  enterOtherHolder();
  TsanMutex::preLock(this, TsanMutex::kTry);
  bool taken = takeIfFree();
  if (taken && m_ownerBusy.load(std::memory_order_acquire)) {
    m_held.store(false, std::memory_order_relaxed);
    taken = false;
  }
  TsanMutex::postLock(this, taken ? TsanMutex::kTry : TsanMutex::kTry | TsanMutex::kTryFailed);
  if (!taken) exitOtherHolder();
  return taken;
}

void asynctask_internal::TaskLock::enterOtherHolder() {
#ifndef ASYNCTASK_TSAN_TASK_LOCK
  if (t_otherHolderDepth++ > 0) return;
  s_otherHolders.fetch_add(1, std::memory_order_seq_cst);
  // After the barrier an owner either has its mark seen here or sees the count.
  if (!g_ownerMarksOn.load(std::memory_order_seq_cst) || barrierOnEveryThread()) return;
  // Refused: from their next step on, owners find the count above zero for good and take m_held.
  // A mark set by a step already running reaches memory within microseconds; every refused
  // holder waits here until the first has given it far longer than that.
  std::call_once(g_ownerMarksRefused, [] {
    s_otherHolders.fetch_add(1, std::memory_order_seq_cst);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
#endif
}

void asynctask_internal::TaskLock::exitOtherHolder() {
#ifndef ASYNCTASK_TSAN_TASK_LOCK
  if (--t_otherHolderDepth > 0) return;
  // Release: an owner that finds the count at zero sees what this holder wrote to the task.
  s_otherHolders.fetch_sub(1, std::memory_order_release);
#endif
}

void asynctask_internal::TaskLock::enableOwnerMarks() {
#ifndef ASYNCTASK_TSAN_TASK_LOCK
  static const bool s_enabled = [] {
    if (::syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) != 0) return false;
    // The flag first: an other holder counted from here on issues the barrier.
    g_ownerMarksOn.store(true, std::memory_order_seq_cst);
    s_otherHolders.fetch_sub(1, std::memory_order_seq_cst);
    return true;
  }();
  (void)s_enabled;
#endif
}

void asynctask_internal::reportTaskInTwoWaiterLists(const AsyncTask* task) {
  ASYNC_LOG(LogModuleCommon, ErrorLevel, 3)
      << "task " << static_cast<const void*>(task)
      << " is put on a waiter list while it is on one already: it would be woken twice" << std::endl;
  const bool inNoOtherWaiterList = false;
  ASYNC_FATAL_ASSERT(inNoOtherWaiterList);
  std::abort();
}

void AsyncTask::startStepClock() { t_stepBoundary = readStepTicks(); }

AsyncTask::AsyncTask(AsyncTaskQueue::AsyncTaskQueueID queueID, AsyncTaskPriority priority, AsyncFrame* frame)
    : m_flags(0),
      m_endTimeForWaitingOperation(ITimer::NEVER),
      m_priority(priority),
      m_result(0),
      m_returnCode(RC_SUCCESS),
      m_stack(nullptr),
      m_queueID(queueID),
      m_cpuTicksSum(0),
      m_magic(ASYNC_TASK_MAGIC),
      m_sleepPending(false),
      m_parkedAfterStep(false),
      m_readySet(nullptr),
      m_trackerPrev(nullptr),
      m_trackerNext(nullptr),
      m_trackerPrevCpuTicks(0),
      m_trackerShard(-1),
      m_waitNext(nullptr) {
  m_stack = ASYNC_NEW(AsyncStack, "AsyncStack");
  ASYNC_FATAL_ASSERT(frame);
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "init:"
                                           << " this=" << static_cast<const void*>(this) << " "
                                           << " m_queueID=" << getQueue() << " "
                                           << " m_priority=" << m_priority << " " << std::endl;
  // The first frame is pushed before the task is registered: from addTask on, a frames report
  // may look at the stack, and the registry's lock then orders the push before that look. (Taking
  // the task's own lock here instead would nest it inside whatever lock the creator holds.)
  pushFrame(frame);
  AsyncTaskControlPriority::getControl(m_priority)->getTracker()->addTask(this);
  AsyncTaskDiagnostics::taskCreated(this);
  ASYNC_SOFT_ASSERT(queueID != AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID, << "unallowed queueID");
  setFlag(ASYNC_TASK_FLAG_ACTIVE);
  enterReadyQ(queueID);
}

AsyncTask::~AsyncTask() {
  if (m_waitNext) {
    // Its frame parked it and then finished instead of returning RC_WAIT: the list would go on
    // linking through freed memory, and whoever releases the list would wake a deleted task.
    ASYNC_LOG(LogModuleCommon, ErrorLevel, 3)
        << "task " << static_cast<const void*>(this) << " ends while it is on a waiter list" << std::endl;
    ASYNC_FATAL_ASSERT(m_waitNext == nullptr);
  }
  AsyncTaskDiagnostics::taskEnded(this);
  AsyncTaskControlPriority::getControl(m_priority)->getTracker()->delTask(this);
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << " this=" << static_cast<const void*>(this) << " " << std::endl;
  // Frames left below a frame that ended the task with RC_TASK_DELETED belong to nobody else:
  // nothing will ever resume them, so they go with the task instead of leaking.
  while (AsyncFrame* frame = m_stack->popFrame()) frame->discard(this);
  ASYNC_DELETE(m_stack);
  m_stack = nullptr;
}

void AsyncTask::setInReadyQ(AsyncTaskQueue::AsyncTaskQueueID queueID, AsyncFrame* frame) {
  pushFrame(frame);
  enterReadyQ(queueID);
}

void AsyncTask::enterReadyQ(AsyncTaskQueue::AsyncTaskQueueID queueID) {
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(m_priority);
  control->getAsyncTaskQueue(queueID)->enqueue(this);
  control->wakeDispatchThread();
}

u64 AsyncTask::popCounter() {
  if (m_counterStack.empty()) return 0;
  const u64 value = m_counterStack.top();
  m_counterStack.pop();
  return value;
}

int AsyncTask::dispatch() { return step(); }

// Inlined into dispatchWithProtect, the dispatch thread's call for every step.
inline __attribute__((always_inline)) int AsyncTask::step() {
  Logger::setCurAsyncTask(this);
  AsyncTaskTracker* tracker = AsyncTaskControlPriority::getControl(m_priority)->getTracker();
  const u64 boundary = t_stepBoundary;
  // Between steps the clock is read once: the end of one step starts the next, so the loop's work
  // between them is charged to the next step. Recorded steps read their own start.
  const bool recording = AsyncTaskDiagnostics::recordingSteps();
  const u64 start = boundary && !recording ? boundary : readStepTicks();
  AsyncFrame* frame = m_stack->popFrame();
  tracker->trackFrame(this, frame);
  AsyncTaskDiagnostics::stepBegin(this, frame, start, recording);
  RcStatus rc;
  try {
    rc = frame->callback(this);
  } catch (const std::exception& e) {
    AsyncTaskDiagnostics::frameThrew(this, e.what());
  } catch (...) {
    AsyncTaskDiagnostics::frameThrew(this, nullptr);
  }
  const u64 end = readStepTicks();
  if (boundary) t_stepBoundary = end;
  const u64 delta = end - start;
  tracker->stateDone(delta);
  m_cpuTicksSum.store(m_cpuTicksSum.load(std::memory_order_relaxed) + (delta & 0xFFFFFFFFULL),
                      std::memory_order_relaxed);
  AsyncTaskDiagnostics::stepEnd(this, start, end);
  Logger::setCurAsyncTask(nullptr);
  return rc;
}

void AsyncTask::beginSleep() {
  if (m_sleepPending) {
    ASYNC_LOG(LogModuleCommon, ErrorLevel, 3)
        << "task " << static_cast<const void*>(this)
        << " starts a sleep while an earlier one is pending: its frame ignored RC_WAIT from the sleep"
        << std::endl;
    ASYNC_FATAL_ASSERT(!m_sleepPending);
  }
  m_sleepPending = true;
}

namespace {
// m_lock for one step: the dispatch thread of the task's class takes it as its owner, any other
// dispatch thread (running a task of another class) as an other holder.
class StepLockGuard {
 public:
  StepLockGuard(asynctask_internal::TaskLock& lock, bool owner) : m_lock(lock), m_owner(owner) {
    if (m_owner) {
      m_hold = m_lock.getAsOwner();
    } else {
      m_lock.get();
    }
  }
  ~StepLockGuard() {
    if (m_owner) {
      m_lock.giveAsOwner(m_hold);
    } else {
      m_lock.give();
    }
  }
  StepLockGuard(const StepLockGuard&) = delete;
  StepLockGuard& operator=(const StepLockGuard&) = delete;

 private:
  asynctask_internal::TaskLock& m_lock;
  const bool m_owner;
  asynctask_internal::TaskLock::OwnerHold m_hold = asynctask_internal::TaskLock::OWNER_HELD;
};
}  // namespace

int AsyncTask::dispatchWithProtect() {
  int rc;
  {
    StepLockGuard guard(m_lock, AsyncTaskThread::isDispatchThreadOf(m_priority));
    // A step after a parked one is a resumption: whatever the task slept on has woken it. (A step
    // right after one that did not park leaves a pending sleep marked.)
    if (m_parkedAfterStep) m_sleepPending = false;
    // Cleared here, under m_lock, not when the task leaves the ready queue: a task parked on a
    // primitive of another class is readied into that class's queue, whose dispatch thread may
    // take it while this step still runs; it waits here until the step and its check are done.
    m_parkMark.store(0, std::memory_order_relaxed);
    rc = step();
    m_parkedAfterStep = rc == RC_WAIT;
    if (!m_stack->isMoreFrames()) {
      if (rc == RC_WAIT) {
        ASYNC_FATAL_ASSERT(rc != RC_WAIT);
      } else {
        rc = RC_TASK_DELETED;
      }
    } else if (rc == RC_WAIT && m_parkMark.load(std::memory_order_relaxed) == 0 &&
               getQueue() == AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID) {
      // Unmarked, the task was not parked in this step, so no waker can have moved it since; in
      // the ready queue (a yield, or woken already) it stays until this thread takes it.
      reportNotParked();
    }
  }
  if (rc != RC_TASK_DELETED) return rc;
  if (m_sleepPending) {
    ASYNC_LOG(LogModuleCommon, ErrorLevel, 3)
        << "task " << static_cast<const void*>(this)
        << " ends while its sleep is pending: its frame ignored RC_WAIT from the sleep, whose timer "
           "would wake the deleted task"
        << std::endl;
    ASYNC_FATAL_ASSERT(!m_sleepPending);
  }
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "calling delete"
                                           << " this=" << static_cast<const void*>(this) << " " << std::endl;
  ASYNC_DELETE(this);
  return RC_TASK_DELETED;
}

void AsyncTask::reportNotParked() {
  std::string name = "(unknown)";
  u32 state = 0;
  readLastFrame(name, state);
  ASYNC_LOG(LogModuleCommon, ErrorLevel, 3)
      << "frame returned RC_WAIT but its task is not parked:"
      << " m_priority=" << m_priority << " "
      << "task " << static_cast<const void*>(this) << " " << name << " state " << state << std::endl;
}

void AsyncTask::validate() {
  const AsyncTaskQueue::AsyncTaskQueueID queueID = getQueue();
  const bool ok = (m_magic == ASYNC_TASK_MAGIC) &&
                  (queueID >= 0 && queueID <= AsyncTaskQueue::AsyncTaskQueueID::ASYNC_TASK_Q_ID__USER) &&
                  (AsyncTaskControlPriority::validatePriority(m_priority));
  ASYNC_SOFT_ASSERT_TEXT(ok,
                         "(m_magic == ASYNC_TASK_MAGIC) && (m_queueID >= 0 && m_queueID <= "
                         "AsyncTaskQueue::AsyncTaskQueueID::ASYNC_TASK_Q_ID__USER) && "
                         "(AsyncTaskControlPriority::validatePriority(m_priority))",
                         << " m_magic=" << m_magic << " "
                         << " m_queueID=" << queueID << " "
                         << " m_priority=" << m_priority << " ");
}

void AsyncTask::getCurrentFrameNameAndState(std::string& name, u32& state) {
  asynctask_internal::TaskLockGuard guard(m_lock);
  readLastFrame(name, state);
}

bool AsyncTask::tryGetCurrentFrameNameAndState(std::string& name, u32& state) {
  if (!m_lock.tryGet()) return false;
  readLastFrame(name, state);
  m_lock.give();
  return true;
}

void AsyncTask::readLastFrame(std::string& name, u32& state) {
  if (AsyncFrame* frame = m_stack->getLastFrame()) {
    name = frame->getNameText();
    state = static_cast<u32>(frame->getState());
  }
}
