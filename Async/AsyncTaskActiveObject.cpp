// Active objects: the work loop of an object that owns one task.
#include "AsyncTaskActiveObject.h"

#include <chrono>
#include <thread>

#include "Assert.h"
#include "AsyncCallBack.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskThread.h"
#include "Log.h"

namespace {
constexpr char kWorkLoopFrameName[] = "virtual bool AsyncTaskActiveObject::init()";
constexpr int kWorkState = 1;

// Called where another thread is stopping the process with a fatal assertion: this one must not
// go on, and must not stop the process first with a line of its own.
[[noreturn]] void waitForTheProcessToStop() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
}  // namespace

AsyncTaskActiveObject::AsyncTaskActiveObject(AsyncTaskPriority priority)
    : m_priority(asynctask_internal::checkedPriority(priority, "AsyncTaskActiveObject ")),
      m_destroyFuture(true),
      m_isInit(false),
      m_bDestroyPending(false),
      m_workSemaphore(m_priority, 0),
      m_bDeleting(false) {
  m_workSemaphore.modifyMaxCount(1, 0);
}

AsyncTaskActiveObject::~AsyncTaskActiveObject() {
  // First of all: the derived part is already gone, and a loop still running must call nothing of
  // it while the line below is written. The loop looks at the flag before each pass; a call that
  // slips in anyway finds this class's table and so the base's unit, which waits for the flag.
  m_bDeleting.store(true, std::memory_order_seq_cst);
  // A waker still inside destroyAsync finishes before the members go.
  Guard guard(m_stateLock);
  // A loop still running would go on calling into freed memory: stop here with a clear line.
  ASYNC_FATAL_ASSERT(!m_isInit || m_destroyFuture.isSet());
}

RcStatus AsyncTaskActiveObject::activeObjectWorkSingle(AsyncTask*) {
  // The destructor sets the flag right after the table was switched to this class's; the
  // deleting thread may be preempted in between, hence the generous bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!m_bDeleting.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool deleting = m_bDeleting.load();
  if (deleting) waitForTheProcessToStop();
  ASYNC_FATAL_ASSERT_TEXT(deleting, "activeObjectWorkSingle is overridden by the derived class");
  return RC_ERROR;
}

bool AsyncTaskActiveObject::init() {
  Guard guard(m_stateLock);
  ASYNC_FATAL_ASSERT(!m_isInit);
  ASYNC_FATAL_ASSERT(!m_bDestroyPending);
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3)
      << "init"
      << " (u64)this=" << static_cast<const void*>(this) << " " << std::endl;
  AsyncFrame* frame = AsyncFrameCallback<AsyncTaskActiveObject>::create(
      nullptr, this, &AsyncTaskActiveObject::workLoop, kWorkLoopFrameName);
  m_isInit = true;
  AsyncTaskControlPriority::getControl(m_priority)
      ->createAsyncTask(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, frame);
  return true;
}

bool AsyncTaskActiveObject::isActive() const { return m_isInit && !m_bDestroyPending; }

void AsyncTaskActiveObject::wakeupWorkTask() {
  // RC_ERROR means a wake-up is already pending: this one merges into it.
  (void)m_workSemaphore.increment(1, nullptr);
}

FutureBool AsyncTaskActiveObject::destroyAsync() {
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "starting async destroy" << std::endl;
  Guard guard(m_stateLock);
  const bool firstRequest = !m_bDestroyPending.exchange(true);
  if (!m_isInit) {
    // No loop will ever run to answer the request.
    if (firstRequest) m_destroyFuture.set(true);
    return m_destroyFuture;
  }
  // The future is copied before the wake-up: once the loop has seen the flag it may set the
  // future and its owner may delete this object.
  FutureBool result = m_destroyFuture;
  wakeupWorkTask();
  return result;
}

bool AsyncTaskActiveObject::destroy() {
  const bool onOwnDispatchThread = AsyncTaskThread::isDispatchThreadOf(m_priority);
  ASYNC_SOFT_ASSERT_TEXT(!onOwnDispatchThread, "!AsyncTaskThread::isDispatchThreadOf(m_priority)",
                         << "destroy would block the dispatch thread it waits for"
                         << " priority=" << m_priority << " ");
  if (onOwnDispatchThread) return false;
  FutureBool f = destroyAsync();
  f.get();
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "done" << std::endl;
  return true;
}

RcStatus AsyncTaskActiveObject::workLoop(AsyncTask* task, AsyncFrame* frame) {
  frame = AsyncFrameCallback<AsyncTaskActiveObject>::create(frame, this, &AsyncTaskActiveObject::workLoop,
                                                            kWorkLoopFrameName);
  FrameGuard fg(task, frame);
  while (fg.loop()) {
    switch (fg.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        fg.setState(kWorkState);
        fg.execute(RC_SUCCESS);
        break;
      case kWorkState: {
        // Seen only while the loop still runs, so the destructor is failing its assertion and
        // stopping the process: nothing of the derived object may be called any more.
        if (m_bDeleting.load(std::memory_order_seq_cst)) waitForTheProcessToStop();
        // Looked at before the last unit's code, so a destroy request wins over pending work.
        if (m_bDestroyPending) {
          // Past set() the owner may delete this object: nothing of it is touched afterwards.
          FutureBool done = m_destroyFuture;
          fg.setState(ASYNC_FRAME_STATE__END);
          fg.execute(RC_SUCCESS);
          done.set(true);
          break;
        }
        const RcStatus rc = fg.getRc();
        if (rc == RC_EMPTY) {
          fg.execute(m_workSemaphore.decrement(task, getIntervalBetweenWorkCyclesMs()));
        } else if (rc == RC_YIELD) {
          fg.yield(RC_EMPTY);
        } else {
          ASYNC_FATAL_ASSERT(fg.getRc() == RC_SUCCESS || fg.getRc() == RC_TIME_OUT);
          fg.execute(activeObjectWorkSingle(task));
        }
        break;
      }
      case ASYNC_FRAME_STATE__END:
        ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "got to end" << std::endl;
        break;
      default:
        ASYNC_FATAL_ASSERT(0);
    }
  }
  return fg.getRc();
}
