#include "AsyncTaskTracker.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "Assert.h"
#include "AsyncFrame.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "Log.h"
#include "Tweaks.h"

namespace {
// How often the frames report comes back for a task whose lock was busy, and how long it pauses
// (without the registry lock) between rounds.
const int kFrameCaptureRounds = 20;
const int kFrameCapturePauseMs = 2;
}  // namespace

AsyncTaskTracker::AsyncTaskTracker(AsyncTaskPriority priority)
    : t_verboseStates(false),
      t_enabled(true),
      m_frameState(0),
      m_task(nullptr),
      m_sameStateAsLastPeriodicCycle(false),
      m_priority(priority) {
  Tweaks* tweaks = Tweaks::instance();
  t_verboseStates = tweaks->boolVal("t_AsyncTaskVerboseStates", DefaultTweakValue<bool>(true, false));
  t_enabled = tweaks->boolVal("t_AsyncTaskTrackerEnable", DefaultTweakValue<bool>(true, true));
  if (t_verboseStates && !t_enabled) {
    ASYNC_SOFT_ASSERT(false, << "must enabled AsyncTaskTracker to enable verbose");
  }
  if (t_enabled) {
    const s32 period = tweaks->intVal("t_MemShieldCheckIntervalMs", DefaultTweakValue<int>(true, 5000));
    Singleton<ITimer, Timer>::instance()->addTimer(&AsyncTaskTracker::timerCallback,
                                                   static_cast<ITimer::Cookie>(priority),
                                                   static_cast<u32>(period > 0 ? period : 5000), false);
  }
}

void AsyncTaskTracker::lockStep() {
  while (m_stepLock.test_and_set(std::memory_order_acquire)) {
    std::this_thread::yield();
  }
}

void AsyncTaskTracker::addTask(AsyncTask* task) {
  Guard guard(m_mutex);
  const bool ret = m_tasks.emplace(task, TaskInfo(task)).second;
  ASYNC_SOFT_ASSERT(ret, << " m_priority=" << m_priority << " "
                         << "task " << static_cast<const void*>(task) << " already in the list");
}

void AsyncTaskTracker::delTask(AsyncTask* task) {
  Guard guard(m_mutex);
  const size_t ret = m_tasks.erase(task);
  ASYNC_SOFT_ASSERT(ret == 1, << " m_priority=" << m_priority << " "
                              << "task " << static_cast<const void*>(task) << " not found in the list");
}

size_t AsyncTaskTracker::taskCount() {
  Guard guard(m_mutex);
  return m_tasks.size();
}

void AsyncTaskTracker::trackState(AsyncTask* task, std::string& frameName, int frameState) {
  if (!t_enabled) return;
  m_sameStateAsLastPeriodicCycle.store(false, std::memory_order_relaxed);
  beginStepWrite();
  lockStep();
  m_frameName = frameName;
  unlockStep();
  m_frameLiteral.store(nullptr, std::memory_order_release);
  m_task.store(task, std::memory_order_release);
  m_frameState.store(frameState, std::memory_order_release);
  endStepWrite();
}

void AsyncTaskTracker::trackFrame(AsyncTask* task, const AsyncFrame* frame) {
  if (!t_enabled) return;
  m_sameStateAsLastPeriodicCycle.store(false, std::memory_order_relaxed);
  beginStepWrite();
  if (frame->isNameLiteral()) {
    m_frameLiteral.store(frame->getNameText(), std::memory_order_release);
  } else {
    lockStep();
    m_frameName.assign(frame->getNameText());
    unlockStep();
    m_frameLiteral.store(nullptr, std::memory_order_release);
  }
  m_task.store(task, std::memory_order_release);
  m_frameState.store(frame->getState(), std::memory_order_release);
  endStepWrite();
}

AsyncTaskTracker::StepRecord AsyncTaskTracker::readStep() {
  StepRecord record;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const u32 before = m_stepSeq.load(std::memory_order_acquire);
    if (before & 1) {
      std::this_thread::yield();
      continue;
    }
    record.m_task = m_task.load(std::memory_order_acquire);
    record.m_frameState = m_frameState.load(std::memory_order_acquire);
    const char* literal = m_frameLiteral.load(std::memory_order_acquire);
    if (literal) {
      record.m_frameName.assign(literal);
    } else {
      lockStep();
      record.m_frameName = m_frameName;
      unlockStep();
    }
    if (m_stepSeq.load(std::memory_order_acquire) == before) break;
  }
  return record;
}

bool AsyncTaskTracker::getRunningStep(AsyncTask*& task, std::string& frameName, int& frameState) {
  if (!t_enabled) return false;
  const StepRecord step = readStep();
  if (!step.m_task) return false;
  task = step.m_task;
  frameName = step.m_frameName;
  frameState = step.m_frameState;
  return true;
}

void AsyncTaskTracker::stateDone(u64 delta) {
  if (t_verboseStates) {
    // Only the dispatch thread writes the step record, so it reads it here as it stands.
    const char* literal = m_frameLiteral.load(std::memory_order_relaxed);
    ASYNC_LOG(LogModuleCommon, InfoLevel, 0)
        << " m_priority=" << m_priority << " "
        << "task " << static_cast<const void*>(m_task.load(std::memory_order_relaxed)) << " "
        << (literal ? literal : m_frameName.c_str()) << " state "
        << m_frameState.load(std::memory_order_relaxed) << " done in " << delta << " ticks" << std::endl;
  }
  m_sameStateAsLastPeriodicCycle.store(false, std::memory_order_relaxed);
  if (m_task.load(std::memory_order_relaxed)) {
    beginStepWrite();
    m_task.store(nullptr, std::memory_order_release);
    endStepWrite();
  }
}

void AsyncTaskTracker::timerCallback(ITimer::Cookie data) {
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(static_cast<AsyncTaskPriority>(data));
  if (control) control->getTracker()->printCpuUsageString();
}

void AsyncTaskTracker::captureFrames(std::vector<TaskInfo>& infos) {
  // A frame step holds its task's lock and may create or end tasks, which take m_mutex: so the
  // report only tries task locks. Holding m_mutex keeps every registered task alive while its
  // lock is tried; a busy task is tried again in a later round, with m_mutex released in between
  // so the dispatch thread can finish its step (and nobody waits behind a mutex it keeps retaking).
  std::vector<size_t> pending;
  for (size_t i = 0; i < infos.size(); ++i) pending.push_back(i);
  for (int round = 0; round < kFrameCaptureRounds && !pending.empty(); ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kFrameCapturePauseMs));
    std::vector<size_t> stillBusy;
    Guard guard(m_mutex);
    for (size_t index : pending) {
      TaskInfo& info = infos[index];
      if (m_tasks.find(info.m_task) == m_tasks.end()) continue;  // ended meanwhile
      if (!info.m_task->tryGetCurrentFrameNameAndState(info.frameName, info.frameState)) {
        stillBusy.push_back(index);
      }
    }
    pending.swap(stillBusy);
  }
  if (pending.empty()) return;
  // Still busy after every round: a step that keeps running. Show the step being run.
  const StepRecord running = readStep();
  for (size_t index : pending) {
    TaskInfo& info = infos[index];
    if (info.m_task == running.m_task) {
      info.frameName = running.m_frameName;
      info.frameState = static_cast<u32>(running.m_frameState);
    } else {
      info.frameName = "(busy)";
    }
  }
}

void AsyncTaskTracker::printCpuUsageString() {
  if (m_sameStateAsLastPeriodicCycle.load(std::memory_order_relaxed)) {
    const StepRecord step = readStep();
    if (step.m_task) {
      ASYNC_LOG(LogModuleCommon, ErrorLevel, 3)
          << " m_priority=" << m_priority << " "
          << "task " << static_cast<const void*>(step.m_task) << " " << step.m_frameName << " state "
          << step.m_frameState << " still working" << std::endl;
    }
  }

  std::vector<TaskInfo> infos;
  {
    Guard guard(m_mutex);
    infos.reserve(m_tasks.size());
  }
  m_sameStateAsLastPeriodicCycle.store(true, std::memory_order_relaxed);

  DynamicTweaks* dynamicTweaks = DynamicTweaks::instance();
  const bool captureFramesRequested = dynamicTweaks->t_printAsyncTaskFrames.load(std::memory_order_relaxed);
  u64 deltaSum = 0;
  {
    Guard guard(m_mutex);
    for (auto& entry : m_tasks) {
      TaskInfo& info = entry.second;
      const u64 cur = entry.first->getCpuTickCount();
      info.m_curDelta = cur - info.m_prevCpuTicks;
      deltaSum += info.m_curDelta;
      info.m_prevCpuTicks = cur;
      infos.push_back(info);
    }
  }
  if (captureFramesRequested) captureFrames(infos);
  if (deltaSum == 0) return;

  std::sort(infos.begin(), infos.end());
  std::ostringstream text;
  text << " m_priority=" << m_priority << " ";
  const bool printFrames = dynamicTweaks->t_printAsyncTaskFrames.load(std::memory_order_relaxed);
  for (size_t i = 0; i < infos.size(); ++i) {
    const TaskInfo& info = infos[i];
    const u32 perc = static_cast<u32>(static_cast<u64>(info.m_curDelta) * 100ULL / deltaSum);
    if (printFrames) {
      text << "[" << i << "]" << static_cast<const void*>(info.m_task) << "=" << perc << "% "
           << " frame name " << info.frameName << " frame state " << info.frameState << " \n ";
    } else if (perc != 0) {
      text << static_cast<const void*>(info.m_task) << "=" << perc << "% ";
    }
  }
  dynamicTweaks->t_printAsyncTaskFrames.store(false, std::memory_order_relaxed);
  ASYNC_LOG(LogModuleCommon, InfoLevel, 0) << text.str() << std::endl;
}
