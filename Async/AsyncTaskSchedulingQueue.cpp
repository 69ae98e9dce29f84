// Scheduling queue: ordered maps keyed by object and by timestamp, one lock, an auto-reset event.
#include "AsyncTaskSchedulingQueue.h"

#include "Assert.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "Timer.h"

AsyncTaskSchedulingQueue::AsyncTaskSchedulingQueue(AsyncTaskPriority priority)
    : m_latestTimestamp(0),
      m_managedObjects("AsyncTaskSchedulingQueueObjs"),
      m_readyQueue("AsyncTaskSchedulingQueueReady"),
      m_event(priority) {
  // Automatic reset (bit 0x1 clear): each signal lets one worker through, so parked workers are
  // not woken in a herd.
  m_event.setMode(2);
  m_event.reset();
}

AsyncTaskSchedulingQueue::~AsyncTaskSchedulingQueue() {
  // A releaser that has just resumed the task destroying us may still be inside an operation;
  // it holds m_mutex until it is done with the members.
  Guard guard(m_mutex);
}

void AsyncTaskSchedulingQueue::insertReady(ObjInfo& info, void* pObj) {
  const bool rt = m_readyQueue.emplace(info.m_timestamp, pObj).second;
  ASYNC_FATAL_ASSERT(rt);
  info.m_bInReadyList = true;
}

int AsyncTaskSchedulingQueue::addObject(void* pObj) {
  // A selection answers null for "nothing ready": a null object could be selected but never
  // released, and its work would hold the slot for ever.
  ASYNC_SOFT_ASSERT(pObj != nullptr, << "AsyncTaskSchedulingQueue "
                                     << "addObject refuses a null object ");
  if (!pObj) return RC_BAD_PARAMETERS;
  Guard guard(m_mutex);
  const bool rt = m_managedObjects.emplace(pObj, ObjInfo(m_latestTimestamp)).second;
  ASYNC_FATAL_ASSERT(rt);
  ++m_latestTimestamp;
  return RC_SUCCESS;
}

int AsyncTaskSchedulingQueue::removeObject(void* pObj, AsyncTask* pAsyncTask) {
  Guard guard(m_mutex);
  ObjMap::iterator iter = m_managedObjects.find(pObj);
  ASYNC_FATAL_ASSERT(iter != m_managedObjects.end());
  ObjInfo& info = iter->second;
  if (info.m_bBusy) {
    // The record has room for one waiter; replacing it would leave the first remover parked for
    // ever, so the second call is refused and the first is still resumed by the release. A refused
    // caller waits for nothing, so it needs no task.
    ASYNC_SOFT_ASSERT(!iter->second.m_exitWaiter, << "the object is already being removed"
                                                  << " pObj=" << pObj << " ");
    if (info.m_exitWaiter) return RC_OBJECT_UNDER_DESTRUCTION;
    // Waiting for the release needs a task to park and resume: with none the caller would be told
    // RC_WAIT and never hear of the removal. Stopped here, as the primitives stop a null task
    // where a wait would park it.
    ASYNC_FATAL_ASSERT(pAsyncTask != nullptr);
    info.m_exitWaiter = pAsyncTask;
    if (pAsyncTask) pAsyncTask->markParked();
    return RC_WAIT;
  }
  if (info.m_bInReadyList) m_readyQueue.erase(info.m_timestamp);
  m_managedObjects.erase(iter);
  return RC_SUCCESS;
}

void* AsyncTaskSchedulingQueue::selectNextObjectForWork(bool bResetHasWork) {
  Guard guard(m_mutex);
  if (m_readyQueue.empty()) return nullptr;
  ReadyMap::iterator first = m_readyQueue.begin();
  void* pObj = first->second;
  m_readyQueue.erase(first);
  ObjMap::iterator iter = m_managedObjects.find(pObj);
  ASYNC_FATAL_ASSERT(iter != m_managedObjects.end());
  ASYNC_FATAL_ASSERT(!iter->second.m_bBusy);
  iter->second.m_bBusy = true;
  if (bResetHasWork) iter->second.m_bHasWork = false;
  iter->second.m_bInReadyList = false;
  if (m_readyQueue.empty()) m_event.reset();
  return pObj;
}

bool AsyncTaskSchedulingQueue::isEmpty() {
  Guard guard(m_mutex);
  return m_readyQueue.empty();
}

void AsyncTaskSchedulingQueue::releaseObject(void* pObj) {
  Guard guard(m_mutex);
  ObjMap::iterator iter = m_managedObjects.find(pObj);
  ASYNC_FATAL_ASSERT(iter != m_managedObjects.end());
  ASYNC_FATAL_ASSERT(iter->second.m_bBusy);
  ObjInfo& info = iter->second;
  info.m_bBusy = false;
  info.m_timestamp = m_latestTimestamp++;
  if (info.m_exitWaiter) {
    AsyncTask* remover = info.m_exitWaiter;
    // Forgotten before the remover is readied: once it runs it may free the object or the queue.
    m_managedObjects.erase(iter);
    AsyncTaskControlPriority::getControl(remover->getPriority())
        ->enqueueToReadyQueue(remover, AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, RC_SUCCESS);
    return;
  }
  if (info.m_bHasWork) insertReady(info, pObj);
  if (!m_readyQueue.empty()) m_event.set(1);
}

void AsyncTaskSchedulingQueue::markWorkStatus(void* pObj, bool a_bHasWork) {
  Guard guard(m_mutex);
  ObjMap::iterator iter = m_managedObjects.find(pObj);
  ASYNC_FATAL_ASSERT(iter != m_managedObjects.end());
  ObjInfo& info = iter->second;
  if (a_bHasWork) {
    info.m_bHasWork = true;
    // A busy object is requeued by its release.
    if (info.m_bBusy || info.m_bInReadyList) return;
    insertReady(info, pObj);
    m_event.set(1);
    return;
  }
  info.m_bHasWork = false;
  ReadyMap::iterator ready = m_readyQueue.find(info.m_timestamp);
  if (ready == m_readyQueue.end()) return;
  ASYNC_FATAL_ASSERT(iter->second.m_bInReadyList);
  m_readyQueue.erase(ready);
  info.m_bInReadyList = false;
  if (m_readyQueue.empty()) m_event.reset();
}

int AsyncTaskSchedulingQueue::waitForWork(AsyncTask* pAsyncTask) {
  return m_event.waitFor(pAsyncTask, AsyncTaskEvent::EVENT_WAIT_PARK, ITimer::NEVER);
}

size_t AsyncTaskSchedulingQueue::getManagedCount() {
  Guard guard(m_mutex);
  return m_managedObjects.size();
}

size_t AsyncTaskSchedulingQueue::getReadyCount() {
  Guard guard(m_mutex);
  return m_readyQueue.size();
}
