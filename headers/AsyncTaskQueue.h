// AsyncTaskQueue: one of a control's six queue registries.
//  - The ready queue (ASYNC_TASK_Q_ID__RDY_CONTROL) holds its tasks in FIFO order: a membership set
//    plus an intrusive doubly linked list through the tasks' own m_list links. The set is a flat
//    open-addressing table of task pointers: enqueue and dequeue cost a probe or two and allocate
//    nothing (the table only grows or shrinks by doubling).
//  - The other registries only count the tasks tagged with their ID.
// Every operation takes the registry's m_lock (a leaf lock); any thread may call them.
#pragma once

#include <cstddef>
#include <functional>
#include <new>

#include "Defs.h"
#include "Mutex.h"
#include "StlMemShiledContainer.h"
#include "internal/FlatPtrSet.h"

class AsyncTask;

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

  typedef asynctask_internal::FlatPtrSet<AsyncTask> TaskSet;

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
