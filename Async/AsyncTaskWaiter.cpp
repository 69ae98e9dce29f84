// Task sleep over one-shot timers of the timer service, one timer per millisecond of wake-ups.
#include "AsyncTaskWaiter.h"

#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "Log.h"
#include "TrackedAlloc.h"

template class Singleton<AsyncTaskWaiter, AsyncTaskWaiter>;

namespace {
constexpr u64 kNsPerMs = 1000000ULL;
}

RcStatus AsyncTaskWaiter::wait(AsyncTask* task, u32 ms, RcStatus postRc) {
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3)
      << "task " << static_cast<const void*>(task) << " is going to sleep "
      << " ms=" << ms << " " << std::endl;
  WaiterInfo* info = ASYNC_NEW(WaiterInfo, "WaiterInfo", task, postRc);
  ITimer* timer = Singleton<ITimer, Timer>::instance();
  const u64 nowNs = timer->getTimestampNano();
  // The first millisecond boundary strictly after the sleep's end: every sleep of the batch has
  // ended when it fires.
  const u64 wakeMs = (nowNs + ms * kNsPerMs) / kNsPerMs + 1;
  bool newBatch;
  {
    Guard guard(m_lock);
    Batch& batch = m_batches[wakeMs];
    newBatch = batch.m_first == nullptr;
    if (newBatch) {
      batch.m_first = info;
    } else {
      batch.m_last->m_next = info;
    }
    batch.m_last = info;
  }
  if (newBatch) {
    // Rounded up, so the timer (which counts from its own, later, reading of the clock) never
    // fires before wakeMs; a batch whose moment has passed already fires at once.
    const u64 wakeNs = wakeMs * kNsPerMs;
    const u64 delayMs = wakeNs > nowNs ? (wakeNs - nowNs + kNsPerMs - 1) / kNsPerMs : 0;
    timer->addTimer(&AsyncTaskWaiter::TimerCallback, static_cast<ITimer::Cookie>(wakeMs),
                    static_cast<u32>(delayMs), true);
  }
  return RC_WAIT;
}

void AsyncTaskWaiter::TimerCallback(ITimer::Cookie cookie) {
  AsyncTaskWaiter* self = instance();
  WaiterInfo* info = nullptr;
  {
    Guard guard(self->m_lock);
    auto it = self->m_batches.find(static_cast<u64>(cookie));
    if (it == self->m_batches.end()) return;
    info = it->second.m_first;
    self->m_batches.erase(it);
  }
  while (info) {
    WaiterInfo* next = info->m_next;
    AsyncTask* task = info->m_task;
    ASYNC_LOG(LogModuleCommon, InfoLevel, 3)
        << "sleep of task " << static_cast<const void*>(task) << " done" << std::endl;
    AsyncTaskControlPriority::getControl(task->m_priority)
        ->enqueueToReadyQueue(task, AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, info->m_rc);
    ASYNC_DELETE(info);
    info = next;
  }
}
