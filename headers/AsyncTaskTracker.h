// AsyncTaskTracker: a control's diagnostic eye.
//  - the registry of the control's live tasks (addTask/delTask, any thread, under m_mutex);
//  - the running-step record (trackState/stateDone, dispatch thread only; a tiny spin lock of its
//    own, m_stepLock, makes the report's read of it race-free without slowing the step);
//  - a periodic report (printCpuUsageString, timer thread): the CPU share of each task in the last
//    period, busiest first, a "still working" line for a step that ran through a whole period, and
//    on request (DynamicTweaks t_printAsyncTaskFrames) every task's current frame.
// Configuration, read once when built: "t_AsyncTaskVerboseStates" (bool, false),
// "t_AsyncTaskTrackerEnable" (bool, true), "t_MemShieldCheckIntervalMs" (int, 5000: the period).
// Lock order: the frames report never waits for a task's lock while holding m_mutex; it tries the
// lock and retries busy tasks in later rounds with m_mutex released.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "Defs.h"
#include "Mutex.h"
#include "Timer.h"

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
  void stateDone(u64 delta);
  void printCpuUsageString();
  static void timerCallback(ITimer::Cookie data);

  size_t taskCount();
  bool isEnabled() const { return t_enabled; }
  bool isVerbose() const { return t_verboseStates; }

  Mutex m_mutex;
  std::map<AsyncTask*, TaskInfo> m_tasks;
  bool t_verboseStates;
  bool t_enabled;
  int m_frameState;
  std::string m_frameName;
  AsyncTask* m_task;
  std::atomic<bool> m_sameStateAsLastPeriodicCycle;
  AsyncTaskPriority m_priority;

 private:
  void lockStep();
  void unlockStep() { m_stepLock.clear(std::memory_order_release); }
  // Fills frameName/frameState of the entries; see the lock-order note above.
  void captureFrames(std::vector<TaskInfo>& infos);

  std::atomic_flag m_stepLock = ATOMIC_FLAG_INIT;
};
