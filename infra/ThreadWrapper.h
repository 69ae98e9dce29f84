// ThreadWrapper: base of objects that run threads. open(n) starts n threads that each call run()
// and returns at once; m_tids receives their kernel thread ids (under m_mutex) and
// m_allThreadsOpen is given once all n have started. Threads are detached: they run for the rest
// of the process unless run() returns; a derived class that stops its threads joins them itself
// (waitForThreadsToEnd) before it is destroyed.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "Defs.h"
#include "Mutex.h"
#include "Trigger.h"

class ThreadWrapper {
 public:
  ThreadWrapper();
  virtual std::string getTypeName();
  virtual ~ThreadWrapper();
  virtual void run() = 0;

  // Returns how many threads were started. A thread the system refuses to create (a process or
  // user thread limit, no memory for its stack) is logged as a warning and the object runs with
  // the threads it got; an object left with no thread at all is a fatal assertion.
  u32 open(u32 count);

  // Lower the calling thread's scheduling priority below the Normal dispatch thread's
  // (nice 5 and nice 10; SCHED_OTHER). Failures (no permission) are ignored.
  static void setCurrentThreadLowPriority();
  static void setCurrentThreadLowestPriority();
  static int currentTid();

  u32 m_stackSizeBytes;
  Trigger m_allThreadsOpen;
  std::vector<int> m_tids;
  Mutex m_mutex;
  int m_expectedNumberOfThreads;

 protected:
  // Joins every thread started by open(); for derived classes whose run() returns.
  void waitForThreadsToEnd();

 private:
  void threadMain();
  std::vector<std::thread> m_threads;
};
