// Executor with retries: repeats an asynchronous operation from inside a task until it succeeds,
// a retry limit is reached or the caller raises an abort flag.
//  - ExecutorWithRetries: stateless; executeWithRetriesAndAbort() is called from a frame of the
//    caller's task, which hands the code it returns to its guard's execute(). RC_WAIT means the
//    retry frame stays on the task and the caller's frame is resumed with the final code:
//    RC_SUCCESS, RC_REACH_LIMIT (the limit was exceeded), RC_ABORTED (the flag was seen), or
//    RC_BAD_PARAMETERS when no operation was given.
//  - ExecWithRetryAndAbortFrameLocals: the retry frame's locals (its own copies of the operation
//    and the callback, the caller's abort flag, the limit and the attempts counted so far).
// Every attempt and its outcome is handled on the dispatch thread of the caller's task: the
// operation, the callback and the verbose lines (under DynamicTweaks::t_IOVerboseLogs) run there.
// A failed attempt is retried after a pause read from "t_executorWithRetriesErrorWaitMs" (int,
// default 1000) at every pause. The abort flag may be raised from any thread; it is read before
// each attempt and after each failed one, and cuts short neither an attempt nor a pause.
// Lifetimes: the executor object and the abort flag must outlive every retry loop they serve.
// A loop costs one frame and one locals record; each wait for an attempt one observer; each pause
// one timer registration.
#pragma once

#include <atomic>
#include <functional>
#include <ostream>

#include "AsyncFrame.h"
#include "Defs.h"
#include "Future.h"

class AsyncTask;

class ExecWithRetryAndAbortFrameLocals : public FrameLocals {
 public:
  ExecWithRetryAndAbortFrameLocals(std::function<FutureInternal::Future<RcStatus>()> inner,
                                   const std::atomic_bool& abortSignal, u32 maxRetries,
                                   std::function<void(RcStatus)> callback);
  ~ExecWithRetryAndAbortFrameLocals() override {}

  // " m_callCount=<n>  m_maxRetries=<n>  m_abortSignal=<1|0> "
  void write(std::ostream& os) const;

  std::function<FutureInternal::Future<RcStatus>()> m_inner;
  std::function<void(RcStatus)> m_callback;
  const std::atomic_bool& m_abortSignal;
  u32 m_maxRetries;
  u32 m_callCount;
};

std::ostream& operator<<(std::ostream& os, const ExecWithRetryAndAbortFrameLocals& locals);

class ExecutorWithRetries {
 public:
  // A limit of ENDLESS_RETRIES retries until success or abort; a limit N > 0 allows N + 1 attempts.
  static constexpr u32 ENDLESS_RETRIES = 0;

  ExecutorWithRetries() {}
  virtual ~ExecutorWithRetries() {}

  // An empty lambda is refused at once: a soft assertion and RC_BAD_PARAMETERS, nothing started.
  // An empty callback is allowed.
  RcStatus executeWithRetriesAndAbort(AsyncTask* pAsyncTask, const std::atomic_bool& abortSignal,
                                      u32 maxRetries,
                                      std::function<FutureInternal::Future<RcStatus>()> lambda,
                                      std::function<void(RcStatus)> callback);

  // The retry loop; entered only with the frame executeWithRetriesAndAbort made (it carries the
  // locals).
  RcStatus execWithRetryFrame(AsyncTask* pAsyncTask, AsyncFrame* pFrame);
};
