#include "AsyncTaskSync.h"

#include <cstdint>
#include <iterator>

#include "Assert.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "Log.h"
#include "SyncOverAsyncHelper.h"
#include "Timer.h"

namespace {

AsyncTaskControl* controlOf(AsyncTaskPriority priority) {
  return AsyncTaskControlPriority::getControl(priority);
}

// Deadline of a wait starting now.
u64 deadlineFor(u64 timeout) {
  if (timeout == ITimer::NEVER) return ITimer::NEVER;
  return deadlineAfterMs(Singleton<ITimer, Timer>::instance()->getTimestampMs(), timeout);
}

// Whether any task of the list still waits with a deadline. Caller holds the list owner's lock.
bool hasTimedWaiter(const AsyncTaskControl::ListType& list) {
  for (AsyncTask* task : list) {
    if (task->m_endTimeForWaitingOperation != ITimer::NEVER) return true;
  }
  return false;
}

// Pointer comparison only: a task that is not in the list may already be freed.
bool listHolds(const AsyncTaskControl::ListType& list, const AsyncTask* task) {
  for (const AsyncTask* parked : list) {
    if (parked == task) return true;
  }
  return false;
}

// One timer pass over a waiter list, in a single walk: the expired waiters are moved, in list
// order, to a local list, and the control times each out from the front of that list, where it
// finds it at once. (Timing them out in place makes the control search the list from its front
// for each one.) Calls onTimedOut for each task resumed with RC_TIME_OUT. Caller holds the
// list owner's lock.
template <class OnTimedOut>
void timeOutExpiredWaiters(AsyncTaskControl* control, AsyncTaskControl::ListType& list,
                           AsyncTaskQueue::AsyncTaskQueueID queueID, OnTimedOut onTimedOut) {
  // Read before the control reads its own clock (monotonic), so every waiter found expired
  // here is expired for the control too.
  const u64 now = Singleton<ITimer, Timer>::instance()->getTimestampMs();
  AsyncTaskControl::ListType expired("localAsyncTasksQ");
  for (auto it = list.begin(); it != list.end();) {
    AsyncTask* task = *it;
    if (task->m_endTimeForWaitingOperation < now) {
      it = list.erase(it);
      expired.push_back(task);
    } else {
      ++it;
    }
  }
  while (!expired.empty()) {
    AsyncTask* task = expired.front();
    if (control->cancelWaiter(nullptr, &expired, queueID) != RC_SUCCESS) break;
    onTimedOut(task);
  }
  // Not reached with a monotonic clock; keeps the tasks parked rather than lost if it were.
  while (!expired.empty()) {
    AsyncTask* task = expired.back();
    expired.pop_back();
    list.push_front(task);
  }
}

bool validatePriority(AsyncTaskPriority priority) {
  return AsyncTaskControlPriority::validatePriority(priority);
}

AsyncTaskPriority checkedPriority(AsyncTaskPriority priority) {
  return asynctask_internal::checkedPriority(priority, "AsyncTaskSync ");
}

}  // namespace

// A primitive or a pool keeps its priority for life and reaches its control through it: a bad one
// would leave it without a control. It is reported where the object is made and replaced by
// Normal, as getControl's own check falls back to no control rather than stopping the process.
AsyncTaskPriority asynctask_internal::checkedPriority(AsyncTaskPriority priority, const char* family) {
  if (validatePriority(priority)) return priority;
  ASYNC_SOFT_ASSERT(validatePriority(priority), << family << "invalid priority, using Normal"
                                                << " priority=" << priority << " ");
  return Normal;
}

void validateAsyncTaskPriority(AsyncTaskPriority validationPriority, AsyncTask* asyncTask) {
  // The priorities are compared first: the configuration is read only when a mismatch is seen.
  if (!asyncTask || asyncTask->m_priority == validationPriority) return;
  if (!AsyncTaskControlPriority::shouldAssertOnAsyncTaskPriorityMismatch()) return;
  ASYNC_SOFT_ASSERT(validationPriority == asyncTask->m_priority,
                    << "AsyncTaskSync "
                    << "wrong priority supplied"
                    << " validationPriority=" << validationPriority << " "
                    << " asyncTask->m_priority=" << asyncTask->m_priority << " ");
}

// ---------------------------------------------------------------------------------------------
// AsyncTaskSem

AsyncTaskSem::AsyncTaskSem(AsyncTaskPriority priority, u32 count)
    : m_asyncTasksQ("AsyncTaskSemQ"),
      m_counter(count),
      m_maxCount(0),
      m_priority(checkedPriority(priority)),
      m_parkedGuards(nullptr) {}

AsyncTaskSem::~AsyncTaskSem() {
  {
    Guard guard(m_lock);
    ASYNC_SOFT_ASSERT(m_asyncTasksQ.empty(), );
    // Guards of tasks left parked must not reach us through their link any more.
    while (m_parkedGuards) {
      AsyncTaskSemForDummies* guardWait = m_parkedGuards;
      m_parkedGuards = guardWait->m_nextParkedGuard;
      guardWait->m_nextParkedGuard = nullptr;
      guardWait->m_asyncTask.store(nullptr, std::memory_order_relaxed);
    }
  }
  // Blocks until a timer pass has dropped us; after it returns timerCalled is never called again.
  controlOf(m_priority)->removeFromTimer(this);
}

RcStatus AsyncTaskSem::decrement(AsyncTask* asyncTask, u64 timeout) {
  Guard guard(m_lock);
  if (m_counter > 0) {
    --m_counter;
    return RC_SUCCESS;
  }
  ASYNC_FATAL_ASSERT(asyncTask != nullptr);
  validateAsyncTaskPriority(m_priority, asyncTask);
  AsyncTaskControl* control = controlOf(m_priority);
  // The deadline is written before the task becomes visible to the timer pass, which reads it
  // under m_lock too.
  asyncTask->m_endTimeForWaitingOperation = deadlineFor(timeout);
  control->enqueue(asyncTask, &m_asyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM);
  if (timeout != ITimer::NEVER) control->addToTimer(this);
  return RC_WAIT;
}

RcStatus AsyncTaskSem::increment(u32 incrementCount, u32* prevCount) {
  Guard guard(m_lock);
  if (prevCount) *prevCount = m_counter;
  // In 64 bits: a 32-bit sum could wrap below the limit and let the increment through.
  const u64 sum = static_cast<u64>(m_counter) + incrementCount;
  if (m_maxCount != 0) {
    if (sum > m_maxCount) return RC_ERROR;
  } else if (sum > UINT32_MAX) {
    ASYNC_SOFT_ASSERT(sum <= UINT32_MAX, << "AsyncTaskSync "
                                         << "counter would wrap"
                                         << " m_counter=" << m_counter << " "
                                         << " incrementCount=" << incrementCount << " ");
    return RC_ERROR;
  }

  AsyncTaskControl* control = controlOf(m_priority);
  ListType localAsyncTasksQ("localAsyncTasksQ");
  if (m_counter > 0) {
    m_counter += incrementCount;
  } else {
    u32 left = incrementCount;
    while (left > 0) {
      AsyncTask* task = control->dequeue(&m_asyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM);
      if (!task) break;
      validateAsyncTaskPriority(m_priority, task);
      if (m_parkedGuards) forgetGuardWait(task);
      control->enqueue(task, &localAsyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__USER);
      --left;
    }
    m_counter = left;
  }
  // Readied in arrival order while m_lock is still held, so a concurrent cancel or time-out
  // cannot find them any more.
  control->dispatchWaiters(&localAsyncTasksQ);
  return RC_SUCCESS;
}

void AsyncTaskSem::decrementSync() {
  const u64 never = ITimer::NEVER;
  runSyncAt(m_priority, this, &AsyncTaskSem::decrement, never);
}

RcStatus AsyncTaskSem::decrementSync(u64 timeout) {
  // The helper task must be of our priority: a task of another class would be released into our
  // class's ready queue and run on a dispatch thread that is not its own.
  return runSyncAt(m_priority, this, &AsyncTaskSem::decrement, timeout);
}

int AsyncTaskSem::modifyMaxCount(u32 maxCount, u32 /*flags*/) {
  Guard guard(m_lock);
  if (maxCount == 0) {
    m_maxCount = 0;
    return 0;
  }
  if (m_counter > maxCount) return 1;
  m_maxCount = maxCount;
  return 0;
}

bool AsyncTaskSem::isParkedHere(AsyncTask* asyncTask) const { return listHolds(m_asyncTasksQ, asyncTask); }

RcStatus AsyncTaskSem::cancel(AsyncTask* asyncTask) {
  // A null task would make the control's cancel run a time-out scan instead.
  if (!asyncTask) return RC_OBJECT_DOESNT_EXIST;
  Guard guard(m_lock);
  // Only a task found parked is known to be alive: the caller's may have been granted and freed.
  if (!isParkedHere(asyncTask)) return RC_OBJECT_DOESNT_EXIST;
  validateAsyncTaskPriority(m_priority, asyncTask);
  RcStatus rc =
      controlOf(m_priority)->cancelWaiter(asyncTask, &m_asyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM);
  if (rc == RC_SUCCESS && m_parkedGuards) forgetGuardWait(asyncTask);
  return rc;
}

void AsyncTaskSem::cancelAll() {
  Guard guard(m_lock);
  AsyncTaskControl* control = controlOf(m_priority);
  while (!m_asyncTasksQ.empty()) {
    AsyncTask* task = m_asyncTasksQ.front();
    validateAsyncTaskPriority(m_priority, task);
    if (m_parkedGuards) forgetGuardWait(task);
    RcStatus rc = control->cancelWaiter(task, &m_asyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM);
    ASYNC_SOFT_ASSERT(rc == RC_SUCCESS, << " rc=" << static_cast<int>(rc) << " ");
  }
}

bool AsyncTaskSem::timerCalled(u64 /*now*/) {
  Guard guard(m_lock);
  timeOutExpiredWaiters(controlOf(m_priority), m_asyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM,
                        [this](AsyncTask* task) {
                          if (m_parkedGuards) forgetGuardWait(task);
                        });
  return hasTimedWaiter(m_asyncTasksQ);
}

RcStatus AsyncTaskSem::decrementForGuard(AsyncTaskSemForDummies* guardWait, AsyncTask* asyncTask) {
  Guard guard(m_lock);
  if (m_counter > 0) {
    --m_counter;
    return RC_SUCCESS;
  }
  ASYNC_FATAL_ASSERT(asyncTask != nullptr);
  validateAsyncTaskPriority(m_priority, asyncTask);
  AsyncTaskControl* control = controlOf(m_priority);
  asyncTask->m_endTimeForWaitingOperation = ITimer::NEVER;
  control->enqueue(asyncTask, &m_asyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM);
  guardWait->m_asyncTask.store(asyncTask, std::memory_order_relaxed);
  guardWait->m_nextParkedGuard = m_parkedGuards;
  m_parkedGuards = guardWait;
  return RC_WAIT;
}

RcStatus AsyncTaskSem::cancelForGuard(AsyncTaskSemForDummies* guardWait) {
  Guard guard(m_lock);
  // Still set only while the task is parked here, so the task is alive.
  AsyncTask* task = guardWait->m_asyncTask.load(std::memory_order_relaxed);
  if (!task) return RC_OBJECT_DOESNT_EXIST;
  validateAsyncTaskPriority(m_priority, task);
  forgetGuardWait(task);
  return controlOf(m_priority)->cancelWaiter(task, &m_asyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM);
}

void AsyncTaskSem::unlinkGuard(AsyncTaskSemForDummies* guardWait) {
  Guard guard(m_lock);
  for (AsyncTaskSemForDummies** link = &m_parkedGuards; *link; link = &(*link)->m_nextParkedGuard) {
    if (*link == guardWait) {
      *link = guardWait->m_nextParkedGuard;
      break;
    }
  }
  guardWait->m_nextParkedGuard = nullptr;
  guardWait->m_asyncTask.store(nullptr, std::memory_order_relaxed);
}

void AsyncTaskSem::forgetGuardWait(AsyncTask* asyncTask) {
  // Few guards wait on one semaphore at a time; the walk costs nothing when none does.
  for (AsyncTaskSemForDummies** link = &m_parkedGuards; *link; link = &(*link)->m_nextParkedGuard) {
    AsyncTaskSemForDummies* guardWait = *link;
    if (guardWait->m_asyncTask.load(std::memory_order_relaxed) == asyncTask) {
      *link = guardWait->m_nextParkedGuard;
      guardWait->m_nextParkedGuard = nullptr;
      guardWait->m_asyncTask.store(nullptr, std::memory_order_relaxed);
      return;
    }
  }
}

u32 AsyncTaskSem::getCounter() {
  Guard guard(m_lock);
  return m_counter;
}

u32 AsyncTaskSem::getMaxCount() {
  Guard guard(m_lock);
  return m_maxCount;
}

size_t AsyncTaskSem::getWaitersCount() {
  Guard guard(m_lock);
  return m_asyncTasksQ.size();
}

// ---------------------------------------------------------------------------------------------
// AsyncTaskMutex

AsyncTaskMutex::AsyncTaskMutex(AsyncTaskPriority priority) : AsyncTaskSem(priority, 1) { m_maxCount = 1; }

AsyncTaskMutex::~AsyncTaskMutex() {
  // Leave the timer before the base destructor runs: the timer thread may still be calling
  // timerCalled through our vtable while ~AsyncTaskSem would already be rewriting it.
  controlOf(m_priority)->removeFromTimer(this);
}

// ---------------------------------------------------------------------------------------------
// AsyncTaskSemForDummies

AsyncTaskSemForDummies::AsyncTaskSemForDummies(AsyncTaskSem* sem)
    : m_sem(sem), m_wasDecremeted(false), m_asyncTask(nullptr), m_nextParkedGuard(nullptr) {}

AsyncTaskSemForDummies::~AsyncTaskSemForDummies() {
  Guard guard(m_lock);
  ASYNC_SOFT_ASSERT(!m_wasDecremeted, );
  // A wait left parked must not keep a link to this guard in the semaphore.
  if (m_asyncTask.load(std::memory_order_relaxed)) m_sem->unlinkGuard(this);
}

RcStatus AsyncTaskSemForDummies::decrement(AsyncTask* asyncTask, bool mightBeAlreadyTaken) {
  if (!m_sem) return RC_SUCCESS;
  Guard guard(m_lock);
  if (m_wasDecremeted) {
    if (mightBeAlreadyTaken) return RC_SUCCESS;
    ASYNC_SOFT_ASSERT(false, );
    // The earlier wait, if still parked, is no longer this guard's to abort.
    if (m_asyncTask.load(std::memory_order_relaxed)) m_sem->unlinkGuard(this);
  }
  m_wasDecremeted = true;
  return m_sem->decrementForGuard(this, asyncTask);
}

void AsyncTaskSemForDummies::increment() {
  if (!m_sem) return;
  Guard guard(m_lock);
  if (!m_wasDecremeted) return;
  m_wasDecremeted = false;
  // Given back while still parked: that wait is no longer this guard's.
  if (m_asyncTask.load(std::memory_order_relaxed)) m_sem->unlinkGuard(this);
  RcStatus rc = m_sem->increment(1, nullptr);
  ASYNC_SOFT_ASSERT(rc == RC_SUCCESS, << " rc=" << static_cast<int>(rc) << " ");
}

void AsyncTaskSemForDummies::abortWait() {
  if (!m_sem) return;
  Guard guard(m_lock);
  if (!m_wasDecremeted) return;
  // A task that already has its unit is not parked: the mark stays so increment gives it back.
  if (m_sem->cancelForGuard(this) == RC_SUCCESS) m_wasDecremeted = false;
}

bool AsyncTaskSemForDummies::isDecremented() {
  Guard guard(m_lock);
  return m_wasDecremeted;
}

// ---------------------------------------------------------------------------------------------
// AsyncTaskRW

const u32 AsyncTaskRW::EXCLUSIVE_HOLDER;

AsyncTaskRW::AsyncTaskRW(AsyncTaskPriority priority)
    : m_asyncTasksQ("AsyncTaskRWQ"),
      m_holderCount(0),
      m_writeHolderAsyncTask(nullptr),
      m_priority(checkedPriority(priority)) {}

AsyncTaskRW::~AsyncTaskRW() {
  // A task granted the lock by release() may destroy it at once: wait until that release() has
  // given m_lock back.
  Guard guard(m_lock);
}

AsyncTask* AsyncTaskRW::getTopQueue(ListType* asyncTasksQ, AsyncTaskQueue::AsyncTaskQueueID /*queueID*/) {
  return asyncTasksQ->empty() ? nullptr : asyncTasksQ->front();
}

RcStatus AsyncTaskRW::acquire(u32 flags, AsyncTask* asyncTask) {
  const bool exclusive = (flags & RW_FLAG_EXCLUSIVE) != 0;
  Guard guard(m_lock);
  if (exclusive) {
    if (m_holderCount == 0) {
      m_holderCount = EXCLUSIVE_HOLDER;
      m_writeHolderAsyncTask = asyncTask;
      return RC_SUCCESS;
    }
  } else if (m_holderCount <= EXCLUSIVE_HOLDER - 2 &&
             !getTopQueue(&m_asyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__RWLOCK)) {
    ++m_holderCount;
    return RC_SUCCESS;
  }
  if (flags & RW_FLAG_TRY) return RC_ERROR;
  ASYNC_FATAL_ASSERT(asyncTask != nullptr);

  // A deadline left by an earlier timed wait elsewhere must not make this wait look timed.
  asyncTask->m_endTimeForWaitingOperation = ITimer::NEVER;
  // The mode travels with the task: release() reads it to decide how far a grant reaches.
  if (exclusive) {
    asyncTask->resetFlag(ASYNC_TASK_FLAG_RW_READER);
  } else {
    asyncTask->setFlag(ASYNC_TASK_FLAG_RW_READER);
  }
  validateAsyncTaskPriority(m_priority, asyncTask);
  controlOf(m_priority)->enqueue(asyncTask, &m_asyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__RWLOCK);
  return RC_WAIT;
}

void AsyncTaskRW::release() {
  Guard guard(m_lock);
  ASYNC_FATAL_ASSERT(m_holderCount > 0);
  if (m_holderCount != EXCLUSIVE_HOLDER) {
    if (--m_holderCount > 0) return;
  } else {
    m_holderCount = 0;
    m_writeHolderAsyncTask = nullptr;
  }

  ListType localAsyncTasksQ("localAsyncTasksQ");
  AsyncTaskControl* control = controlOf(m_priority);
  for (;;) {
    AsyncTask* head = getTopQueue(&m_asyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__RWLOCK);
    if (!head) break;
    bool last = false;
    if (head->getFlag() & ASYNC_TASK_FLAG_RW_READER) {
      ++m_holderCount;
    } else {
      if (m_holderCount != 0) break;  // readers were just granted; the writer stays at the head
      m_holderCount = EXCLUSIVE_HOLDER;
      m_writeHolderAsyncTask = head;
      last = true;
    }
    AsyncTask* task = control->dequeue(&m_asyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__RWLOCK);
    validateAsyncTaskPriority(m_priority, task);
    control->enqueue(task, &localAsyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__USER);
    if (last) break;
  }
  control->dispatchWaiters(&localAsyncTasksQ);
}

int AsyncTaskRW::cancel(u32 /*flags*/, bool /*bReturnWithDispatch*/, AsyncTask* asyncTask) {
  // A null task would make the control's cancel run a time-out scan instead.
  if (!asyncTask) return RC_OBJECT_DOESNT_EXIST;
  Guard guard(m_lock);
  // Only a task found parked is known to be alive.
  if (!listHolds(m_asyncTasksQ, asyncTask)) return RC_OBJECT_DOESNT_EXIST;
  validateAsyncTaskPriority(m_priority, asyncTask);
  return controlOf(m_priority)
      ->cancelWaiter(asyncTask, &m_asyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__RWLOCK);
}

void AsyncTaskRW::cancelAll(u32 /*flags*/, AsyncTask* asyncTask) {
  validateAsyncTaskPriority(m_priority, asyncTask);
  Guard guard(m_lock);
  controlOf(m_priority)->cancelAllWaiters(&m_asyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__RWLOCK, false);
}

u32 AsyncTaskRW::getHolderCount() {
  Guard guard(m_lock);
  return m_holderCount;
}

size_t AsyncTaskRW::getWaitersCount() {
  Guard guard(m_lock);
  return m_asyncTasksQ.size();
}

// ---------------------------------------------------------------------------------------------
// AsyncTaskEvent

AsyncTaskEvent::AsyncTaskEvent(AsyncTaskPriority priority)
    : m_asyncTasksQ("AsyncTaskEventQ"), m_flags(EVENT_MANUAL_RESET), m_priority(checkedPriority(priority)) {}

AsyncTaskEvent::~AsyncTaskEvent() {
  {
    Guard guard(m_lock);
    ASYNC_SOFT_ASSERT(m_asyncTasksQ.empty(), );
  }
  controlOf(m_priority)->removeFromTimer(this);
}

void AsyncTaskEvent::setMode(u32 flags) {
  Guard guard(m_lock);
  m_flags = (m_flags & ~static_cast<u32>(EVENT_MANUAL_RESET)) | (flags & EVENT_MANUAL_RESET);
}

RcStatus AsyncTaskEvent::waitFor(AsyncTask* asyncTask, u32 flags, u64 timeout) {
  Guard guard(m_lock);
  if (m_flags & EVENT_SIGNALED) {
    if (!(m_flags & EVENT_MANUAL_RESET)) m_flags &= ~static_cast<u32>(EVENT_SIGNALED);
    return RC_SUCCESS;
  }
  if (!(flags & EVENT_WAIT_PARK)) return RC_ERROR;
  ASYNC_FATAL_ASSERT(asyncTask != nullptr);
  validateAsyncTaskPriority(m_priority, asyncTask);
  AsyncTaskControl* control = controlOf(m_priority);
  asyncTask->m_endTimeForWaitingOperation = deadlineFor(timeout);
  control->enqueue(asyncTask, &m_asyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__EVENT);
  if (timeout != ITimer::NEVER) control->addToTimer(this);
  return RC_WAIT;
}

bool AsyncTaskEvent::dispatchWaiters(ListType* asyncTasksQ, int tasksNum) {
  if (tasksNum < 1) return false;
  AsyncTaskControl* control = controlOf(m_priority);
  int moved = 0;
  for (;;) {
    AsyncTask* task = control->dequeue(&m_asyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__EVENT);
    if (!task) return moved > 0;
    validateAsyncTaskPriority(m_priority, task);
    control->enqueue(task, asyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__USER);
    if (++moved == tasksNum) return true;
  }
}

void AsyncTaskEvent::set(int tasksNum) {
  // Looked up while the event is surely alive: once m_lock is released a waiter that saw the
  // signal may destroy it, and only the local list is used afterwards.
  AsyncTaskControl* control = controlOf(m_priority);
  ListType localAsyncTasksQ("localAsyncTasksQ");
  {
    Guard guard(m_lock);
    if (m_flags & EVENT_MANUAL_RESET) {
      m_flags |= EVENT_SIGNALED;
      dispatchWaiters(&localAsyncTasksQ, static_cast<int>(m_asyncTasksQ.size()));
    } else if (!dispatchWaiters(&localAsyncTasksQ, tasksNum)) {
      m_flags |= EVENT_SIGNALED;
    }
  }
  control->dispatchWaiters(&localAsyncTasksQ);
}

void AsyncTaskEvent::pulse(int tasksNum) {
  // Looked up while the event is surely alive: once m_lock is released a waiter that saw the
  // signal may destroy it, and only the local list is used afterwards.
  AsyncTaskControl* control = controlOf(m_priority);
  ListType localAsyncTasksQ("localAsyncTasksQ");
  {
    Guard guard(m_lock);
    dispatchWaiters(&localAsyncTasksQ,
                    (m_flags & EVENT_MANUAL_RESET) ? static_cast<int>(m_asyncTasksQ.size()) : tasksNum);
    m_flags &= ~static_cast<u32>(EVENT_SIGNALED);
  }
  control->dispatchWaiters(&localAsyncTasksQ);
}

void AsyncTaskEvent::reset() {
  Guard guard(m_lock);
  m_flags &= ~static_cast<u32>(EVENT_SIGNALED);
}

void AsyncTaskEvent::cancelAll() {
  Guard guard(m_lock);
  controlOf(m_priority)->cancelAllWaiters(&m_asyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__EVENT, false);
}

bool AsyncTaskEvent::timerCalled(u64 /*now*/) {
  Guard guard(m_lock);
  timeOutExpiredWaiters(controlOf(m_priority), m_asyncTasksQ, AsyncTaskQueue::ASYNC_TASK_Q_ID__EVENT,
                        [](AsyncTask*) {});
  return hasTimedWaiter(m_asyncTasksQ);
}

bool AsyncTaskEvent::isSignaled() {
  Guard guard(m_lock);
  return (m_flags & EVENT_SIGNALED) != 0;
}

bool AsyncTaskEvent::isManualReset() {
  Guard guard(m_lock);
  return (m_flags & EVENT_MANUAL_RESET) != 0;
}

size_t AsyncTaskEvent::getWaitersCount() {
  Guard guard(m_lock);
  return m_asyncTasksQ.size();
}

// ---------------------------------------------------------------------------------------------
// AsyncTaskBlocker

AsyncTaskBlocker::AsyncTaskBlocker(AsyncTaskPriority priority)
    : m_bQuiesceStarted(false), m_userCounter(0), m_quiesceEvent(priority) {
  m_quiesceEvent.reset();
}

AsyncTaskBlocker::~AsyncTaskBlocker() {
  {
    Guard guard(m_lock);
    m_bQuiesceStarted = false;
    m_userCounter = 0;
  }
  m_quiesceEvent.reset();
}

void AsyncTaskBlocker::init() {
  Guard guard(m_lock);
  m_bQuiesceStarted = false;
  m_userCounter = 0;
  m_quiesceEvent.reset();
}

int AsyncTaskBlocker::use() {
  Guard guard(m_lock);
  if (m_bQuiesceStarted) return 1;
  ++m_userCounter;
  return 0;
}

void AsyncTaskBlocker::endUse() {
  Guard guard(m_lock);
  ASYNC_SOFT_ASSERT(m_userCounter > 0, << " m_userCounter=" << m_userCounter << " ");
  // An unmatched endUse must not wrap the counter: that would hold every later quiesce for ever.
  if (m_userCounter == 0) return;
  --m_userCounter;
  // Set with m_lock held: once a quiescer can see the counter at 0 it may destroy the blocker
  // (its destructor takes m_lock) or init() it for new users (a late set would then leave the
  // event signalled for the next quiesce).
  if (m_userCounter == 0 && m_bQuiesceStarted) m_quiesceEvent.set(1);
}

RcStatus AsyncTaskBlocker::quiesce(AsyncTask* task) {
  {
    Guard guard(m_lock);
    m_bQuiesceStarted = true;
    if (m_userCounter == 0) return RC_SUCCESS;
  }
  ASYNC_FATAL_ASSERT(task != nullptr);
  // Manual reset keeps a signal given between the check above and this wait.
  return m_quiesceEvent.waitFor(task, AsyncTaskEvent::EVENT_WAIT_PARK, ITimer::NEVER);
}

bool AsyncTaskBlocker::quiesceSync() {
  return runSync0(this, &AsyncTaskBlocker::quiesce, getPriority()) == RC_SUCCESS;
}

void AsyncTaskBlocker::block() {
  Guard guard(m_lock);
  m_bQuiesceStarted = true;
}

int AsyncTaskBlocker::quiesceOnBlocked(AsyncTask* task) {
  {
    Guard guard(m_lock);
    if (m_userCounter == 0) return RC_SUCCESS;
  }
  ASYNC_FATAL_ASSERT(task != nullptr);
  return m_quiesceEvent.waitFor(task, AsyncTaskEvent::EVENT_WAIT_PARK, ITimer::NEVER);
}

bool AsyncTaskBlocker::isQuiesced() {
  Guard guard(m_lock);
  return m_bQuiesceStarted;
}

u32 AsyncTaskBlocker::getUserCount() {
  Guard guard(m_lock);
  return m_userCounter;
}
