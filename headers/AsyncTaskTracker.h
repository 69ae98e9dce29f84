// AsyncTaskTracker: a control's diagnostic eye.
//  - the registry of the control's live tasks (addTask/delTask, any thread): intrusive lists
//    through the tasks' own links, in kRegistryShards shards chosen by the task's address, each
//    under a spin lock held for a few instructions. Registering allocates nothing. A report
//    gathers the shards and sorts by address, so it lists the tasks in address order;
//  - the running-step record (trackState/trackFrame/stateDone, dispatch thread only). Its fields
//    are atomics published under a sequence count, read by the report without stopping the step;
//    a frame name whose text lives as long as the process is recorded by pointer (no copy), any
//    other name is copied into m_frameName under a small spin lock (m_stepLock); between steps the
//    record holds no task and no name;
//  - a periodic report (printCpuUsageString, timer thread): the CPU share of each task in the last
//    period, busiest first, a "still working" line for a step that ran through a whole period, and
//    on request (DynamicTweaks t_printAsyncTaskFrames) every task's current frame.
// Configuration, read once when built: "t_AsyncTaskVerboseStates" (bool, false),
// "t_AsyncTaskTrackerEnable" (bool, true), "t_MemShieldCheckIntervalMs" (int, 5000: the period).
// Locks: m_mutex serialises reports. A shard's lock is held while a report reads the shard's
// tasks, so none of them can be unregistered (and freed) meanwhile. The frames report never waits
// for a task's lock while holding a shard lock; it tries the lock and retries busy tasks in later
// rounds with the shard locks released.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "AsyncFrame.h"
#include "Defs.h"
#include "Mutex.h"
#include "Timer.h"
#include "internal/SpinLock.h"

class AsyncTask;

class AsyncTaskTracker {
 public:
  struct TaskInfo {
    explicit TaskInfo(AsyncTask* task = nullptr)
        : m_task(task), m_curDelta(0), m_prevCpuTicks(0), frameName(), frameState(0) {}
    bool operator<(const TaskInfo& other) const { return m_curDelta > other.m_curDelta; }
    AsyncTask* m_task;
    u64 m_curDelta;
    u64 m_prevCpuTicks;
    std::string frameName;
    u32 frameState;
  };

  explicit AsyncTaskTracker(AsyncTaskPriority priority);
  AsyncTaskTracker(const AsyncTaskTracker&) = delete;
  AsyncTaskTracker& operator=(const AsyncTaskTracker&) = delete;

  void addTask(AsyncTask* task);
  void delTask(AsyncTask* task);
  void trackState(AsyncTask* task, std::string& frameName, int frameState);
  // As trackState, for the frame about to run; copies the name only when it is not permanent.
  // Inline with stateDone: both run on every step. The sequence count lives in a local, since
  // only the dispatch thread writes it; each field between its odd and even value is stored with
  // release ordering, so none of them can be seen without the odd count before it.
  void trackFrame(AsyncTask* task, const AsyncFrame* frame) {
    if (!t_enabled) return;
    m_sameStateAsLastPeriodicCycle.store(false, std::memory_order_relaxed);
    const u32 seq = m_stepSeq.load(std::memory_order_relaxed);
    m_stepSeq.store(seq + 1, std::memory_order_relaxed);
    // A borrowed name that is not permanent is copied too: the frame may be deleted inside its
    // step, and the text with it, while a report on another thread still reads the record.
    if (frame->isNamePermanent()) {
      m_frameLiteral.store(frame->getNameText(), std::memory_order_release);
    } else {
      copyFrameName(frame);
    }
    m_task.store(task, std::memory_order_release);
    m_frameState.store(frame->getState(), std::memory_order_release);
    m_stepSeq.store(seq + 2, std::memory_order_release);
  }
  void stateDone(u64 delta) {
    if (t_verboseStates) logStepDone(delta);
    m_sameStateAsLastPeriodicCycle.store(false, std::memory_order_relaxed);
    // The step is over: the record forgets its task and its name.
    if (m_task.load(std::memory_order_relaxed)) {
      const u32 seq = m_stepSeq.load(std::memory_order_relaxed);
      m_stepSeq.store(seq + 1, std::memory_order_relaxed);
      m_task.store(nullptr, std::memory_order_release);
      m_frameLiteral.store(nullptr, std::memory_order_release);
      m_stepSeq.store(seq + 2, std::memory_order_release);
    }
  }
  // The running step as the reports see it, from any thread; false when no step is recorded.
  bool getRunningStep(AsyncTask*& task, std::string& frameName, int& frameState);
  void printCpuUsageString();
  static void timerCallback(ITimer::Cookie data);

  size_t taskCount();
  // Calls visit for every registered task, shard by shard, with the task's shard lock held: the
  // task cannot be unregistered (or freed) during the call. visit must not block, wait for a task's
  // lock (try it instead) or create or end tasks.
  void forEachTask(const std::function<void(AsyncTask*)>& visit);
  bool isEnabled() const { return t_enabled; }
  bool isVerbose() const { return t_verboseStates; }

  static const int kRegistryShards = 16;

  Mutex m_mutex;
  std::string m_frameName;  // name of a running frame whose name is not a literal; under m_stepLock
  AsyncTaskPriority m_priority;
  // What every step reads and writes lies together, up to m_frameLiteral below (32 bytes, so
  // one cache line in most placements of the tracker).
  bool t_verboseStates;
  bool t_enabled;
  std::atomic<bool> m_sameStateAsLastPeriodicCycle;
  std::atomic<int> m_frameState;
  std::atomic<AsyncTask*> m_task;

 private:
  std::atomic<u32> m_stepSeq{0};
  std::atomic<const char*> m_frameLiteral{nullptr};  // name of the running frame when permanent
  std::atomic_flag m_stepLock = ATOMIC_FLAG_INIT;

  struct StepRecord {
    AsyncTask* m_task = nullptr;
    std::string m_frameName;
    int m_frameState = 0;
  };
  // The verbose line of a finished step; kept out of stateDone, which runs after every step.
  __attribute__((noinline, cold)) void logStepDone(u64 delta);
  // Copies a name that is not permanent into m_frameName (under m_stepLock).
  void copyFrameName(const AsyncFrame* frame);
  void lockStep();
  void unlockStep() { m_stepLock.clear(std::memory_order_release); }
  // Single writer (the dispatch thread): odd while the record is being rewritten.
  // The fields written between the two are stored with release ordering, so none of them can be
  // seen without the odd count before it.
  void beginStepWrite() {
    m_stepSeq.store(m_stepSeq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void endStepWrite() {
    m_stepSeq.store(m_stepSeq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  // A consistent copy of the running-step record, from any thread.
  StepRecord readStep();
  // Fills frameName/frameState of the entries; see the lock-order note above.
  void captureFrames(std::vector<TaskInfo>& infos);

  // 64 bytes each, so that neighbouring shards rarely share a cache line (the control that holds
  // the tracker is allocated with 16-byte alignment only).
  struct RegistryShard {
    infra_internal::SpinLock m_lock;
    AsyncTask* m_head = nullptr;
    size_t m_count = 0;
    char m_pad[64 - 3 * sizeof(void*)];
  };
  RegistryShard& shardOf(const AsyncTask* task, int* index);
  // Copies every registered task with its delta since the last report (updating the baselines),
  // in address order; returns the sum of the deltas.
  u64 gatherTasks(std::vector<TaskInfo>& infos);

  RegistryShard m_shards[kRegistryShards];
};
