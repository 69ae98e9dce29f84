// Tutorial step 2, as coroutine frames (C++20): the same three waits as tutorial_2_waits.cpp,
// each one co_await, and a child frame that gives its parent a value.
//  - a task semaphore with a time-out (asyncDecrement; nobody gives a unit: RC_TIME_OUT);
//  - a future set by another thread (asyncWait);
//  - a sleep (asyncSleep).
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "AsyncCoroutine.h"

// A child frame: its value reaches the parent's co_await.
AsyncCo<std::string> sleepAndSay(u64 ms) {
  const RcStatus rc = co_await asyncSleep(ms);
  co_return "sleep of " + std::to_string(ms) + " ms: " + rcStatusName(rc);
}

AsyncCo<RcStatus> waiter(AsyncTaskSem& slots, FutureStatus answer) {
  std::cout << "semaphore wait: " << rcStatusName(co_await asyncDecrement(slots, 200)) << std::endl;
  std::cout << "future: " << rcStatusName(co_await asyncWait(answer, ITimer::NEVER)) << std::endl;
  std::cout << co_await sleepAndSay(50) << std::endl;
  co_return RC_SUCCESS;
}

int main() {
  AsyncTaskSem slots(Normal, 0);
  FutureStatus answer;  // a new future is unset; set() once releases its waiters
  FutureStatus done = startAsyncCo(Normal, waiter(slots, answer));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  answer.set(RC_PARTIAL_SUCCESS);
  RcStatus rc = RC_ERROR;
  done.get(rc);  // the main thread is an ordinary thread: it may block
  return rc == RC_SUCCESS ? 0 : 1;
}
