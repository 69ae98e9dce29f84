// Work queue: ordered work items on an active object's loop task.
#include "WorkQueue.h"

#include "Assert.h"
#include "AsyncCallBack.h"
#include "AsyncTask.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskThread.h"
#include "Log.h"
#include "TrackedAlloc.h"
#include "Tweaks.h"

namespace {
constexpr char kProcessQueueFrameName[] = "virtual RcStatus WorkQueue::activeObjectWorkSingle(AsyncTask*)";
constexpr char kItemFrameName[] = "RcStatus WorkQueue::processQueue(AsyncTask*, AsyncFrame*)";
enum { ASYNC_FRAME_STATE__START_USER_WORKLOOP = 1, ASYNC_FRAME_STATE__SET_RESULT = 2 };

FutureStatus alreadySet(RcStatus rc) {
  FutureStatus f;
  f.set(rc);
  return f;
}
}  // namespace

WorkQueue::WorkQueue(AsyncTaskPriority priority)
    : AsyncTaskActiveObject(priority),
      m_reqQueue("WorkQueue"),
      m_lock(),
      m_verbose(Tweaks::instance()->boolVal("t_WorkQueueVerboseLogs", DefaultTweakValue<bool>(true, false))),
      m_closed(false) {
  AsyncTaskActiveObject::init();
}

WorkQueue::~WorkQueue() {
  ASYNC_LOG(LogModuleQel, InfoLevel, 3) << "WorkQueue: "
                                        << "dtor" << std::endl;
  // Here destroy() would wait for a loop that only this thread can run, and returning without
  // ending the loop would leave it running over freed members: neither is sound, so the process
  // stops with both lines written.
  const bool onOwnDispatchThread = AsyncTaskThread::isDispatchThreadOf(m_priority);
  ASYNC_SOFT_ASSERT_TEXT(!onOwnDispatchThread, "!AsyncTaskThread::isDispatchThreadOf(m_priority)",
                         << "~WorkQueue would block the dispatch thread it waits for"
                         << " priority=" << m_priority << " ");
  ASYNC_FATAL_ASSERT(!onOwnDispatchThread);
  // Closes the queue and aborts what is queued (destroyAsync below), then waits for the loop.
  const bool rt = destroy();
  ASYNC_FATAL_ASSERT(rt);
}

FutureBool WorkQueue::destroyAsync() {
  // The loop looks at the request before it takes another record, so nothing queued now would
  // ever run: close the queue and complete those records at once rather than when it is deleted.
  std::deque<WorkQueueFrameLocals*> unrun;
  {
    Guard guard(m_lock);
    m_closed = true;
    unrun.swap(m_reqQueue);
  }
  FutureBool done = AsyncTaskActiveObject::destroyAsync();
  // Last: a caller woken by one of these futures may delete the queue.
  for (WorkQueueFrameLocals* record : unrun) abortRecord(record);
  return done;
}

void WorkQueue::abortRecord(WorkQueueFrameLocals* record) {
  FutureStatus result = record->m_future;
  ASYNC_DELETE(record->m_userEntry);
  ASYNC_DELETE(record);
  result.set(RC_ABORTED);
}

FutureStatus WorkQueue::addWork(WorkQueueItem* userEntry) {
  const bool runnable = userEntry != nullptr && static_cast<bool>(userEntry->m_pFunc);
  ASYNC_SOFT_ASSERT_TEXT(runnable, "userEntry != nullptr && userEntry->m_pFunc",
                         << "addWork refuses an item without a function"
                         << " (u64)this=" << static_cast<const void*>(this) << " ");
  if (!runnable) {
    if (userEntry) ASYNC_DELETE(userEntry);
    return alreadySet(RC_BAD_PARAMETERS);
  }
  // Allocated before m_lock is taken, so the loop's checkAndExtractWork waits only for the append.
  WorkQueueFrameLocals* record = ASYNC_NEW(WorkQueueFrameLocals, "WorkQueueFrameLocals", userEntry);
  FutureStatus result = record->m_future;
  {
    Guard guard(m_lock);
    if (!m_closed) {
      // A queue that already holds records has a wake-up pending for them, or a loop that has not
      // yet found it empty: only the first record after the loop drained it needs to wake it.
      const bool wasEmpty = m_reqQueue.empty();
      addWorkItemToQueue(record);
      if (wasEmpty) wakeupWorkTask();
      return result;
    }
  }
  abortRecord(record);
  return result;
}

void WorkQueue::addWorkItemToQueue(WorkQueueFrameLocals* record) { m_reqQueue.push_back(record); }

WorkQueueFrameLocals* WorkQueue::checkAndExtractWork() {
  Guard guard(m_lock);
  if (m_reqQueue.empty()) return nullptr;
  WorkQueueFrameLocals* record = m_reqQueue.front();
  m_reqQueue.pop_front();
  return record;
}

size_t WorkQueue::getQueueLength() {
  Guard guard(m_lock);
  return m_reqQueue.size();
}

RcStatus WorkQueue::activeObjectWorkSingle(AsyncTask* task) {
  AsyncFrame* frame =
      AsyncFrameCallback<WorkQueue>::create(nullptr, this, &WorkQueue::processQueue, kProcessQueueFrameName);
  return processQueue(task, frame);
}

RcStatus WorkQueue::processQueue(AsyncTask* task, AsyncFrame* frame) {
  frame =
      AsyncFrameCallback<WorkQueue>::create(frame, this, &WorkQueue::processQueue, kProcessQueueFrameName);
  FrameGuard fg(task, frame);
  WorkQueueFrameLocals* currentEntry = static_cast<WorkQueueFrameLocals*>(frame->getFrameLocals());
  // Made in INIT and run in the next pass of the same call.
  AsyncFrame* itemFrame = nullptr;
  while (fg.loop()) {
    switch (fg.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        if (m_verbose) {
          ASYNC_LOG(LogModuleQel, InfoLevel, 0) << "WorkQueue: "
                                                << "ASYNC_FRAME_STATE__INIT" << std::endl;
        }
        ASYNC_FATAL_ASSERT(currentEntry == NULL);
        currentEntry = checkAndExtractWork();
        if (!currentEntry) {
          ASYNC_LOG(LogModuleQel, InfoLevel, 3) << "WorkQueue: "
                                                << "no entries" << std::endl;
          fg.setState(ASYNC_FRAME_STATE__END);
          fg.execute(RC_EMPTY);
          break;
        }
        itemFrame = AsyncFrameCallback<WorkQueue>::create(nullptr, this, &WorkQueue::userProcessQueueWrapper,
                                                          kItemFrameName);
        itemFrame->setFrameLocals(currentEntry->m_userEntry);
        frame->setFrameLocals(currentEntry);
        fg.setState(ASYNC_FRAME_STATE__START_USER_WORKLOOP);
        break;
      case ASYNC_FRAME_STATE__START_USER_WORKLOOP:
        if (m_verbose) {
          ASYNC_LOG(LogModuleQel, InfoLevel, 0) << "WorkQueue: "
                                                << "ASYNC_FRAME_STATE__START_USER_WORKLOOP" << std::endl;
        }
        ASYNC_FATAL_ASSERT(itemFrame != NULL);
        fg.execute(userProcessQueueWrapper(task, itemFrame));
        fg.setState(ASYNC_FRAME_STATE__SET_RESULT);
        break;
      case ASYNC_FRAME_STATE__SET_RESULT: {
        const RcStatus rc = fg.getRc();
        currentEntry->m_future.set(rc);
        fg.execute(RC_SUCCESS);
        fg.setState(ASYNC_FRAME_STATE__END);
        break;
      }
      case ASYNC_FRAME_STATE__END:
        if (m_verbose) {
          ASYNC_LOG(LogModuleQel, InfoLevel, 0) << "WorkQueue: "
                                                << "ASYNC_FRAME_STATE__END" << std::endl;
        }
        break;
      default:
        ASYNC_FATAL_ASSERT(false);
    }
  }
  return fg.getRc();
}

RcStatus WorkQueue::userProcessQueueWrapper(AsyncTask* task, AsyncFrame* frame) {
  WorkQueueItem* item = static_cast<WorkQueueItem*>(frame->getFrameLocals());
  // The item's guard may free the item (and this function object) before the call returns; its
  // code is all that comes back.
  return item->m_pFunc(task, frame);
}
