// Executor with retries: the retry loop as a frame of the caller's task.
#include "ExecutorWithRetries.h"

#include "Assert.h"
#include "AsyncCallBack.h"
#include "AsyncTask.h"
#include "AsyncTaskWaiter.h"
#include "Log.h"
#include "Timer.h"
#include "TrackedAlloc.h"
#include "Tweaks.h"

namespace {
constexpr char kRetryFrameName[] =
    "RcStatus ExecutorWithRetries::executeWithRetriesAndAbort(AsyncTask*, const atomic_bool&, u32, "
    "std::function<FutureInternal::Future<RcStatus>()>, std::function<void(RcStatus)>)";
constexpr char kOwnFrameName[] = "RcStatus ExecutorWithRetries::execWithRetryFrame(AsyncTask*, AsyncFrame*)";
// The state entered after each attempt, where its result is judged.
constexpr int kOutcomeState = 1;

// One relaxed load; the setting may be flipped at any time.
bool verbose() { return DynamicTweaks::instance()->t_IOVerboseLogs.load(std::memory_order_relaxed); }

u32 pauseMs() {
  const s32 ms =
      Tweaks::instance()->intVal("t_executorWithRetriesErrorWaitMs", DefaultTweakValue<int>(true, 1000));
  // A negative setting would wrap to a pause of weeks: no pause instead.
  return ms < 0 ? 0 : static_cast<u32>(ms);
}
}  // namespace

// The abort flag is held by reference, not copied. The caller has to keep it alive until the
// retries are over, which can be long after executeWithRetriesAndAbort has returned.
ExecWithRetryAndAbortFrameLocals::ExecWithRetryAndAbortFrameLocals(
    std::function<FutureInternal::Future<RcStatus>()> inner, const std::atomic_bool& abortSignal,
    u32 maxRetries, std::function<void(RcStatus)> callback)
    : m_inner(std::move(inner)),
      m_callback(std::move(callback)),
      m_abortSignal(abortSignal),
      m_maxRetries(maxRetries),
      m_callCount(0) {}

void ExecWithRetryAndAbortFrameLocals::write(std::ostream& os) const {
  os << " m_callCount=" << m_callCount << " "
     << " m_maxRetries=" << m_maxRetries << " "
     << " m_abortSignal=" << (m_abortSignal.load() ? 1 : 0) << " ";
}

std::ostream& operator<<(std::ostream& os, const ExecWithRetryAndAbortFrameLocals& locals) {
  locals.write(os);
  return os;
}

// Puts the arguments into the locals of an outer frame, where they outlast this call, and enters
// the retry frame directly. The result may therefore be that of an operation still waiting. An
// empty callback is allowed; an empty operation is refused before any frame is created.
RcStatus ExecutorWithRetries::executeWithRetriesAndAbort(
    AsyncTask* pAsyncTask, const std::atomic_bool& abortSignal, u32 maxRetries,
    std::function<FutureInternal::Future<RcStatus>()> lambda, std::function<void(RcStatus)> callback) {
  // Calling an empty function object would throw on the dispatch thread.
  const bool hasLambda = static_cast<bool>(lambda);
  ASYNC_SOFT_ASSERT_TEXT(hasLambda, "lambda", << "executeWithRetriesAndAbort refuses an empty operation"
                                              << " ");
  if (!hasLambda) return RC_BAD_PARAMETERS;
  AsyncFrame* frame = AsyncFrameCallback<ExecutorWithRetries>::create(
      nullptr, this, &ExecutorWithRetries::execWithRetryFrame, kRetryFrameName);
  frame->setFrameLocals(ASYNC_NEW(ExecWithRetryAndAbortFrameLocals, "ExecWithRetryAndAbortFrameLocals",
                                  std::move(lambda), abortSignal, maxRetries, std::move(callback)));
  const RcStatus wrapperResult = execWithRetryFrame(pAsyncTask, frame);
  if (verbose()) {
    ASYNC_LOG(LogModuleKaf, InfoLevel, 0)
        << " wrapperResult=" << static_cast<int>(wrapperResult) << " "
        << " abortSignal=" << (abortSignal.load() ? 1 : 0) << " " << std::endl;
  }
  return wrapperResult;
}

RcStatus ExecutorWithRetries::execWithRetryFrame(AsyncTask* pAsyncTask, AsyncFrame* pFrame) {
  ASYNC_FATAL_ASSERT(pFrame != NULL);
  // Taken before pFrame is replaced below: the locals belong to the frame passed in, not to the
  // one created here.
  ExecWithRetryAndAbortFrameLocals* frameLocals =
      static_cast<ExecWithRetryAndAbortFrameLocals*>(pFrame->getFrameLocals());
  ASYNC_FATAL_ASSERT(frameLocals != NULL);
  pFrame = AsyncFrameCallback<ExecutorWithRetries>::create(
      pFrame, this, &ExecutorWithRetries::execWithRetryFrame, kOwnFrameName);
  FrameGuard fg(pAsyncTask, pFrame);
  // INIT starts an attempt and kOutcomeState judges it, then leads back to INIT after a pause or
  // on to END.
  while (fg.loop()) {
    switch (fg.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        if (verbose()) {
          ASYNC_LOG(LogModuleKaf, InfoLevel, 0) << "START_CALL:" << *frameLocals << std::endl;
        }
        // Set before the operation starts, so that a task resumed by its completion continues with
        // the outcome.
        fg.setState(kOutcomeState);
        // An abort seen here skips the operation but still passes through the outcome state, so it
        // is counted and the callback receives RC_ABORTED.
        if (frameLocals->m_abortSignal.load()) {
          fg.execute(RC_ABORTED);
        } else {
          fg.executeFuture(frameLocals->m_inner(), ITimer::NEVER);
        }
        break;
      case kOutcomeState: {
        const RcStatus rc = fg.getRc();
        ++frameLocals->m_callCount;
        // The first call is not a retry, hence the strict comparison. With m_maxRetries = 2,
        // counts 1 and 2 may be followed by another attempt and count 3 stops, so the operation
        // runs at most three times. With 0 it runs once.
        const bool maxRetriesExceeded = frameLocals->m_maxRetries != ENDLESS_RETRIES &&
                                        frameLocals->m_callCount > frameLocals->m_maxRetries;
        if (verbose()) {
          ASYNC_LOG(LogModuleKaf, InfoLevel, 0)
              << "END_CALL:" << *frameLocals << " fg.getRc()=" << static_cast<int>(rc) << " "
              << " maxRetriesExceeded=" << (maxRetriesExceeded ? 1 : 0) << " "
              << " frameLocals->m_abortSignal=" << (frameLocals->m_abortSignal.load() ? 1 : 0) << " "
              << std::endl;
        }
        // Receives the result of each attempt, including the last, before the decision is made. It
        // sees the operation's own error, not the RC_REACH_LIMIT that the caller gets. If it sets
        // the abort flag, the check below already notices.
        if (frameLocals->m_callback) frameLocals->m_callback(rc);
        if (rc == RC_SUCCESS) {
          // No new result is executed, so the success of the operation remains the result of the
          // frame.
          fg.setState(ASYNC_FRAME_STATE__END);
        } else if (maxRetriesExceeded) {
          fg.setState(ASYNC_FRAME_STATE__END);
          fg.execute(RC_REACH_LIMIT);
        } else if (!frameLocals->m_abortSignal.load()) {
          fg.setState(ASYNC_FRAME_STATE__INIT);
          // The task sleeps and wakes up in INIT, which ignores the RC_SUCCESS passed here. An
          // abort during the pause does not cut it short; INIT notices it afterwards.
          fg.execute(AsyncTaskWaiter::instance()->wait(pAsyncTask, pauseMs(), RC_SUCCESS));
        } else {
          fg.setState(ASYNC_FRAME_STATE__END);
          fg.execute(RC_ABORTED);
        }
        break;
      }
      case ASYNC_FRAME_STATE__END:
        if (verbose()) {
          ASYNC_LOG(LogModuleKaf, InfoLevel, 0)
              << "END:" << *frameLocals << " fg.getRc()=" << static_cast<int>(fg.getRc()) << " " << std::endl;
        }
        break;
      default:
        ASYNC_FATAL_ASSERT(0);
    }
  }
  return fg.getRc();
}
