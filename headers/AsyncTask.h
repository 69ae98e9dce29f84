// AsyncTask: the unit of cooperative work. It owns a stack of frames, belongs to one priority
// class for life, and is run only by that class's dispatch thread, one frame step at a time
// (dispatchWithProtect). When its last frame finishes it deletes itself.
// Threads: only the dispatch thread runs, deletes and reads the frames of a task (under m_lock);
// any thread may wake it through AsyncTaskControl::enqueueToReadyQueue, which writes
// m_returnCode under the ready queue's lock. m_cpuTicksSum is atomic so reports read it whole.
// The task dump reads m_queueID, m_lastStepTime and m_waitMark without the task's lock.
#pragma once

#include <atomic>
#include <stack>
#include <string>
#include <vector>

#include "AsyncFrame.h"
#include "AsyncStack.h"
#include "AsyncTaskQueue.h"
#include "Defs.h"
#include "Mutex.h"

struct AsyncTaskListDesc {
  AsyncTaskListDesc() : m_prev(nullptr), m_next(nullptr) {}
  AsyncTask* m_prev;
  AsyncTask* m_next;
};

enum AsyncTaskFlags { ASYNC_TASK_FLAG_RW_READER = 0x1, ASYNC_TASK_FLAG_ACTIVE = 0x4 };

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

  u32 m_flags;
  u64 m_endTimeForWaitingOperation;
  const AsyncTaskPriority m_priority;
  Mutex m_lock;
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
  // Why a task that no queue registry holds is waiting (AsyncTaskDiagnostics::WaitMark).
  std::atomic<uint8_t> m_waitMark{0};
  // The ready queue's membership set that holds the task, or null (see AsyncTaskQueue.h).
  const void* m_readySet;

 private:
  // Counts the task in registry queueID and wakes the dispatch thread.
  void enterReadyQ(AsyncTaskQueue::AsyncTaskQueueID queueID);
  // Name and state of the last pushed frame, if any; the caller holds m_lock.
  void readLastFrame(std::string& name, u32& state);
};
