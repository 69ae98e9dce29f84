/*
 * Keeps a registry of the tasks of one priority and a record of the step now running, and turns
 * both into a periodic CPU report. The registry is a set of lists linked through the tasks
 * themselves, split over shards with a spin lock each, so a task has to leave through delTask
 * before it is freed. trackState publishes the current step under a sequence counter, and readStep
 * copies it from another thread. The timer leads to printCpuUsageString, which gathers tick
 * deltas, captures frame names on request and logs each task's share.
 */
#include "AsyncTaskTracker.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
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
    : m_priority(priority),
      t_verboseStates(false),
      t_enabled(true),
      m_sameStateAsLastPeriodicCycle(false),
      m_frameState(0),
      m_task(nullptr) {
  Tweaks* tweaks = Tweaks::instance();
  t_verboseStates = tweaks->boolVal("t_AsyncTaskVerboseStates", DefaultTweakValue<bool>(true, false));
  t_enabled = tweaks->boolVal("t_AsyncTaskTrackerEnable", DefaultTweakValue<bool>(true, true));
  if (t_verboseStates && !t_enabled) {
    ASYNC_SOFT_ASSERT(false, << "must enabled AsyncTaskTracker to enable verbose");
  }
  // When disabled, no timer is set and trackState and getRunningStep return early, but addTask and
  // delTask still keep the registry.
  if (t_enabled) {
    const s32 period = tweaks->intVal("t_MemShieldCheckIntervalMs", DefaultTweakValue<int>(true, 5000));
    // The cookie carries the priority, not a pointer to this tracker; timerCallback finds the
    // tracker again through the control. A zero or negative period falls back to 5000 ms.
    Singleton<ITimer, Timer>::instance()->addTimer(&AsyncTaskTracker::timerCallback,
                                                   static_cast<ITimer::Cookie>(priority),
                                                   static_cast<u32>(period > 0 ? period : 5000), false);
  }
}

// Guards m_frameName, a string that cannot be copied while it is being assigned. The lock is not
// recursive: taking it twice on one thread would spin forever.
void AsyncTaskTracker::lockStep() {
  while (m_stepLock.test_and_set(std::memory_order_acquire)) {
    std::this_thread::yield();
  }
}

// The shard depends on the address alone, so addTask and delTask agree on it for the life of a
// task. The mask works only if kRegistryShards is a power of two. With 16 shards, for example,
// address 0x1240 gives 0x49, then 0x49 ^ 0x4 = 0x4d, which is shard 13.
AsyncTaskTracker::RegistryShard& AsyncTaskTracker::shardOf(const AsyncTask* task, int* index) {
  // Tasks are larger than 64 bytes: the bits above the allocation granule spread neighbours.
  const uintptr_t bits = reinterpret_cast<uintptr_t>(task) >> 6;
  *index = static_cast<int>((bits ^ (bits >> 4) ^ (bits >> 8)) & (kRegistryShards - 1));
  return m_shards[*index];
}

void AsyncTaskTracker::addTask(AsyncTask* task) {
  int index;
  RegistryShard& shard = shardOf(task, &index);
  bool ret;
  {
    std::lock_guard<infra_internal::SpinLock> lock(shard.m_lock);
    // A negative m_trackerShard marks a task that is in no list. Adding one twice leaves the links
    // alone and only raises the assertion below.
    ret = task->m_trackerShard < 0;
    if (ret) {
      task->m_trackerShard = index;
      task->m_trackerPrev = nullptr;
      task->m_trackerNext = shard.m_head;
      if (shard.m_head) shard.m_head->m_trackerPrev = task;
      shard.m_head = task;
      // With a zero baseline, the first report after this counts all the ticks the task has on its
      // counter.
      task->m_trackerPrevCpuTicks = 0;
      ++shard.m_count;
    }
  }
  ASYNC_SOFT_ASSERT(ret, << " m_priority=" << m_priority << " "
                         << "task " << static_cast<const void*>(task) << " already in the list");
}

// Waits for the shard lock, so a task cannot leave while a report walks its shard. That is what
// keeps the walked tasks alive. A second removal finds -1 in m_trackerShard and changes no links.
void AsyncTaskTracker::delTask(AsyncTask* task) {
  int index;
  RegistryShard& shard = shardOf(task, &index);
  size_t ret = 0;
  {
    std::lock_guard<infra_internal::SpinLock> lock(shard.m_lock);
    if (task->m_trackerShard == index) {
      // A task without a predecessor is the head of its list, so the head moves on instead.
      if (task->m_trackerPrev) {
        task->m_trackerPrev->m_trackerNext = task->m_trackerNext;
      } else {
        shard.m_head = task->m_trackerNext;
      }
      if (task->m_trackerNext) task->m_trackerNext->m_trackerPrev = task->m_trackerPrev;
      task->m_trackerPrev = nullptr;
      task->m_trackerNext = nullptr;
      task->m_trackerShard = -1;
      --shard.m_count;
      ret = 1;
    }
  }
  ASYNC_SOFT_ASSERT(ret == 1, << " m_priority=" << m_priority << " "
                              << "task " << static_cast<const void*>(task) << " not found in the list");
}

// Shards are locked one after another, so the sum may be out of date when tasks come and go
// meanwhile. The report uses it only as a size to reserve.
size_t AsyncTaskTracker::taskCount() {
  size_t count = 0;
  for (RegistryShard& shard : m_shards) {
    std::lock_guard<infra_internal::SpinLock> lock(shard.m_lock);
    count += shard.m_count;
  }
  return count;
}

// The visitor runs with a shard lock held, so it must be short and must not add or end tasks.
void AsyncTaskTracker::forEachTask(const std::function<void(AsyncTask*)>& visit) {
  for (RegistryShard& shard : m_shards) {
    std::lock_guard<infra_internal::SpinLock> lock(shard.m_lock);
    for (AsyncTask* task = shard.m_head; task; task = task->m_trackerNext) visit(task);
  }
}

// Appends one entry per listed task and returns the sum of their deltas, the base for the
// percentages. Each call also moves the baselines, so the deltas cover the time since the previous
// call: a counter at 900 with a baseline of 600 yields 300, and the next call starts from 900.
u64 AsyncTaskTracker::gatherTasks(std::vector<TaskInfo>& infos) {
  u64 deltaSum = 0;
  for (RegistryShard& shard : m_shards) {
    std::lock_guard<infra_internal::SpinLock> lock(shard.m_lock);
    for (AsyncTask* task = shard.m_head; task; task = task->m_trackerNext) {
      TaskInfo info(task);
      const u64 cur = task->getCpuTickCount();
      info.m_curDelta = cur - task->m_trackerPrevCpuTicks;
      info.m_prevCpuTicks = cur;
      task->m_trackerPrevCpuTicks = cur;
      deltaSum += info.m_curDelta;
      infos.push_back(info);
    }
  }
  // Shard order means nothing to a reader, so entries go by address. std::less gives a total order
  // even for pointers to unrelated objects, which a plain < does not promise.
  std::sort(infos.begin(), infos.end(), [](const TaskInfo& a, const TaskInfo& b) {
    return std::less<const AsyncTask*>()(a.m_task, b.m_task);
  });
  return deltaSum;
}

void AsyncTaskTracker::trackState(AsyncTask* task, std::string& frameName, int frameState) {
  if (!t_enabled) return;
  // Tells the next report that a step has started since the last one, so it does not log "still
  // working".
  m_sameStateAsLastPeriodicCycle.store(false, std::memory_order_relaxed);
  beginStepWrite();
  lockStep();
  m_frameName = frameName;
  unlockStep();
  // A null literal sends readers to m_frameName, which was filled just before.
  m_frameLiteral.store(nullptr, std::memory_order_release);
  m_task.store(task, std::memory_order_release);
  m_frameState.store(frameState, std::memory_order_release);
  endStepWrite();
}

void AsyncTaskTracker::copyFrameName(const AsyncFrame* frame) {
  lockStep();
  m_frameName.assign(frame->getNameText());
  unlockStep();
  m_frameLiteral.store(nullptr, std::memory_order_release);
}

// Retries until the sequence number is even and the same before and after the reads, so that
// fields of two steps are not mixed. The attempts are bounded, so a reader cannot hang here; once
// they run out, the result is only a best effort.
AsyncTaskTracker::StepRecord AsyncTaskTracker::readStep() {
  StepRecord record;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const u32 before = m_stepSeq.load(std::memory_order_acquire);
    // An odd number means a write is under way.
    if (before & 1) {
      std::this_thread::yield();
      continue;
    }
    record.m_task = m_task.load(std::memory_order_acquire);
    record.m_frameState = m_frameState.load(std::memory_order_acquire);
    const char* literal = m_frameLiteral.load(std::memory_order_acquire);
    if (!record.m_task) {
      // Between steps the record holds no name.
      record.m_frameName.clear();
    } else if (literal) {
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

// Leaves the output arguments untouched when it returns false, which happens when tracking is off
// or no step is running.
bool AsyncTaskTracker::getRunningStep(AsyncTask*& task, std::string& frameName, int& frameState) {
  if (!t_enabled) return false;
  const StepRecord step = readStep();
  if (!step.m_task) return false;
  task = step.m_task;
  frameName = step.m_frameName;
  frameState = step.m_frameState;
  return true;
}

// Reads m_frameName without the step lock, so it belongs on the thread that writes the step
// record.
void AsyncTaskTracker::logStepDone(u64 delta) {
  const char* literal = m_frameLiteral.load(std::memory_order_relaxed);
  ASYNC_LOG(LogModuleCommon, InfoLevel, 0)
      << " m_priority=" << m_priority << " "
      << "task " << static_cast<const void*>(m_task.load(std::memory_order_relaxed)) << " "
      << (literal ? literal : m_frameName.c_str()) << " state "
      << m_frameState.load(std::memory_order_relaxed) << " done in " << delta << " ticks" << std::endl;
}

void AsyncTaskTracker::timerCallback(ITimer::Cookie data) {
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(static_cast<AsyncTaskPriority>(data));
  if (control) control->getTracker()->printCpuUsageString();
}

void AsyncTaskTracker::captureFrames(std::vector<TaskInfo>& infos) {
  // A frame step holds its task's lock and may create or end tasks, which take a shard lock: so
  // the report only tries task locks. Holding the shard lock keeps every task of the shard alive
  // while its lock is tried; a busy task is tried again in a later round, with the shard locks
  // released in between so the dispatch thread can finish its step. A task that ended meanwhile
  // is no longer in its shard and is skipped.
  std::unordered_map<const AsyncTask*, size_t> pending;
  pending.reserve(infos.size());
  // The addresses collected earlier serve only as keys here. Tasks are reached through the shard
  // lists, because one of the collected tasks may have ended since.
  for (size_t i = 0; i < infos.size(); ++i) pending.emplace(infos[i].m_task, i);
  for (int round = 0; round < kFrameCaptureRounds && !pending.empty(); ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kFrameCapturePauseMs));
    std::unordered_map<const AsyncTask*, size_t> stillBusy;
    asynctask_internal::TaskLock::OtherHolderScope otherHolder;
    for (RegistryShard& shard : m_shards) {
      std::lock_guard<infra_internal::SpinLock> lock(shard.m_lock);
      for (AsyncTask* task = shard.m_head; task; task = task->m_trackerNext) {
        auto it = pending.find(task);
        if (it == pending.end()) continue;
        TaskInfo& info = infos[it->second];
        if (!task->tryGetCurrentFrameNameAndState(info.frameName, info.frameState)) {
          stillBusy.emplace(task, it->second);
        }
      }
    }
    // Only busy tasks go into the next round. Ended ones drop out as well, since they were not met
    // in any shard. With 20 rounds there are at most 19 pauses of 2 ms, about 38 ms of sleep.
    pending.swap(stillBusy);
  }
  if (pending.empty()) return;
  // Still busy after every round: a step that keeps running. Show the step being run.
  const StepRecord running = readStep();
  for (const auto& entry : pending) {
    TaskInfo& info = infos[entry.second];
    // Only one task can match the running step; the others get a placeholder.
    if (info.m_task == running.m_task) {
      info.frameName = running.m_frameName;
      info.frameState = static_cast<u32>(running.m_frameState);
    } else {
      info.frameName = "(busy)";
    }
  }
}

void AsyncTaskTracker::printCpuUsageString() {
  // The flag is set by each report and cleared by trackState. If it is still set, no step has
  // started for a whole period, and a task in the record means that its step has been running all
  // that time.
  if (m_sameStateAsLastPeriodicCycle.load(std::memory_order_relaxed)) {
    const StepRecord step = readStep();
    if (step.m_task) {
      ASYNC_LOG(LogModuleCommon, ErrorLevel, 3)
          << " m_priority=" << m_priority << " "
          << "task " << static_cast<const void*>(step.m_task) << " " << step.m_frameName << " state "
          << step.m_frameState << " still working" << std::endl;
    }
  }

  // One report at a time, since gatherTasks moves the baselines that the deltas are taken from.
  Guard report(m_mutex);
  std::vector<TaskInfo> infos;
  infos.reserve(taskCount());
  m_sameStateAsLastPeriodicCycle.store(true, std::memory_order_relaxed);

  DynamicTweaks* dynamicTweaks = DynamicTweaks::instance();
  const bool captureFramesRequested = dynamicTweaks->t_printAsyncTaskFrames.load(std::memory_order_relaxed);
  const u64 deltaSum = gatherTasks(infos);
  if (captureFramesRequested) captureFrames(infos);
  // Avoids dividing by zero below. A request for frames stays set in this case and is served by a
  // later report that sees some CPU use.
  if (deltaSum == 0) return;

  // Stable: tasks with equal shares stay in address order.
  std::stable_sort(infos.begin(), infos.end());
  std::ostringstream text;
  text << " m_priority=" << m_priority << " ";
  const bool printFrames = dynamicTweaks->t_printAsyncTaskFrames.load(std::memory_order_relaxed);
  for (size_t i = 0; i < infos.size(); ++i) {
    const TaskInfo& info = infos[i];
    // Rounded down: with a sum of 400, a delta of 100 shows as 25% and a delta of 3 as 0%. Tasks
    // at 0% are left out unless frames are printed.
    const u32 perc = static_cast<u32>(static_cast<u64>(info.m_curDelta) * 100ULL / deltaSum);
    if (printFrames) {
      text << "[" << i << "]" << static_cast<const void*>(info.m_task) << "=" << perc << "% "
           << " frame name " << info.frameName << " frame state " << info.frameState << " \n ";
    } else if (perc != 0) {
      text << static_cast<const void*>(info.m_task) << "=" << perc << "% ";
    }
  }
  // A request for frames is good for one printed report. The setting is shared, so this clears it
  // for the trackers of other priorities too.
  dynamicTweaks->t_printAsyncTaskFrames.store(false, std::memory_order_relaxed);
  ASYNC_LOG(LogModuleCommon, InfoLevel, 0) << text.str() << std::endl;
}
