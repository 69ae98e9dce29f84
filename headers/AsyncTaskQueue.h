// AsyncTaskQueue: one of a control's six queue registries.
//  - The ready queue (ASYNC_TASK_Q_ID__RDY_CONTROL) holds its tasks in FIFO order. Producers (any
//    thread) push a task onto m_incoming, a lock-free stack linked through the task's m_list.m_next
//    (one compare-and-swap). The single consumer (the control's dispatch thread) takes the whole
//    stack in one exchange when its own list runs dry and appends it, reversed, to the ordered
//    list m_orderedTaskListFirst..m_orderedTaskListLast, which only it touches. So a push
//    and a take cost one atomic operation each and no lock; tasks leave in the order in which
//    their pushes took effect.
//    The consumer's own enqueues skip the stack: it first takes what is on the stack, so the
//    order stays that of the enqueues, then appends to its list.
//  - Membership is intrusive too: each task records which ready queue holds it
//    (AsyncTask::m_readySet, set by compare-and-swap on the consumer's side as well), so a second
//    enqueue of a task that is still queued is caught however the enqueues race.
//  - The other registries only count the tasks tagged with their ID: their counters are relaxed
//    atomics (plain stores on the dispatch thread, see becomeConsumer) and they take no lock (the tag of a
//    parked task is only touched under the lock of the primitive that parks it).
// enqueue may be called from any thread; dequeue and sanityValidateListIntegrity of the ready
// queue only from its one consumer.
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
// insert may be called from any thread; insertByConsumer and erase only by the queue's consumer.
// size() may be read from any thread (it is the watched container's item count).
class IntrusiveTaskSet {
 public:
  typedef AsyncTask* value_type;
  typedef const IntrusiveTaskSet* const_iterator;

  IntrusiveTaskSet() : m_consumerInserts(0), m_erases(0), m_inserts(0) {}
  IntrusiveTaskSet(const IntrusiveTaskSet&) = delete;
  IntrusiveTaskSet& operator=(const IntrusiveTaskSet&) = delete;

  // False if the task was already a member.
  bool insert(AsyncTask* task);
  // As insert; only the count is kept without a read-modify-write operation.
  bool insertByConsumer(AsyncTask* task);
  // False if the task was not a member.
  bool erase(AsyncTask* task);
  bool contains(const AsyncTask* task) const;
  const_iterator find(const AsyncTask* task) const { return contains(task) ? this : end(); }
  const_iterator end() const { return nullptr; }
  std::size_t size() const {
    // Erases first: every erase counted here follows an insert counted below.
    const std::size_t erases = m_erases.load(std::memory_order_acquire);
    return m_inserts.load(std::memory_order_acquire) + m_consumerInserts.load(std::memory_order_acquire) -
           erases;
  }
  bool empty() const { return size() == 0; }

 private:
  // The consumer's counts and the producers' count lie on different cache lines (padding, not
  // alignas: the set's owner may come from an allocator that does not honour over-alignment), so
  // that a producer's increment does not take the line the consumer writes on every dequeue.
  std::atomic<std::size_t> m_consumerInserts;  // written by the consumer only
  std::atomic<std::size_t> m_erases;           // written by the consumer only
  char m_producerLine[64];
  std::atomic<std::size_t> m_inserts;  // by any thread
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

  // Ready queue: computed from the membership set and the enqueue counts; m_curNumOfEntries is
  // used by the other registries only.
  u32 getCurNumOfEntries();
  u32 getAccNumOfEntries();

  // Laid out by writer, with padding between the groups: the fields read by every thread, then
  // those the consumer writes (its list ends and counts, the set's consumer counts), then those
  // other threads write on every enqueue (the set's insert count, the counts, m_incoming). A
  // producer's increments then stay on its own lines while the consumer walks its list.
  AsyncTaskQueueID m_queueID;
  Mutex m_lock;
  char m_consumerLine[64];
  AsyncTask* m_orderedTaskListFirst;
  AsyncTask* m_orderedTaskListLast;
  // Counts kept by the registry's own thread (the control's dispatch thread) with plain loads
  // and stores: its enqueues (m_accNumOfEntries counts the others') and, outside the ready
  // queue, its share of the current count (added to m_curNumOfEntries).
  std::atomic<u32> m_consumerEnqueues;
  std::atomic<u32> m_ownerEntries;
  StlMemShiledContainer<TaskSet> m_asyncTasks;
  std::atomic<u32> m_curNumOfEntries;
  std::atomic<u32> m_accNumOfEntries;
  // Tasks pushed since the consumer last took them, newest first.
  std::atomic<AsyncTask*> m_incoming;
  char m_nextObjectLine[64];

  // Makes the calling thread this registry's own thread; called once for each registry by the
  // control's dispatch thread. Its counting then needs no read-modify-write operation, and its
  // enqueues into the ready queue (a task yielding, or woken by a step of another task) go
  // straight to the ordered list.
  void becomeConsumer();

 private:
  // Consumer only: appends the pushed tasks to the ordered list, oldest first.
  void takeIncoming();
  // Consumer only: removes and returns the oldest ready task (without taking what was pushed
  // while the ordered list holds tasks), or null.
  AsyncTask* popHead();
  // Consumer only: unlinks a task of the ordered list and drops its membership.
  AsyncTask* removeReady(AsyncTask* task);
  bool calledByOwner() const;
};
