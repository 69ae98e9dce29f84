/*
 * Parks tasks for one priority class, hands them back to that class's dispatch thread, and runs a
 * periodic pass over objects that want timer calls. A parked task sits in two places at once: the
 * waiter list supplied by the caller and this control's registry for that kind of wait. The paths
 * that wake a waiter take it out of both, then pass it to enqueueToReadyQueue with the return code
 * it is to see. Timed objects are kept apart in a map under m_timerSetMutex, and a timer callback
 * walks that map.
 */
#include "AsyncTaskControl.h"

#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "Assert.h"
#include "AsyncTask.h"
#include "AsyncTaskDiagnostics.h"
#include "AsyncTaskPriority.h"
#include "Log.h"
#include "MemShield.h"
#include "TrackedAlloc.h"

namespace {
ITimer* timerService() {
  static ITimer* s_timer = Singleton<ITimer, Timer>::instance();
  return s_timer;
}

// Queue IDs index m_asyncTaskQueue, so one outside it would read past the array. A primitive's
// waiter list is counted in one of the waiter registries, never in "none" or the ready queue.
#define ASYNC_ASSERT_QUEUE_ID(queueID)                                                                     \
  ASYNC_FATAL_ASSERT_TEXT(static_cast<int>(queueID) >= 0 && (queueID) < AsyncTaskQueue::ASYNC_TASK_Q__NUM, \
                          "queueID >= 0 && queueID < AsyncTaskQueue::ASYNC_TASK_Q__NUM")
// The range check relies on enum order: an ID for a new kind of waiter must lie between RWLOCK and
// USER, or parking on it stops at this assertion.
#define ASYNC_ASSERT_WAITER_QUEUE_ID(queueID)                                                 \
  ASYNC_FATAL_ASSERT_TEXT((queueID) >= AsyncTaskQueue::ASYNC_TASK_Q_ID__RWLOCK &&             \
                              (queueID) <= AsyncTaskQueue::ASYNC_TASK_Q_ID__USER,             \
                          "queueID >= AsyncTaskQueue::ASYNC_TASK_Q_ID__RWLOCK && queueID <= " \
                          "AsyncTaskQueue::ASYNC_TASK_Q_ID__USER")
}  // namespace

AsyncTaskControl::AsyncTaskControl(AsyncTaskPriority priority)
    : m_asyncThread(priority),
      m_asyncTaskQueue(),
      m_timerWaitingObjectsMap("timerWaitingObjectMap", 0, 0),
      m_priority(priority),
      m_tracker(priority) {}

// The queue pointers are null until this has run, so no task can be created, parked or woken
// before it.
void AsyncTaskControl::init() {
  for (int id = 0; id < AsyncTaskQueue::ASYNC_TASK_Q__NUM; ++id) {
    m_asyncTaskQueue[id] = ASYNC_NEW(AsyncTaskQueue, "AsyncTaskQueue", id);
  }
  m_asyncThread.open(1);
  // The cookie carries the priority, not a pointer to this control; timerCallback looks the
  // control up on each call and does nothing when there is none.
  Singleton<ITimer, Timer>::instance()->addTimer(&AsyncTaskControl::timerCallback,
                                                 static_cast<ITimer::Cookie>(m_priority), 100, false);
}

void AsyncTaskControl::createAsyncTask(AsyncTaskQueue::AsyncTaskQueueID queueID, AsyncFrame* frame) {
  ASYNC_FATAL_ASSERT(queueID != AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_NOT_VALID);
  ASYNC_ASSERT_QUEUE_ID(queueID);
  // Only the ready queue is read by a dispatch thread: a task created into another registry waits
  // there for ever.
  ASYNC_SOFT_ASSERT(queueID == AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, << "the task will never run"
                                                                             << " queueID=" << queueID
                                                                             << " ");
  void* newAsyncTask =
      MemShield::instance()->allocAndRegister(sizeof(AsyncTask), 0, "AsyncTask", ASYNC_FILE_NAME, __LINE__);
  ASYNC_FATAL_ASSERT(newAsyncTask != NULL);
  new (newAsyncTask) AsyncTask(queueID, m_priority, frame);
}

AsyncTaskPriority AsyncTaskControl::taskPriority(const AsyncTask* task) { return task->m_priority; }

void AsyncTaskControl::badQueueID(AsyncTaskQueue::AsyncTaskQueueID queueID) {
  ASYNC_ASSERT_QUEUE_ID(queueID);
  // Reached only with a bad ID, so the assertion above has stopped the process.
  std::abort();
}

void AsyncTaskControl::reportPriorityMismatch(AsyncTaskPriority validationPriority, AsyncTask* asyncTask) {
  if (!AsyncTaskControlPriority::shouldAssertOnAsyncTaskPriorityMismatch()) return;
  ASYNC_SOFT_ASSERT(validationPriority == asyncTask->m_priority,
                    << "AsyncTaskControl "
                    << "wrong priority supplied"
                    << " validationPriority=" << validationPriority << " "
                    << " asyncTask->m_priority=" << asyncTask->m_priority << " ");
}

// Takes no lock around the list, so the caller must keep other threads off it. Waiters join at the
// back and dequeue takes from the front, which makes waking first in, first out.
void AsyncTaskControl::enqueue(AsyncTask* task, ListType* list, AsyncTaskQueue::AsyncTaskQueueID queueID) {
  ASYNC_FATAL_ASSERT(task);
  ASYNC_FATAL_ASSERT(list);
  ASYNC_ASSERT_WAITER_QUEUE_ID(queueID);
  validateAsyncTaskPriority(m_priority, task);
  task->markParked();
  list->push_back(task);
  m_asyncTaskQueue[queueID]->enqueue(task);
}

AsyncTask* AsyncTaskControl::dequeue(ListType* list, AsyncTaskQueue::AsyncTaskQueueID queueID) {
  ASYNC_FATAL_ASSERT(list);
  ASYNC_ASSERT_WAITER_QUEUE_ID(queueID);
  if (list->empty()) return nullptr;
  AsyncTask* asyncTask = list->front();
  validateAsyncTaskPriority(m_priority, asyncTask);
  // Names the exact task, so that the registry gives up the same one that heads the list.
  AsyncTask* ret = m_asyncTaskQueue[queueID]->dequeue(asyncTask);
  ASYNC_SOFT_ASSERT(ret == asyncTask, );
  list->pop_front();
  return asyncTask;
}

void AsyncTaskControl::enqueueToReadyQueue(AsyncTask* asyncTask, AsyncTaskQueue::AsyncTaskQueueID queueID,
                                           RcStatus rc) {
  ASYNC_FATAL_ASSERT(asyncTask);
  ASYNC_ASSERT_QUEUE_ID(queueID);
  ASYNC_SOFT_ASSERT(queueID == AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, << "the task will never run"
                                                                             << " queueID=" << queueID
                                                                             << " ");
  validateAsyncTaskPriority(m_priority, asyncTask);
  ASYNC_FATAL_ASSERT(asyncTask->m_magic == AsyncTask::ASYNC_TASK_MAGIC);
  ASYNC_FATAL_ASSERT(asyncTask->isMoreFrames());
  AsyncTaskDiagnostics::taskWoken(asyncTask);
  // The code must be set before the task enters the queue: from then on the dispatch thread may
  // run it, so nothing after the enqueue touches the task.
  asyncTask->setReturnCode(rc);
  m_asyncTaskQueue[queueID]->enqueue(asyncTask);
  wakeDispatchThread();
}

void AsyncTaskControl::wakeDispatchThread() {
  // The dispatch thread wakes itself only from inside a step, and drains the ready queue after
  // the step anyway: only other threads need to give the trigger.
  if (AsyncTaskThread::currentDispatchPriority() == static_cast<int>(m_priority)) return;
  // A dispatch thread of another class also gets here, since its priority differs from m_priority.
  m_readySem.give();
}

AsyncTask* AsyncTaskControl::dequeueFromReadyQueue(AsyncTaskQueue::AsyncTaskQueueID queueID) {
  ASYNC_ASSERT_QUEUE_ID(queueID);
  AsyncTask* task = m_asyncTaskQueue[queueID]->dequeue(nullptr);
  validateAsyncTaskPriority(m_priority, task);
  return task;
}

// Wakes the whole list, ending when dequeue returns null for an empty one. The tasks must have
// been parked under the USER registry, the only one searched here.
void AsyncTaskControl::dispatchWaiters(ListType* list) {
  while (AsyncTask* task = dequeue(list, AsyncTaskQueue::ASYNC_TASK_Q_ID__USER)) {
    enqueueToReadyQueue(task, AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, RC_SUCCESS);
  }
}

// Works in two modes. With a task, it removes that one and wakes it with RC_ABORTED; with null, it
// removes the first waiter whose time has run out and wakes it with RC_TIME_OUT. At most one
// waiter goes per call, so a caller clearing out expired ones repeats until
// RC_OBJECT_DOESNT_EXIST.
RcStatus AsyncTaskControl::cancelWaiter(AsyncTask* task, ListType* list,
                                        AsyncTaskQueue::AsyncTaskQueueID queueID) {
  ASYNC_FATAL_ASSERT(list);
  ASYNC_ASSERT_WAITER_QUEUE_ID(queueID);
  validateAsyncTaskPriority(m_priority, task);
  ListType::iterator it = list->begin();
  RcStatus code;
  if (task) {
    for (; it != list->end() && *it != task; ++it) {
    }
    if (it == list->end()) return RC_OBJECT_DOESNT_EXIST;
    code = RC_ABORTED;
  } else {
    const u64 now = timerService()->getTimestampMs();
    // The comparison is strict: with now at 5000, a waiter ending at 5000 stays and one ending at
    // 4999 is taken. The scan does not assume the list is ordered by end time.
    for (; it != list->end() && !((*it)->m_endTimeForWaitingOperation < now); ++it) {
    }
    if (it == list->end()) return RC_OBJECT_DOESNT_EXIST;
    task = *it;
    code = RC_TIME_OUT;
  }
  // The task leaves the list and the registry before it becomes ready, because once running it may
  // park again.
  list->erase(it);
  AsyncTask* asyncTask = task;
  AsyncTask* ret = m_asyncTaskQueue[queueID]->dequeue(asyncTask);
  ASYNC_SOFT_ASSERT(ret == asyncTask, );
  enqueueToReadyQueue(asyncTask, AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, code);
  return RC_SUCCESS;
}

void AsyncTaskControl::cancelAllWaiters(ListType* list, AsyncTaskQueue::AsyncTaskQueueID queueID, bool flag) {
  (void)flag;
  ASYNC_FATAL_ASSERT(list);
  ASYNC_ASSERT_WAITER_QUEUE_ID(queueID);
  const size_t n = list->size();
  for (size_t i = 0; i < n; ++i) {
    AsyncTask* hWaitingAsyncTask = list->front();
    AsyncTask* ret = m_asyncTaskQueue[queueID]->dequeue(hWaitingAsyncTask);
    ASYNC_SOFT_ASSERT(ret == hWaitingAsyncTask, );
    list->pop_front();
    enqueueToReadyQueue(hWaitingAsyncTask, AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, RC_ABORTED);
  }
}

void AsyncTaskControl::addToTimer(TimerWaitingObject* obj) {
  Guard guard(m_timerSetMutex);
  auto it = m_timerWaitingObjectsMap.find(obj);
  if (it != m_timerWaitingObjectsMap.end()) {
    // Tells a pass already under way to keep the entry, even if the object's timerCalled has just
    // returned false.
    it->second.m_removeCandidate = false;
    ASYNC_SOFT_ASSERT(!it->second.m_canceled, << "can't re-add a canceled timer");
    return;
  }
  m_timerWaitingObjectsMap.emplace(obj, TimerWaitingObjectInfo());
}

// Blocks until a pass has dropped the object, after which it is not called again and may be
// destroyed. It must not be called from the object's own timerCalled, as the pass would then wait
// for itself. An object not in the map returns at once.
void AsyncTaskControl::removeFromTimer(TimerWaitingObject* obj) {
  FutureStatus cancelComplete(false);
  {
    Guard guard(m_timerSetMutex);
    auto it = m_timerWaitingObjectsMap.find(obj);
    if (it == m_timerWaitingObjectsMap.end()) return;
    it->second.m_canceled = true;
    // The status is copied because the pass erases the entry that holds it. The wait comes after
    // the mutex is released, since the pass needs that mutex to finish the removal.
    cancelComplete = it->second.m_cancelComplete;
  }
  cancelComplete.get();
}

void AsyncTaskControl::timerCallback(ITimer::Cookie cookie) {
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(static_cast<AsyncTaskPriority>(cookie));
  if (control) control->timerCalled();
}

void AsyncTaskControl::timerCalled() {
  // A pass working on an older copy must not call an object a newer pass already let go of.
  Guard pass(m_timerPassLock);
  AsyncTaskDiagnostics::TimerPassScope traced(m_priority);
  std::vector<std::pair<TimerWaitingObject*, TimerWaitingObjectInfo>> entries;
  {
    Guard guard(m_timerSetMutex);
    entries.reserve(m_timerWaitingObjectsMap.size());
    for (auto& entry : m_timerWaitingObjectsMap) {
      // Marked in the map before the copy is taken, so an addToTimer arriving during the calls can
      // clear the mark and be noticed at the end of the pass.
      entry.second.m_removeCandidate = true;
      entries.push_back(entry);
    }
  }
  if (entries.empty()) return;
  const u64 now = timerService()->getTimestampMs();
  std::vector<TimerWaitingObject*> candidates;
  for (auto& entry : entries) {
    // Called without m_timerSetMutex, so an object may re-add itself from here. A canceled object
    // is still called, and must stay alive until removeFromTimer returns. One canceled after the
    // copy was made, and still wanting calls, goes in the next pass.
    const bool keep = entry.first->timerCalled(now);
    if (entry.second.m_canceled || !keep) candidates.push_back(entry.first);
  }
  if (candidates.empty()) return;
  Guard guard(m_timerSetMutex);
  for (TimerWaitingObject* obj : candidates) {
    auto it = m_timerWaitingObjectsMap.find(obj);
    ASYNC_SOFT_ASSERT(it != m_timerWaitingObjectsMap.end(), << static_cast<const void*>(obj) << " not found");
    if (it == m_timerWaitingObjectsMap.end()) continue;
    // Reads the live entry, not the copy, to see a re-add made since the copy.
    if (it->second.m_removeCandidate) {
      // Set before the erase, which destroys this entry's status.
      it->second.m_cancelComplete.set(RC_SUCCESS);
      m_timerWaitingObjectsMap.erase(it);
    } else {
      ASYNC_LOG(LogModuleCommon, InfoLevel, 3)
          << static_cast<const void*>(obj) << " is not a remove candidate anymore" << std::endl;
    }
  }
}

// Canceled objects still count until a pass has erased them.
size_t AsyncTaskControl::timerObjectCount() {
  Guard guard(m_timerSetMutex);
  return m_timerWaitingObjectsMap.size();
}
