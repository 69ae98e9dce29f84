// Tutorial step 2: three ways a frame waits without blocking its thread.
//  - a task semaphore with a time-out (decrement returns RC_WAIT, the task parks);
//  - a future set by another thread (executeFuture);
//  - a sleep (AsyncTaskWaiter::wait).
// Each wait ends with the frame called again in the state it recorded, reading the outcome
// with getRc().
#include <chrono>
#include <iostream>
#include <thread>

#include "AsyncCallBack.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSync.h"
#include "AsyncTaskWaiter.h"
#include "Future.h"

class Waiter {
 public:
  Waiter(AsyncTaskSem* slots, FutureStatus answer, AsyncTaskSem* done)
      : m_slots(slots), m_answer(answer), m_done(done) {}

  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<Waiter>::create(frame, this, &Waiter::run,
                                               "RcStatus Waiter::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:  // nobody gives a unit: this wait times out after 200 ms
          guard.setState(1);
          guard.execute(m_slots->decrement(task, 200));
          break;
        case 1:
          std::cout << "semaphore wait: " << rcStatusName(guard.getRc()) << std::endl;
          guard.setState(2);
          guard.executeFuture(m_answer, ITimer::NEVER);  // set by the main thread
          break;
        case 2:
          std::cout << "future: " << rcStatusName(guard.getRc()) << std::endl;
          guard.setState(3);
          guard.execute(AsyncTaskWaiter::instance()->wait(task, 50, RC_SUCCESS));
          break;
        case 3:
          std::cout << "sleep of 50 ms: " << rcStatusName(guard.getRc()) << std::endl;
          m_done->increment(1, nullptr);
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(RC_SUCCESS);
          break;
        case ASYNC_FRAME_STATE__END:
          break;
      }
    }
    return guard.getRc();
  }

 private:
  AsyncTaskSem* m_slots;
  FutureStatus m_answer;
  AsyncTaskSem* m_done;
};

int main() {
  AsyncTaskSem slots(Normal, 0), done(Normal, 0);
  FutureStatus answer;  // a new future is unset; set() once releases its waiters
  Waiter waiter(&slots, answer, &done);
  AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(
      AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
      AsyncFrameCallback<Waiter>::create(nullptr, &waiter, &Waiter::run,
                                         "RcStatus Waiter::run(AsyncTask*, AsyncFrame*)"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  answer.set(RC_PARTIAL_SUCCESS);
  done.decrementSync();
  return 0;
}
