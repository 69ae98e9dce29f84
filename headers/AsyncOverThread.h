// Async over thread: a task hands blocking work to a pool of ordinary worker threads, parks
// without holding its dispatch thread, and resumes with the work's result code.
//  - AsyncThreadWrapper_base: the action; a derived class puts the blocking code in execSync().
//  - AsyncOverThreadRunnerDummyObj (process-wide, built on first instance()): an ActiveObject with
//    "t_NumThreadsForAsyncOverThread" (default 5; 1 to 256, a value outside is clamped with the
//    bad-value warning) worker threads serving every priority. A worker the system refuses to
//    create is a warning; the pool runs with the workers it got.
//      runOverThread(wrapper): queues the action, returns its future at once; any thread.
//      run(task, wrapper): from inside a frame of task; pushes a child frame that waits for the
//        action and returns its code, or RC_WAIT (pass it to execute() like any child's result and
//        read the final code with getRc() when resumed).
//  - DummyRunFrameLocals: the child frame's locals (the action; not owned).
// The bridge never deletes an action: it must stay valid until its future is set; the pool
// touches it last when it sets that future. execSync() runs on a worker thread with no task: it
// must not call task-level operations and must lock whatever it shares.
#pragma once

#include "ActiveObject.h"
#include "AsyncFrame.h"
#include "Defs.h"
#include "Future.h"
#include "Singleton.h"

class AsyncTask;

class AsyncThreadWrapper_base : public ActiveObject::StatusAction {
 public:
  AsyncThreadWrapper_base() {}
  ~AsyncThreadWrapper_base() override {}
  RcStatus execSync() override = 0;
};

class DummyRunFrameLocals : public FrameLocals {
 public:
  explicit DummyRunFrameLocals(AsyncThreadWrapper_base* wrapper) : m_wrapper(wrapper) {}
  ~DummyRunFrameLocals() override {}

  AsyncThreadWrapper_base* m_wrapper;
};

class AsyncOverThreadRunnerDummyObj : public ActiveObject {
 public:
  AsyncOverThreadRunnerDummyObj();
  ~AsyncOverThreadRunnerDummyObj() override;

  static AsyncOverThreadRunnerDummyObj* instance();

  FutureStatus runOverThread(AsyncThreadWrapper_base* wrapper);
  RcStatus run(AsyncTask* pAsyncTask, AsyncThreadWrapper_base* wrapper);
  RcStatus runAsync(AsyncTask* pAsyncTask, AsyncFrame* frame);
};

extern template class Singleton<AsyncOverThreadRunnerDummyObj, AsyncOverThreadRunnerDummyObj>;
