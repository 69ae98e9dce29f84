// Task sleep over one-shot timers of the timer service.
#include "AsyncTaskWaiter.h"

#include "Assert.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskDiagnostics.h"
#include "AsyncTaskPriority.h"
#include "Log.h"
#include "TrackedAlloc.h"

template class Singleton<AsyncTaskWaiter, AsyncTaskWaiter>;

// Puts the task to sleep without blocking the thread. The RC_WAIT returned here has to reach the
// dispatch loop, which then lets go of the task; postRc is the result the task wakes up with.
RcStatus AsyncTaskWaiter::wait(AsyncTask* task, u32 ms, RcStatus postRc) {
  // Checked here: the timer thread would otherwise find the null task much later.
  ASYNC_FATAL_ASSERT(task);
  task->beginSleep();
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3)
      << "task " << static_cast<const void*>(task) << " is going to sleep "
      << " ms=" << ms << " " << std::endl;
  WaiterInfo* info = ASYNC_NEW(WaiterInfo, "WaiterInfo", task, postRc);
  // Both marks come before the timer is added. With a short ms the callback may run on the timer
  // thread before addTimer returns, and from then on info belongs to that callback.
  AsyncTaskDiagnostics::markWait(task, AsyncTaskDiagnostics::WAIT_MARK_SLEEP);
  task->markParked();
  Singleton<ITimer, Timer>::instance()->addTimer(&AsyncTaskWaiter::TimerCallback,
                                                 reinterpret_cast<ITimer::Cookie>(info), ms, true);
  return RC_WAIT;
}

void AsyncTaskWaiter::TimerCallback(ITimer::Cookie cookie) {
  WaiterInfo* info = reinterpret_cast<WaiterInfo*>(cookie);
  AsyncTask* task = info->m_task;
  AsyncTaskDiagnostics::markWait(task, AsyncTaskDiagnostics::WAIT_MARK_NONE);
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3)
      << "sleep of task " << static_cast<const void*>(task) << " done" << std::endl;
  // Once queued, the task may run and even end on its dispatch thread, so it is not touched after
  // this. Only info is still owned here.
  AsyncTaskControlPriority::getControl(task->m_priority)
      ->enqueueToReadyQueue(task, AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, info->m_rc);
  ASYNC_DELETE(info);
}
