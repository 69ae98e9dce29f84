// AsyncFrameCallback<T>: a frame whose function is a member function of a T object.
// create(frame, obj, f, name) returns frame when it is not null (a resumption: nothing is
// allocated and no string is built, whatever the name's type), otherwise a new tracked
// AsyncFrameCallback<T>. The name is copied at most once, when the frame is made:
//  - text in the read-only image of a loaded program or library (a string literal, __func__,
//    __PRETTY_FUNCTION__, a const char* pointing at one of them), which can neither change nor
//    go away while the program runs, is borrowed;
//  - anything else is copied: text on a stack or on the heap (a local `char name[64]`, a reused
//    buffer), a std::string; a null pointer gives an empty name.
// Any thread may call create; the frame then belongs to the task it is pushed on.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "AsyncFrame.h"
#include "TrackedAlloc.h"

namespace asynctask_internal {
// Internal to the task library. True when [text, text + size) lies in a read-only segment of a
// loaded program or library. Thread-safe; after the first call a look-up takes no lock.
bool isStaticReadOnlyText(const char* text, std::size_t size);
}  // namespace asynctask_internal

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
      if (asynctask_internal::isStaticReadOnlyText(text, size)) {
        return ASYNC_NEW(AsyncFrameCallback<T>, "AsyncFrameCallback<T>", obj, f, text, FrameName::Literal());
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
