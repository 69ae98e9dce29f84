// Futures: a result assigned once and shared by every copy of the handle.
//  - FutureInternal::Future<T>: the handle (a shared pointer to FutureRep<T>, or empty).
//    set() stores the value once and releases getters and observers; get() blocks an ordinary
//    thread; attach() registers an observer, or calls it at once when the value is there;
//    detach() removes an observer while the value has not arrived.
//  - FutureInternal::FutureObserver<T>: called once, by set() (or attach()), with the future's
//    guarding mutex held: update() must not call set/isSet/attach/detach on the same future.
//  - FutureStatus = Future<RcStatus>, FutureBool = Future<bool>.
// Handles may be copied and destroyed on any thread. Lock order inside set(): the guarding mutex,
// then briefly the value semaphore's internal mutex.
#pragma once

#include <memory>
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

template <class T>
class FutureRep {
 public:
  FutureRep() : m_val(), m_bSet(false) {}

  UnownedMutex m_mutex;
  Mutex m_guardingMutex;
  T m_val;
  bool m_bSet;
  std::vector<FutureObserver<T>*> m_observers;
};

template <class T>
class Future {
 public:
  explicit Future(bool bLocked = true) {
    if (bLocked) {
      FutureRep<T>* rep = ASYNC_NEW(FutureRep<T>, "FutureRep<T>");
      rep->m_mutex.get();
      m_futureRep = std::shared_ptr<FutureRep<T>>(rep, [](FutureRep<T>* r) { ASYNC_DELETE(r); });
    }
  }
  Future(const Future& other) = default;
  Future& operator=(const Future& other) = default;
  ~Future() {}

  // Every operation below needs a shared state: an empty handle (Future(false), never assigned)
  // is a fatal assertion on the caller's thread, not a crash on whichever thread comes later.
  void get(T& val) {
    ASYNC_FATAL_ASSERT(m_futureRep);
    FutureRep<T>* rep = m_futureRep.get();
    rep->m_mutex.get();
    val = rep->m_val;
    rep->m_mutex.give();
  }

  void get() {
    ASYNC_FATAL_ASSERT(m_futureRep);
    FutureRep<T>* rep = m_futureRep.get();
    rep->m_mutex.get();
    rep->m_mutex.give();
  }

  bool getTimeout(T& val, u32 ms) {
    ASYNC_FATAL_ASSERT(m_futureRep);
    FutureRep<T>* rep = m_futureRep.get();
    if (!rep->m_mutex.getTimeout(ms)) return false;
    val = rep->m_val;
    rep->m_mutex.give();
    return true;
  }

  bool getTimeout(u32 ms) {
    ASYNC_FATAL_ASSERT(m_futureRep);
    FutureRep<T>* rep = m_futureRep.get();
    if (!rep->m_mutex.getTimeout(ms)) return false;
    rep->m_mutex.give();
    return true;
  }

  void set(const T& val) {
    ASYNC_FATAL_ASSERT(m_futureRep);
    std::shared_ptr<FutureRep<T>> tempSmartPtr = m_futureRep;
    Guard guard(tempSmartPtr->m_guardingMutex);
    ASYNC_FATAL_ASSERT(!tempSmartPtr->m_bSet);
    tempSmartPtr->m_val = val;
    tempSmartPtr->m_bSet = true;
    tempSmartPtr->m_mutex.give();
    // By index: an observer may delete itself, and nothing appends once m_bSet is true.
    for (size_t i = 0; i < tempSmartPtr->m_observers.size(); ++i) {
      tempSmartPtr->m_observers[i]->update(val);
    }
  }

  bool isSet() {
    ASYNC_FATAL_ASSERT(m_futureRep);
    std::shared_ptr<FutureRep<T>> rep = m_futureRep;
    Guard guard(rep->m_guardingMutex);
    return rep->m_bSet;
  }

  // A null observer would be called, and crash, on the thread that later sets the future.
  void attach(FutureObserver<T>* ob) {
    ASYNC_FATAL_ASSERT(m_futureRep);
    ASYNC_FATAL_ASSERT(ob);
    std::shared_ptr<FutureRep<T>> rep = m_futureRep;
    Guard guard(rep->m_guardingMutex);
    if (rep->m_bSet) {
      ob->update(rep->m_val);
    } else {
      rep->m_observers.push_back(ob);
    }
  }

  bool detach(FutureObserver<T>* ob) {
    ASYNC_FATAL_ASSERT(m_futureRep);
    std::shared_ptr<FutureRep<T>> rep = m_futureRep;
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

  std::shared_ptr<FutureRep<T>> m_futureRep;
};

}  // namespace FutureInternal

typedef FutureInternal::Future<RcStatus> FutureStatus;
typedef FutureInternal::Future<bool> FutureBool;
