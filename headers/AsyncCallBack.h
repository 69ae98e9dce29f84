// AsyncFrameCallback<T>: a frame whose function is a member function of a T object.
// create(frame, obj, f, name) returns frame when it is not null (a resumption: nothing is
// allocated), otherwise a new tracked AsyncFrameCallback<T>. Pass the name as a string literal:
// it is then borrowed, so a resumption costs no string construction at all; a std::string name
// is copied once, into the new frame.
#pragma once

#include <string>

#include "AsyncFrame.h"
#include "TrackedAlloc.h"

template <class T>
class AsyncFrameCallback : public AsyncFrame {
 public:
  typedef RcStatus (T::*Func)(AsyncTask*, AsyncFrame*);

  AsyncFrameCallback(T* obj, Func f, std::string name)
      : AsyncFrame(std::move(name)), m_obj(obj), m_pFunc(f) {}
  AsyncFrameCallback(T* obj, Func f, const char* literalName, FrameName::Literal tag)
      : AsyncFrame(literalName, tag), m_obj(obj), m_pFunc(f) {}
  ~AsyncFrameCallback() override {}

  static AsyncFrame* create(AsyncFrame* frame, T* obj, Func f, std::string name) {
    if (frame) return frame;
    return ASYNC_NEW(AsyncFrameCallback<T>, "AsyncFrameCallback<T>", obj, f, std::move(name));
  }
  template <size_t N>
  static AsyncFrame* create(AsyncFrame* frame, T* obj, Func f, const char (&name)[N]) {
    if (frame) return frame;
    return ASYNC_NEW(AsyncFrameCallback<T>, "AsyncFrameCallback<T>", obj, f, static_cast<const char*>(name),
                     FrameName::Literal());
  }

  RcStatus callback(AsyncTask* task) override { return (m_obj->*m_pFunc)(task, this); }

 private:
  T* m_obj;
  Func m_pFunc;
};
