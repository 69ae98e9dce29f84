// Tutorial step 1: a first frame function. A task counts to three, one step per dispatch, and
// then tells the main thread through a task semaphore that it is done.
#include <iostream>

#include "AsyncCallBack.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSync.h"

class Counter {
 public:
  explicit Counter(AsyncTaskSem* done) : m_done(done) {}

  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    // On the first call frame is null and a new frame is made; on later calls it is ours.
    frame = AsyncFrameCallback<Counter>::create(frame, this, &Counter::run,
                                                "RcStatus Counter::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
        case 1:
        case 2:
          std::cout << "step " << guard.getState() << " on the Normal dispatch thread" << std::endl;
          guard.setState(guard.getState() + 1);
          guard.yield(RC_SUCCESS);  // back of the ready queue: other tasks run in between
          break;
        case 3:
          m_done->increment(1, nullptr);
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(RC_SUCCESS);
          break;
        case ASYNC_FRAME_STATE__END:
          break;
      }
    }
    return guard.getRc();  // not RC_WAIT at END: the frame is removed, the task deletes itself
  }

 private:
  AsyncTaskSem* m_done;
};

int main() {
  AsyncTaskSem done(Normal, 0);
  Counter counter(&done);
  AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(
      AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
      AsyncFrameCallback<Counter>::create(nullptr, &counter, &Counter::run,
                                          "RcStatus Counter::run(AsyncTask*, AsyncFrame*)"));
  done.decrementSync();  // an ordinary thread may block; a frame never does
  std::cout << "the task has finished" << std::endl;
  return 0;
}
