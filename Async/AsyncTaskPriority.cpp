/*
 * Keeps one task control per priority and hands it out through a lazily filled cache of atomic
 * pointers. The constructor creates and initialises the controls, then starts diagnostics; a
 * lookup validates the priority, tries the cache and only then goes to the singleton's map. The
 * choice to assert on a priority mismatch is cached from a tweak until reset.
 */
#include "AsyncTaskPriority.h"

#include "Assert.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskDiagnostics.h"
#include "Tweaks.h"

template class Singleton<AsyncTaskControlPriority, AsyncTaskControlPriority>;

std::atomic<int> AsyncTaskControlPriority::priorityValidation{AsyncTaskControlPriority::UNINITIALIZED};

std::atomic<AsyncTaskControl*> AsyncTaskControlPriority::s_controlCache[3];

std::ostream& operator<<(std::ostream& out, const AsyncTaskPriority& priority) {
  switch (priority) {
    case Normal:
      return out << "Normal";
    case Low:
      return out << "Low";
    case Lowest:
      return out << "Lowest";
  }
  return out << "Unknown";
}

AsyncTaskControlPriority::AsyncTaskControlPriority() {
  const AsyncTaskPriority priorities[] = {Normal, Low, Lowest};
  for (AsyncTaskPriority priority : priorities) {
    m_controls[priority] = ASYNC_NEW(AsyncTaskControl, "AsyncTaskControl", priority);
  }
  for (auto& entry : m_controls) entry.second->init();
  AsyncTaskDiagnostics::start();
}

AsyncTaskControl* AsyncTaskControlPriority::getControlSlow(AsyncTaskPriority priority) {
  // Checked before the priority becomes an array index: an out-of-range value yields null.
  if (!validatePriority(priority)) {
    ASYNC_SOFT_ASSERT(validatePriority(priority), << " priority=" << priority << " ");
    return nullptr;
  }
  AsyncTaskControl* control = s_controlCache[priority].load(std::memory_order_acquire);
  if (control) return control;
  AsyncTaskControlPriority* registry = instance();
  control = registry->m_controls[priority];
  // Release pairs with the acquire load above, so a thread that sees the pointer also sees the
  // control constructed. Racing threads store the same pointer.
  s_controlCache[priority].store(control, std::memory_order_release);
  return control;
}

bool AsyncTaskControlPriority::validatePriority(AsyncTaskPriority priority) {
  return static_cast<int>(priority) >= Normal && static_cast<int>(priority) <= Lowest;
}

bool AsyncTaskControlPriority::shouldAssertOnAsyncTaskPriorityMismatch() {
  const int current = priorityValidation.load(std::memory_order_relaxed);
  if (current != UNINITIALIZED) return current == ASSERT_ON_MISMATCH;
  const u32 value = Tweaks::instance()->uintVal("t_AsyncTaskAssertOnWrongPriority",
                                                DefaultTweakValue<unsigned int>(true, 2));
  // Relaxed is enough, as no other data is published through this value; racing first callers just
  // read the tweak more than once.
  priorityValidation.store(static_cast<int>(value), std::memory_order_relaxed);
  return value == ASSERT_ON_MISMATCH;
}

void AsyncTaskControlPriority::resetPriorityValidation() {
  priorityValidation.store(UNINITIALIZED, std::memory_order_relaxed);
}
