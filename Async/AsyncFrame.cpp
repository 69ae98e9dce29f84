#include "AsyncFrame.h"

#include "Assert.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "TrackedAlloc.h"

AsyncFrame::AsyncFrame(std::string name)
    : m_state(ASYNC_FRAME_STATE__INIT),
      m_frameLocals(nullptr),
      m_name(name),
      m_ownerStack(nullptr),
      m_onStack(false) {}

AsyncFrame::AsyncFrame(const char* literalName, FrameName::Literal tag)
    : m_state(ASYNC_FRAME_STATE__INIT),
      m_frameLocals(nullptr),
      m_name(literalName, tag),
      m_ownerStack(nullptr),
      m_onStack(false) {}

AsyncFrame::~AsyncFrame() {
  if (m_frameLocals) ASYNC_DELETE(m_frameLocals);
}

FrameGuard::FrameGuard(AsyncTask* task, AsyncFrame* frame) : m_task(task), m_frame(frame) {
  ASYNC_FATAL_ASSERT(m_task);
  ASYNC_FATAL_ASSERT(m_frame);
  m_rc = m_task->getReturnCode();
  m_task->pushFrame(m_frame);
  m_bExit = false;
}

FrameGuard::~FrameGuard() {
  if (m_rc == RC_WAIT) return;
  m_task->popFrame();
  ASYNC_DELETE(m_frame);
}

void FrameGuard::setTaskReturnCode(RcStatus rc) { m_task->setReturnCode(rc); }

void FrameGuard::yield(RcStatus rc) {
  AsyncTaskControlPriority::getControl(m_task->m_priority)
      ->enqueueToReadyQueue(m_task, AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, rc);
  execute(RC_WAIT);
}

void FrameGuard::exit() { m_bExit = true; }

void FrameGuard::exit(RcStatus rc) {
  execute(rc);
  m_bExit = true;
}
