// Test helpers for code that runs inside tasks.
//  - LambdaTask: a frame function whose body is a lambda, called once per pass of the frame
//    guard's state loop: body(guard, task). The body switches on guard.getState() like any frame
//    function and ends with setState(...) + execute/yield/executeFuture.
//  - TaskHarness: owns the lambda objects of a test (they must outlive their tasks), starts tasks
//    and counts the ones whose outermost frame finished; waitAllDone() waits with a bound.
//    Destroy it only after its tasks ended (waitAllDone, or the test's own latch).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "AsyncCallBack.h"
#include "AsyncFrame.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTestFixture.h"

class LambdaTask {
 public:
  typedef std::function<void(FrameGuard&, AsyncTask*)> Body;
  LambdaTask(Body body, std::atomic<int>* doneCounter) : m_body(std::move(body)), m_done(doneCounter) {}

  RcStatus frame(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<LambdaTask>::create(frame, this, &LambdaTask::frame,
                                                   "RcStatus LambdaTask::frame(AsyncTask*, AsyncFrame*)");
    RcStatus rc;
    {
      FrameGuard guard(task, frame);
      while (guard.loop()) m_body(guard, task);
      rc = guard.getRc();
    }
    if (rc != RC_WAIT) {
      m_finalRc.store(rc);
      if (m_done) m_done->fetch_add(1);
    }
    return rc;
  }

  Body m_body;
  std::atomic<int>* m_done;
  std::atomic<int> m_finalRc{-1};
};

class TaskHarness {
 public:
  // Starts a task of the given priority whose outermost frame runs body; returns its frame object.
  LambdaTask* start(AsyncTaskPriority priority, LambdaTask::Body body) {
    LambdaTask* obj;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_objects.emplace_back(new LambdaTask(std::move(body), &m_done));
      obj = m_objects.back().get();
      ++m_started;
    }
    AsyncFrame* frame = AsyncFrameCallback<LambdaTask>::create(
        nullptr, obj, &LambdaTask::frame, "RcStatus LambdaTask::frame(AsyncTask*, AsyncFrame*)");
    AsyncTaskControlPriority::getControl(priority)->createAsyncTask(
        AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, frame);
    return obj;
  }
  int started() const { return m_started.load(); }
  int done() const { return m_done.load(); }
  bool waitAllDone(int timeoutMs = 20000) {
    return waitUntil([this] { return m_done.load() == m_started.load(); }, timeoutMs);
  }
  bool waitDone(int count, int timeoutMs = 20000) {
    return waitUntil([this, count] { return m_done.load() >= count; }, timeoutMs);
  }

 private:
  std::mutex m_mutex;
  std::deque<std::unique_ptr<LambdaTask>> m_objects;
  std::atomic<int> m_started{0};
  std::atomic<int> m_done{0};
};
