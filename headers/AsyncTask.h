// AsyncTask: the unit of cooperative work. It owns a stack of frames, belongs to one priority
// class for life, and is run only by that class's dispatch thread, one frame step at a time
// (dispatchWithProtect). When its last frame finishes it deletes itself.
// Threads: only the dispatch thread runs, deletes and reads the frames of a task (under m_lock);
// any thread may wake it through AsyncTaskControl::enqueueToReadyQueue, which writes
// m_returnCode under the ready queue's lock. m_cpuTicksSum is atomic so reports read it whole.
// The task dump reads m_queueID, m_lastStepTime and m_waitMark without the task's lock.
// A step that returns RC_WAIT leaves its task parked: on a waiter list, asleep, waiting for a
// future, or kept by code that called markParked. One that leaves it nowhere (in no queue and not
// marked) gets one ErrorLevel line, since nothing would ever run the task again. Cost: one relaxed
// byte load when a step returns RC_WAIT, one relaxed byte store per park and per step.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stack>
#include <string>
#include <vector>

#include "AsyncFrame.h"
#include "AsyncStack.h"
#include "AsyncTaskQueue.h"
#include "Defs.h"
#include "Mutex.h"
#include "OptimizedList.h"

#if defined(__SANITIZE_THREAD__)
#define ASYNCTASK_TSAN_TASK_LOCK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ASYNCTASK_TSAN_TASK_LOCK 1
#endif
#endif
#ifdef ASYNCTASK_TSAN_TASK_LOCK
#include <sanitizer/tsan_interface.h>
#endif

struct AsyncTaskListDesc {
  AsyncTaskListDesc() : m_prev(nullptr), m_next(nullptr) {}
  AsyncTask* m_prev;
  AsyncTask* m_next;
};

enum AsyncTaskFlags { ASYNC_TASK_FLAG_RW_READER = 0x1, ASYNC_TASK_FLAG_ACTIVE = 0x4 };

namespace asynctask_internal {
// ThreadSanitizer's view of a lock built from atomics: without it the tool still sees the
// ordering, but not a mutex, so lock-order checks and reports would leave it out. Empty otherwise.
struct TsanMutex {
#ifdef ASYNCTASK_TSAN_TASK_LOCK
  static constexpr unsigned kTry = __tsan_mutex_try_lock;
  static constexpr unsigned kTryFailed = __tsan_mutex_try_lock_failed;
  static void create(void* m) { __tsan_mutex_create(m, __tsan_mutex_not_static); }
  static void destroy(void* m) { __tsan_mutex_destroy(m, 0); }
  static void preLock(void* m, unsigned flags) { __tsan_mutex_pre_lock(m, flags); }
  static void postLock(void* m, unsigned flags) { __tsan_mutex_post_lock(m, flags, 0); }
  static void preUnlock(void* m) { __tsan_mutex_pre_unlock(m, 0); }
  static void postUnlock(void* m) { __tsan_mutex_post_unlock(m, 0); }
#else
  static constexpr unsigned kTry = 0;
  static constexpr unsigned kTryFailed = 0;
  static void create(void*) {}
  static void destroy(void*) {}
  static void preLock(void*, unsigned) {}
  static void postLock(void*, unsigned) {}
  static void preUnlock(void*) {}
  static void postUnlock(void*) {}
#endif
};

// Internal to the task library. The lock a task holds for each dispatch step (AsyncTask::m_lock).
// Two kinds of holder:
//  - the dispatch thread of the task's own class, for each step (getAsOwner/giveAsOwner). While
//    no other holder is about, it takes the lock with plain stores, no read-modify-write: it marks
//    m_ownerBusy, then finds the count of other holders (s_otherHolders) at zero;
//  - any other thread (reports, dumps, a dispatch thread of another class running the task):
//    get/tryGet/give. It first counts itself in s_otherHolders and forces a memory barrier on
//    every thread of the process (membarrier), so an owner either is seen busy or sees the count;
//    then it takes m_held with an exchange and waits until the owner is not busy. While any such
//    holder is counted, an owner sets its mark while it holds m_held (taken with an exchange and
//    given back at once), so other holders are never starved: one that holds m_held when a step
//    ends is next. A reader that looks at many tasks holds an OtherHolderScope around them: one
//    barrier for all.
// Cost: a step of an owner, two plain stores and a load; an other holder, about a microsecond.
// Where the process cannot use membarrier, and under ThreadSanitizer (which cannot follow that
// barrier), every holder takes m_held with an exchange. One that finds it held spins briefly,
// then naps, since a step may run long. Not recursive.
class TaskLock {
 public:
  TaskLock() : m_held(false), m_ownerBusy(false) { TsanMutex::create(this); }
  ~TaskLock() { TsanMutex::destroy(this); }
  TaskLock(const TaskLock&) = delete;
  TaskLock& operator=(const TaskLock&) = delete;

  // How an owner took the lock; hand it back to giveAsOwner.
  enum OwnerHold : unsigned char { OWNER_BUSY_MARK, OWNER_HELD };
  // Dispatch thread of the task's class only.
  OwnerHold getAsOwner() {
#ifndef ASYNCTASK_TSAN_TASK_LOCK
    m_ownerBusy.store(true, std::memory_order_relaxed);
    // Only the compiler must keep the store before the load: an other holder's barrier orders
    // them on the processor.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Acquire: the last other holder's release of the count carries its writes to the task.
    if (s_otherHolders.load(std::memory_order_acquire) == 0) return OWNER_BUSY_MARK;
    // Others are about: the mark is set under m_held, so one that takes m_held next sees it and
    // waits for the step, and one that holds it now is waited for.
    m_ownerBusy.store(false, std::memory_order_relaxed);
    takeHeld();
    m_ownerBusy.store(true, std::memory_order_relaxed);
    giveHeld();
    return OWNER_BUSY_MARK;
#else
    takeHeld();
    return OWNER_HELD;
#endif
  }
  void giveAsOwner(OwnerHold hold) {
    if (hold == OWNER_BUSY_MARK) {
      m_ownerBusy.store(false, std::memory_order_release);
    } else {
      giveHeld();
    }
  }

  // Any other thread.
  void get() {
    enterOtherHolder();
    takeHeld();
    waitForOwner();
  }
  // Takes the lock only if it is free at once; never blocks.
  bool tryGet();
  void give() {
    giveHeld();
    exitOtherHolder();
  }

  // Counts the calling thread as an other holder for its lifetime, so the task locks it takes
  // meanwhile cost no barrier each.
  class OtherHolderScope {
   public:
    OtherHolderScope() { enterOtherHolder(); }
    ~OtherHolderScope() { exitOtherHolder(); }
    OtherHolderScope(const OtherHolderScope&) = delete;
    OtherHolderScope& operator=(const OtherHolderScope&) = delete;
  };
  // Called by each dispatch thread before its first step: lets owners take the lock with plain
  // stores from then on, if the process may use membarrier.
  static void enableOwnerMarks();

 private:
  void takeHeld() {
    TsanMutex::preLock(this, 0);
    if (m_held.exchange(true, std::memory_order_acquire)) getContended();
    TsanMutex::postLock(this, 0);
  }
  void giveHeld() {
    TsanMutex::preUnlock(this);
    m_held.store(false, std::memory_order_release);
    TsanMutex::postUnlock(this);
  }
  bool takeIfFree() {
    return !m_held.load(std::memory_order_relaxed) && !m_held.exchange(true, std::memory_order_acquire);
  }
  void getContended();
  void waitForOwner();
  static void enterOtherHolder();
  static void exitOtherHolder();

  std::atomic<bool> m_held;
  // Written only by the owner; set while it holds the lock without m_held.
  std::atomic<bool> m_ownerBusy;
  // Other holders now, plus one until the owners' marks are enabled.
  static std::atomic<int> s_otherHolders;
};

class TaskLockGuard {
 public:
  explicit TaskLockGuard(TaskLock& lock) : m_lock(lock) { m_lock.get(); }
  ~TaskLockGuard() { m_lock.give(); }
  TaskLockGuard(const TaskLockGuard&) = delete;
  TaskLockGuard& operator=(const TaskLockGuard&) = delete;

 private:
  TaskLock& m_lock;
};
}  // namespace asynctask_internal

class AsyncTask {
 public:
  static const u32 ASYNC_TASK_MAGIC = 0x7777;

  AsyncTask(AsyncTaskQueue::AsyncTaskQueueID queueID, AsyncTaskPriority priority, AsyncFrame* frame);
  ~AsyncTask();
  AsyncTask(const AsyncTask&) = delete;
  AsyncTask& operator=(const AsyncTask&) = delete;

  void setInReadyQ(AsyncTaskQueue::AsyncTaskQueueID queueID, AsyncFrame* frame);

  bool isMoreFrames() const { return m_stack->isMoreFrames(); }
  void pushFrame(AsyncFrame* frame) { m_stack->pushFrame(frame); }
  AsyncFrame* popFrame() { return m_stack->popFrame(); }
  AsyncFrame* getTopFrame() const { return m_stack->getTopFrame(); }

  // Called by a dispatch thread when it wakes up: from then on each step of the thread reads
  // the tick counter once, at its end (the previous reading starts it).
  static void startStepClock();
  int dispatchWithProtect();
  int dispatch();
  void validate();
  void getCurrentFrameNameAndState(std::string& name, u32& state);
  // As getCurrentFrameNameAndState, but only if the task's lock is free at once; false otherwise.
  bool tryGetCurrentFrameNameAndState(std::string& name, u32& state);

  u64 getCpuTickCount() const { return m_cpuTicksSum.load(std::memory_order_relaxed); }
  void setReturnCode(RcStatus rc) { m_returnCode = rc; }
  RcStatus getReturnCode() const { return m_returnCode; }
  void setResult(u64 result) { m_result = result; }
  u64 getResult() const { return m_result; }
  void pushCounter(u64 value) { m_counterStack.push(value); }
  // 0 when the counter stack is empty.
  u64 popCounter();
  u64 getTopCounter() const { return m_counterStack.empty() ? 0 : m_counterStack.top(); }
  void setQueue(AsyncTaskQueue::AsyncTaskQueueID queueID) {
    m_queueID.store(queueID, std::memory_order_relaxed);
  }
  AsyncTaskQueue::AsyncTaskQueueID getQueue() const { return m_queueID.load(std::memory_order_relaxed); }
  void setFlag(u32 bits) { m_flags |= bits; }
  void resetFlag(u32 bits) { m_flags &= ~bits; }
  u32 getFlag() const { return m_flags; }
  AsyncTaskPriority getPriority() const { return m_priority; }
  // Called by AsyncTaskWaiter::wait, on the dispatch thread, when the task starts a sleep. A task
  // that ends, or sleeps again, before the sleep's timer has woken it is a fatal assertion: that
  // timer would later wake a deleted (or twice-woken) task.
  void beginSleep();
  // Records that the task is parked: whoever holds it will wake it with enqueueToReadyQueue. The
  // waiter lists (AsyncTaskControl::enqueue), sleeps and future observers call it; a frame that
  // keeps its task by other means calls it before it returns RC_WAIT. A step that returns RC_WAIT
  // with the task neither marked nor in a queue is reported: nothing would ever run it again.
  void markParked() { m_parkMark.store(1, std::memory_order_relaxed); }

  u32 m_flags;
  u64 m_endTimeForWaitingOperation;
  const AsyncTaskPriority m_priority;
  asynctask_internal::TaskLock m_lock;
  u64 m_result;
  RcStatus m_returnCode;
  AsyncStack* m_stack;
  std::stack<u64, std::vector<u64>> m_counterStack;
  // Written under the lock of whoever moves the task; atomic (relaxed) so that a task dump may
  // read it while a waker moves the task.
  std::atomic<AsyncTaskQueue::AsyncTaskQueueID> m_queueID;
  // End of the last step, as the tick count shifted right (see AsyncTaskDiagnostics); 0: none yet.
  std::atomic<u32> m_lastStepTime{0};
  std::atomic<u64> m_cpuTicksSum;
  AsyncTaskListDesc m_list;
  const u32 m_magic;
  // Dispatch thread only (they fill the padding after m_magic): a sleep has started and the task
  // has not been resumed since; the last dispatch step parked the task (returned RC_WAIT).
  bool m_sleepPending;
  bool m_parkedAfterStep;
  // Why a task that no queue registry holds is waiting (AsyncTaskDiagnostics::WaitMark).
  std::atomic<uint8_t> m_waitMark{0};
  // Set by every way of parking the task (see markParked), cleared under m_lock as each step
  // begins. Atomic: a waker moving the task between lists sets it too.
  std::atomic<uint8_t> m_parkMark{0};
  // The ready queue's membership set that holds the task, or null (see AsyncTaskQueue.h).
  std::atomic<const void*> m_readySet;
  // The tracker's registry entry, kept in the task so that registering allocates nothing: links
  // of its shard's list, the shard (-1 while unregistered) and the CPU ticks seen by the last
  // report. Guarded by the shard's lock (see AsyncTaskTracker.h).
  AsyncTask* m_trackerPrev;
  AsyncTask* m_trackerNext;
  u64 m_trackerPrevCpuTicks;
  int m_trackerShard;
  // Link of the waiter list that holds the task (OptimizedList<AsyncTask*> below): the next task,
  // WaitList::end() after the last one, null while the task is in no waiter list. Guarded by the
  // lock of that list's owner.
  AsyncTask* m_waitNext;

 private:
  // The body of dispatch().
  int step();
  // Counts the task in registry queueID and wakes the dispatch thread.
  void enterReadyQ(AsyncTaskQueue::AsyncTaskQueueID queueID);
  // Name and state of the last pushed frame, if any; the caller holds m_lock.
  void readLastFrame(std::string& name, u32& state);
  // The step that just returned RC_WAIT left the task in no queue and unmarked; the caller holds m_lock.
  void reportNotParked();
};

namespace asynctask_internal {
// Internal to the task library. A task handed to a waiter list while it is in one already (it
// would be in two lists at once): one ErrorLevel line naming it, then a fatal assertion.
[[noreturn]] void reportTaskInTwoWaiterLists(const AsyncTask* task);
}  // namespace asynctask_internal

// The waiter lists of the primitives (AsyncTaskControl::ListType, a watched container of this
// list): a FIFO of tasks linked through each task's own m_waitNext, so parking a task allocates
// nothing. Singly linked with a tail: push_back, push_front, pop_front, front, back, erase at an
// iterator, insert and size are O(1); pop_back walks the list. Iterators and range-for give the
// tasks in list order; an iterator remembers the task before its own, so it stays valid until
// its task or the one before it is erased, or a task is put in front of it (insert at it,
// push_front at begin()): take it again from the position insert returns, or from begin().
// A task is in at most one waiter list at a time: handing a linked task to a list is a fatal
// assertion (see reportTaskInTwoWaiterLists). Not thread-safe: the lock of the list's owner guards
// the list and the links of the tasks in it. A list destroyed while it holds tasks leaves them
// linked (they are parked for good; nothing reaches them through it any more).
template <>
class OptimizedList<AsyncTask*> {
 public:
  typedef AsyncTask* value_type;

  class const_iterator {
   public:
    // What the standard algorithms (find, count, distance, ...) look up; the tasks are read by
    // value.
    typedef std::forward_iterator_tag iterator_category;
    typedef AsyncTask* value_type;
    typedef std::ptrdiff_t difference_type;
    typedef AsyncTask* const* pointer;
    typedef AsyncTask* reference;

    const_iterator() : m_prev(nullptr), m_cur(nullptr) {}
    AsyncTask* operator*() const { return m_cur; }
    const_iterator& operator++() {
      m_prev = m_cur;
      m_cur = after(m_cur);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return m_cur == o.m_cur; }
    bool operator!=(const const_iterator& o) const { return m_cur != o.m_cur; }

   private:
    friend class OptimizedList;
    const_iterator(AsyncTask* prev, AsyncTask* cur) : m_prev(prev), m_cur(cur) {}
    AsyncTask* m_prev;  // the task before m_cur, null at the head
    AsyncTask* m_cur;   // null at the end
  };
  typedef const_iterator iterator;

  OptimizedList() : m_head(nullptr), m_tail(nullptr), m_size(0) {}
  OptimizedList(const OptimizedList&) = delete;
  OptimizedList& operator=(const OptimizedList&) = delete;

  // Mark in m_waitNext of a list's last task.
  static AsyncTask* end_mark() { return reinterpret_cast<AsyncTask*>(static_cast<uintptr_t>(1)); }

  void push_back(AsyncTask* task) {
    link(task, end_mark());
    if (m_tail) {
      m_tail->m_waitNext = task;
    } else {
      m_head = task;
    }
    m_tail = task;
  }
  void push_front(AsyncTask* task) {
    link(task, m_head ? m_head : end_mark());
    m_head = task;
    if (!m_tail) m_tail = task;
  }
  void pop_front() { erase(begin()); }
  void pop_back() {
    AsyncTask* prev = nullptr;
    for (AsyncTask* cur = m_head; cur != m_tail; cur = cur->m_waitNext) prev = cur;
    erase(iterator(prev, m_tail));
  }
  AsyncTask* front() const { return m_head; }
  AsyncTask* back() const { return m_tail; }
  bool empty() const { return m_size == 0; }
  std::size_t size() const { return m_size; }
  iterator begin() const { return iterator(nullptr, m_head); }
  iterator end() const { return iterator(m_tail, nullptr); }
  // Removes the task at it; returns the position after it (the same predecessor).
  iterator erase(iterator it) {
    AsyncTask* task = it.m_cur;
    AsyncTask* next = after(task);
    if (it.m_prev) {
      it.m_prev->m_waitNext = task->m_waitNext;
    } else {
      m_head = next;
    }
    if (task == m_tail) m_tail = it.m_prev;
    task->m_waitNext = nullptr;
    --m_size;
    return iterator(it.m_prev, next);
  }
  // Puts task before pos; returns its position.
  iterator insert(iterator pos, AsyncTask* task) {
    link(task, pos.m_cur ? pos.m_cur : end_mark());
    if (pos.m_prev) {
      pos.m_prev->m_waitNext = task;
    } else {
      m_head = task;
    }
    if (!pos.m_cur) m_tail = task;
    return iterator(pos.m_prev, task);
  }
  void clear() {
    while (m_head) pop_front();
  }
  // Removes the first element equal to task (compared as a pointer, so a task that is not in
  // the list is never dereferenced); true if one was found.
  bool removeFirst(AsyncTask* task) {
    for (iterator it = begin(); it != end(); ++it) {
      if (*it == task) {
        erase(it);
        return true;
      }
    }
    return false;
  }

  AsyncTask* m_head;
  AsyncTask* m_tail;
  std::size_t m_size;

 private:
  static AsyncTask* after(const AsyncTask* task) {
    return task->m_waitNext == end_mark() ? nullptr : task->m_waitNext;
  }
  void link(AsyncTask* task, AsyncTask* next) {
    if (task->m_waitNext) asynctask_internal::reportTaskInTwoWaiterLists(task);
    task->m_waitNext = next;
    ++m_size;
  }
};
