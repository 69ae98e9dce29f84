#include "AsyncStack.h"

#include <cstdlib>
#include <cstring>
#include <new>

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
  return m_frames.m_data[--m_frames.m_size];
}

AsyncFrame* AsyncStack::getTopFrame() const { return m_frames.m_size ? m_frames.m_data[0] : nullptr; }

AsyncFrame* AsyncStack::getLastFrame() const {
  return m_frames.m_size ? m_frames.m_data[m_frames.m_size - 1] : nullptr;
}
