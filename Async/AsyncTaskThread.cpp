/*
 * Runs the dispatch thread of one priority. On start the thread lowers its scheduling priority
 * where asked, records the priority for currentDispatchPriority and becomes the consumer of each
 * queue of its control. It then sleeps on the control's semaphore and, once woken, drains the
 * ready queue before sleeping again.
 */
#include "AsyncTaskThread.h"

#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskDiagnostics.h"
#include "AsyncTaskPriority.h"
#include "DeadLockChecker.h"
#include "Log.h"

namespace {
// Stays -1 on a thread that has not entered run.
__attribute__((tls_model("initial-exec"))) thread_local int t_dispatchPriority = -1;
}

int AsyncTaskThread::currentDispatchPriority() { return t_dispatchPriority; }

void AsyncTaskThread::run() {
  DlcKeepalive lease("", 0, AsyncTaskDiagnostics::stallListener(m_priority));
  if (m_priority == Low) {
    ThreadWrapper::setCurrentThreadLowPriority();
  } else if (m_priority == Lowest) {
    ThreadWrapper::setCurrentThreadLowestPriority();
  }
  t_dispatchPriority = static_cast<int>(m_priority);
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(m_priority);
  for (int id = 0; id < AsyncTaskQueue::ASYNC_TASK_Q__NUM; ++id) {
    control->getAsyncTaskQueue(static_cast<AsyncTaskQueue::AsyncTaskQueueID>(id))->becomeConsumer();
  }
  asynctask_internal::TaskLock::enableOwnerMarks();
  Logger::AddAsyncTaskThread();
  for (;;) {
    lease.deactivate();
    control->m_readySem.get();
    lease.activate(0);
    AsyncTask::startStepClock();
    while (AsyncTask* task = control->dequeueFromReadyQueue(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL)) {
      int rc;
      // Any other result means the task can go on at once. After these two the pointer is not used
      // again: the task may be gone or already woken elsewhere.
      do {
        lease.updateLease();
        task->setFlag(ASYNC_TASK_FLAG_ACTIVE);
        rc = task->dispatchWithProtect();
      } while (rc != RC_WAIT && rc != RC_TASK_DELETED);
    }
  }
}
