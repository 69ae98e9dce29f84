// Families of the bridges between tasks, time, futures and ordinary threads, and of tasks that
// end early from a child frame.
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "AsyncOverThread.h"
#include "AsyncTaskWaiter.h"
#include "SoakFamilies.h"
#include "SyncOverAsyncHelper.h"

namespace soak {
namespace {

// Doubles as a marker: FutureFamily compares a drawn deadline with it to tell whether a time-out
// was possible at all.
const u64 kNever = ITimer::NEVER;

// The due times of the future queue are both made and compared with this clock, so the two must
// not be split between clocks.
u64 nowMs() { return Singleton<ITimer, Timer>::instance()->getTimestampMs(); }

// Codes that mean nothing to the library and must come through unchanged.
RcStatus randomCode(Rng& rng) {
  // RC_WAIT, RC_TIME_OUT and RC_TASK_DELETED must stay out of this list: the operations below read
  // them as "parked", "deadline passed" and "end the task", so a drawn one could not be told from
  // the real event.
  static const RcStatus kCodes[] = {RC_SUCCESS, RC_STOP, RC_PARTIAL_SUCCESS, RC_SHOULD_RETRY, RC_IO_ERROR};
  return kCodes[rng.below(sizeof(kCodes) / sizeof(kCodes[0]))];
}

// ---- sleep -----------------------------------------------------------------------------------

class SleepFamily : public Family {
 public:
  // Runs in two calls of step: the first parks the task and returns false, the one after the
  // resumption checks the code and returns true.
  class Op : public TaskOp {
   public:
    // The sleep is 0 to 19 ms. Zero is drawn on purpose of the range, and step expects RC_WAIT for
    // it too.
    Op(FamilyStats& stats, Rng& rng)
        : TaskOp(stats), m_ms(static_cast<u32>(rng.below(20))), m_code(randomCode(rng)) {}
    bool step(FrameGuard& g, AsyncTask* task) override {
      if (!m_slept) {
        m_slept = true;
        const RcStatus rc = AsyncTaskWaiter::instance()->wait(task, m_ms, m_code);
        SOAK_CHECK(rc == RC_WAIT, "sleep: wait answered " + rcText(rc));
        // The answer of wait was only checked; the guard still has to be given RC_WAIT for the
        // frame to park.
        g.execute(RC_WAIT);
        return false;
      }
      SOAK_CHECK(g.getRc() == m_code,
                 "sleep: resumed with " + rcText(g.getRc()) + " instead of " + rcText(m_code));
      return true;
    }

   private:
    const u32 m_ms;
    const RcStatus m_code;
    bool m_slept = false;
  };

  SleepFamily() : Family("sleep") {}
  TaskOp* newTaskOp(AsyncTaskPriority, Rng& rng) override { return new Op(m_stats, rng); }
};

// ---- futures set from other threads ----------------------------------------------------------

// A task makes a future, hands it to the setter thread with a value and a delay, and waits for it
// (with or without a deadline, or as a flag). Every future is set exactly once, by the setter.
class FutureFamily : public Family {
 public:
  // What the setter needs to finish one wait, held by value: a wait that times out may end its
  // operation while the entry is still queued, so nothing here may point into the Op. m_isBool
  // tells which of the two futures, and which of the two values, is in use.
  struct Pending {
    bool m_isBool;
    FutureStatus m_status{false};
    FutureBool m_flag{false};
    RcStatus m_value;
    bool m_flagValue;
  };

  class Op : public TaskOp {
   public:
    // Deadline and delay are drawn independently, so either may come first. A delay of 0 makes the
    // future due at once, which exercises the race between setting it and starting to wait.
    Op(FamilyStats& stats, FutureFamily& family, Rng& rng) : TaskOp(stats), m_family(family) {
      m_isBool = rng.chance(25);
      m_value = randomCode(rng);
      m_flagValue = rng.chance(50);
      m_timeout = m_isBool ? kNever : rng.timeout();
      m_delayMs = rng.chance(10) ? 0 : rng.below(60);
    }
    // The future is handed over before the wait begins, so it may already be set by then. In that
    // case the guard holds the final code instead of RC_WAIT and it is checked in this same call;
    // otherwise the check waits for the resumption.
    bool step(FrameGuard& g, AsyncTask*) override {
      if (!m_started) {
        m_started = true;
        Pending pending;
        pending.m_isBool = m_isBool;
        pending.m_value = m_value;
        pending.m_flagValue = m_flagValue;
        if (m_isBool) {
          FutureBool flag(true);
          // The setter sets this copy while the task waits on the local one, so the test relies on
          // copies sharing one state.
          pending.m_flag = flag;
          m_family.hand(pending, m_delayMs);
          g.executeFutureBool(flag, RC_SUCCESS, RC_ERROR);
        } else {
          FutureStatus status(true);
          pending.m_status = status;
          m_family.hand(pending, m_delayMs);
          g.executeFuture(status, m_timeout);
        }
        return g.getRc() == RC_WAIT ? false : check(g.getRc());
      }
      return check(g.getRc());
    }

   private:
    // A flag has no deadline here, so RC_TIME_OUT fails its check: true must give RC_SUCCESS and
    // false RC_ERROR. For a status, RC_TIME_OUT is accepted only if a deadline was drawn.
    bool check(RcStatus rc) {
      if (m_isBool) {
        SOAK_CHECK(rc == (m_flagValue ? RC_SUCCESS : RC_ERROR),
                   "future: a flag wait resumed with " + rcText(rc));
      } else if (rc == RC_TIME_OUT && m_value != RC_TIME_OUT) {
        SOAK_CHECK(m_timeout != kNever, "future: a wait without deadline timed out");
        m_stats.m_timeouts.fetch_add(1);
      } else {
        SOAK_CHECK(rc == m_value, "future: resumed with " + rcText(rc) + " instead of " + rcText(m_value));
      }
      return true;
    }
    FutureFamily& m_family;
    bool m_isBool;
    RcStatus m_value;
    bool m_flagValue;
    u64 m_timeout;
    u64 m_delayMs;
    bool m_started = false;
  };

  FutureFamily() : Family("future"), m_setter([this] { setterLoop(); }) {}
  ~FutureFamily() override { shutdown(); }

  // The count is raised under the lock, before the setter can take the entry, so m_set never runs
  // ahead of m_created.
  void hand(const Pending& pending, u64 delayMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_created.fetch_add(1);
    m_queue.emplace(nowMs() + delayMs, pending);
    m_cond.notify_one();
  }

  TaskOp* newTaskOp(AsyncTaskPriority, Rng& rng) override { return new Op(m_stats, *this, rng); }

  // Called by both finalCheck and the destructor; the second call returns early, since a thread
  // can be joined only once. The lock is released before the join because the setter needs it to
  // empty the queue. No task may hand over a future after this.
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stop) return;
      m_stop = true;
      m_cond.notify_one();
    }
    m_setter.join();
  }

  void finalCheck() override {
    // Joining first makes both counts final, including futures whose waits timed out long before.
    shutdown();
    SOAK_CHECK(m_created.load() == m_set.load(), "future: " + std::to_string(m_created.load()) +
                                                     " made but " + std::to_string(m_set.load()) + " set");
  }

 private:
  // Sets each future once its delay is over; at the stop it sets the rest at once.
  void setterLoop() {
    // The lock is held except while a future is being set. The thread leaves only when it is
    // stopped and the queue is empty.
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      if (m_queue.empty()) {
        if (m_stop) return;
        m_cond.wait_for(lock, std::chrono::milliseconds(20));
        continue;
      }
      auto first = m_queue.begin();
      // Looks again after at most 1 ms, so an entry added meanwhile with an earlier due time
      // becomes the first. With the first due at 1050 and the clock at 1020 it keeps polling; a
      // stop makes it due immediately.
      if (!m_stop && first->first > nowMs()) {
        m_cond.wait_for(lock, std::chrono::milliseconds(1));
        continue;
      }
      // Copied out because the erase ends the life of the entry.
      Pending pending = first->second;
      m_queue.erase(first);
      // Unlocked so that hand is not held up, or entered again under the same lock, by whatever
      // the set wakes.
      lock.unlock();
      if (pending.m_isBool) {
        SOAK_CHECK(!pending.m_flag.isSet(), "future: set before its setter set it");
        pending.m_flag.set(pending.m_flagValue);
      } else {
        SOAK_CHECK(!pending.m_status.isSet(), "future: set before its setter set it");
        pending.m_status.set(pending.m_value);
      }
      m_set.fetch_add(1);
      lock.lock();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_cond;
  // Keyed by due time in milliseconds; a multimap, since several futures may be due in the same
  // one.
  std::multimap<u64, Pending> m_queue;
  bool m_stop = false;
  std::atomic<u64> m_created{0};
  std::atomic<u64> m_set{0};
  // Declared last: members are built in order, and the thread uses the mutex, queue and flags
  // above as soon as it starts.
  std::thread m_setter;
};

// ---- runSync from ordinary threads -----------------------------------------------------------

class RunSyncFamily : public Family {
 public:
  // The operation a thread runs through a task: answers the code at once, or after a sleep.
  struct Target {
    RcStatus run(AsyncTask* task, RcStatus code, u32 sleepMs) {
      if (sleepMs == 0) return code;
      return AsyncTaskWaiter::instance()->wait(task, sleepMs, code);
    }
  };

  RunSyncFamily() : Family("runSync") {}
  bool threadOp(Rng& rng) override {
    const RcStatus code = randomCode(rng);
    // Half the calls answer without parking, the rest sleep 1 to 5 ms, so both ways back to the
    // blocked thread are covered.
    const u32 sleepMs = rng.chance(50) ? 0 : static_cast<u32>(1 + rng.below(5));
    const RcStatus rc = runSyncAt(rng.priority(), &m_target, &Target::run, code, sleepMs);
    SOAK_CHECK(rc == code, "runSync: answered " + rcText(rc) + " instead of " + rcText(code));
    m_stats.m_ops.fetch_add(1);
    return true;
  }

 private:
  // Shared by all threads that run this operation, which works because Target has no state.
  Target m_target;
};

// ---- async over thread -----------------------------------------------------------------------

class OverThreadFamily : public Family {
 public:
  class Work : public AsyncThreadWrapper_base {
   public:
    Work(RcStatus code, u32 sleepUs) : m_code(code), m_sleepUs(sleepUs) {}
    RcStatus execSync() override {
      if (m_sleepUs) std::this_thread::sleep_for(std::chrono::microseconds(m_sleepUs));
      return m_code;
    }
    const RcStatus m_code;
    const u32 m_sleepUs;
  };

  class Op : public TaskOp {
   public:
    Op(FamilyStats& stats, Rng& rng)
        : TaskOp(stats), m_work(randomCode(rng), static_cast<u32>(rng.below(1000))) {}
    bool step(FrameGuard& g, AsyncTask* task) override {
      if (!m_started) {
        m_started = true;
        g.execute(AsyncOverThreadRunnerDummyObj::instance()->run(task, &m_work));
        // Any other code means the work has already finished, so it is checked below without a
        // second call.
        if (g.getRc() == RC_WAIT) return false;
      }
      SOAK_CHECK(g.getRc() == m_work.m_code, "async over thread: resumed with " + rcText(g.getRc()) +
                                                 " instead of " + rcText(m_work.m_code));
      return true;
    }

   private:
    // Lives in the operation, not on the stack of step, because the runner keeps using it by
    // pointer while the task is parked.
    Work m_work;
    bool m_started = false;
  };

  OverThreadFamily() : Family("async over thread") {}
  TaskOp* newTaskOp(AsyncTaskPriority, Rng& rng) override { return new Op(m_stats, rng); }
  bool threadOp(Rng& rng) override {
    Work work(randomCode(rng), static_cast<u32>(rng.below(1000)));
    FutureStatus done = AsyncOverThreadRunnerDummyObj::instance()->runOverThread(&work);
    // RC_ERROR is not among the random codes, so a get that left rc untouched would fail the
    // check.
    RcStatus rc = RC_ERROR;
    // Blocks until the work is done, which also keeps the stack object alive for as long as the
    // other thread uses it.
    done.get(rc);
    SOAK_CHECK(rc == work.m_code,
               "async over thread: a thread got " + rcText(rc) + " instead of " + rcText(work.m_code));
    m_stats.m_ops.fetch_add(1);
    return true;
  }
};

// ---- tasks that end early --------------------------------------------------------------------

// A child frame sleeps, then ends its task with RC_TASK_DELETED: the frames below it are never
// resumed, and the operations left in the task are deleted unrun with it.
class EarlyEndFamily : public Family {
 public:
  class Op : public TaskOp {
   public:
    Op(FamilyStats& stats, Rng& rng) : TaskOp(stats), m_ms(static_cast<u32>(rng.below(5))) {}
    bool step(FrameGuard& g, AsyncTask* task) override {
      // The null frame marks the first call of child; its RC_WAIT then parks this frame as well.
      g.execute(child(task, nullptr));
      // The child always parks first; its resumption ends the task.
      SOAK_CHECK(g.getRc() == RC_WAIT, "early end: the child frame answered " + rcText(g.getRc()));
      return g.getRc() != RC_WAIT;
    }

    RcStatus child(AsyncTask* task, AsyncFrame* frame) {
      // Must be read before create replaces the null pointer.
      const bool resumed = frame != nullptr;
      frame = AsyncFrameCallback<Op>::create(
          frame, this, &Op::child, "RcStatus soak::EarlyEndFamily::Op::child(AsyncTask*, AsyncFrame*)");
      Soak& s = Soak::get();
      // This resumption enters child and not step, so it is counted here; the run ends by
      // comparing parks with resumes.
      if (resumed) s.m_resumes.fetch_add(1);
      FrameGuard guard(task, frame);
      while (guard.loop()) {
        switch (guard.getState()) {
          case ASYNC_FRAME_STATE__INIT:
            // Set before the wait, so that the resumed call enters case 1.
            guard.setState(1);
            guard.execute(AsyncTaskWaiter::instance()->wait(task, m_ms, RC_SUCCESS));
            break;
          case 1:
            SOAK_CHECK(guard.getRc() == RC_SUCCESS,
                       "early end: the child's sleep resumed with " + rcText(guard.getRc()));
            // Step never gets to report this operation as finished, so its counts are raised here,
            // before the code that ends the task and deletes the operation with it.
            m_stats.m_ops.fetch_add(1);
            s.m_earlyEnds.fetch_add(1);
            s.m_progress.fetch_add(1);
            guard.setState(ASYNC_FRAME_STATE__END);
            guard.execute(RC_TASK_DELETED);
            break;
          default:
            break;
        }
      }
      return guard.getRc();
    }

   private:
    const u32 m_ms;
  };

  EarlyEndFamily() : Family("early end") {}
  TaskOp* newTaskOp(AsyncTaskPriority, Rng& rng) override { return new Op(m_stats, rng); }
};

}  // namespace

// The position in the list becomes the family's index and takes part in the random choices, so a
// new order changes what a given seed replays. Building FutureFamily already starts its setter
// thread.
void addBridgeFamilies(FamilyList& families) {
  families.emplace_back(new SleepFamily());
  families.emplace_back(new FutureFamily());
  families.emplace_back(new RunSyncFamily());
  families.emplace_back(new OverThreadFamily());
  families.emplace_back(new EarlyEndFamily());
}

}  // namespace soak
