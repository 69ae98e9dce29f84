// AsyncStack: a task's frames in push order; the last pushed is the running (innermost) frame.
// The array keeps two frames inline, so a task of one or two frames allocates no array.
// Touched only by the task's dispatch thread (and by readers holding the task's lock).
#pragma once

#include <cstddef>

#include "Defs.h"

class AsyncFrame;

class AsyncStack {
 public:
  AsyncStack();
  ~AsyncStack();
  AsyncStack(const AsyncStack&) = delete;
  AsyncStack& operator=(const AsyncStack&) = delete;

  void pushFrame(AsyncFrame* frame);
  // Removes and returns the last pushed frame; null when empty.
  AsyncFrame* popFrame();
  // The first pushed (outermost) frame; null when empty.
  AsyncFrame* getTopFrame() const;
  // The last pushed (innermost) frame; null when empty.
  AsyncFrame* getLastFrame() const;
  bool isMoreFrames() const { return m_frames.m_size != 0; }
  std::size_t size() const { return m_frames.m_size; }

  // A growable array of frame pointers with two inline slots.
  struct FrameArray {
    AsyncFrame* m_inline[2];
    AsyncFrame** m_data;
    u32 m_size;
    u32 m_capacity;
  };
  FrameArray m_frames;
};
