// Frames: the resumable activations that make up a task's work.
//  - AsyncFrameState: the states with a fixed meaning (INIT, END); any other int is the frame
//    function's own.
//  - FrameLocals: base of a frame's per-call data; owned by the frame, freed with it.
//  - AsyncFrame: state, locals and name of one activation; callback() runs the frame function once.
//    A name given as a string literal is borrowed (no copy, no allocation); any other name is
//    copied once, when the frame is built.
//  - FrameGuard: built on entry of every frame function; drives its state loop:
//        frame = AsyncFrameCallback<T>::create(frame, this, &T::f, "RcStatus T::f(AsyncTask*, AsyncFrame*)");
//        FrameGuard guard(task, frame);
//        while (guard.loop()) {
//          switch (guard.getState()) {
//            case ASYNC_FRAME_STATE__INIT: guard.setState(1); guard.execute(child(task, nullptr)); break;
//            case 1: guard.setState(ASYNC_FRAME_STATE__END); guard.execute(guard.getRc()); break;
//            case ASYNC_FRAME_STATE__END: break;
//          }
//        }
//        return guard.getRc();
// Frames, their locals and the stack are touched only by the task's dispatch thread, under the
// task's lock.
#pragma once

#include <atomic>
#include <cstring>
#include <string>

#include "Defs.h"
#include "Future.h"

class AsyncStack;
class AsyncTask;

enum AsyncFrameState { ASYNC_FRAME_STATE__INIT = 0, ASYNC_FRAME_STATE__END = 100 };

class FrameLocals {
 public:
  virtual ~FrameLocals() {}
};

// A frame's name: a borrowed string literal, or an owned copy made once.
class FrameName {
 public:
  struct Literal {};
  struct Copy {};
  FrameName(const char* literal, Literal) : m_text(literal), m_owned(false) {}
  FrameName(const char* text, Copy)
      : m_text(copy(text ? text : "", text ? std::strlen(text) : 0)), m_owned(true) {}
  explicit FrameName(const std::string& text) : m_text(copy(text.c_str(), text.size())), m_owned(true) {}
  ~FrameName() {
    if (m_owned) delete[] m_text;
  }
  FrameName(const FrameName&) = delete;
  FrameName& operator=(const FrameName&) = delete;
  const char* c_str() const { return m_text; }
  // A literal's text lives for the whole process and never changes.
  bool isLiteral() const { return !m_owned; }

 private:
  static const char* copy(const char* text, std::size_t size) {
    char* p = new char[size + 1];
    std::memcpy(p, text, size);
    p[size] = '\0';
    return p;
  }
  const char* m_text;
  bool m_owned;
};

class AsyncFrame {
 public:
  explicit AsyncFrame(std::string name);
  // For string literals: the text is borrowed for the frame's life.
  AsyncFrame(const char* literalName, FrameName::Literal);
  // Any other text (a null name is empty): copied once, here.
  AsyncFrame(const char* name, FrameName::Copy);
  virtual ~AsyncFrame();
  virtual RcStatus callback(AsyncTask* task) = 0;
  // Ends a frame that never runs again because a frame above it ended the task: frees it the way
  // it was made (by default tracked deletion). Coroutine frames live inside their coroutine's
  // storage and destroy the coroutine instead.
  virtual void discard();
  // For the task dump: null for a hand-written frame (its state number says where it is); a
  // coroutine frame gives the source file of the co_await it waits at, whose line is its state.
  virtual const char* getWaitFile() const { return nullptr; }

  void setNextState(int state) { m_state = state; }
  int getState() const { return m_state; }
  std::string getName() const { return std::string(m_name.c_str()); }
  // The name without a copy; valid while the frame lives.
  const char* getNameText() const { return m_name.c_str(); }
  bool isNameLiteral() const { return m_name.isLiteral(); }
  void setFrameLocals(FrameLocals* locals) { m_frameLocals = locals; }
  FrameLocals* getFrameLocals() const { return m_frameLocals; }

 protected:
  int m_state;
  FrameLocals* m_frameLocals;
  FrameName m_name;

 private:
  friend class AsyncStack;
  // The stack of the task this frame belongs to, set by its first push and kept for the frame's
  // life (a dispatch step pops the frame and its guard pushes it back on the same stack), and
  // whether the frame is on that stack now. Both are written by the owning task's dispatch step;
  // m_ownerStack is atomic because a second task's stack reads it from another thread to refuse
  // the frame.
  std::atomic<const AsyncStack*> m_ownerStack{nullptr};
  bool m_onStack = false;
};

class FrameGuard {
 public:
  FrameGuard(AsyncTask* task, AsyncFrame* frame);
  ~FrameGuard();
  FrameGuard(const FrameGuard&) = delete;
  FrameGuard& operator=(const FrameGuard&) = delete;

  // Records the result of a step: RC_WAIT stops the loop (the frame stays on the stack); any
  // other code becomes the task's return code and the loop goes on.
  void execute(RcStatus rc) {
    m_rc = rc;
    if (rc == RC_WAIT) {
      m_bExit = true;
      return;
    }
    setTaskReturnCode(rc);
  }
  // Puts the task at the back of its ready queue with rc and stops the loop.
  void yield(RcStatus rc);
  bool loop() {
    if (m_bExit) return false;
    if (m_frame->getState() == ASYNC_FRAME_STATE__END) m_bExit = true;
    return true;
  }
  void setState(int state) { m_frame->setNextState(state); }
  int getState() const { return m_frame->getState(); }
  RcStatus getRc() const { return m_rc; }
  AsyncTask* getTask() const { return m_task; }

  // Waits for a status future (timeout in ms, ITimer::NEVER for none); ends with execute().
  void executeFuture(FutureStatus s, u64 timeout);
  // Waits for a bool future mapped to two codes; ends with execute().
  void executeFutureBool(FutureBool s, RcStatus trueValue, RcStatus falseValue);

  // Leaves the loop after the current pass: with the current code, or with rc (as execute(rc)).
  void exit();
  void exit(RcStatus rc);

 private:
  void setTaskReturnCode(RcStatus rc);

  AsyncTask* m_task;
  AsyncFrame* m_frame;
  bool m_bExit;
  RcStatus m_rc;
};
