// Tutorial step 5: retries. An operation that fails twice with RC_IO_ERROR before it succeeds is
// run by an ExecutorWithRetries: a child frame that starts an attempt, waits for its future and,
// after a failure, sleeps before the next one, up to a limit. The pause is the configuration key
// "t_executorWithRetriesErrorWaitMs"; this program sets it to 20 ms.
#include <atomic>
#include <iostream>

#include "AsyncCallBack.h"
#include "AsyncOverThread.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSync.h"
#include "ExecutorWithRetries.h"
#include "Tweaks.h"

class Flaky : public AsyncThreadWrapper_base {
 public:
  RcStatus execSync() override { return ++m_calls <= 2 ? RC_IO_ERROR : RC_SUCCESS; }
  std::atomic<int> m_calls{0};
};

class Retrier {
 public:
  Retrier(Flaky* op, u32 maxRetries, AsyncTaskSem* done) : m_op(op), m_maxRetries(maxRetries), m_done(done) {}

  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<Retrier>::create(frame, this, &Retrier::run,
                                                "RcStatus Retrier::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          guard.setState(1);
          guard.execute(m_executor.executeWithRetriesAndAbort(
              task, m_abort, m_maxRetries,
              [this] {
                return AsyncOverThreadRunnerDummyObj::instance()->runOverThread(m_op);
              },  // one attempt
              [](RcStatus rc) { std::cout << "attempt: " << rcStatusName(rc) << std::endl; }));
          break;
        case 1:  // RC_SUCCESS, RC_REACH_LIMIT after maxRetries + 1 failures, or RC_ABORTED
          std::cout << "final: " << rcStatusName(guard.getRc()) << " after " << m_op->m_calls.load()
                    << " attempts" << std::endl;
          m_final = guard.getRc();
          m_done->increment(1, nullptr);
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(guard.getRc());
          break;
        case ASYNC_FRAME_STATE__END:
          break;
      }
    }
    return guard.getRc();
  }

  RcStatus m_final = RC_ERROR;

 private:
  ExecutorWithRetries m_executor;   // stateless; must outlive its loops
  std::atomic_bool m_abort{false};  // raise it from any thread to stop retrying
  Flaky* m_op;
  u32 m_maxRetries;
  AsyncTaskSem* m_done;
};

int main() {
  Tweaks::instance()->set("t_executorWithRetriesErrorWaitMs", "20");
  AsyncTaskSem done(Normal, 0);
  Flaky op;
  Retrier retrier(&op, 3, &done);
  AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(
      AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
      AsyncFrameCallback<Retrier>::create(nullptr, &retrier, &Retrier::run,
                                          "RcStatus Retrier::run(AsyncTask*, AsyncFrame*)"));
  done.decrementSync();
  return retrier.m_final == RC_SUCCESS ? 0 : 1;
}
