// A frame belongs to the stack it was first pushed on: pushFrame refuses it on any other stack,
// and refuses it on its own stack while it is there already. Either would let two activations
// resume, and later delete, the same frame.
#include "AsyncStack.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Assert.h"
#include "AsyncFrame.h"
#include "Log.h"

namespace {
void reportFramePushedTwice(const AsyncFrame* frame, const char* where) {
  ASYNC_LOG(LogModuleCommon, ErrorLevel, 3)
      << "frame \"" << frame->getNameText() << "\" " << static_cast<const void*>(frame) << " is already on "
      << where << std::endl;
}
}  // namespace

AsyncStack::AsyncStack() {
  m_frames.m_inline[0] = nullptr;
  m_frames.m_inline[1] = nullptr;
  m_frames.m_data = m_frames.m_inline;
  m_frames.m_size = 0;
  m_frames.m_capacity = 2;
}

AsyncStack::~AsyncStack() {
  if (m_frames.m_data != m_frames.m_inline) delete[] m_frames.m_data;
}

void AsyncStack::pushFrame(AsyncFrame* frame) {
  ASYNC_FATAL_ASSERT(frame);
  const AsyncStack* owner = frame->m_ownerStack.load(std::memory_order_relaxed);
  if (owner != this) {
    // First push: claim the frame. A compare-exchange, so that of two tasks created with one new
    // frame at once only the first gets it.
    if (owner == nullptr &&
        frame->m_ownerStack.compare_exchange_strong(owner, this, std::memory_order_relaxed)) {
      owner = this;
    }
    if (owner != this) {
      reportFramePushedTwice(frame, "the stack of another task");
      ASYNC_FATAL_ASSERT(owner == this);
    }
  }
  if (frame->m_onStack) {
    reportFramePushedTwice(frame, "this task's stack");
    ASYNC_FATAL_ASSERT(!frame->m_onStack);
  }
  frame->m_onStack = true;
  if (m_frames.m_size == m_frames.m_capacity) {
    const u32 capacity = m_frames.m_capacity * 2;
    AsyncFrame** data = new AsyncFrame*[capacity];
    std::memcpy(data, m_frames.m_data, sizeof(AsyncFrame*) * m_frames.m_size);
    if (m_frames.m_data != m_frames.m_inline) delete[] m_frames.m_data;
    m_frames.m_data = data;
    m_frames.m_capacity = capacity;
  }
  m_frames.m_data[m_frames.m_size++] = frame;
}

AsyncFrame* AsyncStack::popFrame() {
  if (m_frames.m_size == 0) return nullptr;
  AsyncFrame* frame = m_frames.m_data[--m_frames.m_size];
  frame->m_onStack = false;
  return frame;
}

AsyncFrame* AsyncStack::getTopFrame() const { return m_frames.m_size ? m_frames.m_data[0] : nullptr; }

AsyncFrame* AsyncStack::getLastFrame() const {
  return m_frames.m_size ? m_frames.m_data[m_frames.m_size - 1] : nullptr;
}
