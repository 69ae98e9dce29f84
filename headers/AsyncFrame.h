// Frames: the resumable activations that make up a task's work.
//  - AsyncFrameState: the states with a fixed meaning (INIT, END); any other int is the frame
//    function's own.
//  - FrameLocals: base of a frame's per-call data; owned by the frame, freed with it.
//  - AsyncFrame: state, locals and name of one activation; callback() runs the frame function once.
//    A name whose text lives as long as the process is borrowed (no copy, no allocation); any
//    other name is copied once, when the frame is built (see FrameName).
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
#include <cstddef>
#include <cstring>
#include <new>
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

namespace asynctask_internal {
// Internal to the task library. True when [text, text + size) lies in read-only text that stays
// mapped and unchanged for the rest of the process (the program, the libraries it needs, this
// library, objects marked never to be unloaded). Any thread; takes no lock.
bool isPermanentText(const char* text, std::size_t size);
// Adds the objects loaded since the last call that are marked never to be unloaded, once their
// load has finished. Takes the loader's locks, and waits for a load in progress on another thread
// when it lists an object so marked; called by the diagnostics poll on a timer thread, never on a
// frame's creation.
void refreshPermanentText();
}  // namespace asynctask_internal

// A frame's name, in one of three forms:
//  - permanent: borrowed text that lives as long as the process (see isPermanentText);
//  - borrowed: text its giver keeps for the frame's life (FrameName::Literal on text that is not
//    permanent, such as a literal of a library that may be unloaded once its frames are gone);
//  - owned: a copy made once, with room for the diagnostics to remember the name's interned copy.
// Only a permanent name may be kept past the frame; diagnostics intern the others.
class FrameName {
 public:
  struct Literal {};
  struct Copy {};
  enum Kind : unsigned char { PERMANENT, BORROWED, OWNED };
  FrameName(const char* literal, Literal)
      : m_text(literal ? literal : ""),
        m_kind(asynctask_internal::isPermanentText(m_text, std::strlen(m_text) + 1) ? PERMANENT : BORROWED) {}
  FrameName(const char* text, Copy)
      : m_text(copy(text ? text : "", text ? std::strlen(text) : 0)), m_kind(OWNED) {}
  // Text already known to be permanent (checked by the caller).
  struct Permanent {};
  FrameName(const char* text, Permanent) : m_text(text), m_kind(PERMANENT) {}
  // Text the caller has checked once for many frames: permanent, or borrowed for the frame's life.
  struct Checked {};
  FrameName(const char* text, bool permanent, Checked)
      : m_text(text), m_kind(permanent ? PERMANENT : BORROWED) {}
  explicit FrameName(const std::string& text) : m_text(copy(text.c_str(), text.size())), m_kind(OWNED) {}
  ~FrameName() {
    if (m_kind == OWNED) {
      header()->~OwnedHeader();
      delete[](const_cast<char*>(m_text) - sizeof(OwnedHeader));
    }
  }
  FrameName(const FrameName&) = delete;
  FrameName& operator=(const FrameName&) = delete;
  const char* c_str() const { return m_text; }
  Kind kind() const { return m_kind; }
  // An owned name's interned copy once a diagnostic has made it, else null. Read and written by
  // whichever thread owns the frame at the time; atomic only so that handing the frame over
  // needs no other care.
  const char* internedCopy() const {
    return m_kind == OWNED ? header()->m_interned.load(std::memory_order_relaxed) : nullptr;
  }
  void rememberInternedCopy(const char* interned) const {
    if (m_kind == OWNED) header()->m_interned.store(interned, std::memory_order_relaxed);
  }

 private:
  struct OwnedHeader {
    std::atomic<const char*> m_interned{nullptr};
  };
  static_assert(sizeof(OwnedHeader) <= alignof(std::max_align_t), "the text follows the header");
  OwnedHeader* header() const {
    return reinterpret_cast<OwnedHeader*>(const_cast<char*>(m_text) - sizeof(OwnedHeader));
  }
  static const char* copy(const char* text, std::size_t size) {
    char* block = new char[sizeof(OwnedHeader) + size + 1];
    new (block) OwnedHeader();
    char* p = block + sizeof(OwnedHeader);
    std::memcpy(p, text, size);
    p[size] = '\0';
    return p;
  }
  const char* m_text;
  Kind m_kind;
};

class AsyncFrame {
 public:
  explicit AsyncFrame(std::string name);
  // For string literals: the text is borrowed for the frame's life (a null name is empty).
  AsyncFrame(const char* literalName, FrameName::Literal);
  // Any other text (a null name is empty): copied once, here.
  AsyncFrame(const char* name, FrameName::Copy);
  // Text the caller found permanent (asynctask_internal::isPermanentText): borrowed.
  AsyncFrame(const char* permanentName, FrameName::Permanent);
  // Text the caller checked (see FrameName::Checked): borrowed.
  AsyncFrame(const char* name, bool permanent, FrameName::Checked);
  virtual ~AsyncFrame();
  virtual RcStatus callback(AsyncTask* task) = 0;
  // Ends a frame that never runs again because a frame above it ended the task: frees it the way
  // it was made (by default tracked deletion). Coroutine frames live inside their coroutine's
  // storage and destroy the coroutine instead. Called by the ending task's destructor.
  virtual void discard(AsyncTask* task);
  // For the task dump: null for a hand-written frame (its state number says where it is); a
  // coroutine frame gives the source file of the co_await it waits at, whose line is its state.
  virtual const char* getWaitFile() const { return nullptr; }

  void setNextState(int state) { m_state = state; }
  int getState() const { return m_state; }
  std::string getName() const { return std::string(m_name.c_str()); }
  // The name without a copy; valid while the frame lives.
  const char* getNameText() const { return m_name.c_str(); }
  // The name is borrowed (no copy): permanent text, or a literal its giver keeps for the frame's life.
  bool isNameLiteral() const { return m_name.kind() != FrameName::OWNED; }
  // The name's text lives as long as the process: it may be kept after the frame is gone.
  bool isNamePermanent() const { return m_name.kind() == FrameName::PERMANENT; }
  const FrameName& name() const { return m_name; }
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
