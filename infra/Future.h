// Futures: a result assigned once and shared by every copy of the handle.
//  - FutureInternal::Future<T>: the handle (a counted reference to FutureRep<T>, or empty).
//    set() stores the value once and releases getters and observers; get() blocks an ordinary
//    thread; attach() registers an observer, or calls it at once when the value is there;
//    detach() removes an observer while the value has not arrived.
//  - FutureInternal::FutureObserver<T>: called once, by set() (or attach()), with the future's
//    guarding mutex held: update() must not call set/isSet/attach/detach on the same future.
//  - FutureStatus = Future<RcStatus>, FutureBool = Future<bool>.
// The shared state is one tracked block ("FutureRep<T>") that holds its own reference count;
// copying a handle is one relaxed increment, and the last handle to go frees the block. Getters
// wait on the state's value gate (an atomic word, a futex while someone sleeps on it), which set()
// opens after storing the value: a get() on a set future is one acquire load.
// Handles may be copied and destroyed on any thread. Lock order inside set(): the guarding mutex
// alone; the gate takes no lock.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <utility>
#include <vector>

#include "Assert.h"
#include "Defs.h"
#include "Mutex.h"
#include "Semaphore.h"
#include "TrackedAlloc.h"

namespace FutureInternal {

template <class T>
class FutureObserver {
 public:
  virtual ~FutureObserver() {}
  virtual void update(const T& val) = 0;
};

// Closed until open() is called once; then every wait() passes at once, for ever. open()
// publishes (release) what was written before it to every waiter (acquire). A waiter sleeps on
// the word through the futex, and open() calls the kernel only when one has said it sleeps.
class FutureValueGate {
 public:
  FutureValueGate() : m_state(kClosed) {}
  FutureValueGate(const FutureValueGate&) = delete;
  FutureValueGate& operator=(const FutureValueGate&) = delete;

  bool isOpen() const { return m_state.load(std::memory_order_acquire) == kOpen; }

  void open() {
    if (m_state.exchange(kOpen, std::memory_order_release) == kClosedWithSleepers) {
      futex(FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
    }
  }

  void wait() {
    while (!isOpen()) sleepWhileClosed(nullptr);
  }

  // True when the gate opened within ms milliseconds of the steady clock, or was open at the
  // deadline.
  bool waitFor(u32 ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!isOpen()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec rel;
      rel.tv_sec = static_cast<time_t>(ns / 1000000000);
      rel.tv_nsec = static_cast<long>(ns % 1000000000);
      sleepWhileClosed(&rel);
    }
    return isOpen();
  }

 private:
  enum : u32 { kClosed = 0, kClosedWithSleepers = 1, kOpen = 2 };

  void sleepWhileClosed(const timespec* rel) {
    u32 expected = kClosed;
    // Says "a sleeper is here" before sleeping, so that open() knows to wake.
    if (!m_state.compare_exchange_strong(expected, kClosedWithSleepers, std::memory_order_acquire) &&
        expected == kOpen) {
      return;
    }
    // Returns at once if the word is no longer kClosedWithSleepers; spurious returns re-check.
    futex(FUTEX_WAIT_PRIVATE, kClosedWithSleepers, rel);
  }

  long futex(int op, u32 val, const timespec* rel) {
    return ::syscall(SYS_futex, reinterpret_cast<u32*>(&m_state), op, val, rel, nullptr, 0);
  }

  static_assert(sizeof(std::atomic<u32>) == sizeof(u32), "the futex word is the atomic itself");
  std::atomic<u32> m_state;
};

template <class T>
class FutureRep {
 public:
  FutureRep() : m_val(), m_bSet(false), m_refs(1) {}

  // Opened by set() after m_val is stored; get() passes once it is open.
  FutureValueGate m_gate;
  Mutex m_guardingMutex;
  T m_val;
  bool m_bSet;
  std::vector<FutureObserver<T>*> m_observers;
  // Handles that refer to this state; the one that drops it to 0 frees the block.
  std::atomic<u32> m_refs;
};

// A counted reference to a FutureRep<T>, or null. Copy: one relaxed increment; the release that
// drops the count to 0 (acquire-release, so every handle's writes are seen) frees the state by
// tracked deletion.
template <class T>
class FutureRepRef {
 public:
  FutureRepRef() : m_rep(nullptr) {}
  // Takes over the one reference a new FutureRep<T> starts with.
  explicit FutureRepRef(FutureRep<T>* adopted) : m_rep(adopted) {}
  FutureRepRef(const FutureRepRef& other) : m_rep(other.m_rep) {
    if (m_rep) m_rep->m_refs.fetch_add(1, std::memory_order_relaxed);
  }
  FutureRepRef(FutureRepRef&& other) noexcept : m_rep(other.m_rep) { other.m_rep = nullptr; }
  FutureRepRef& operator=(const FutureRepRef& other) {
    FutureRepRef copy(other);
    swap(copy);
    return *this;
  }
  FutureRepRef& operator=(FutureRepRef&& other) noexcept {
    FutureRepRef taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~FutureRepRef() {
    if (m_rep && m_rep->m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) ASYNC_DELETE(m_rep);
  }

  void swap(FutureRepRef& other) noexcept { std::swap(m_rep, other.m_rep); }
  FutureRep<T>* get() const { return m_rep; }
  FutureRep<T>* operator->() const { return m_rep; }
  explicit operator bool() const { return m_rep != nullptr; }
  bool operator==(const FutureRepRef& other) const { return m_rep == other.m_rep; }
  bool operator!=(const FutureRepRef& other) const { return m_rep != other.m_rep; }

 private:
  FutureRep<T>* m_rep;
};

template <class T>
class Future {
 public:
  explicit Future(bool bLocked = true) {
    if (bLocked) m_futureRep = FutureRepRef<T>(ASYNC_NEW(FutureRep<T>, "FutureRep<T>"));
  }
  Future(const Future& other) = default;
  Future(Future&& other) noexcept = default;
  Future& operator=(const Future& other) = default;
  Future& operator=(Future&& other) noexcept = default;
  ~Future() {}

  // Every operation below needs a shared state: an empty handle (Future(false), never assigned)
  // is a fatal assertion on the caller's thread, not a crash on whichever thread comes later.
  void get(T& val) {
    ASYNC_FATAL_ASSERT(m_futureRep);
    FutureRep<T>* rep = m_futureRep.get();
    rep->m_gate.wait();
    val = rep->m_val;
  }

  void get() {
    ASYNC_FATAL_ASSERT(m_futureRep);
    m_futureRep->m_gate.wait();
  }

  bool getTimeout(T& val, u32 ms) {
    ASYNC_FATAL_ASSERT(m_futureRep);
    FutureRep<T>* rep = m_futureRep.get();
    if (!rep->m_gate.waitFor(ms)) return false;
    val = rep->m_val;
    return true;
  }

  bool getTimeout(u32 ms) {
    ASYNC_FATAL_ASSERT(m_futureRep);
    return m_futureRep->m_gate.waitFor(ms);
  }

  void set(const T& val) {
    ASYNC_FATAL_ASSERT(m_futureRep);
    // An observer may release the caller's handle; this one keeps the state alive to the end.
    FutureRepRef<T> tempSmartPtr = m_futureRep;
    Guard guard(tempSmartPtr->m_guardingMutex);
    ASYNC_FATAL_ASSERT(!tempSmartPtr->m_bSet);
    tempSmartPtr->m_val = val;
    tempSmartPtr->m_bSet = true;
    tempSmartPtr->m_gate.open();
    // By index: an observer may delete itself, and nothing appends once m_bSet is true.
    for (size_t i = 0; i < tempSmartPtr->m_observers.size(); ++i) {
      tempSmartPtr->m_observers[i]->update(val);
    }
  }

  bool isSet() {
    ASYNC_FATAL_ASSERT(m_futureRep);
    FutureRep<T>* rep = m_futureRep.get();
    Guard guard(rep->m_guardingMutex);
    return rep->m_bSet;
  }

  // A null observer would be called, and crash, on the thread that later sets the future.
  void attach(FutureObserver<T>* ob) {
    ASYNC_FATAL_ASSERT(m_futureRep);
    ASYNC_FATAL_ASSERT(ob);
    FutureRepRef<T> rep = m_futureRep;
    Guard guard(rep->m_guardingMutex);
    if (rep->m_bSet) {
      ob->update(rep->m_val);
    } else {
      rep->m_observers.push_back(ob);
    }
  }

  bool detach(FutureObserver<T>* ob) {
    ASYNC_FATAL_ASSERT(m_futureRep);
    FutureRepRef<T> rep = m_futureRep;
    Guard guard(rep->m_guardingMutex);
    if (rep->m_bSet) return false;
    for (auto it = rep->m_observers.begin(); it != rep->m_observers.end(); ++it) {
      if (*it == ob) {
        rep->m_observers.erase(it);
        return true;
      }
    }
    return false;
  }

  // True for a handle with no shared state (built with Future(false) and never assigned).
  bool empty() const { return !m_futureRep; }

  FutureRepRef<T> m_futureRep;
};

}  // namespace FutureInternal

typedef FutureInternal::Future<RcStatus> FutureStatus;
typedef FutureInternal::Future<bool> FutureBool;
