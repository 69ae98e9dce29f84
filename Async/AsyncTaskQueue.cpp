#include "AsyncTaskQueue.h"

#include "Assert.h"
#include "AsyncTask.h"

namespace asynctask_internal {

bool IntrusiveTaskSet::insert(AsyncTask* task) {
  if (task->m_readySet == this) return false;
  task->m_readySet = this;
  ++m_size;
  return true;
}

bool IntrusiveTaskSet::erase(AsyncTask* task) {
  if (task->m_readySet != this) return false;
  task->m_readySet = nullptr;
  --m_size;
  return true;
}

bool IntrusiveTaskSet::contains(const AsyncTask* task) const { return task->m_readySet == this; }

}  // namespace asynctask_internal

AsyncTaskQueue::AsyncTaskQueue(int id)
    : m_queueID(static_cast<AsyncTaskQueueID>(id)),
      m_asyncTasks("AsyncTaks", 0, 0),
      m_curNumOfEntries(0),
      m_accNumOfEntries(0),
      m_orderedTaskListFirst(nullptr),
      m_orderedTaskListLast(nullptr) {}

AsyncTaskQueue::~AsyncTaskQueue() {}

void AsyncTaskQueue::enqueue(AsyncTask* task) {
  if (m_queueID != ASYNC_TASK_Q_ID__RDY_CONTROL) {
    m_curNumOfEntries.fetch_add(1, std::memory_order_relaxed);
    m_accNumOfEntries.fetch_add(1, std::memory_order_relaxed);
    task->setQueue(m_queueID);
    return;
  }
  Guard guard(m_lock);
  m_curNumOfEntries.store(m_curNumOfEntries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  m_accNumOfEntries.store(m_accNumOfEntries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const bool insertRes = m_asyncTasks.insert(task);
  ASYNC_FATAL_ASSERT(insertRes);
  if (m_orderedTaskListFirst) {
    task->m_list.m_prev = m_orderedTaskListLast;
    task->m_list.m_next = nullptr;
    m_orderedTaskListLast->m_list.m_next = task;
    m_orderedTaskListLast = task;
  } else {
    ASYNC_FATAL_ASSERT(m_orderedTaskListLast == NULL);
    task->m_list.m_prev = nullptr;
    task->m_list.m_next = nullptr;
    m_orderedTaskListFirst = task;
    m_orderedTaskListLast = task;
  }
  task->setQueue(m_queueID);
}

AsyncTask* AsyncTaskQueue::dequeue(AsyncTask* task) {
  if (m_queueID != ASYNC_TASK_Q_ID__RDY_CONTROL) {
    if (m_curNumOfEntries.load(std::memory_order_relaxed) == 0) return nullptr;
    if (!task || task->getQueue() != m_queueID) return nullptr;
    m_curNumOfEntries.fetch_sub(1, std::memory_order_relaxed);
    task->setQueue(ASYNC_TASK_Q_ID__RDY_NOT_VALID);
    return task;
  }
  Guard guard(m_lock);
  if (m_curNumOfEntries.load(std::memory_order_relaxed) == 0) return nullptr;
  if (!task) task = m_orderedTaskListFirst;
  const bool found = m_asyncTasks.erase(task);
  ASYNC_FATAL_ASSERT_TEXT(found, "iter != m_asyncTasks.end()");
  AsyncTask* prev = task->m_list.m_prev;
  AsyncTask* next = task->m_list.m_next;
  if (prev) {
    prev->m_list.m_next = next;
  } else {
    m_orderedTaskListFirst = next;
  }
  if (next) {
    next->m_list.m_prev = prev;
  } else {
    m_orderedTaskListLast = prev;
  }
  task->m_list.m_prev = nullptr;
  task->m_list.m_next = nullptr;
  m_curNumOfEntries.store(m_curNumOfEntries.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  task->setQueue(ASYNC_TASK_Q_ID__RDY_NOT_VALID);
  return task;
}

void AsyncTaskQueue::sanityValidateListIntegrity() {
  if (!m_orderedTaskListFirst) {
    ASYNC_FATAL_ASSERT(!m_orderedTaskListLast);
    return;
  }
  ASYNC_FATAL_ASSERT(m_orderedTaskListLast);
  ASYNC_FATAL_ASSERT(m_orderedTaskListFirst->m_list.m_prev == NULL);
  ASYNC_FATAL_ASSERT(m_orderedTaskListLast->m_list.m_next == NULL);
  size_t count = 0;
  for (AsyncTask* cur = m_orderedTaskListFirst; cur; cur = cur->m_list.m_next) {
    ASYNC_FATAL_ASSERT(m_asyncTasks.find(cur) != m_asyncTasks.end());
    ++count;
  }
  ASYNC_FATAL_ASSERT(count == m_asyncTasks.size());
}

u32 AsyncTaskQueue::getCurNumOfEntries() { return m_curNumOfEntries.load(std::memory_order_relaxed); }

u32 AsyncTaskQueue::getAccNumOfEntries() { return m_accNumOfEntries.load(std::memory_order_relaxed); }
