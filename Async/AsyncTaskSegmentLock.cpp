#include "AsyncTaskSegmentLock.h"

#include "Assert.h"
#include "AsyncTaskSync.h"
#include "Timer.h"

AsyncTaskSegmentLock::AsyncTaskSegmentLock(AsyncTaskPriority priority)
    : m_activeSegments("AsyncTaskSegmentActiveList"),
      m_WaitingSegments("AsyncTaskSegmentWaitingList"),
      m_priority(priority) {}

AsyncTaskSegmentLock::~AsyncTaskSegmentLock() {
  // A task granted its segment by release() may destroy the lock at once: wait until that
  // release() has stopped reading the lists and given m_lockGuardList back.
  Guard guard(m_lockGuardList);
}

bool AsyncTaskSegmentLock::checkIntersection(const ISegmentLockItem* item, u64 offset, u32 length) {
  // Distances from the lower start, never end positions: a segment may end at 2^64, where
  // offset + length wraps to a small number.
  const u64 a = item->getOffset();
  const u64 la = item->getLength();
  if (a >= offset) return a - offset < static_cast<u64>(length);
  return offset - a < la;
}

bool AsyncTaskSegmentLock::checkIntersectionInList(SegmentLockItemList* list, const ISegmentLockItem* item) {
  const u64 offset = item->getOffset();
  const u32 length = item->getLength();
  for (const ISegmentLockItem* e : *list) {
    if (checkIntersection(e, offset, length)) return true;
  }
  return false;
}

void AsyncTaskSegmentLock::removeItemFromList(SegmentLockItemList* list, ISegmentLockItem* item) {
  list->removeFirst(item);
}

RcStatus AsyncTaskSegmentLock::acquire(AsyncTask* asyncTask, ISegmentLockItem* item) {
  // Checked whether or not this request has to wait, so that a bad item shows on first use and
  // not only under contention, and before it can enter a list.
  ASYNC_FATAL_ASSERT(item != nullptr);
  ASYNC_FATAL_ASSERT(item->getEvent() != nullptr);
  Guard guard(m_lockGuardList);
  // Overlapping a waiting item counts too: a later request never overtakes an earlier one.
  if (checkIntersectionInList(&m_activeSegments, item) || checkIntersectionInList(&m_WaitingSegments, item)) {
    m_WaitingSegments.push_back(item);
    return item->getEvent()->waitFor(asyncTask, AsyncTaskEvent::EVENT_WAIT_PARK, ITimer::NEVER);
  }
  m_activeSegments.push_back(item);
  return RC_SUCCESS;
}

void AsyncTaskSegmentLock::release(ISegmentLockItem* item) {
  Guard guard(m_lockGuardList);
  removeItemFromList(&m_activeSegments, item);
  while (!m_WaitingSegments.empty()) {
    ISegmentLockItem* head = m_WaitingSegments.front();
    if (checkIntersectionInList(&m_activeSegments, head)) break;
    m_WaitingSegments.pop_front();
    m_activeSegments.push_back(head);
    head->getEvent()->set(1);
  }
}

void AsyncTaskSegmentLock::cancelAll() {
  Guard guard(m_lockGuardList);
  // Segment waits have no deadline, so nothing but an explicit abort would ever resume them.
  for (ISegmentLockItem* item : m_WaitingSegments) item->getEvent()->cancelAll();
  m_WaitingSegments.clear();
  m_activeSegments.clear();
}

size_t AsyncTaskSegmentLock::getActiveCount() {
  Guard guard(m_lockGuardList);
  return m_activeSegments.size();
}

size_t AsyncTaskSegmentLock::getWaitingCount() {
  Guard guard(m_lockGuardList);
  return m_WaitingSegments.size();
}
