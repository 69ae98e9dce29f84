// Sync over async: one-frame tasks that run a command for an ordinary thread.
#include "SyncOverAsyncHelper.h"

#include "Assert.h"
#include "AsyncCallBack.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskThread.h"
#include "Log.h"
#include "TrackedAlloc.h"

template class Singleton<SyncOverAsyncHelper, SyncOverAsyncHelper>;

namespace {
// The task's frame carries the name of the function that starts it; a literal, so the frame
// borrows it instead of copying.
constexpr char kFutureCommandFrameName[] =
    "FutureStatus SyncOverAsyncHelper::futureCommand(SyncOverAsyncCommandWrapper*, AsyncTaskPriority)";
}  // namespace

RcStatus SyncOverAsyncHelper::syncCommand(SyncOverAsyncCommandWrapper* a_cmd, AsyncTaskPriority priority) {
  ASYNC_FATAL_ASSERT(a_cmd);
  // On the dispatch thread of `priority` the get() below would wait for a task that only this
  // very thread could run: refuse instead of hanging.
  const bool onAwaitedDispatchThread = AsyncTaskThread::isDispatchThreadOf(priority);
  ASYNC_SOFT_ASSERT_TEXT(!onAwaitedDispatchThread, "!AsyncTaskThread::isDispatchThreadOf(priority)",
                         << "syncCommand would block the dispatch thread it waits for"
                         << " priority=" << priority << " ");
  if (onAwaitedDispatchThread) {
    ASYNC_DELETE(a_cmd);
    return RC_ERROR;
  }
  FutureStatus f = futureCommand(a_cmd, priority);
  RcStatus res = RC_ERROR;
  f.get(res);
  return res;
}

FutureStatus SyncOverAsyncHelper::futureCommand(SyncOverAsyncCommandWrapper* a_cmd,
                                                AsyncTaskPriority priority) {
  ASYNC_FATAL_ASSERT(a_cmd);
  FutureStatus result = a_cmd->m_future;
  AsyncFrame* frame = AsyncFrameCallback<SyncOverAsyncHelper>::create(
      nullptr, this, &SyncOverAsyncHelper::asyncDo, kFutureCommandFrameName);
  frame->setFrameLocals(a_cmd);
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(priority);
  if (!control) {
    // getControl has already reported the bad priority. No task will ever run the command, so
    // answer for it rather than leave the caller blocked for ever.
    result.set(RC_ERROR);
    ASYNC_DELETE(frame);
    return result;
  }
  control->createAsyncTask(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, frame);
  return result;
}

RcStatus SyncOverAsyncHelper::asyncDo(AsyncTask* task, AsyncFrame* frame) {
  frame = AsyncFrameCallback<SyncOverAsyncHelper>::create(frame, this, &SyncOverAsyncHelper::asyncDo,
                                                          kFutureCommandFrameName);
  SyncOverAsyncCommandWrapper* cmd = static_cast<SyncOverAsyncCommandWrapper*>(frame->getFrameLocals());
  FrameGuard guard(task, frame);
  while (guard.loop()) {
    switch (guard.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "start" << std::endl;
        guard.setState(1);
        guard.execute(cmd->async_cmd_method(task));
        break;
      case 1: {
        ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "done" << std::endl;
        const RcStatus rc = guard.getRc();
        // Releases the caller; the command itself is deleted with this frame right after.
        cmd->m_future.set(rc);
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(RC_SUCCESS);
        break;
      }
      case ASYNC_FRAME_STATE__END:
        break;
      default:
        ASYNC_FATAL_ASSERT(0);
    }
  }
  return guard.getRc();
}
