// AsyncTaskControlPriority: the priority registry, a lazily created singleton that builds the
// three controls (Normal, Low, Lowest) on the first getControl() of the process and keeps them
// for the rest of it. m_controls is written only while the singleton is created.
// operator<< writes a priority as "Normal", "Low", "Lowest" or "Unknown".
#pragma once

#include <atomic>
#include <map>
#include <ostream>

#include "Defs.h"
#include "Singleton.h"

class AsyncTaskControl;

std::ostream& operator<<(std::ostream& out, const AsyncTaskPriority& priority);

class AsyncTaskControlPriority : public Singleton<AsyncTaskControlPriority, AsyncTaskControlPriority> {
 public:
  enum PriorityMismatchBehavior { UNINITIALIZED = 0, NONE = 1, ASSERT_ON_MISMATCH = 2 };

  AsyncTaskControlPriority();

  // The control of a class; creates the registry on first use. Once created, one acquire load.
  static AsyncTaskControl* getControl(AsyncTaskPriority priority) {
    if (static_cast<unsigned>(priority) < 3) {
      AsyncTaskControl* control = s_controlCache[priority].load(std::memory_order_acquire);
      if (control) return control;
    }
    return getControlSlow(priority);
  }
  static bool validatePriority(AsyncTaskPriority priority);
  static bool shouldAssertOnAsyncTaskPriorityMismatch();

  // Forgets the value read from "t_AsyncTaskAssertOnWrongPriority" so the next check reads it again.
  static void resetPriorityValidation();

  static std::atomic<int> priorityValidation;
  std::map<AsyncTaskPriority, AsyncTaskControl*> m_controls;

 private:
  static AsyncTaskControl* getControlSlow(AsyncTaskPriority priority);
  // Filled once the registry is published.
  static std::atomic<AsyncTaskControl*> s_controlCache[3];
};

extern template class Singleton<AsyncTaskControlPriority, AsyncTaskControlPriority>;
