// A C++20 program built against an installed asynctask that writes its frames as coroutines: a
// task whose outermost coroutine awaits a child that sleeps and a semaphore the main thread
// releases, then checks the codes and prints "consumer ok". (main.cpp, which does not include
// AsyncCoroutine.h, still builds as C++17.)
#include <iostream>

#include "AsyncCoroutine.h"

namespace {

AsyncCo<int> child(AsyncTaskSem& sem) {
  if (co_await asyncSleep(5) != RC_SUCCESS) co_return -1;
  const RcStatus rc = co_await asyncDecrement(sem, 10000);
  co_return rc == RC_SUCCESS ? 1 : 0;
}

AsyncCo<RcStatus> parent(AsyncTaskSem& sem) {
  const int got = co_await child(sem);
  co_return got == 1 ? RC_SUCCESS : RC_ERROR;
}

}  // namespace

int main() {
  AsyncTaskSem sem(Normal, 0);
  FutureStatus done = startAsyncCo(Normal, parent(sem));
  sem.increment(1, nullptr);
  RcStatus rc = RC_ERROR;
  if (!done.getTimeout(rc, 30000) || rc != RC_SUCCESS) {
    std::cerr << "the coroutine task did not finish with RC_SUCCESS" << std::endl;
    return 1;
  }
  std::cout << "consumer ok (coroutines)" << std::endl;
  return 0;
}
