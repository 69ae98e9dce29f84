// Families of the task-level synchronization primitives. Every family keeps its objects per
// priority class (a primitive serves the tasks of one class) and checks its own invariants.
#include <chrono>
#include <thread>

#include "AsyncTaskSegmentLock.h"
#include "AsyncTaskSync.h"
#include "SoakFamilies.h"

namespace soak {
namespace {

// Runs random mixes of task steps and thread calls against the primitives and records a failed
// check when an answer, a count of holders or a final state breaks the rules. An op is a small
// state machine: step first tries to get in, returns false to be called again after a park or a
// pause, and returns true once it is finished. Shadow counts kept beside the primitives are raised
// after a grant and lowered before the release, so they may lag behind the real state but not run
// ahead of it. threadOp disturbs the same objects from ordinary threads, and finalCheck expects
// them idle. ChurnFamily works the other way round: its threadOp starts the tasks itself and
// destroys the primitive after them.
const u64 kNever = ITimer::NEVER;

void sleepMs(u64 ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls about once a millisecond. The predicate is asked once more after the deadline, so a
// condition that came true during the last sleep still counts as met.
bool waitFor(const std::function<bool()>& pred, u64 ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    sleepMs(1);
  }
  return true;
}

// ---- semaphore and mutex ---------------------------------------------------------------------

// Units taken from a semaphore are counted, so that the units are seen conserved: the holders
// never exceed the units, and at the end the counter is back at the units.
class SemFamily : public Family {
 public:
  // One semaphore with its shadow counts. Tasks and ordinary threads both go through take and
  // give, so all holders are counted against the same units.
  struct Obj {
    // m_units is declared before m_sem and is therefore already set when the semaphore is built
    // from it; moving the members around would pass an unset count.
    Obj(AsyncTaskPriority p, bool isMutex)
        : m_units(isMutex ? 1 : 3),
          m_isMutex(isMutex),
          m_sem(isMutex ? new AsyncTaskMutex(p) : new AsyncTaskSem(p, m_units)) {}
    void take(const char* what) {
      // fetch_add returns the old value, hence the + 1. With 3 units the third holder computes 3
      // and passes; a fourth would compute 4 and fail.
      const u32 held = m_held.fetch_add(1) + 1;
      SOAK_CHECK(held <= m_units, std::string(what) + ": more holders than units");
      // For a mutex the previous count must be 0, a second and independent look at the same
      // exclusion.
      if (m_isMutex) SOAK_CHECK(m_inside.fetch_add(1) == 0, "two holders inside a task mutex");
    }
    void give(const char* what) {
      // Both counts go down before the unit is returned. After the increment another holder can
      // enter at once, and it would find the old count still standing and report a false
      // violation.
      if (m_isMutex) m_inside.fetch_sub(1);
      m_held.fetch_sub(1);
      const RcStatus rc = m_sem->increment(1, nullptr);
      SOAK_CHECK(rc == RC_SUCCESS, std::string(what) + ": giving a taken unit back was refused");
    }
    const u32 m_units;
    const bool m_isMutex;
    std::unique_ptr<AsyncTaskSem> m_sem;
    std::atomic<u32> m_held{0};
    std::atomic<u32> m_inside{0};
    // Tasks whose decrement answered RC_WAIT and which have not yet run their resumed step;
    // threadOp picks its cancel targets here.
    ParkedSet<> m_parked;
  };

  class Op : public TaskOp {
   public:
    // The timeout is drawn from the member m_rng, not from the parameter. That relies on m_rng
    // being declared before m_timeout.
    Op(FamilyStats& stats, Obj& obj, Rng rng)
        : TaskOp(stats), m_obj(obj), m_rng(rng), m_timeout(m_rng.timeout()) {}
    // Phase 0 asks for a unit, phase 1 is the resume of a parked decrement, and phase 2 gives the
    // unit back. An immediate grant goes from 0 straight to 2.
    bool step(FrameGuard& g, AsyncTask* task) override {
      const char* what = m_obj.m_isMutex ? "mutex" : "semaphore";
      switch (m_phase) {
        case 0: {
          const RcStatus rc = m_obj.m_sem->decrement(task, m_timeout);
          if (rc == RC_SUCCESS) return holdNow(g, task, what);
          SOAK_CHECK(rc == RC_WAIT, std::string(what) + ": decrement answered " + rcText(rc));
          // With any other answer there is no wait to resume from, so the op ends instead of
          // parking.
          if (rc != RC_WAIT) return true;
          m_obj.m_parked.add(task);
          m_phase = 1;
          g.execute(RC_WAIT);
          return false;
        }
        case 1: {
          // Taken out first, so that threads stop choosing a task that no longer waits and may
          // soon be finished.
          m_obj.m_parked.remove(task);
          const RcStatus rc = g.getRc();
          if (rc == RC_SUCCESS) return holdNow(g, task, what);
          if (rc == RC_TIME_OUT) {
            SOAK_CHECK(m_timeout != kNever, std::string(what) + ": a wait without deadline timed out");
            // A wait that timed out or was cancelled owns no unit, so the op ends without calling
            // give; doing so would leave the counter above m_units.
            m_stats.m_timeouts.fetch_add(1);
          } else if (rc == RC_ABORTED) {
            m_stats.m_cancels.fetch_add(1);
          } else {
            SOAK_CHECK(false, std::string(what) + ": a parked decrement resumed with " + rcText(rc));
          }
          return true;
        }
        default:
          pauseDone(g, what);
          m_obj.give(what);
          return true;
      }
    }

   private:
    // Shared by the immediate grant and the grant after a park, so both are counted alike. The
    // phase is moved on before the pause, so the next step goes to the release.
    bool holdNow(FrameGuard& g, AsyncTask* task, const char* what) {
      m_obj.take(what);
      m_phase = 2;
      pause(g, task, m_rng);
      return false;
    }
    Obj& m_obj;
    Rng m_rng;
    const u64 m_timeout;
    int m_phase = 0;
  };

  explicit SemFamily(bool isMutex) : Family(isMutex ? "mutex" : "semaphore") {
    for (int p = 0; p < 3; ++p)
      for (int i = 0; i < 2; ++i) m_objs.emplace_back(new Obj(static_cast<AsyncTaskPriority>(p), isMutex));
  }
  // Each class owns two neighbouring entries: class 2 with a draw of 1 gives 2 * 2 + 1 = 5, the
  // last of the six. The constructor must fill m_objs in this same order.
  Obj& objOf(AsyncTaskPriority p, Rng& rng) { return *m_objs[static_cast<size_t>(p) * 2 + rng.below(2)]; }

  TaskOp* newTaskOp(AsyncTaskPriority p, Rng& rng) override {
    // The op gets its own generator seeded from one draw and so keeps no reference to the caller's
    // rng, which it may outlive.
    return new Op(m_stats, objOf(p, rng), Rng(rng.raw()));
  }

  bool threadOp(Rng& rng) override {
    Obj& obj = objOf(rng.priority(), rng);
    const char* what = obj.m_isMutex ? "mutex" : "semaphore";
    const u64 pick = rng.below(100);
    // Draws 0 to 54 cancel one parked task, 55 and 56 cancel all waiters, and 57 to 99 take a unit
    // from this thread: 55, 2 and 43 in a hundred.
    if (pick < 55) {
      obj.m_parked.withRandom(rng, [&](AsyncTask* task) {
        const RcStatus rc = obj.m_sem->cancel(task);
        // A missing task is a legal answer. The task may have been granted, timed out or aborted
        // already while its resumed step has not yet removed it from m_parked.
        SOAK_CHECK(rc == RC_SUCCESS || rc == RC_OBJECT_DOESNT_EXIST,
                   std::string(what) + ": cancel answered " + rcText(rc));
        if (rc == RC_SUCCESS) m_stats.m_cancels.fetch_add(1);
      });
    } else if (pick < 57) {
      obj.m_sem->cancelAll();
    } else {
      // From an ordinary thread, through a task of the semaphore's class.
      const u64 timeout = rng.below(200);
      // The downcast holds because the constructor creates an AsyncTaskMutex exactly when
      // m_isMutex is set.
      const RcStatus rc = obj.m_isMutex ? static_cast<AsyncTaskMutex*>(obj.m_sem.get())->acquireSync(timeout)
                                        : obj.m_sem->decrementSync(timeout);
      if (rc == RC_SUCCESS) {
        obj.take(what);
        sleepMs(rng.below(2));
        obj.give(what);
      } else if (rc == RC_TIME_OUT) {
        m_stats.m_timeouts.fetch_add(1);
      } else if (rc == RC_ABORTED) {
        // A cancelAll from another thread can end this wait too, so an abort is as ordinary here
        // as a timeout.
        m_stats.m_cancels.fetch_add(1);
      } else {
        SOAK_CHECK(false, std::string(what) + ": decrementSync answered " + rcText(rc));
      }
    }
    m_stats.m_ops.fetch_add(1);
    return true;
  }

  void finalCheck() override {
    for (auto& obj : m_objs) {
      SOAK_CHECK(obj->m_held.load() == 0, std::string(name()) + ": units still held at the end");
      // Each successful decrement must have been matched by one increment, so the counter is back
      // at 3 for the semaphore and 1 for the mutex. A lost unit shows as less, a doubled one as
      // more.
      SOAK_CHECK(obj->m_sem->getCounter() == obj->m_units,
                 std::string(name()) + ": units not conserved: counter " +
                     std::to_string(obj->m_sem->getCounter()) + " of " + std::to_string(obj->m_units));
      SOAK_CHECK(obj->m_sem->getWaitersCount() == 0, std::string(name()) + ": waiters left at the end");
    }
  }

 private:
  std::vector<std::unique_ptr<Obj>> m_objs;
};

// ---- single-waiter guard ---------------------------------------------------------------------

// Each operation guards its own wait on a shared semaphore; other threads abandon parked waits.
// The guard gives a unit back exactly once, however often it is asked to.
class GuardFamily : public Family {
 public:
  struct Obj {
    explicit Obj(AsyncTaskPriority p) : m_sem(p, kUnits) {}
    static const u32 kUnits = 2;
    AsyncTaskSem m_sem;
    std::atomic<u32> m_held{0};
    // Holds guards instead of tasks, because a wait is abandoned through its guard. The guard is a
    // member of the op, so its entry must be gone before the op is destroyed.
    ParkedSet<AsyncTaskSemForDummies*> m_parked;
  };

  class Op : public TaskOp {
   public:
    Op(FamilyStats& stats, Obj& obj, Rng rng) : TaskOp(stats), m_obj(obj), m_rng(rng), m_guard(&obj.m_sem) {}
    bool step(FrameGuard& g, AsyncTask* task) override {
      switch (m_phase) {
        case 0: {
          const RcStatus rc = m_guard.decrement(task, false);
          if (rc == RC_SUCCESS) return holdNow(g, task);
          SOAK_CHECK(rc == RC_WAIT, "guard: decrement answered " + rcText(rc));
          if (rc != RC_WAIT) return true;
          m_obj.m_parked.add(&m_guard);
          m_phase = 1;
          g.execute(RC_WAIT);
          return false;
        }
        case 1: {
          // From here on no thread may pick this guard for abortWait; the op can finish within
          // this very step and take the guard with it.
          m_obj.m_parked.remove(&m_guard);
          const RcStatus rc = g.getRc();
          if (rc == RC_SUCCESS) return holdNow(g, task);
          SOAK_CHECK(rc == RC_ABORTED, "guard: a parked decrement resumed with " + rcText(rc));
          m_stats.m_cancels.fetch_add(1);
          SOAK_CHECK(!m_guard.isDecremented(), "guard: an abandoned wait still counts as a taken unit");
          // Asks for a give-back although nothing was taken. The guard must ignore it, otherwise
          // finalCheck would find a counter above kUnits.
          m_guard.increment();
          return true;
        }
        default:
          pauseDone(g, "guard");
          // Lowered before the guard returns the unit, so that the next holder does not count this
          // one as still inside.
          m_obj.m_held.fetch_sub(1);
          m_guard.increment();
          // Sometimes gives back a second time. If the guard passed that on, the counter would end
          // at 3 instead of 2.
          if (m_rng.chance(30)) m_guard.increment();
          SOAK_CHECK(!m_guard.isDecremented(), "guard: still decremented after giving back");
          return true;
      }
    }

   private:
    bool holdNow(FrameGuard& g, AsyncTask* task) {
      // With kUnits at 2, two holders give 1 and 2 and pass, while a third would give 3 and fail.
      SOAK_CHECK(m_obj.m_held.fetch_add(1) + 1 <= Obj::kUnits, "guard: more holders than units");
      m_phase = 2;
      pause(g, task, m_rng);
      return false;
    }
    Obj& m_obj;
    Rng m_rng;
    AsyncTaskSemForDummies m_guard;
    int m_phase = 0;
  };

  GuardFamily() : Family("single-waiter guard") {
    for (int p = 0; p < 3; ++p) m_objs.emplace_back(new Obj(static_cast<AsyncTaskPriority>(p)));
  }
  TaskOp* newTaskOp(AsyncTaskPriority p, Rng& rng) override {
    return new Op(m_stats, *m_objs[static_cast<size_t>(p)], Rng(rng.raw()));
  }
  bool threadOp(Rng& rng) override {
    Obj& obj = *m_objs[static_cast<size_t>(rng.priority())];
    // The abort may lose against a grant that is already on its way. No answer is checked here;
    // phase 1 accepts RC_SUCCESS as well as RC_ABORTED and so follows whichever came first.
    obj.m_parked.withRandom(rng, [](AsyncTaskSemForDummies* guard) { guard->abortWait(); });
    m_stats.m_ops.fetch_add(1);
    return true;
  }
  void finalCheck() override {
    for (auto& obj : m_objs) {
      SOAK_CHECK(obj->m_held.load() == 0, "guard: units still held at the end");
      SOAK_CHECK(obj->m_sem.getCounter() == Obj::kUnits,
                 "guard: units not conserved: counter " + std::to_string(obj->m_sem.getCounter()));
      SOAK_CHECK(obj->m_sem.getWaitersCount() == 0, "guard: waiters left at the end");
    }
  }

 private:
  std::vector<std::unique_ptr<Obj>> m_objs;
};

// ---- reader/writer lock ----------------------------------------------------------------------

class RwFamily : public Family {
 public:
  // Readers and writers are counted apart, since many readers may share the lock while a writer
  // must be alone.
  struct Obj {
    explicit Obj(AsyncTaskPriority p) : m_rw(p) {}
    AsyncTaskRW m_rw;
    std::atomic<u32> m_readers{0};
    std::atomic<u32> m_writers{0};
    ParkedSet<> m_parked;
  };

  class Op : public TaskOp {
   public:
    Op(FamilyStats& stats, Obj& obj, Rng rng) : TaskOp(stats), m_obj(obj), m_rng(rng) {
      // Mode and try flag are drawn once and stay fixed for the life of the op, because the
      // release must lower the same count that the grant raised.
      m_exclusive = m_rng.chance(30);
      m_try = m_rng.chance(20);
    }
    bool step(FrameGuard& g, AsyncTask* task) override {
      switch (m_phase) {
        case 0: {
          const u32 flags =
              (m_exclusive ? AsyncTaskRW::RW_FLAG_EXCLUSIVE : 0) | (m_try ? AsyncTaskRW::RW_FLAG_TRY : 0);
          const RcStatus rc = m_obj.m_rw.acquire(flags, task);
          if (rc == RC_SUCCESS) return holdNow(g, task);
          // A trying acquire may not park, so the only answer allowed besides a grant is RC_ERROR.
          // Nothing is held then, and the op ends without a release.
          if (m_try) {
            SOAK_CHECK(rc == RC_ERROR, "rw lock: a trying acquire answered " + rcText(rc));
            return true;
          }
          SOAK_CHECK(rc == RC_WAIT, "rw lock: acquire answered " + rcText(rc));
          if (rc != RC_WAIT) return true;
          m_obj.m_parked.add(task);
          m_phase = 1;
          g.execute(RC_WAIT);
          return false;
        }
        case 1: {
          m_obj.m_parked.remove(task);
          const RcStatus rc = g.getRc();
          if (rc == RC_SUCCESS) return holdNow(g, task);
          SOAK_CHECK(rc == RC_ABORTED, "rw lock: a parked acquire resumed with " + rcText(rc));
          m_stats.m_cancels.fetch_add(1);
          return true;
        }
        default:
          pauseDone(g, "rw lock");
          // The count is lowered before the lock is released; in the other order a writer let in
          // by the release could still see this reader and report a false overlap.
          if (m_exclusive) {
            m_obj.m_writers.fetch_sub(1);
          } else {
            m_obj.m_readers.fetch_sub(1);
          }
          m_obj.m_rw.release();
          return true;
      }
    }

   private:
    // Each side first raises its own count and then reads the other one. If a reader and a writer
    // were inside together, whichever raised its count second would see the other, so at least one
    // of the two checks fails. Reading first would let both miss each other.
    bool holdNow(FrameGuard& g, AsyncTask* task) {
      if (m_exclusive) {
        const u32 writers = m_obj.m_writers.fetch_add(1);
        SOAK_CHECK(writers == 0, "rw lock: two writers inside");
        SOAK_CHECK(m_obj.m_readers.load() == 0, "rw lock: a writer inside with readers");
      } else {
        m_obj.m_readers.fetch_add(1);
        SOAK_CHECK(m_obj.m_writers.load() == 0, "rw lock: a reader inside with a writer");
      }
      m_phase = 2;
      pause(g, task, m_rng);
      return false;
    }
    Obj& m_obj;
    Rng m_rng;
    bool m_exclusive;
    bool m_try;
    int m_phase = 0;
  };

  RwFamily() : Family("rw lock") {
    for (int p = 0; p < 3; ++p) m_objs.emplace_back(new Obj(static_cast<AsyncTaskPriority>(p)));
  }
  TaskOp* newTaskOp(AsyncTaskPriority p, Rng& rng) override {
    return new Op(m_stats, *m_objs[static_cast<size_t>(p)], Rng(rng.raw()));
  }
  bool threadOp(Rng& rng) override {
    Obj& obj = *m_objs[static_cast<size_t>(rng.priority())];
    if (rng.chance(97)) {
      obj.m_parked.withRandom(rng, [&](AsyncTask* task) {
        const int rc = obj.m_rw.cancel(0, false, task);
        // The acquire may have been granted or aborted between the pick and the cancel, so a
        // missing waiter is no failure.
        SOAK_CHECK(rc == RC_SUCCESS || rc == RC_OBJECT_DOESNT_EXIST,
                   "rw lock: cancel answered " + rcText(static_cast<RcStatus>(rc)));
        if (rc == RC_SUCCESS) m_stats.m_cancels.fetch_add(1);
      });
    } else {
      // Used far less often than the single cancel, because it ends all waits at once. The parked
      // acquires then resume with RC_ABORTED in phase 1.
      obj.m_rw.cancelAll(0, nullptr);
    }
    m_stats.m_ops.fetch_add(1);
    return true;
  }
  void finalCheck() override {
    for (auto& obj : m_objs) {
      SOAK_CHECK(obj->m_rw.getHolderCount() == 0, "rw lock: still held at the end");
      SOAK_CHECK(obj->m_rw.getWaitersCount() == 0, "rw lock: waiters left at the end");
    }
  }

 private:
  std::vector<std::unique_ptr<Obj>> m_objs;
};

// ---- event -----------------------------------------------------------------------------------

// Per class one manual-reset and one auto-reset event; threads set, pulse, reset and cancel.
class EventFamily : public Family {
 public:
  // Waiting on an event leaves nothing to give back, so there are only two phases: the wait and,
  // if it parked, its resume.
  class Op : public TaskOp {
   public:
    Op(FamilyStats& stats, AsyncTaskEvent& event, Rng rng) : TaskOp(stats), m_event(event), m_rng(rng) {
      m_park = m_rng.chance(85);
      m_timeout = m_rng.timeout();
    }
    bool step(FrameGuard& g, AsyncTask* task) override {
      if (m_phase == 0) {
        const RcStatus rc = m_event.waitFor(task, m_park ? AsyncTaskEvent::EVENT_WAIT_PARK : 0, m_timeout);
        if (rc == RC_SUCCESS) return true;
        // Without EVENT_WAIT_PARK the event may refuse to wait, and the op is then simply over.
        // With the flag a refusal is a failure.
        if (rc == RC_ERROR) {
          SOAK_CHECK(!m_park, "event: a parking wait was refused");
          return true;
        }
        SOAK_CHECK(rc == RC_WAIT && m_park, "event: waitFor answered " + rcText(rc));
        if (rc != RC_WAIT) return true;
        m_phase = 1;
        g.execute(RC_WAIT);
        return false;
      }
      const RcStatus rc = g.getRc();
      if (rc == RC_TIME_OUT) {
        SOAK_CHECK(m_timeout != kNever, "event: a wait without deadline timed out");
        m_stats.m_timeouts.fetch_add(1);
      } else if (rc == RC_ABORTED) {
        m_stats.m_cancels.fetch_add(1);
      } else {
        SOAK_CHECK(rc == RC_SUCCESS, "event: a parked wait resumed with " + rcText(rc));
      }
      return true;
    }

   private:
    AsyncTaskEvent& m_event;
    Rng m_rng;
    bool m_park;
    u64 m_timeout;
    int m_phase = 0;
  };

  EventFamily() : Family("event") {
    for (int p = 0; p < 3; ++p) {
      // Manual-reset is created first, so for class p the entry 2p is manual-reset and 2p + 1
      // auto-reset; eventOf picks one of the pair.
      for (int manual = 1; manual >= 0; --manual) {
        m_events.emplace_back(new AsyncTaskEvent(static_cast<AsyncTaskPriority>(p)));
        m_events.back()->setMode(manual ? AsyncTaskEvent::EVENT_MANUAL_RESET : 0);
      }
    }
  }
  AsyncTaskEvent& eventOf(AsyncTaskPriority p, Rng& rng) {
    return *m_events[static_cast<size_t>(p) * 2 + rng.below(2)];
  }
  TaskOp* newTaskOp(AsyncTaskPriority p, Rng& rng) override {
    return new Op(m_stats, eventOf(p, rng), Rng(rng.raw()));
  }
  bool threadOp(Rng& rng) override {
    AsyncTaskEvent& event = eventOf(rng.priority(), rng);
    const u64 pick = rng.below(100);
    const int n = static_cast<int>(1 + rng.below(3));
    // Draws 0 to 39 set, 40 to 74 pulse, 75 to 96 reset and 97 to 99 cancel all waiters. The count
    // n is 1, 2 or 3 and is used by set and pulse.
    if (pick < 40) {
      event.set(n);
    } else if (pick < 75) {
      event.pulse(n);
    } else if (pick < 97) {
      event.reset();
    } else {
      event.cancelAll();
    }
    m_stats.m_ops.fetch_add(1);
    return true;
  }
  // No holder's release ends an event wait, so a wait without deadline depends on another set,
  // pulse or cancel. This sets both kinds of event in all classes, with a count of 1048576, far
  // above the few waiters expected.
  void wake() override {
    for (auto& event : m_events) event->set(1 << 20);
  }
  void finalCheck() override {
    for (auto& event : m_events) SOAK_CHECK(event->getWaitersCount() == 0, "event: waiters left at the end");
  }

 private:
  std::vector<std::unique_ptr<AsyncTaskEvent>> m_events;
};

// ---- quiesce blocker -------------------------------------------------------------------------

// Users come and go; now and then one quiescer (a task or a thread) closes the blocker, waits
// for the users inside, checks that none is left and that no new one is admitted, and reopens.
class BlockerFamily : public Family {
 public:
  struct Obj {
    explicit Obj(AsyncTaskPriority p) : m_blocker(p) {}
    // After a quiesce: nobody inside and nobody admitted; then open again.
    void drained(const char* who) {
      SOAK_CHECK(m_users.load() == 0, std::string("blocker: users inside after a quiesce by a ") + who);
      // use answers 0 when it admits. The probe must be refused; if it is let in, it is taken back
      // with endUse so that the user count stays balanced.
      if (m_blocker.use() == 0) {
        SOAK_CHECK(false, "blocker: a user admitted after a quiesce");
        m_blocker.endUse();
      }
      m_blocker.init();
      // Cleared last. Were the claim free before init, another quiescer could close the blocker
      // and have it reopened under it by this init.
      m_quiescing.store(false);
    }
    AsyncTaskBlocker m_blocker;
    // Raised after use admits and lowered before endUse. A user admitted but not yet counted still
    // holds up the quiesce, so the count must be 0 when the quiesce is through.
    std::atomic<u32> m_users{0};
    std::atomic<bool> m_quiescing{false};
  };

  class Op : public TaskOp {
   public:
    Op(FamilyStats& stats, Obj& obj, Rng rng) : TaskOp(stats), m_obj(obj), m_rng(rng) {
      m_quiescer = m_rng.chance(10);
    }
    bool step(FrameGuard& g, AsyncTask* task) override {
      switch (m_phase) {
        case 0:
          if (m_quiescer) {
            bool expected = false;
            // Only one quiescer, task or thread, may be at work on a blocker. The loser does
            // nothing and ends, since the winner alone reopens it.
            if (!m_obj.m_quiescing.compare_exchange_strong(expected, true)) return true;
            const RcStatus rc = m_obj.m_blocker.quiesce(task);
            if (rc == RC_SUCCESS) {
              m_obj.drained("task");
              return true;
            }
            SOAK_CHECK(rc == RC_WAIT, "blocker: quiesce answered " + rcText(rc));
            m_phase = 1;
            g.execute(RC_WAIT);
            return false;
          }
          // A refusal is the expected answer while a quiescer has the blocker closed, so it counts
          // as no failure and nothing is undone.
          if (m_obj.m_blocker.use() != 0) return true;
          m_obj.m_users.fetch_add(1);
          m_phase = 2;
          pause(g, task, m_rng);
          return false;
        case 1:
          SOAK_CHECK(g.getRc() == RC_SUCCESS, "blocker: a quiesce resumed with " + rcText(g.getRc()));
          m_obj.drained("task");
          return true;
        default:
          pauseDone(g, "blocker");
          m_obj.m_users.fetch_sub(1);
          m_obj.m_blocker.endUse();
          return true;
      }
    }

   private:
    Obj& m_obj;
    Rng m_rng;
    bool m_quiescer;
    int m_phase = 0;
  };

  BlockerFamily() : Family("quiesce blocker") {
    for (int p = 0; p < 3; ++p) m_objs.emplace_back(new Obj(static_cast<AsyncTaskPriority>(p)));
  }
  TaskOp* newTaskOp(AsyncTaskPriority p, Rng& rng) override {
    return new Op(m_stats, *m_objs[static_cast<size_t>(p)], Rng(rng.raw()));
  }
  bool threadOp(Rng& rng) override {
    Obj& obj = *m_objs[static_cast<size_t>(rng.priority())];
    bool expected = false;
    // The chance is drawn first, and the claim is tried only if it comes up. In the other order a
    // won claim with a failed draw would never be cleared, and no later quiesce could start.
    if (rng.chance(20) && obj.m_quiescing.compare_exchange_strong(expected, true)) {
      SOAK_CHECK(obj.m_blocker.quiesceSync(), "blocker: quiesceSync failed");
      obj.drained("thread");
    }
    m_stats.m_ops.fetch_add(1);
    return true;
  }
  void finalCheck() override {
    for (auto& obj : m_objs) {
      SOAK_CHECK(obj->m_users.load() == 0 && obj->m_blocker.getUserCount() == 0,
                 "blocker: users left at the end");
      // A claim still set means that a quiescer never reached drained; a blocker still quiesced
      // means that it was not reopened.
      SOAK_CHECK(!obj->m_quiescing.load() && !obj->m_blocker.isQuiesced(), "blocker: left closed at the end");
    }
  }

 private:
  std::vector<std::unique_ptr<Obj>> m_objs;
};

// ---- segment lock ----------------------------------------------------------------------------

// Random ranges of a 256-position space; the granted ranges are kept aside and checked for overlap
// at every grant.
class SegmentFamily : public Family {
 public:
  // A requested range together with the event the lock gets through getEvent. The lock is handed a
  // plain pointer, so the item must stay alive until release.
  class Item : public ISegmentLockItem {
   public:
    Item(AsyncTaskPriority p, u64 offset, u32 length) : m_event(p), m_offset(offset), m_length(length) {}
    AsyncTaskEvent* getEvent() override { return &m_event; }
    u64 getOffset() const override { return m_offset; }
    u32 getLength() const override { return m_length; }

   private:
    AsyncTaskEvent m_event;
    u64 m_offset;
    u32 m_length;
  };

  struct Obj {
    explicit Obj(AsyncTaskPriority p) : m_lock(p) {}
    // Called after the lock has granted the item; it compares the new range with all ranges held
    // and then adds it.
    void enter(const Item* item) {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (const Item* held : m_held) {
        // Ranges are half open. [10, +5) and [15, +3) only touch: 10 < 18 holds but 15 < 15 does
        // not. With [14, +3) both 10 < 17 and 14 < 15 hold, and that is an overlap.
        const bool overlap = held->getOffset() < item->getOffset() + item->getLength() &&
                             item->getOffset() < held->getOffset() + held->getLength();
        SOAK_CHECK(!overlap, "segment lock: overlapping ranges [" + std::to_string(held->getOffset()) +
                                 ", +" + std::to_string(held->getLength()) + ") and [" +
                                 std::to_string(item->getOffset()) + ", +" +
                                 std::to_string(item->getLength()) + ") held at once");
      }
      m_held.push_back(item);
    }
    void leave(const Item* item) {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (size_t i = 0; i < m_held.size(); ++i) {
        if (m_held[i] == item) {
          // The order of m_held does not matter, so the last entry fills the gap instead of all
          // later ones being shifted.
          m_held[i] = m_held.back();
          m_held.pop_back();
          return;
        }
      }
    }
    AsyncTaskSegmentLock m_lock;
    // Guards m_held, because ops with disjoint ranges can enter and leave at the same time.
    std::mutex m_mutex;
    std::vector<const Item*> m_held;
  };

  class Op : public TaskOp {
   public:
    Op(FamilyStats& stats, Obj& obj, AsyncTaskPriority p, Rng rng) : TaskOp(stats), m_obj(obj), m_rng(rng) {
      // Offsets run from 0 to 255 and lengths from 1 to 32, so a range is never empty and may end
      // as far as 255 + 32 = 287.
      m_item.reset(new Item(p, m_rng.below(256), static_cast<u32>(1 + m_rng.below(32))));
    }
    ~Op() override {
      // A grant that never came leaves the item in the lock: keep it alive rather than free it
      // under the lock (the failure is already recorded).
      if (m_phase == 1) m_item.release();
    }
    bool step(FrameGuard& g, AsyncTask* task) override {
      switch (m_phase) {
        case 0: {
          const RcStatus rc = m_obj.m_lock.acquire(task, m_item.get());
          if (rc == RC_SUCCESS) return holdNow(g, task);
          SOAK_CHECK(rc == RC_WAIT, "segment lock: acquire answered " + rcText(rc));
          if (rc != RC_WAIT) return true;
          m_phase = 1;
          g.execute(RC_WAIT);
          return false;
        }
        case 1:
          SOAK_CHECK(g.getRc() == RC_SUCCESS,
                     "segment lock: a parked acquire resumed with " + rcText(g.getRc()));
          // The phase stays at 1 on this path, so the destructor gives up the item without
          // deleting it. After a grant holdNow sets the phase to 2 and the item is freed normally.
          if (g.getRc() != RC_SUCCESS) return true;
          return holdNow(g, task);
        default:
          pauseDone(g, "segment lock");
          // The range leaves the list before the lock is released. Otherwise an overlapping waiter
          // granted by the release could meet the old entry in enter and report a false overlap.
          m_obj.leave(m_item.get());
          m_obj.m_lock.release(m_item.get());
          return true;
      }
    }

   private:
    bool holdNow(FrameGuard& g, AsyncTask* task) {
      m_obj.enter(m_item.get());
      m_phase = 2;
      pause(g, task, m_rng);
      return false;
    }
    Obj& m_obj;
    Rng m_rng;
    std::unique_ptr<Item> m_item;
    int m_phase = 0;
  };

  SegmentFamily() : Family("segment lock") {
    for (int p = 0; p < 3; ++p) m_objs.emplace_back(new Obj(static_cast<AsyncTaskPriority>(p)));
  }
  TaskOp* newTaskOp(AsyncTaskPriority p, Rng& rng) override {
    // The class is passed on as well, because the event inside the item is built for it.
    return new Op(m_stats, *m_objs[static_cast<size_t>(p)], p, Rng(rng.raw()));
  }
  void finalCheck() override {
    for (auto& obj : m_objs) {
      SOAK_CHECK(obj->m_lock.getActiveCount() == 0 && obj->m_lock.getWaitingCount() == 0,
                 "segment lock: items left at the end");
    }
  }

 private:
  std::vector<std::unique_ptr<Obj>> m_objs;
};

// ---- primitives destroyed after their waiters ------------------------------------------------

// A thread builds a semaphore or an event, parks a few tasks on it (with and without deadline, so
// that it is registered with the timer), releases or cancels them all, waits until every one has
// resumed with the code that implies, and destroys the primitive.
class ChurnFamily : public Family {
 public:
  // Shared by the thread and its waiters, so it outlives the primitive. Exactly one of m_sem and
  // m_event is set, and the counters let the thread follow the waiters without touching the tasks.
  struct Record {
    std::unique_ptr<AsyncTaskSem> m_sem;
    std::unique_ptr<AsyncTaskEvent> m_event;
    std::atomic<int> m_parked{0};
    std::atomic<int> m_resumed{0};
    // The code the waiters must resume with. The start value -1 stands until the thread has
    // decided between release and cancel.
    std::atomic<int> m_expected{-1};
  };

  class Op : public TaskOp {
   public:
    Op(FamilyStats& stats, std::shared_ptr<Record> record, u64 timeout)
        : TaskOp(stats), m_record(std::move(record)), m_timeout(timeout) {}
    bool step(FrameGuard& g, AsyncTask* task) override {
      if (!m_parkedOnce) {
        m_parkedOnce = true;
        // Whichever pointer is set decides the kind of wait. The primitive is used in this first
        // call alone, before m_parked is raised.
        const RcStatus rc =
            m_record->m_sem ? m_record->m_sem->decrement(task, m_timeout)
                            : m_record->m_event->waitFor(task, AsyncTaskEvent::EVENT_WAIT_PARK, m_timeout);
        SOAK_CHECK(rc == RC_WAIT, "churn: the first wait answered " + rcText(rc));
        if (rc != RC_WAIT) {
          m_record->m_resumed.fetch_add(1);
          return true;
        }
        // Raised after the wait call has returned, so once the count reaches the number of waiters
        // no op will call into the primitive again.
        m_record->m_parked.fetch_add(1);
        g.execute(RC_WAIT);
        return false;
      }
      // The primitive may be gone by now: only the record is touched.
      SOAK_CHECK(g.getRc() == m_record->m_expected.load(),
                 "churn: a waiter resumed with " + rcText(g.getRc()) + " instead of " +
                     rcText(static_cast<RcStatus>(m_record->m_expected.load())));
      m_record->m_resumed.fetch_add(1);
      return true;
    }

   private:
    std::shared_ptr<Record> m_record;
    const u64 m_timeout;
    bool m_parkedOnce = false;
  };

  ChurnFamily() : Family("destroy after release") {}

  bool threadOp(Rng& rng) override {
    const AsyncTaskPriority p = rng.priority();
    const int waiters = static_cast<int>(1 + rng.below(4));
    auto record = std::make_shared<Record>();
    const bool useSem = rng.chance(50);
    if (useSem) {
      // Starts with no units, so that each decrement has to wait. The new event likewise has not
      // been set, and an immediate grant fails the check in step.
      record->m_sem.reset(new AsyncTaskSem(p, 0));
    } else {
      record->m_event.reset(new AsyncTaskEvent(p));
    }
    // A wait gets either no deadline or one from 60000 to 60999. The long values are there to be
    // registered, not to run out: a waiter that resumed with RC_TIME_OUT would fail the comparison
    // with m_expected.
    for (int i = 0; i < waiters; ++i)
      startTask(p, {new Op(m_stats, record, rng.chance(50) ? kNever : 60000 + rng.below(1000))});
    const auto waitersCount = [&] {
      return useSem ? record->m_sem->getWaitersCount() : record->m_event->getWaitersCount();
    };
    // Both counts are needed. m_parked shows that the ops are done with their calls into the
    // primitive, and the primitive's own count shows that all of them are still queued and will be
    // ended by what follows.
    if (!waitFor(
            [&] {
              return record->m_parked.load() == waiters && waitersCount() == static_cast<size_t>(waiters);
            },
            60000)) {
      SOAK_CHECK(false, "churn: the waiters did not park within 60 s");
      leak(record);
      return true;
    }
    const bool cancel = rng.chance(50);
    // Stored before the release or cancel, since a waiter may resume at once and compares its code
    // with this value.
    record->m_expected.store(cancel ? RC_ABORTED : RC_SUCCESS);
    if (useSem) {
      if (cancel) {
        record->m_sem->cancelAll();
      } else {
        // One increment by the full number serves everyone: with 3 waiters it brings 3 units, one
        // for each parked decrement.
        SOAK_CHECK(record->m_sem->increment(static_cast<u32>(waiters), nullptr) == RC_SUCCESS,
                   "churn: increment refused");
      }
    } else if (cancel) {
      record->m_event->cancelAll();
      m_stats.m_cancels.fetch_add(static_cast<u64>(waiters));
    } else {
      record->m_event->set(waiters);
    }
    if (cancel && useSem) m_stats.m_cancels.fetch_add(static_cast<u64>(waiters));
    // The primitive may be destroyed only after all waiters have run their second step; the
    // resumed count is how they report it.
    if (!waitFor([&] { return record->m_resumed.load() == waiters; }, 60000)) {
      SOAK_CHECK(false, "churn: the waiters did not resume within 60 s");
      leak(record);
      return true;
    }
    // Only one of the two pointers is set, and reset does nothing on the empty one. A task may
    // still hold the record at this point, but not the primitive.
    record->m_sem.reset();
    record->m_event.reset();
    m_stats.m_ops.fetch_add(1);
    return true;
  }

 private:
  // A primitive whose waiters are in doubt is never destroyed.
  static void leak(const std::shared_ptr<Record>& record) {
    // release gives up ownership without deleting, so the primitive stays allocated when the
    // record goes. A waiter or timer entry that still refers to it then does not meet freed
    // memory.
    record->m_sem.release();
    record->m_event.release();
  }
};

}  // namespace

void addSyncFamilies(FamilyList& families) {
  // SemFamily is registered twice: once with 3 units as a semaphore and once with a single unit as
  // a mutex, each with its own objects.
  families.emplace_back(new SemFamily(false));
  families.emplace_back(new SemFamily(true));
  families.emplace_back(new GuardFamily());
  families.emplace_back(new RwFamily());
  families.emplace_back(new EventFamily());
  families.emplace_back(new BlockerFamily());
  families.emplace_back(new SegmentFamily());
  families.emplace_back(new ChurnFamily());
}

}  // namespace soak
