// RetryStep: a child frame that runs an asynchronous attempt until it succeeds or a retry limit
// is reached, pausing between attempts without holding the dispatch thread.
//  run(task, maxRetries, attempt, onOutcome): called from a frame of task; returns RC_WAIT (pass
//  it to execute() and read the final code with getRc() when resumed) or the final code:
//  RC_SUCCESS, or RC_REACH_LIMIT after maxRetries + 1 failed attempts. attempt() starts one
//  attempt and returns its future; onOutcome hears every attempt's code. Both run on the task's
//  dispatch thread. The pause is the configuration key "t_executorWithRetriesErrorWaitMs" (ms,
//  default 1000), read before every pause.
// The object holds no state and may serve any number of tasks at once; it must outlive them.
#pragma once

#include <functional>

#include "AsyncCallBack.h"
#include "AsyncFrame.h"
#include "AsyncTaskWaiter.h"
#include "Future.h"
#include "Timer.h"
#include "TrackedAlloc.h"
#include "Tweaks.h"

class RetryStep {
 public:
  RcStatus run(AsyncTask* task, u32 maxRetries, std::function<FutureStatus()> attempt,
               std::function<void(RcStatus)> onOutcome) {
    AsyncFrame* frame = AsyncFrameCallback<RetryStep>::create(
        nullptr, this, &RetryStep::retryFrame, "RcStatus RetryStep::retryFrame(AsyncTask*, AsyncFrame*)");
    frame->setFrameLocals(
        ASYNC_NEW(Locals, "RetryStep::Locals", std::move(attempt), std::move(onOutcome), maxRetries));
    return retryFrame(task, frame);
  }

 private:
  struct Locals : FrameLocals {
    Locals(std::function<FutureStatus()> attempt, std::function<void(RcStatus)> onOutcome, u32 maxRetries)
        : m_attempt(std::move(attempt)), m_onOutcome(std::move(onOutcome)), m_maxRetries(maxRetries) {}
    std::function<FutureStatus()> m_attempt;
    std::function<void(RcStatus)> m_onOutcome;
    u32 m_maxRetries;
    u32 m_calls = 0;
  };

  RcStatus retryFrame(AsyncTask* task, AsyncFrame* frame) {
    Locals* locals = static_cast<Locals*>(frame->getFrameLocals());
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          guard.setState(1);
          guard.executeFuture(locals->m_attempt(), ITimer::NEVER);
          break;
        case 1: {
          const RcStatus rc = guard.getRc();
          ++locals->m_calls;
          if (locals->m_onOutcome) locals->m_onOutcome(rc);
          if (rc == RC_SUCCESS) {
            guard.setState(ASYNC_FRAME_STATE__END);
          } else if (locals->m_calls > locals->m_maxRetries) {
            guard.setState(ASYNC_FRAME_STATE__END);
            guard.execute(RC_REACH_LIMIT);
          } else {
            guard.setState(ASYNC_FRAME_STATE__INIT);
            const int pauseMs = Tweaks::instance()->intVal("t_executorWithRetriesErrorWaitMs",
                                                           DefaultTweakValue<int>(true, 1000));
            guard.execute(
                AsyncTaskWaiter::instance()->wait(task, pauseMs > 0 ? u32(pauseMs) : 0, RC_SUCCESS));
          }
          break;
        }
        case ASYNC_FRAME_STATE__END:
          break;
      }
    }
    return guard.getRc();
  }
};
