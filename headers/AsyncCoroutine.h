// Coroutine frames: a task's frames written as C++20 coroutines instead of hand-written state
// loops. C++20 only; the rest of the library (and code that does not include this header) stays
// C++17.
//  - AsyncCo<T> (T defaults to RcStatus; any movable T): the result of a coroutine frame function.
//        AsyncCo<int> child(AsyncTaskSem& sem) {
//          RcStatus rc = co_await asyncDecrement(sem, 500);  // RC_SUCCESS, RC_TIME_OUT or RC_ABORTED
//          co_return rc == RC_SUCCESS ? 1 : 0;
//        }
//    `co_await child(sem)` in another coroutine frame runs it as a child frame on the same task's
//    stack and gives its value; an exception thrown in it reaches that co_await.
//  - startAsyncCo(priority, co): a new task whose first frame is the coroutine; the returned future
//    is set with the coroutine's result (RC_TASK_DELETED if a frame ended the task before).
//    startAsyncCoDetached(priority, co): the same without a future.
//  - runAsyncCo(task, co): from a hand-written frame function, runs the coroutine as its child
//    frame; the result (or RC_WAIT) goes to guard.execute() like any child frame's.
//  - The awaitables: one for every way a frame waits, each giving exactly the code a hand-written
//    frame reads from its guard after the same wait, with the same rules (a task waits only on a
//    primitive of its own class; ITimer::NEVER is no deadline): asyncDecrement, asyncAcquire (task
//    mutex, reader-writer lock, segment lock), asyncWaitFor, asyncQuiesce, asyncWait (status and
//    bool futures), asyncSleep, asyncYield, asyncRunOverThread, asyncFrame (a hand-written frame
//    function as a child frame) and asyncCall (any `RcStatus op(AsyncTask*)` that may park its
//    task and answer RC_WAIT). A coroutine frame awaits nothing else: any other co_await does not
//    compile.
// Threads: a coroutine frame runs only in dispatch steps of its task, on the class's dispatch
// thread under the task's lock, like any frame; a waker only readies the task. A child that
// finishes in the step it was called in returns to its parent in that step; one that waited
// finishes in its own step and the parent resumes in the next, as with hand-written frames.
// Diagnostics: a coroutine frame is named by its function's signature; its state is the line of
// the co_await it waits at, and the task dump shows that co_await's file and line. Its storage
// comes from the tracked allocator, registered under the function's name.
// Ending: a frame that ends the task (RC_TASK_DELETED as a step's result) destroys the coroutine
// frames below it, their locals included. An exception that leaves an outermost coroutine frame,
// or one run by a hand-written frame, is logged naming the frame and stops the process.
#pragma once

#if __cplusplus < 202002L
#error "AsyncCoroutine.h needs C++20 (coroutines); the rest of the library builds as C++17"
#endif

#include <coroutine>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Assert.h"
#include "AsyncFrame.h"
#include "AsyncOverThread.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskDiagnostics.h"
#include "AsyncTaskFutureObserver.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSegmentLock.h"
#include "AsyncTaskSync.h"
#include "AsyncTaskWaiter.h"
#include "Defs.h"
#include "Future.h"
#include "MemShield.h"
#include "Timer.h"
#include "TrackedAlloc.h"

template <class T = RcStatus>
class AsyncCo;

// Internal to the coroutine frames: nothing here is meant to be used directly.
namespace asynctask_internal {

// The name of a coroutine frame: its function's signature. Some compilers name the functions a
// coroutine is split into after a frame-pointer parameter ("void f(f(int)::_Z1fi.Frame*)" for
// "f(int)"); such a text is cleaned to the inner signature. The result lives for the process.
inline const char* cleanCoroutineName(const char* raw) {
  static const char kSuffix[] = ".Frame*)";
  const std::size_t size = std::strlen(raw);
  const std::size_t suffix = sizeof(kSuffix) - 1;
  if (size < suffix || std::memcmp(raw + size - suffix, kSuffix, suffix) != 0) return raw;
  // The outer parameter list: the '(' that matches the final ')'.
  std::size_t open = size - 1;
  int depth = 0;
  for (std::size_t i = size; i-- > 0;) {
    if (raw[i] == ')') ++depth;
    if (raw[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  const char* decoration = std::strstr(raw + open, "::_Z");
  if (open == size - 1 || !decoration) return raw;
  static std::mutex s_mutex;
  static std::unordered_set<std::string>* s_names = new std::unordered_set<std::string>();
  std::lock_guard<std::mutex> lock(s_mutex);
  return s_names->emplace(raw + open + 1, decoration).first->c_str();
}

// A coroutine function's frame name, worked out once per function and thread: the cleaned text,
// and whether it lives as long as the process (a cleaned text is interned for good; a raw one
// is permanent when it lies in text that is never unloaded).
struct CoName {
  const char* m_raw;
  const char* m_text;
  bool m_permanent;
};

// Every call of one coroutine function passes the same text, so a small cache per thread, by the
// text's address, answers a call in a few loads. Only permanent raw text is cached: text of a
// library that may be unloaded could later be another function's at the same address.
inline CoName coroutineName(const char* raw) {
  static const std::size_t kSlots = 64;
  thread_local CoName t_names[kSlots];
  CoName& slot = t_names[(reinterpret_cast<uintptr_t>(raw) >> 3) % kSlots];
  if (slot.m_raw == raw) return slot;
  const bool rawPermanent = isPermanentText(raw, std::strlen(raw) + 1);
  const char* text = cleanCoroutineName(raw);
  const CoName name{raw, text, rawPermanent || text != raw};
  if (rawPermanent) slot = name;
  return name;
}

class CoFrame;

// One resumption of a coroutine chain, on the stack of whoever resumed it (a dispatch step, or a
// hand-written frame running a coroutine child). Every coroutine of the chain points at it while
// it runs. m_rc ends as RC_WAIT (a frame parked the task) or the result of the coroutine that
// finished; a RcStatus coroutine's co_return writes it directly. m_next is the coroutine the chain
// goes on in (a child just called, or a parent its child returned to): the resumer runs it once
// the one that named it has suspended, so the thread's stack stays as deep however deep the
// children go (a transfer from inside the suspending coroutine is a tail call only where the
// compiler makes it one, which unoptimised and sanitized builds do not).
struct CoStep {
  explicit CoStep(AsyncTask* task) : m_task(task) {}
  AsyncTask* m_task;
  std::coroutine_handle<> m_next;
  RcStatus m_rc = RC_WAIT;
  bool m_finished = false;
  bool m_discarding = false;  // the ending task destroys the coroutines: nothing resumes
};

// What a parent coroutine's co_await of a child offers the child: where an exception goes, the
// parent to go on in, and whether the parent still waits in the same chain (the child was called
// in this step and has not parked since) so the child can hand over at once.
struct CoLink {
  std::coroutine_handle<> m_parentHandle;
  std::exception_ptr m_error;
  bool m_parentWaitsInline = false;
  bool m_finishedInline = false;  // the parent destroys the child when it goes on
};

// startAsyncCo's future, kept as the outermost frame's locals: set with the result, or with
// RC_TASK_DELETED when the frame is destroyed unfinished.
class CoFutureLocals : public FrameLocals {
 public:
  explicit CoFutureLocals(const FutureStatus& future) : m_future(future) {}
  ~CoFutureLocals() override {
    if (!m_set) m_future.set(RC_TASK_DELETED);
  }
  void set(RcStatus rc) {
    m_set = true;
    m_future.set(rc);
  }

 private:
  FutureStatus m_future;
  bool m_set = false;
};

// The frame of one coroutine activation: lives inside the coroutine's storage (it is the base of
// the promise), so a call costs one allocation. Touched only in its task's dispatch steps.
class CoFrame : public AsyncFrame {
 public:
  explicit CoFrame(const CoName& name) : AsyncFrame(name.m_text, name.m_permanent, FrameName::Checked()) {}

  const char* getWaitFile() const override { return m_waitFile; }
  // The running chain's step; valid only while this coroutine runs.
  static CoStep*& step() {
    static thread_local CoStep* t_step = nullptr;
    return t_step;
  }
  static AsyncTask* task() { return step()->m_task; }

  // Resumes a coroutine that is on the task's stack and runs its chain until a frame of it
  // parks the task or it finishes; a finished coroutine is destroyed here.
  template <class Handle>
  static RcStatus resumeStep(Handle handle, AsyncTask* task) {
    CoStep step(task);
    CoFrame& frame = handle.promise();
    // A chain may run inside another one's step (a hand-written frame running a coroutine).
    CoStep* const outer = CoFrame::step();
    CoFrame::step() = &step;
    // Resumed by its own step: a parent coroutine resumes in a step of its own after it.
    if (frame.m_link) frame.m_link->m_parentWaitsInline = false;
    handle.resume();
    while (step.m_next) std::exchange(step.m_next, {}).resume();
    CoFrame::step() = outer;
    if (step.m_finished) handle.destroy();
    return step.m_rc;
  }

  void noteAwait(const char* file, unsigned line) {
    m_waitFile = file;
    m_state = static_cast<int>(line);
  }
  // The task parks: this step's chain stops here.
  static void parked() { step()->m_rc = RC_WAIT; }

  // At the final suspend point: leaves the stack, then goes on in the parent coroutine when it
  // waits in this chain, otherwise ends the step with `code`.
  void finish(RcStatus code) noexcept {
    CoStep& step = *CoFrame::step();
    AsyncFrame* top = step.m_task->popFrame();
    ASYNC_FATAL_ASSERT(top == this);
    if (m_link && m_link->m_parentWaitsInline) {
      m_link->m_finishedInline = true;
      step.m_next = m_link->m_parentHandle;
      return;
    }
    step.m_task->setReturnCode(code);
    step.m_rc = code;
    step.m_finished = true;
    if (m_frameLocals) static_cast<CoFutureLocals*>(m_frameLocals)->set(code);
  }

  void threw() {
    // Outside any step: an AsyncCo dropped unstarted whose argument's destructor threw; it goes
    // on as from any destructor that throws.
    if (!step()) throw;
    // Thrown by a local's destructor while the ending task destroys the coroutine (some compilers
    // send it here, others out of destroy()): no step runs, and the parent goes next.
    if (step()->m_discarding) escaped(task());
    if (m_link) {
      m_link->m_error = std::current_exception();
      step()->m_rc = RC_SUCCESS;  // not a code a child co_returned before
      return;
    }
    escaped(task());
  }
  // The exception being handled left this frame with nowhere to go: logged naming it, then the
  // process stops.
  void escaped(AsyncTask* task) {
    try {
      throw;
    } catch (const std::exception& e) {
      AsyncTaskDiagnostics::frameThrew(task, e.what(), this);
    } catch (...) {
      AsyncTaskDiagnostics::frameThrew(task, nullptr, this);
    }
  }

  // Tracked storage, registered under the coroutine's name.
  static void* allocate(std::size_t size, const std::source_location& where) {
    return MemShield::instance()->allocAndRegister(size, 0, coroutineName(where.function_name()).m_text,
                                                   where.file_name(), where.line());
  }
  static void release(void* p) noexcept {
    MemShield* shield = MemShield::instance();
    if (shield->isMemshieldActive()) {
      shield->freeVerified(p, ASYNC_FILE_NAME, __LINE__);
    } else {
      shield->freeAndCount(p);
    }
  }

  CoLink* m_link = nullptr;          // null: the parent is a hand-written frame, or there is none
  const char* m_waitFile = nullptr;  // of the co_await it waits at (null before the first)
};

// What asyncCall and the other awaitables of an operation give: the operation, run by the
// promise's await_transform.
template <class Op>
struct CoCall {
  Op m_op;
};

// co_await of an operation `RcStatus op(AsyncTask*)`: its code at once, or, when it answered
// RC_WAIT, the code the task is woken with. The operation has run when the awaiter is made (see
// await_transform), so the awaiter keeps one word: the code, or the parked task.
class CallAwaiter {
 public:
  CallAwaiter(RcStatus rc, AsyncTask* task)
      : m_result(rc != RC_WAIT ? static_cast<uintptr_t>(rc) : reinterpret_cast<uintptr_t>(task)) {}
  bool await_ready() const noexcept { return m_result < kCodes; }
  template <class Promise>
  void await_suspend(std::coroutine_handle<Promise> self) noexcept {
    self.promise().parked();
  }
  // Resumed by a later step: the code the task was woken with.
  RcStatus await_resume() const noexcept {
    if (m_result < kCodes) return static_cast<RcStatus>(m_result);
    return reinterpret_cast<const AsyncTask*>(m_result)->getReturnCode();
  }

 private:
  // Below: a code the operation answered; otherwise the parked task (no task lies that low).
  static const uintptr_t kCodes = 4096;
  uintptr_t m_result;
};

// The work of asyncRunOverThread: stays inside the awaiting coroutine until its future is set.
// An exception the work throws is kept for the co_await (the worker would otherwise end the
// process without naming anything); the future's set orders its write before the awaiter's read.
class CoThreadWork : public AsyncThreadWrapper_base {
 public:
  explicit CoThreadWork(std::function<RcStatus()>&& work) : m_work(std::move(work)) {}
  RcStatus execSync() override {
    try {
      return m_work();
    } catch (...) {
      m_error = std::current_exception();
      return RC_ERROR;
    }
  }
  void rethrowError() const {
    if (m_error) std::rethrow_exception(m_error);
  }

 private:
  std::function<RcStatus()> m_work;
  std::exception_ptr m_error;
};

struct CoRunOverThread {
  std::function<RcStatus()> m_work;
};

class RunOverThreadAwaiter {
 public:
  RunOverThreadAwaiter(CoFrame* frame, std::function<RcStatus()>&& work)
      : m_frame(frame), m_work(std::move(work)) {}
  RunOverThreadAwaiter(const RunOverThreadAwaiter&) = delete;
  RunOverThreadAwaiter& operator=(const RunOverThreadAwaiter&) = delete;
  bool await_ready() {
    m_rc = AsyncOverThreadRunnerDummyObj::instance()->run(m_frame->task(), &m_work);
    return m_rc != RC_WAIT;
  }
  void await_suspend(std::coroutine_handle<>) noexcept { m_frame->parked(); }
  RcStatus await_resume() const {
    m_work.rethrowError();
    return m_rc != RC_WAIT ? m_rc : m_frame->task()->getReturnCode();
  }

 private:
  CoFrame* m_frame;
  CoThreadWork m_work;
  RcStatus m_rc = RC_WAIT;
};

template <class T>
class CoPromise;

// co_await of a child coroutine: pushes its frame and runs it at once, in this step.
template <class T>
class ChildAwaiter : public CoLink {
 public:
  ChildAwaiter(CoFrame* parent, std::coroutine_handle<CoPromise<T>> child)
      : m_parent(parent), m_child(child) {}
  ChildAwaiter(const ChildAwaiter&) = delete;
  ChildAwaiter& operator=(const ChildAwaiter&) = delete;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> parent) noexcept {
    CoPromise<T>& child = m_child.promise();
    m_parentHandle = parent;
    m_parentWaitsInline = true;
    child.m_link = this;
    m_parent->task()->pushFrame(&child);
    CoFrame::step()->m_next = m_child;
  }
  T await_resume() {
    // A child that waited was destroyed by the step it finished in.
    if (m_finishedInline) m_child.destroy();
    if (m_error) std::rethrow_exception(m_error);
    return std::move(*m_value);
  }

  std::optional<T> m_value;

 private:
  CoFrame* m_parent;
  std::coroutine_handle<CoPromise<T>> m_child;
};

template <class T>
class CoPromiseBase : public CoFrame {
 public:
  typedef std::coroutine_handle<CoPromise<T>> Handle;
  explicit CoPromiseBase(const std::source_location& where) : CoFrame(coroutineName(where.function_name())) {}

  static void* operator new(std::size_t size, std::source_location where = std::source_location::current()) {
    return allocate(size, where);
  }
  static void operator delete(void* p) noexcept { release(p); }

  // A dispatch step of the task resumes the coroutine where it waits.
  RcStatus callback(AsyncTask* task) override {
    task->pushFrame(this);
    return resumeStep(handle(), task);
  }
  // A local's destructor may throw while the coroutine is destroyed; the task's destructor would
  // end the process without naming anything.
  void discard(AsyncTask* task) override {
    CoStep step(task);
    step.m_discarding = true;
    CoStep* const outer = CoFrame::step();
    CoFrame::step() = &step;
    try {
      handle().destroy();
    } catch (...) {
      escaped(task);
    }
    CoFrame::step() = outer;
  }
  Handle handle() { return Handle::from_promise(static_cast<CoPromise<T>&>(*this)); }

  std::suspend_always initial_suspend() const noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    void await_suspend(Handle self) noexcept {
      CoFrame& frame = self.promise();
      frame.finish(std::is_same<T, RcStatus>::value ? CoFrame::step()->m_rc : RC_SUCCESS);
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return FinalAwaiter{}; }
  void unhandled_exception() { threw(); }

  template <class U>
  ChildAwaiter<U> await_transform(AsyncCo<U>&& child, const char* file = __builtin_FILE(),
                                  unsigned line = __builtin_LINE()) {
    noteAwait(file, line);
    return ChildAwaiter<U>(this, child.release());
  }
  // The operation runs here, before the coroutine suspends: a wake-up that comes at once only
  // readies the task, which runs again after this step. Taken by value, the operation is gone
  // once it has run instead of staying in the coroutine's storage through the wait.
  template <class Op>
  CallAwaiter await_transform(CoCall<Op> call, const char* file = __builtin_FILE(),
                              unsigned line = __builtin_LINE()) {
    noteAwait(file, line);
    AsyncTask* running = task();
    return CallAwaiter(call.m_op(running), running);
  }
  RunOverThreadAwaiter await_transform(CoRunOverThread&& run, const char* file = __builtin_FILE(),
                                       unsigned line = __builtin_LINE()) {
    noteAwait(file, line);
    return RunOverThreadAwaiter(this, std::move(run.m_work));
  }
  // Anything else would resume the coroutine on whichever thread completes it.
  template <class A>
  A&& await_transform(A&& a) {
    static_assert(sizeof(A) == 0,
                  "a coroutine frame co_awaits only AsyncCo children and the async... awaitables of "
                  "AsyncCoroutine.h (an AsyncCo variable needs std::move)");
    return std::forward<A>(a);
  }
};

template <class T>
class CoPromise : public CoPromiseBase<T> {
 public:
  explicit CoPromise(std::source_location where = std::source_location::current())
      : CoPromiseBase<T>(where) {}
  AsyncCo<T> get_return_object() noexcept;
  void return_value(T value) {
    if (this->m_link) static_cast<ChildAwaiter<T>*>(this->m_link)->m_value.emplace(std::move(value));
  }
};

template <>
class CoPromise<RcStatus> : public CoPromiseBase<RcStatus> {
 public:
  explicit CoPromise(std::source_location where = std::source_location::current())
      : CoPromiseBase<RcStatus>(where) {}
  AsyncCo<RcStatus> get_return_object() noexcept;
  // As a hand-written frame's result, RC_WAIT would say the task is parked somewhere.
  void return_value(RcStatus value) {
    ASYNC_FATAL_ASSERT(value != RC_WAIT);
    step()->m_rc = value;
    if (m_link) static_cast<ChildAwaiter<RcStatus>*>(m_link)->m_value.emplace(value);
  }
};

}  // namespace asynctask_internal

// The result of a coroutine frame function: owns the coroutine until it is awaited or started.
template <class T>
class [[nodiscard]] AsyncCo {
  static_assert(std::is_move_constructible<T>::value, "AsyncCo<T> carries a movable T");

 public:
  typedef asynctask_internal::CoPromise<T> promise_type;

  AsyncCo(AsyncCo&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
  AsyncCo& operator=(AsyncCo&& other) noexcept {
    if (this != &other) {
      if (m_handle) m_handle.destroy();
      m_handle = std::exchange(other.m_handle, {});
    }
    return *this;
  }
  AsyncCo(const AsyncCo&) = delete;
  AsyncCo& operator=(const AsyncCo&) = delete;
  // A coroutine never started is destroyed with its arguments.
  ~AsyncCo() {
    if (m_handle) m_handle.destroy();
  }
  // False once awaited or started.
  explicit operator bool() const noexcept { return static_cast<bool>(m_handle); }
  // Hands the coroutine over; the caller now owns it.
  std::coroutine_handle<promise_type> release() noexcept {
    ASYNC_FATAL_ASSERT(m_handle);
    return std::exchange(m_handle, {});
  }

 private:
  friend class asynctask_internal::CoPromise<T>;
  explicit AsyncCo(std::coroutine_handle<promise_type> handle) noexcept : m_handle(handle) {}
  std::coroutine_handle<promise_type> m_handle;
};

namespace asynctask_internal {
template <class T>
AsyncCo<T> CoPromise<T>::get_return_object() noexcept {
  return AsyncCo<T>(std::coroutine_handle<CoPromise<T>>::from_promise(*this));
}
inline AsyncCo<RcStatus> CoPromise<RcStatus>::get_return_object() noexcept {
  return AsyncCo<RcStatus>(std::coroutine_handle<CoPromise<RcStatus>>::from_promise(*this));
}
}  // namespace asynctask_internal

namespace asynctask_internal {
// The class a coroutine task starts on: an invalid priority is a soft assertion (logged by
// getControl) and the task runs on Normal, as for the other families.
inline AsyncTaskControl* startControl(AsyncTaskPriority priority) {
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(priority);
  return control ? control : AsyncTaskControlPriority::getControl(Normal);
}
}  // namespace asynctask_internal

// A new task of `priority` whose first frame is `co`. The future is set with co's result, or
// with RC_TASK_DELETED when a frame called by it ends the task first. Any thread.
inline FutureStatus startAsyncCo(AsyncTaskPriority priority, AsyncCo<RcStatus>&& co) {
  asynctask_internal::CoPromise<RcStatus>& frame = co.release().promise();
  FutureStatus done;
  frame.setFrameLocals(ASYNC_NEW(asynctask_internal::CoFutureLocals, "AsyncCoFuture", done));
  asynctask_internal::startControl(priority)->createAsyncTask(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
                                                              &frame);
  return done;
}

// As startAsyncCo, for a task whose end nobody waits for: no future is made (a parked task then
// costs its task, its stack and its coroutine frames only). Any thread.
inline void startAsyncCoDetached(AsyncTaskPriority priority, AsyncCo<RcStatus>&& co) {
  asynctask_internal::startControl(priority)->createAsyncTask(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
                                                              &co.release().promise());
}

// From a hand-written frame function of `task`: runs `co` as its child frame. Its result, or
// RC_WAIT when it parked the task (the frame then resumes with the result, read by getRc()):
//     guard.setState(2);
//     guard.execute(runAsyncCo(task, child(sem)));
inline RcStatus runAsyncCo(AsyncTask* task, AsyncCo<RcStatus>&& co) {
  const auto handle = co.release();
  task->pushFrame(&handle.promise());
  return asynctask_internal::CoFrame::resumeStep(handle, task);
}

// Any operation `RcStatus op(AsyncTask*)` that either answers at once or parks the task and
// answers RC_WAIT (the task is then woken with the code it reads): its code.
template <class Op>
asynctask_internal::CoCall<std::decay_t<Op>> asyncCall(Op&& op) {
  return asynctask_internal::CoCall<std::decay_t<Op>>{std::forward<Op>(op)};
}

// A hand-written frame function of obj as a child frame: its result.
template <class T>
auto asyncFrame(T* obj, RcStatus (T::*function)(AsyncTask*, AsyncFrame*)) {
  return asyncCall([obj, function](AsyncTask* task) { return (obj->*function)(task, nullptr); });
}

// RC_SUCCESS, RC_TIME_OUT or RC_ABORTED (cancel).
inline auto asyncDecrement(AsyncTaskSem& sem, u64 timeoutMs) {
  return asyncCall([&sem, timeoutMs](AsyncTask* task) { return sem.decrement(task, timeoutMs); });
}
// As asyncDecrement.
inline auto asyncAcquire(AsyncTaskMutex& mutex, u64 timeoutMs) {
  return asyncCall([&mutex, timeoutMs](AsyncTask* task) { return mutex.acquire(task, timeoutMs); });
}
// RC_SUCCESS, RC_ERROR (RW_FLAG_TRY on a held lock) or RC_ABORTED.
inline auto asyncAcquire(AsyncTaskRW& rw, u32 flags) {
  return asyncCall([&rw, flags](AsyncTask* task) { return rw.acquire(flags, task); });
}
// RC_SUCCESS, RC_ERROR (not signalled, without EVENT_WAIT_PARK), RC_TIME_OUT or RC_ABORTED.
inline auto asyncWaitFor(AsyncTaskEvent& event, u32 flags, u64 timeoutMs) {
  return asyncCall(
      [&event, flags, timeoutMs](AsyncTask* task) { return event.waitFor(task, flags, timeoutMs); });
}
// RC_SUCCESS once no admitted user is left.
inline auto asyncQuiesce(AsyncTaskBlocker& blocker) {
  return asyncCall([&blocker](AsyncTask* task) { return blocker.quiesce(task); });
}
// The segment lock's code for the item.
inline auto asyncAcquire(AsyncTaskSegmentLock& lock, ISegmentLockItem* item) {
  return asyncCall([&lock, item](AsyncTask* task) { return lock.acquire(task, item); });
}
// The future's value, or RC_TIME_OUT.
inline auto asyncWait(FutureStatus future, u64 timeoutMs) {
  return asyncCall([future, timeoutMs](AsyncTask* task) { return startFutureWait(task, future, timeoutMs); });
}
// trueValue or falseValue, after the future's value.
inline auto asyncWait(FutureBool future, RcStatus trueValue, RcStatus falseValue) {
  return asyncCall([future, trueValue, falseValue](AsyncTask* task) {
    return startFutureBoolWait(task, future, trueValue, falseValue);
  });
}
// RC_SUCCESS after ms milliseconds (at most 2^32 - 1; a sleep cannot be cancelled).
inline auto asyncSleep(u64 ms) {
  const u32 bounded = ms > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<u32>(ms);
  return asyncCall(
      [bounded](AsyncTask* task) { return AsyncTaskWaiter::instance()->wait(task, bounded, RC_SUCCESS); });
}
// RC_SUCCESS, after every task that was ready before this one has had a step.
inline auto asyncYield() {
  return asyncCall([](AsyncTask* task) {
    AsyncTaskControlPriority::getControl(task->getPriority())
        ->enqueueToReadyQueue(task, AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, RC_SUCCESS);
    return RC_WAIT;
  });
}
// Runs work on the async-over-thread workers (it must not call task-level operations); its code.
// An exception the work throws is thrown again at the co_await.
inline asynctask_internal::CoRunOverThread asyncRunOverThread(std::function<RcStatus()> work) {
  return asynctask_internal::CoRunOverThread{std::move(work)};
}
