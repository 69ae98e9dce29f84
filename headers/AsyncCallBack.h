// AsyncFrameCallback<T>: a frame whose function is a member function of a T object.
// create(frame, obj, f, name) returns frame when it is not null (a resumption: nothing is
// allocated and no string is built, whatever the name's type), otherwise a new tracked
// AsyncFrameCallback<T>. The name is copied at most once, when the frame is made:
//  - text that can neither change nor go away while the process runs is borrowed: a string
//    literal, __func__ or __PRETTY_FUNCTION__ (or a const char* pointing at one) in the read-only
//    image of the program, of a library loaded with it, or of an object linked never to be
//    unloaded (-z nodelete);
//  - anything else is copied: text on a stack or on the heap (a local `char name[64]`, a reused
//    buffer), a std::string, a literal of a library opened with dlopen (which dlclose may unmap
//    while diagnostics still show the name); a null pointer gives an empty name.
// Deciding takes no lock: a look-up in tables that only grow, refreshed by a timer thread.
// Any thread may call create; the frame then belongs to the task it is pushed on.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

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
  AsyncFrameCallback(T* obj, Func f, const char* name, FrameName::Copy tag)
      : AsyncFrame(name, tag), m_obj(obj), m_pFunc(f) {}
  AsyncFrameCallback(T* obj, Func f, const char* name, FrameName::Permanent tag)
      : AsyncFrame(name, tag), m_obj(obj), m_pFunc(f) {}
  ~AsyncFrameCallback() override {}

  // One entry for every kind of name, so that a literal and a pointer never compete as
  // overloads; whether text is borrowed or copied is decided by where it lies.
  template <class Name>
  static AsyncFrame* create(AsyncFrame* frame, T* obj, Func f, Name&& name) {
    if (frame) return frame;
    return make(obj, f, std::forward<Name>(name));
  }

  RcStatus callback(AsyncTask* task) override { return (m_obj->*m_pFunc)(task, this); }

 private:
  template <class Name>
  static AsyncFrame* make(T* obj, Func f, Name&& name) {
    typedef typename std::remove_reference<Name>::type Bare;
    if constexpr (std::is_convertible<Name, const char*>::value) {
      const char* text = name;
      std::size_t size;
      if constexpr (std::is_array<Bare>::value) {
        size = sizeof(Bare);
      } else {
        size = text ? std::strlen(text) + 1 : 0;
      }
      if (asynctask_internal::isPermanentText(text, size)) {
        return ASYNC_NEW(AsyncFrameCallback<T>, "AsyncFrameCallback<T>", obj, f, text,
                         FrameName::Permanent());
      }
      return ASYNC_NEW(AsyncFrameCallback<T>, "AsyncFrameCallback<T>", obj, f, text, FrameName::Copy());
    } else {
      return ASYNC_NEW(AsyncFrameCallback<T>, "AsyncFrameCallback<T>", obj, f,
                       std::string(std::forward<Name>(name)));
    }
  }

  T* m_obj;
  Func m_pFunc;
};
