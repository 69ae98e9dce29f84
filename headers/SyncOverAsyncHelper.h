// Sync over async: lets an ordinary thread run a task-level operation (a member function taking
// the calling AsyncTask* that may park it) and block on, or keep, its result.
//  - SyncOverAsyncCommandWrapper: a command (frame locals of the task that runs it) with the
//    future of its final code. genericCommandWrapper0<C> wraps RcStatus (C::*)(AsyncTask*);
//    internalRunSyncN::genericCommandWrapper<CLS, Method, Tuple> adds saved arguments.
//  - SyncOverAsyncHelper (singleton): futureCommand starts a one-frame task of the given priority
//    that runs the command and sets its future; syncCommand also blocks until it is set.
//  - runSync0(obj, method, priority), runSync(obj, method, args...) (always Normal) and
//    runSyncAt(priority, obj, method, args...) build a command and call syncCommand.
// Ownership: once handed over, a command belongs to the task (deleted with its frame after the
// future is set); the caller keeps only the future.
// Blocking: syncCommand must not run on the dispatch thread of the priority it waits for (that
// thread would wait for a task only it can run). There it refuses: a soft assertion naming the
// operation, the command is deleted unrun, and the result is RC_ERROR.
#pragma once

#include <tuple>
#include <utility>

#include "Assert.h"
#include "AsyncFrame.h"
#include "Defs.h"
#include "Future.h"
#include "Singleton.h"
#include "TrackedAlloc.h"

class AsyncTask;

class SyncOverAsyncCommandWrapper : public FrameLocals {
 public:
  SyncOverAsyncCommandWrapper() : m_future(true) {}
  ~SyncOverAsyncCommandWrapper() override {}
  virtual RcStatus async_cmd_method(AsyncTask* task) = 0;

  FutureStatus m_future;
};

template <class C>
class genericCommandWrapper0 : public SyncOverAsyncCommandWrapper {
 public:
  typedef RcStatus (C::*method)(AsyncTask*);
  genericCommandWrapper0(C* a_obj, method a_method) : m_obj(a_obj), m_method(a_method) {}
  RcStatus async_cmd_method(AsyncTask* task) override { return (m_obj->*m_method)(task); }

  C* m_obj;
  method m_method;
};

namespace internalRunSyncN {

template <std::size_t... I>
using index_sequence = std::index_sequence<I...>;

template <class CLS, class Method, class Tuple>
class genericCommandWrapper : public SyncOverAsyncCommandWrapper {
 public:
  genericCommandWrapper(CLS* a_obj, Method a_method, Tuple&& a_tuple)
      : m_obj(a_obj), m_method(a_method), m_tuple(std::move(a_tuple)) {}
  RcStatus async_cmd_method(AsyncTask* task) override {
    return call(task, std::make_index_sequence<std::tuple_size<Tuple>::value>());
  }

  CLS* m_obj;
  Method m_method;
  Tuple m_tuple;

 private:
  template <std::size_t... I>
  RcStatus call(AsyncTask* task, index_sequence<I...>) {
    return (m_obj->*m_method)(task, std::get<I>(m_tuple)...);
  }
};

template <class CLS, class Method, class Tuple>
SyncOverAsyncCommandWrapper* createGenericCmd(CLS* a_obj, Method a_method, Tuple&& a_tuple) {
  typedef genericCommandWrapper<CLS, Method, typename std::decay<Tuple>::type> Wrapper;
  return ASYNC_NEW(Wrapper, "Wrapper", a_obj, a_method, std::forward<Tuple>(a_tuple));
}

}  // namespace internalRunSyncN

class SyncOverAsyncHelper : public Singleton<SyncOverAsyncHelper, SyncOverAsyncHelper> {
 public:
  SyncOverAsyncHelper() {}
  static SyncOverAsyncHelper* instance() {
    return Singleton<SyncOverAsyncHelper, SyncOverAsyncHelper>::instance();
  }

  RcStatus syncCommand(SyncOverAsyncCommandWrapper* a_cmd, AsyncTaskPriority priority);
  FutureStatus futureCommand(SyncOverAsyncCommandWrapper* a_cmd, AsyncTaskPriority priority);
  RcStatus asyncDo(AsyncTask* task, AsyncFrame* frame);
};

extern template class Singleton<SyncOverAsyncHelper, SyncOverAsyncHelper>;

template <class C>
RcStatus runSync0(C* a_obj, RcStatus (C::*a_method)(AsyncTask*), AsyncTaskPriority priority) {
  // Checked on the caller's thread: the command would otherwise crash on the dispatch thread.
  ASYNC_FATAL_ASSERT(a_obj);
  ASYNC_FATAL_ASSERT(a_method);
  SyncOverAsyncCommandWrapper* cmd = ASYNC_NEW(genericCommandWrapper0<C>, "cmd_object_type", a_obj, a_method);
  return SyncOverAsyncHelper::instance()->syncCommand(cmd, priority);
}

// As runSync, on a task of the given priority (the primitives' own priority for their Sync forms).
template <class CLS, class Method, class... Args>
RcStatus runSyncAt(AsyncTaskPriority priority, CLS* a_obj, Method a_method, Args&&... args) {
  ASYNC_FATAL_ASSERT(a_obj);
  ASYNC_FATAL_ASSERT(a_method);
  auto tuple = std::make_tuple(std::forward<Args>(args)...);
  SyncOverAsyncCommandWrapper* cmd = internalRunSyncN::createGenericCmd(a_obj, a_method, std::move(tuple));
  return SyncOverAsyncHelper::instance()->syncCommand(cmd, priority);
}

template <class CLS, class Method, class... Args>
RcStatus runSync(CLS* a_obj, Method a_method, Args&&... args) {
  return runSyncAt(Normal, a_obj, a_method, std::forward<Args>(args)...);
}
