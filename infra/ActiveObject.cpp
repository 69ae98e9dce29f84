// ActiveObject: a queue of StatusActions under m_queueMutex, drained by the worker threads that
// open() starts. A worker takes one action at a time and runs it without the lock; an idle worker
// polls the queue's size for a few microseconds before it sleeps, and a producer (or a worker
// that leaves actions behind in the queue) wakes a sleeping worker only when more actions are
// queued than workers are polling. (m_spinningWorkers is changed outside the lock but read by
// the producer under it; a worker re-checks the queue under the lock after polling, so an action
// queued while it stopped polling is never left behind.) After
// stopWorkers() set m_stopping, nothing is queued any more and workers leave their loop; the
// actions still queued are completed with RC_ABORTED outside the lock.
#include "ActiveObject.h"

#include <immintrin.h>

#include <limits>
#include <vector>

void ActiveObject::StatusAction::exec() { setFutureResult(execSync()); }

void ActiveObject::StatusAction::setFutureResult(RcStatus rc) {
  // Whoever the future wakes may free this action at once, so set() runs on a local copy and
  // nothing of *this is touched after it.
  FutureStatus future = m_future;
  if (future.empty()) return;
  future.set(rc);
}

ActiveObject::ActiveObject(u32 queues, const char* name, bool startStopped, u32 maxQueueSize, bool& flag)
    : m_name(name ? name : ""),
      m_maxQueueSize(maxQueueSize),
      m_flag(flag),
      m_stopping(false),
      m_nextThreadIndex(0) {
  (void)queues;
  (void)startStopped;
}

std::string ActiveObject::getTypeName() { return ThreadWrapper::getTypeName(); }

ActiveObject::~ActiveObject() { stopWorkers(); }

void ActiveObject::run() {
  u32 index;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    index = m_nextThreadIndex++;
  }
  executingThreadStarted(index);
  std::unique_lock<std::mutex> lock(m_queueMutex);
  while (true) {
    if (m_queue.empty() && !m_stopping) {
      // Poll briefly before sleeping: actions often come in streams, and a worker that is awake
      // spares the producer the wake-up system call.
      m_spinningWorkers.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      for (int i = 0; i < kSpinIterations && m_queuedCount.load(std::memory_order_relaxed) == 0; ++i)
        _mm_pause();
      lock.lock();
      m_spinningWorkers.fetch_sub(1, std::memory_order_relaxed);
      while (m_queue.empty() && !m_stopping) {
        ++m_sleepingWorkers;
        m_queueCond.wait(lock);
        --m_sleepingWorkers;
      }
    }
    if (m_stopping) return;
    StatusAction* action = m_queue.front();
    m_queue.pop_front();
    m_queuedCount.store(m_queue.size(), std::memory_order_relaxed);
    // More work queued than polling workers to take it: wake a sleeper, so that queued actions
    // run side by side rather than one after another behind this one.
    wakeWorkerIfNeededLocked();
    lock.unlock();
    action->exec();
    lock.lock();
  }
}

void ActiveObject::wakeWorkerIfNeededLocked() {
  if (m_sleepingWorkers > 0 &&
      m_queue.size() > static_cast<size_t>(m_spinningWorkers.load(std::memory_order_relaxed))) {
    m_queueCond.notify_one();
  }
}

u32 ActiveObject::getAvailableEmptySlots() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  if (m_maxQueueSize == 0) return std::numeric_limits<u32>::max();
  return m_queue.size() >= m_maxQueueSize ? 0 : m_maxQueueSize - static_cast<u32>(m_queue.size());
}

FutureStatus ActiveObject::addStatusAction(StatusAction* action, u32 flags) {
  (void)flags;
  FutureStatus future;
  action->setFuture(future);
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (!m_stopping) {
      m_queue.push_back(action);
      m_queuedCount.store(m_queue.size(), std::memory_order_relaxed);
      // A polling worker will take it; otherwise wake a sleeping one.
      wakeWorkerIfNeededLocked();
      return future;
    }
  }
  action->setFutureResult(RC_ABORTED);
  return future;
}

size_t ActiveObject::queuedActions() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  return m_queue.size();
}

void ActiveObject::stopWorkers() {
  std::deque<StatusAction*> abandoned;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_stopping = true;
    abandoned.swap(m_queue);
    m_queuedCount.store(0, std::memory_order_relaxed);
    m_queueCond.notify_all();
  }
  for (StatusAction* action : abandoned) action->setFutureResult(RC_ABORTED);
  waitForThreadsToEnd();
}
