// Async over thread: the worker pool and the child frame that waits for an action.
#include "AsyncOverThread.h"

#include "Assert.h"
#include "AsyncCallBack.h"
#include "AsyncTask.h"
#include "AsyncTaskFutureObserver.h"
#include "Log.h"
#include "Timer.h"
#include "TrackedAlloc.h"
#include "Tweaks.h"

template class Singleton<AsyncOverThreadRunnerDummyObj, AsyncOverThreadRunnerDummyObj>;

namespace {
// The service's constructor keeps a reference to this flag; it is never raised.
bool False = false;

constexpr s32 kMaxWorkerThreads = 256;

constexpr char kRunFrameName[] =
    "RcStatus AsyncOverThreadRunnerDummyObj::run(AsyncTask*, AsyncThreadWrapper_base*)";
}  // namespace

AsyncOverThreadRunnerDummyObj::AsyncOverThreadRunnerDummyObj()
    : ActiveObject(1, "AsyncOverThreadRunnerDummyObj", true, 0, False) {
  // Below 1 no worker would ever run an action and every waiting task would stay parked for
  // ever; the maximum keeps a typo from asking for more threads than a process may have.
  const s32 threads = Tweaks::instance()->intValInRange(
      "t_NumThreadsForAsyncOverThread", DefaultTweakValue<int>(true, 5), 1, kMaxWorkerThreads);
  // A worker the system refuses to start is a warning; the pool runs with the workers it got.
  (void)open(static_cast<u32>(threads));
}

AsyncOverThreadRunnerDummyObj::~AsyncOverThreadRunnerDummyObj() {}

AsyncOverThreadRunnerDummyObj* AsyncOverThreadRunnerDummyObj::instance() {
  return Singleton<AsyncOverThreadRunnerDummyObj, AsyncOverThreadRunnerDummyObj>::instance();
}

FutureStatus AsyncOverThreadRunnerDummyObj::runOverThread(AsyncThreadWrapper_base* wrapper) {
  // Checked here: a worker thread would otherwise run the null action later.
  ASYNC_FATAL_ASSERT(wrapper);
  return addStatusAction(wrapper, 0);
}

RcStatus AsyncOverThreadRunnerDummyObj::run(AsyncTask* pAsyncTask, AsyncThreadWrapper_base* wrapper) {
  ASYNC_FATAL_ASSERT(pAsyncTask);
  ASYNC_FATAL_ASSERT(wrapper);
  AsyncFrame* frame = AsyncFrameCallback<AsyncOverThreadRunnerDummyObj>::create(
      nullptr, this, &AsyncOverThreadRunnerDummyObj::runAsync, kRunFrameName);
  frame->setFrameLocals(ASYNC_NEW(DummyRunFrameLocals, "DummyRunFrameLocals", wrapper));
  return runAsync(pAsyncTask, frame);
}

RcStatus AsyncOverThreadRunnerDummyObj::runAsync(AsyncTask* pAsyncTask, AsyncFrame* frame) {
  frame = AsyncFrameCallback<AsyncOverThreadRunnerDummyObj>::create(
      frame, this, &AsyncOverThreadRunnerDummyObj::runAsync, kRunFrameName);
  FrameGuard guard(pAsyncTask, frame);
  while (guard.loop()) {
    switch (guard.getState()) {
      case ASYNC_FRAME_STATE__INIT: {
        DummyRunFrameLocals* locals = static_cast<DummyRunFrameLocals*>(frame->getFrameLocals());
        FutureStatus fs = runOverThread(locals->m_wrapper);
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.executeFuture(fs, ITimer::NEVER);
        break;
      }
      case ASYNC_FRAME_STATE__END:
        break;
      default:
        ASYNC_FATAL_ASSERT(false);
    }
  }
  return guard.getRc();
}
