// The soak's machinery, shared by its families.
//  - Rng: a seeded random source; every task and thread derives its own from the run's seed.
//  - Soak: the run's counters, the list of broken invariants and the live-task count.
//  - TaskOp: one operation a task runs, a small state machine driven by the task's frame: step()
//    is called once per pass of the frame's state loop and returns true when the operation is over.
//    To park, it ends the pass with a code of RC_WAIT handed to the guard; the next call comes
//    when the task is resumed, with the wake-up code in guard.getRc().
//  - Family: one family of operations: operations for tasks, operations for ordinary threads,
//    checks at the end. A family is one small class.
//  - ParkedSet: the tasks parked on an object, for cancellation from other threads. A task is
//    added in the step that parked it and removed when it resumes, both under the set's lock, and
//    the canceller calls in under the same lock: a task in the set is alive.
//  - startTask(): starts a task of the driver that runs the given operations, then ends.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AsyncCallBack.h"
#include "AsyncFrame.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskWaiter.h"
#include "Timer.h"

namespace soak {

// splitmix64: eight bytes of state, so that every operation can carry its own.
class Rng {
 public:
  explicit Rng(u64 seed) : m_state(seed) {}
  u64 raw() {
    u64 z = (m_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A value in [0, n).
  u64 below(u64 n) { return n ? raw() % n : 0; }
  bool chance(u32 percent) { return below(100) < percent; }
  // A wait bound: a third of the waits have none, the others 0 to 300 ms.
  u64 timeout() { return chance(33) ? ITimer::NEVER : below(301); }
  AsyncTaskPriority priority() { return static_cast<AsyncTaskPriority>(below(3)); }

 private:
  u64 m_state;
};

struct FamilyStats {
  // The family's place in the run's list; a task running one of its operations shows it in its
  // frame state (kOpStateBase + index) in the watchdog's dump.
  int m_index = 0;
  std::atomic<u64> m_ops{0};
  std::atomic<u64> m_timeouts{0};
  std::atomic<u64> m_cancels{0};
};

class Soak {
 public:
  static Soak& get();

  u64 m_seed = 0;
  // Operations completed, by tasks and threads; the watchdog watches it move.
  std::atomic<u64> m_progress{0};
  std::atomic<u64> m_parks{0};
  std::atomic<u64> m_resumes{0};
  std::atomic<s64> m_liveTasks{0};
  std::atomic<s64> m_peakLiveTasks{0};
  std::atomic<u64> m_tasksStarted{0};
  std::atomic<u64> m_tasksEnded{0};
  std::atomic<u64> m_earlyEnds{0};
  std::atomic<u64> m_seedCounter{0};
  // Set when the run is over: the threads stop, and waits on the families' objects are released.
  std::atomic<bool> m_stopping{false};

  void fail(const std::string& text);
  std::vector<std::string> failures();
  size_t failureCount();
  u64 nextSeed() { return m_seed * 0x9E3779B97F4A7C15ULL + m_seedCounter.fetch_add(1) + 1; }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_failures;
  size_t m_failureCount = 0;
};

// Records a broken invariant (with the seed, printed at the end) when cond is false.
#define SOAK_CHECK(cond, text)                                                                        \
  do {                                                                                                \
    if (!(cond))                                                                                      \
      ::soak::Soak::get().fail(std::string(ASYNC_FILE_NAME) + ":" + std::to_string(__LINE__) + ": " + \
                               (text));                                                               \
  } while (0)

std::string rcText(RcStatus rc);

const int kOpStateBase = 1000;

class TaskOp {
 public:
  explicit TaskOp(FamilyStats& stats) : m_stats(stats) {}
  virtual ~TaskOp() {}
  virtual bool step(FrameGuard& g, AsyncTask* task) = 0;
  FamilyStats& stats() { return m_stats; }

 protected:
  // Holds what the operation took for a moment: gives way to the other ready tasks, or sleeps up
  // to 3 ms. Parks; the task resumes with RC_SUCCESS.
  void pause(FrameGuard& g, AsyncTask* task, Rng& rng) {
    if (rng.chance(50)) {
      g.yield(RC_SUCCESS);
    } else {
      g.execute(AsyncTaskWaiter::instance()->wait(task, static_cast<u32>(rng.below(4)), RC_SUCCESS));
    }
  }
  // Checks the wake-up code of a pause.
  void pauseDone(FrameGuard& g, const char* what) {
    SOAK_CHECK(g.getRc() == RC_SUCCESS, std::string(what) + ": a pause resumed with " + rcText(g.getRc()));
  }

  FamilyStats& m_stats;
};

class Family {
 public:
  explicit Family(const char* name) : m_name(name) {}
  virtual ~Family() {}
  const char* name() const { return m_name; }
  // An operation for a task of class p; null when the family has none for tasks.
  virtual TaskOp* newTaskOp(AsyncTaskPriority /*p*/, Rng& /*rng*/) { return nullptr; }
  // How often the family's operations are picked for tasks, against 4 for most families. The
  // queues that run one item at a time take less, lest their backlog hold most of the tasks.
  virtual u32 taskWeight() const { return 4; }
  // One operation on an ordinary thread; false when the family has none.
  virtual bool threadOp(Rng& /*rng*/) { return false; }
  // Called repeatedly while the run winds down, until every task has ended: releases whatever
  // the family's tasks may still wait for with no bound.
  virtual void wake() {}
  // Invariants of the family's objects once every task has ended.
  virtual void finalCheck() {}
  FamilyStats m_stats;

 private:
  const char* m_name;
};

template <class T = AsyncTask*>
class ParkedSet {
 public:
  void add(T item) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.push_back(item);
  }
  void remove(T item) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_items.size(); ++i) {
      if (m_items[i] == item) {
        m_items[i] = m_items.back();
        m_items.pop_back();
        return;
      }
    }
    SOAK_CHECK(false, "a resumed waiter was not in its parked set");
  }
  // Calls fn with a random parked item, under the set's lock; false when none is parked.
  bool withRandom(Rng& rng, const std::function<void(T)>& fn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_items.empty()) return false;
    fn(m_items[rng.below(m_items.size())]);
    return true;
  }

 private:
  std::mutex m_mutex;
  std::vector<T> m_items;
};

// Starts a task of class p that runs ops in order (the task owns them), then ends.
void startTask(AsyncTaskPriority p, std::vector<TaskOp*> ops);

}  // namespace soak
