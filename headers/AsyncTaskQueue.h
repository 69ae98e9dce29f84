// AsyncTaskQueue: one of a control's six queue registries.
//  - The ready queue (ASYNC_TASK_Q_ID__RDY_CONTROL) holds its tasks in FIFO order: a membership set
//    plus an intrusive doubly linked list through the tasks' own m_list links. The set is intrusive
//    too: each task records which ready queue's set holds it (AsyncTask::m_readySet), so
//    membership costs one compare on a cache line the list update touches anyway, and enqueue and
//    dequeue allocate nothing.
//  - The other registries only count the tasks tagged with their ID: their counters are relaxed
//    atomics and they take no lock (the tag of a parked task is only touched under the lock of
//    the primitive that parks it).
// Operations on the ready queue take the registry's m_lock (a leaf lock); any thread may call them.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <new>

#include "Defs.h"
#include "Mutex.h"
#include "StlMemShiledContainer.h"

class AsyncTask;

namespace asynctask_internal {
// Internal to the task library. The membership set of a ready queue, kept in its members.
// Not thread-safe: the registry's lock guards it.
class IntrusiveTaskSet {
 public:
  typedef AsyncTask* value_type;
  typedef const IntrusiveTaskSet* const_iterator;

  IntrusiveTaskSet() : m_size(0) {}
  IntrusiveTaskSet(const IntrusiveTaskSet&) = delete;
  IntrusiveTaskSet& operator=(const IntrusiveTaskSet&) = delete;

  // False if the task was already a member.
  bool insert(AsyncTask* task);
  // False if the task was not a member.
  bool erase(AsyncTask* task);
  bool contains(const AsyncTask* task) const;
  const_iterator find(const AsyncTask* task) const { return contains(task) ? this : end(); }
  const_iterator end() const { return nullptr; }
  std::size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }

 private:
  std::size_t m_size;
};
}  // namespace asynctask_internal

class AsyncTaskQueue {
 public:
  enum AsyncTaskQueueID {
    ASYNC_TASK_Q_ID__RDY_NOT_VALID = 0,
    ASYNC_TASK_Q_ID__RDY_CONTROL = 1,
    ASYNC_TASK_Q_ID__RWLOCK = 2,
    ASYNC_TASK_Q_ID__SEM = 3,
    ASYNC_TASK_Q_ID__EVENT = 4,
    ASYNC_TASK_Q_ID__USER = 5,
    ASYNC_TASK_Q__NUM = 6
  };

  typedef asynctask_internal::IntrusiveTaskSet TaskSet;

  explicit AsyncTaskQueue(int id);
  ~AsyncTaskQueue();

  // Counts the task here and tags it with this registry's ID; the ready queue appends it.
  void enqueue(AsyncTask* task);
  // Other registries: untags the task if it is tagged here. Ready queue: removes the task (the
  // head when task is null). Returns the task, or null when nothing was removed.
  AsyncTask* dequeue(AsyncTask* task);
  // Checks the ready queue's list against its set (fatal assertions); reads without the lock.
  void sanityValidateListIntegrity();

  u32 getCurNumOfEntries();
  u32 getAccNumOfEntries();

  AsyncTaskQueueID m_queueID;
  Mutex m_lock;
  StlMemShiledContainer<TaskSet> m_asyncTasks;
  std::atomic<u32> m_curNumOfEntries;
  std::atomic<u32> m_accNumOfEntries;
  AsyncTask* m_orderedTaskListFirst;
  AsyncTask* m_orderedTaskListLast;
};
