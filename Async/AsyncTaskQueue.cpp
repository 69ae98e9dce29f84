#include "AsyncTaskQueue.h"

#include "Assert.h"
#include "AsyncTask.h"

namespace asynctask_internal {

bool IntrusiveTaskSet::insert(AsyncTask* task) {
  const void* expected = nullptr;
  if (!task->m_readySet.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) return false;
  m_inserts.fetch_add(1, std::memory_order_release);
  return true;
}

bool IntrusiveTaskSet::insertByConsumer(AsyncTask* task) {
  // A compare-and-swap, not a load and a store: another thread's insert of the same task may
  // land between the two, and the task would then be on both lists.
  const void* expected = nullptr;
  if (!task->m_readySet.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) return false;
  m_consumerInserts.store(m_consumerInserts.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  return true;
}

bool IntrusiveTaskSet::erase(AsyncTask* task) {
  if (task->m_readySet.load(std::memory_order_acquire) != this) return false;
  m_erases.store(m_erases.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  // Release: the consumer's last writes to the task (its links, its tag) come before the next
  // enqueue's insert can succeed.
  task->m_readySet.store(nullptr, std::memory_order_release);
  return true;
}

bool IntrusiveTaskSet::contains(const AsyncTask* task) const {
  return task->m_readySet.load(std::memory_order_acquire) == this;
}

}  // namespace asynctask_internal

AsyncTaskQueue::AsyncTaskQueue(int id)
    : m_queueID(static_cast<AsyncTaskQueueID>(id)),
      m_orderedTaskListFirst(nullptr),
      m_orderedTaskListLast(nullptr),
      m_consumerEnqueues(0),
      m_ownerEntries(0),
      m_asyncTasks("AsyncTaks", 0, 0),
      m_curNumOfEntries(0),
      m_accNumOfEntries(0),
      m_incoming(nullptr) {}

namespace {
// The registries of the control whose dispatch thread the calling thread is, by queue ID.
__attribute__((tls_model("initial-exec"))) thread_local const AsyncTaskQueue*
    t_ownedQueues[AsyncTaskQueue::ASYNC_TASK_Q__NUM] = {};

// Single writer: a load and a store, no read-modify-write.
inline void bumpOwned(std::atomic<u32>& counter, u32 delta) {
  counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}
}  // namespace

void AsyncTaskQueue::becomeConsumer() { t_ownedQueues[m_queueID] = this; }

bool AsyncTaskQueue::calledByOwner() const { return t_ownedQueues[m_queueID] == this; }

AsyncTaskQueue::~AsyncTaskQueue() {}

void AsyncTaskQueue::enqueue(AsyncTask* task) {
  const bool owner = calledByOwner();
  if (m_queueID != ASYNC_TASK_Q_ID__RDY_CONTROL) {
    if (owner) {
      bumpOwned(m_ownerEntries, 1);
      bumpOwned(m_consumerEnqueues, 1);
    } else {
      m_curNumOfEntries.fetch_add(1, std::memory_order_relaxed);
      m_accNumOfEntries.fetch_add(1, std::memory_order_relaxed);
    }
    task->setQueue(m_queueID);
    return;
  }
  if (owner) {
    const bool insertRes = m_asyncTasks.insertByConsumer(task);
    ASYNC_FATAL_ASSERT(insertRes);
    bumpOwned(m_consumerEnqueues, 1);
    task->setQueue(m_queueID);
    // Whatever other threads pushed before this enqueue goes first.
    if (m_incoming.load(std::memory_order_relaxed)) takeIncoming();
    task->m_list.m_next = nullptr;
    task->m_list.m_prev = m_orderedTaskListLast;
    if (m_orderedTaskListLast) {
      m_orderedTaskListLast->m_list.m_next = task;
    } else {
      m_orderedTaskListFirst = task;
    }
    m_orderedTaskListLast = task;
    return;
  }
  m_accNumOfEntries.fetch_add(1, std::memory_order_relaxed);
  const bool insertRes = m_asyncTasks.insert(task);
  ASYNC_FATAL_ASSERT(insertRes);
  task->setQueue(m_queueID);
  task->m_list.m_prev = nullptr;
  // Release: the task's return code, tag and link are visible to the consumer that takes it.
  AsyncTask* head = m_incoming.load(std::memory_order_relaxed);
  do {
    task->m_list.m_next = head;
  } while (
      !m_incoming.compare_exchange_weak(head, task, std::memory_order_release, std::memory_order_relaxed));
}

void AsyncTaskQueue::takeIncoming() {
  AsyncTask* newest = m_incoming.exchange(nullptr, std::memory_order_acquire);
  if (!newest) return;
  AsyncTask* oldest = nullptr;
  for (AsyncTask* cur = newest; cur;) {
    AsyncTask* older = cur->m_list.m_next;
    cur->m_list.m_next = oldest;
    if (oldest) oldest->m_list.m_prev = cur;
    oldest = cur;
    cur = older;
  }
  if (m_orderedTaskListLast) {
    m_orderedTaskListLast->m_list.m_next = oldest;
    oldest->m_list.m_prev = m_orderedTaskListLast;
  } else {
    ASYNC_FATAL_ASSERT(m_orderedTaskListFirst == NULL);
    oldest->m_list.m_prev = nullptr;
    m_orderedTaskListFirst = oldest;
  }
  m_orderedTaskListLast = newest;
}

AsyncTask* AsyncTaskQueue::dequeue(AsyncTask* task) {
  if (m_queueID != ASYNC_TASK_Q_ID__RDY_CONTROL) {
    // The tag decides: a task tagged here is counted here. (The count is the sum of two
    // counters written by different threads, so a reader may see it lag; it is not consulted.)
    if (!task || task->getQueue() != m_queueID) return nullptr;
    if (calledByOwner()) {
      bumpOwned(m_ownerEntries, static_cast<u32>(-1));
    } else {
      m_curNumOfEntries.fetch_sub(1, std::memory_order_relaxed);
    }
    task->setQueue(ASYNC_TASK_Q_ID__RDY_NOT_VALID);
    return task;
  }
  if (!task) return popHead();
  takeIncoming();
  if (!m_orderedTaskListFirst) return nullptr;
  return removeReady(task);
}

AsyncTask* AsyncTaskQueue::popHead() {
  AsyncTask* task = m_orderedTaskListFirst;
  if (!task) {
    takeIncoming();
    task = m_orderedTaskListFirst;
    if (!task) return nullptr;
  }
  return removeReady(task);
}

AsyncTask* AsyncTaskQueue::removeReady(AsyncTask* task) {
  ASYNC_FATAL_ASSERT_TEXT(m_asyncTasks.contains(task), "iter != m_asyncTasks.end()");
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
  task->setQueue(ASYNC_TASK_Q_ID__RDY_NOT_VALID);
  m_asyncTasks.erase(task);  // last: from here on the task may be enqueued again
  return task;
}

void AsyncTaskQueue::sanityValidateListIntegrity() {
  takeIncoming();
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

u32 AsyncTaskQueue::getCurNumOfEntries() {
  if (m_queueID == ASYNC_TASK_Q_ID__RDY_CONTROL) return static_cast<u32>(m_asyncTasks.size());
  // A task counted in by one thread and out by the other leaves +1 and -1: the sum is exact.
  return m_curNumOfEntries.load(std::memory_order_relaxed) + m_ownerEntries.load(std::memory_order_relaxed);
}

u32 AsyncTaskQueue::getAccNumOfEntries() {
  return m_accNumOfEntries.load(std::memory_order_relaxed) +
         m_consumerEnqueues.load(std::memory_order_relaxed);
}
