// AsyncTaskQueue: one of a control's six queue registries.
//  - The ready queue (ASYNC_TASK_Q_ID__RDY_CONTROL) holds its tasks in FIFO order: a membership set
//    plus an intrusive doubly linked list through the tasks' own m_list links. The set's nodes come
//    from a small free list kept by the registry, so a steady stream of enqueues allocates nothing.
//  - The other registries only count the tasks tagged with their ID.
// Every operation takes the registry's m_lock (a leaf lock); any thread may call them.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <set>

#include "Defs.h"
#include "Mutex.h"
#include "StlMemShiledContainer.h"

class AsyncTask;

namespace asynctask_internal {
// Allocator for the ready queue's set: recycles freed nodes through a per-instance free list
// (up to kMaxCached), falling back to operator new. Not thread-safe: the registry's lock guards
// the set and so its allocator. Copies start with an empty free list.
template <class T>
class RecyclingAllocator {
 public:
  typedef T value_type;
  static constexpr std::size_t kMaxCached = 4096;

  RecyclingAllocator() noexcept {}
  RecyclingAllocator(const RecyclingAllocator&) noexcept {}
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}
  RecyclingAllocator& operator=(const RecyclingAllocator&) noexcept { return *this; }
  ~RecyclingAllocator() {
    while (m_free) {
      FreeNode* next = m_free->m_next;
      ::operator delete(static_cast<void*>(m_free));
      m_free = next;
    }
  }

  T* allocate(std::size_t n) {
    if (n == 1 && m_free) {
      FreeNode* node = m_free;
      m_free = node->m_next;
      --m_cached;
      return reinterpret_cast<T*>(node);
    }
    return static_cast<T*>(
        ::operator new(n * sizeof(T) < sizeof(FreeNode) ? sizeof(FreeNode) : n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && m_cached < kMaxCached) {
      FreeNode* node = reinterpret_cast<FreeNode*>(p);
      node->m_next = m_free;
      m_free = node;
      ++m_cached;
      return;
    }
    ::operator delete(static_cast<void*>(p));
  }

  template <class U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const RecyclingAllocator<U>&) const noexcept {
    return false;
  }

 private:
  struct FreeNode {
    FreeNode* m_next;
  };
  FreeNode* m_free = nullptr;
  std::size_t m_cached = 0;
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

  typedef std::set<AsyncTask*, std::less<AsyncTask*>, asynctask_internal::RecyclingAllocator<AsyncTask*>>
      TaskSet;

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
  u32 m_curNumOfEntries;
  u32 m_accNumOfEntries;
  AsyncTask* m_orderedTaskListFirst;
  AsyncTask* m_orderedTaskListLast;
};
