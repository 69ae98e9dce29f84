// AsyncTaskThread: the dispatch thread of one priority class. run() drains the control's ready
// queue after every wake-up of its trigger, dispatching each task until it parks or ends.
#pragma once

#include "Defs.h"
#include "ThreadWrapper.h"

class AsyncTaskThread : public ThreadWrapper {
 public:
  explicit AsyncTaskThread(AsyncTaskPriority priority) : m_priority(priority) {}
  ~AsyncTaskThread() override {}
  void run() override;

  // The priority whose dispatch thread the caller is, or -1 on any other thread.
  static int currentDispatchPriority();
  static bool isDispatchThreadOf(AsyncTaskPriority priority) {
    return currentDispatchPriority() == static_cast<int>(priority);
  }

  const AsyncTaskPriority m_priority;
};
