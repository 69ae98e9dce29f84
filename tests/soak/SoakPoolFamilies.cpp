// Families of the active objects and pools: work queues, active objects destroyed by the task
// their destroy future wakes, runner pools, and the scheduling queue.
#include <chrono>
#include <thread>

#include "AsyncTaskActiveObject.h"
#include "AsyncTaskActiveRunner.h"
#include "AsyncTaskSchedulingQueue.h"
#include "AsyncTaskWaiter.h"
#include "ExecutorWithRetries.h"
#include "SoakFamilies.h"
#include "TrackedAlloc.h"
#include "WorkQueue.h"

namespace soak {
namespace {

const u64 kNever = ITimer::NEVER;

void sleepMs(u64 ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool waitFor(const std::function<bool()>& pred, u64 ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    sleepMs(1);
  }
  return true;
}

RcStatus randomCode(Rng& rng) {
  static const RcStatus kCodes[] = {RC_SUCCESS, RC_STOP, RC_PARTIAL_SUCCESS, RC_SHOULD_RETRY, RC_IO_ERROR};
  return kCodes[rng.below(sizeof(kCodes) / sizeof(kCodes[0]))];
}

// Waits for a future from a task (status futures, with an optional deadline) and checks the code.
class FutureWaitOp : public TaskOp {
 public:
  typedef std::function<FutureStatus(AsyncTask*)> Start;
  FutureWaitOp(FamilyStats& stats, const char* what, Start start, RcStatus expected, bool abortAllowed,
               u64 timeout)
      : TaskOp(stats),
        m_what(what),
        m_start(std::move(start)),
        m_expected(expected),
        m_abortAllowed(abortAllowed),
        m_timeout(timeout) {}
  bool step(FrameGuard& g, AsyncTask* task) override {
    if (!m_started) {
      m_started = true;
      g.executeFuture(m_start(task), m_timeout);
      if (g.getRc() == RC_WAIT) return false;
    }
    const RcStatus rc = g.getRc();
    if (rc == RC_TIME_OUT && m_expected != RC_TIME_OUT) {
      SOAK_CHECK(m_timeout != kNever, std::string(m_what) + ": a wait without deadline timed out");
      m_stats.m_timeouts.fetch_add(1);
    } else if (rc == RC_ABORTED && m_abortAllowed) {
      m_stats.m_cancels.fetch_add(1);
    } else {
      SOAK_CHECK(rc == m_expected,
                 std::string(m_what) + ": resumed with " + rcText(rc) + " instead of " + rcText(m_expected));
    }
    return true;
  }

 private:
  const char* m_what;
  Start m_start;
  const RcStatus m_expected;
  const bool m_abortAllowed;
  const u64 m_timeout;
  bool m_started = false;
};

// ---- work queue ------------------------------------------------------------------------------

// Items run one at a time and in the order they were added. Long-lived queues take items from
// tasks and threads; short-lived ones are destroyed from a thread with items still queued, which
// then complete with RC_ABORTED.
class WorkQueueFamily : public Family {
 public:
  struct Obj {
    explicit Obj(AsyncTaskPriority p) : m_queue(new WorkQueue(p)) {}
    // Adds an item that answers code (after a sleep when sleepMs is not 0) and checks the order.
    FutureStatus add(RcStatus code, u32 sleepMs) {
      std::lock_guard<std::mutex> lock(m_addMutex);
      const u64 seq = ++m_lastAdded;
      Obj* self = this;
      WorkQueueItem* item = ASYNC_NEW(
          WorkQueueItem, "soak::WorkQueueItem",
          [self, seq, code, sleepMs](AsyncTask* task, AsyncFrame* frame) {
            FrameGuard g(task, frame);
            while (g.loop()) {
              switch (g.getState()) {
                case ASYNC_FRAME_STATE__INIT: {
                  SOAK_CHECK(self->m_inside.fetch_add(1) == 0, "work queue: two items running at once");
                  const u64 last = self->m_lastRun.exchange(seq);
                  SOAK_CHECK(last + 1 == seq, "work queue: item " + std::to_string(seq) + " ran after item " +
                                                  std::to_string(last));
                  if (sleepMs == 0) {
                    self->m_inside.fetch_sub(1);
                    g.setState(ASYNC_FRAME_STATE__END);
                    g.execute(code);
                  } else {
                    g.setState(1);
                    g.execute(AsyncTaskWaiter::instance()->wait(task, sleepMs, code));
                  }
                  break;
                }
                case 1:
                  self->m_inside.fetch_sub(1);
                  g.setState(ASYNC_FRAME_STATE__END);
                  g.execute(g.getRc());
                  break;
                default:
                  break;
              }
            }
            return g.getRc();
          });
      return m_queue->addWork(item);
    }
    std::unique_ptr<WorkQueue> m_queue;
    std::mutex m_addMutex;
    u64 m_lastAdded = 0;
    std::atomic<u64> m_lastRun{0};
    std::atomic<u32> m_inside{0};
  };

  WorkQueueFamily() : Family("work queue") {
    for (int p = 0; p < 3; ++p)
      for (int i = 0; i < 8; ++i) m_objs.emplace_back(new Obj(static_cast<AsyncTaskPriority>(p)));
  }
  u32 taskWeight() const override { return 1; }

  // Items from tasks seldom sleep: a queue runs one item at a time for thousands of tasks, and a
  // backlog would hold most of the live tasks and slow every other family down.
  TaskOp* newTaskOp(AsyncTaskPriority, Rng& rng) override {
    Obj* obj = m_objs[rng.below(m_objs.size())].get();
    const RcStatus code = randomCode(rng);
    const u32 sleepMs = rng.chance(95) ? 0 : 1;
    return new FutureWaitOp(
        m_stats, "work queue", [obj, code, sleepMs](AsyncTask*) { return obj->add(code, sleepMs); }, code,
        false, rng.timeout());
  }

  bool threadOp(Rng& rng) override {
    if (rng.chance(85)) {
      Obj& obj = *m_objs[rng.below(m_objs.size())];
      const RcStatus code = randomCode(rng);
      FutureStatus done = obj.add(code, rng.chance(70) ? 0 : 1);
      RcStatus rc = RC_ERROR;
      done.get(rc);
      SOAK_CHECK(rc == code, "work queue: a thread's item answered " + rcText(rc));
    } else {
      // A short-lived queue destroyed with items still queued.
      std::unique_ptr<Obj> obj(new Obj(rng.priority()));
      std::vector<std::pair<FutureStatus, RcStatus>> futures;
      const u64 items = 1 + rng.below(8);
      for (u64 i = 0; i < items; ++i) {
        const RcStatus code = randomCode(rng);
        futures.emplace_back(obj->add(code, rng.chance(50) ? 0 : 1), code);
      }
      if (rng.chance(50)) sleepMs(rng.below(3));
      obj->m_queue.reset();
      for (auto& entry : futures) {
        RcStatus rc = RC_ERROR;
        SOAK_CHECK(entry.first.getTimeout(rc, 60000), "work queue: a future left unset by the destructor");
        SOAK_CHECK(rc == entry.second || rc == RC_ABORTED,
                   "work queue: an item of a destroyed queue answered " + rcText(rc));
        if (rc == RC_ABORTED) m_stats.m_cancels.fetch_add(1);
      }
    }
    m_stats.m_ops.fetch_add(1);
    return true;
  }

  void finalCheck() override {
    for (auto& obj : m_objs) {
      // Items whose waiter timed out may still be running.
      waitFor([&] { return obj->m_lastRun.load() == obj->m_lastAdded; }, 30000);
      SOAK_CHECK(obj->m_queue->getQueueLength() == 0, "work queue: items left at the end");
      SOAK_CHECK(obj->m_lastRun.load() == obj->m_lastAdded, "work queue: not every item ran");
    }
  }

 private:
  std::vector<std::unique_ptr<Obj>> m_objs;
};

// ---- active object ---------------------------------------------------------------------------

// A thread builds an active object, wakes it a few times, and hands it to a task that asks for
// its destruction, waits on the destroy future and deletes it as soon as it is woken (or the
// thread destroys and deletes it itself).
class ActiveObjectFamily : public Family {
 public:
  class Counter : public AsyncTaskActiveObject {
   public:
    Counter(AsyncTaskPriority p, u64 intervalMs) : AsyncTaskActiveObject(p), m_intervalMs(intervalMs) {}
    RcStatus activeObjectWorkSingle(AsyncTask*) override {
      SOAK_CHECK(m_inside.fetch_add(1) == 0, "active object: two units at once");
      m_units.fetch_add(1);
      m_inside.fetch_sub(1);
      return RC_EMPTY;
    }
    u64 getIntervalBetweenWorkCyclesMs() const override { return m_intervalMs; }
    const u64 m_intervalMs;
    std::atomic<u32> m_inside{0};
    std::atomic<u64> m_units{0};
  };

  class DestroyOp : public TaskOp {
   public:
    DestroyOp(FamilyStats& stats, Counter* object, std::shared_ptr<std::atomic<bool>> deleted)
        : TaskOp(stats), m_object(object), m_deleted(std::move(deleted)) {}
    bool step(FrameGuard& g, AsyncTask*) override {
      if (!m_started) {
        m_started = true;
        g.executeFutureBool(m_object->destroyAsync(), RC_SUCCESS, RC_ERROR);
        if (g.getRc() == RC_WAIT) return false;
      }
      SOAK_CHECK(g.getRc() == RC_SUCCESS, "active object: the destroy future answered " + rcText(g.getRc()));
      SOAK_CHECK(!m_object->isActive(), "active object: still active after its destroy future");
      delete m_object;
      m_deleted->store(true);
      return true;
    }

   private:
    Counter* m_object;
    std::shared_ptr<std::atomic<bool>> m_deleted;
    bool m_started = false;
  };

  ActiveObjectFamily() : Family("active object") {}

  bool threadOp(Rng& rng) override {
    const AsyncTaskPriority p = rng.priority();
    Counter* object = new Counter(p, rng.chance(50) ? kNever : 1 + rng.below(20));
    SOAK_CHECK(object->init(), "active object: init refused");
    const u64 wakeups = rng.below(5);
    for (u64 i = 0; i < wakeups; ++i) object->wakeupWorkTask();
    if (rng.chance(50)) sleepMs(rng.below(5));
    if (rng.chance(50)) {
      SOAK_CHECK(object->destroy(), "active object: destroy refused on an ordinary thread");
      delete object;
    } else {
      auto deleted = std::make_shared<std::atomic<bool>>(false);
      startTask(p, {new DestroyOp(m_stats, object, deleted)});
      SOAK_CHECK(waitFor([&] { return deleted->load(); }, 60000), "active object: not destroyed within 60 s");
    }
    m_stats.m_ops.fetch_add(1);
    return true;
  }
};

// ---- runner pool -----------------------------------------------------------------------------

class RunnerFamily : public Family {
 public:
  class Action : public IRunnerAction {
   public:
    Action(RcStatus code, u32 sleepMs) : m_code(code), m_sleepMs(sleepMs) {}
    RcStatus run(AsyncTask* task) override {
      if (m_sleepMs == 0) return m_code;
      return AsyncTaskWaiter::instance()->wait(task, m_sleepMs, m_code);
    }

   private:
    const RcStatus m_code;
    const u32 m_sleepMs;
  };

  static IRunnerAction* newAction(RcStatus code, u32 sleepMs) {
    return ASYNC_NEW(Action, "soak::RunnerAction", code, sleepMs);
  }

  u32 taskWeight() const override { return 1; }
  RunnerFamily() : Family("runner pool") {
    for (int p = 0; p < 3; ++p)
      m_pools.emplace_back(new AsyncTaskActiveRunner(8, static_cast<AsyncTaskPriority>(p), 1));
  }

  TaskOp* newTaskOp(AsyncTaskPriority, Rng& rng) override {
    AsyncTaskActiveRunner* pool = m_pools[rng.below(3)].get();
    const RcStatus code = randomCode(rng);
    const u32 sleepMs = rng.chance(95) ? 0 : 1;
    return new FutureWaitOp(
        m_stats, "runner pool",
        [pool, code, sleepMs](AsyncTask*) { return pool->run(newAction(code, sleepMs), 0); }, code, false,
        rng.timeout());
  }

  bool threadOp(Rng& rng) override {
    if (rng.chance(85)) {
      const RcStatus code = randomCode(rng);
      FutureStatus done = m_pools[rng.below(3)]->run(newAction(code, rng.chance(70) ? 0 : 1), 0);
      RcStatus rc = RC_ERROR;
      done.get(rc);
      SOAK_CHECK(rc == code, "runner pool: a thread's action answered " + rcText(rc));
    } else {
      // A short-lived pool destroyed with actions still queued: it runs them all first.
      std::unique_ptr<AsyncTaskActiveRunner> pool(
          new AsyncTaskActiveRunner(static_cast<u32>(1 + rng.below(3)), rng.priority(), 1));
      std::vector<std::pair<FutureStatus, RcStatus>> futures;
      const u64 actions = 1 + rng.below(8);
      for (u64 i = 0; i < actions; ++i) {
        const RcStatus code = randomCode(rng);
        futures.emplace_back(pool->run(newAction(code, rng.chance(50) ? 0 : 1), 0), code);
      }
      pool.reset();
      for (auto& entry : futures) {
        RcStatus rc = RC_ERROR;
        SOAK_CHECK(entry.first.getTimeout(rc, 60000), "runner pool: a future left unset by the destructor");
        SOAK_CHECK(rc == entry.second, "runner pool: an action of a destroyed pool answered " + rcText(rc));
      }
    }
    m_stats.m_ops.fetch_add(1);
    return true;
  }

 private:
  std::vector<std::unique_ptr<AsyncTaskActiveRunner>> m_pools;
};

// ---- scheduling queue ------------------------------------------------------------------------

// Per class a queue over 16 objects. Worker operations select an object, check that no other
// worker holds it, and release it; producers (threads) mark work; remover operations take an
// object out (waiting for its holder) and put it back.
class SchedulingFamily : public Family {
 public:
  enum Membership { MANAGED, LEAVING };
  static const int kMaxParkedWorkers = 8;
  struct Slot {
    std::mutex m_mutex;  // orders marks against removal: an object is marked only while managed
    Membership m_membership = MANAGED;
    std::atomic<bool> m_held{false};
  };
  struct Obj {
    explicit Obj(AsyncTaskPriority p) : m_queue(p) {
      for (auto& slot : m_slots) m_queue.addObject(&slot);
    }
    void mark(Slot& slot) {
      std::lock_guard<std::mutex> lock(slot.m_mutex);
      if (slot.m_membership == MANAGED) m_queue.markWorkStatus(&slot, true);
    }
    AsyncTaskSchedulingQueue m_queue;
    Slot m_slots[16];
    // Workers started by wake() for objects left ready with no worker about.
    std::atomic<int> m_sweepers{0};
    std::atomic<int> m_parkedWorkers{0};
  };

  // Serves up to four objects, one after the other. Finding none ready at first, it waits for
  // work once and selects again when woken (a woken worker may find nothing: it then ends).
  class WorkerOp : public TaskOp {
   public:
    WorkerOp(FamilyStats& stats, Obj& obj, Rng rng, std::atomic<int>* sweepers = nullptr)
        : TaskOp(stats), m_obj(obj), m_rng(rng), m_sweepers(sweepers) {}
    ~WorkerOp() override {
      if (m_sweepers) m_sweepers->fetch_sub(1);
    }
    bool step(FrameGuard& g, AsyncTask* task) override {
      switch (m_phase) {
        case 0: {
          Slot* slot = static_cast<Slot*>(m_obj.m_queue.selectNextObjectForWork(m_rng.chance(50)));
          if (!slot) {
            if (m_waited || m_served > 0) return true;
            // Parked workers wake only as objects become ready: a few suffice, and a crowd of
            // them would hold the tasks that the other families need.
            if (m_obj.m_parkedWorkers.fetch_add(1) >= kMaxParkedWorkers) {
              m_obj.m_parkedWorkers.fetch_sub(1);
              return true;
            }
            m_waited = true;
            const int rc = m_obj.m_queue.waitForWork(task);
            if (rc != RC_WAIT) m_obj.m_parkedWorkers.fetch_sub(1);
            if (rc == RC_SUCCESS) return false;  // a wake-up was pending: select again
            SOAK_CHECK(rc == RC_WAIT,
                       "scheduling queue: waitForWork answered " + rcText(static_cast<RcStatus>(rc)));
            m_phase = 1;
            g.execute(RC_WAIT);
            return false;
          }
          SOAK_CHECK(!slot->m_held.exchange(true), "scheduling queue: an object held by two workers");
          m_slot = slot;
          m_phase = 2;
          pause(g, task, m_rng);
          return false;
        }
        case 1:
          m_obj.m_parkedWorkers.fetch_sub(1);
          SOAK_CHECK(g.getRc() == RC_SUCCESS, "scheduling queue: a worker resumed with " + rcText(g.getRc()));
          m_phase = 0;
          return false;
        default:
          pauseDone(g, "scheduling queue");
          m_slot->m_held.store(false);
          m_obj.m_queue.releaseObject(m_slot);
          m_phase = 0;
          return ++m_served >= 4;
      }
    }

   private:
    Obj& m_obj;
    Rng m_rng;
    std::atomic<int>* m_sweepers;
    Slot* m_slot = nullptr;
    int m_phase = 0;
    int m_served = 0;
    bool m_waited = false;
  };

  class RemoverOp : public TaskOp {
   public:
    RemoverOp(FamilyStats& stats, Obj& obj, Rng rng) : TaskOp(stats), m_obj(obj), m_rng(rng) {}
    bool step(FrameGuard& g, AsyncTask* task) override {
      if (!m_slot) {
        Slot& slot = m_obj.m_slots[m_rng.below(16)];
        std::lock_guard<std::mutex> lock(slot.m_mutex);
        if (slot.m_membership != MANAGED) return true;
        slot.m_membership = LEAVING;
        m_slot = &slot;
        const int rc = m_obj.m_queue.removeObject(&slot, task);
        if (rc == RC_SUCCESS) {
          putBack();
          return true;
        }
        SOAK_CHECK(rc == RC_WAIT,
                   "scheduling queue: removeObject answered " + rcText(static_cast<RcStatus>(rc)));
        g.execute(RC_WAIT);
        return false;
      }
      SOAK_CHECK(g.getRc() == RC_SUCCESS, "scheduling queue: a remover resumed with " + rcText(g.getRc()));
      std::lock_guard<std::mutex> lock(m_slot->m_mutex);
      putBack();
      return true;
    }

   private:
    // With the slot's mutex held.
    void putBack() {
      SOAK_CHECK(!m_slot->m_held.load(), "scheduling queue: an object removed while a worker holds it");
      m_obj.m_queue.addObject(m_slot);
      m_slot->m_membership = MANAGED;
    }
    Obj& m_obj;
    Rng m_rng;
    Slot* m_slot = nullptr;
  };

  SchedulingFamily() : Family("scheduling queue") {
    for (int p = 0; p < 3; ++p) m_objs.emplace_back(new Obj(static_cast<AsyncTaskPriority>(p)));
  }
  TaskOp* newTaskOp(AsyncTaskPriority p, Rng& rng) override {
    Obj& obj = *m_objs[static_cast<size_t>(p)];
    if (rng.chance(10)) return new RemoverOp(m_stats, obj, Rng(rng.raw()));
    return new WorkerOp(m_stats, obj, Rng(rng.raw()));
  }
  bool threadOp(Rng& rng) override {
    Obj& obj = *m_objs[static_cast<size_t>(rng.priority())];
    const u64 marks = 1 + rng.below(4);
    for (u64 i = 0; i < marks; ++i) obj.mark(obj.m_slots[rng.below(16)]);
    m_stats.m_ops.fetch_add(1);
    return true;
  }
  void wake() override {
    for (size_t p = 0; p < m_objs.size(); ++p) {
      Obj& obj = *m_objs[p];
      for (auto& slot : obj.m_slots) obj.mark(slot);
      if (obj.m_queue.getReadyCount() > 0 && obj.m_sweepers.load() == 0) {
        obj.m_sweepers.fetch_add(1);
        startTask(static_cast<AsyncTaskPriority>(p), {new WorkerOp(m_stats, obj, Rng(p), &obj.m_sweepers)});
      }
    }
  }
  void finalCheck() override {
    for (auto& obj : m_objs) {
      SOAK_CHECK(obj->m_queue.getManagedCount() == 16, "scheduling queue: objects lost");
      for (auto& slot : obj->m_slots)
        SOAK_CHECK(!slot.m_held.load(), "scheduling queue: an object still held");
    }
  }

 private:
  std::vector<std::unique_ptr<Obj>> m_objs;
};

// ---- executor with retries -------------------------------------------------------------------

// Attempts fail at random; other threads raise the abort flags of loops in progress. The final
// code must agree with what the attempts did: success only after a successful attempt, the limit
// only after limit + 1 failures, an abort only after the flag was raised.
class RetryFamily : public Family {
 public:
  class Op : public TaskOp {
   public:
    Op(FamilyStats& stats, RetryFamily& family, Rng rng) : TaskOp(stats), m_family(family), m_rng(rng) {
      m_limit =
          m_rng.chance(25) ? ExecutorWithRetries::ENDLESS_RETRIES : static_cast<u32>(1 + m_rng.below(3));
      m_successPercent = static_cast<u32>(30 + m_rng.below(60));
    }
    bool step(FrameGuard& g, AsyncTask* task) override {
      if (!m_started) {
        m_started = true;
        m_family.m_flags.add(&m_abort);
        g.execute(m_family.m_executor.executeWithRetriesAndAbort(
            task, m_abort, m_limit, [this] { return attempt(); },
            m_rng.chance(50) ? std::function<void(RcStatus)>() : [](RcStatus) {}));
        if (g.getRc() == RC_WAIT) return false;
      }
      m_family.m_flags.remove(&m_abort);
      const RcStatus rc = g.getRc();
      if (rc == RC_SUCCESS) {
        SOAK_CHECK(m_lastSucceeded, "retries: success without a successful attempt");
      } else if (rc == RC_REACH_LIMIT) {
        // An abort seen before an attempt counts as a call of its own, so it may be the call
        // that exceeds the limit.
        const bool limitHit = m_attempts == m_limit + 1 || (m_abort.load() && m_attempts == m_limit);
        SOAK_CHECK(m_limit != ExecutorWithRetries::ENDLESS_RETRIES && limitHit && !m_lastSucceeded,
                   "retries: the limit reported after " + std::to_string(m_attempts) + " attempts of " +
                       std::to_string(m_limit + 1) + (m_abort.load() ? " (abort raised)" : ""));
      } else if (rc == RC_ABORTED) {
        SOAK_CHECK(m_abort.load(), "retries: aborted without the flag");
        m_stats.m_cancels.fetch_add(1);
      } else {
        SOAK_CHECK(false, "retries: the loop ended with " + rcText(rc));
      }
      return true;
    }

   private:
    FutureStatus attempt() {
      SOAK_CHECK(!m_lastSucceeded, "retries: an attempt after a successful one");
      ++m_attempts;
      m_lastSucceeded = m_rng.chance(m_successPercent);
      FutureStatus result(true);
      result.set(m_lastSucceeded ? RC_SUCCESS : (m_rng.chance(50) ? RC_ERROR : RC_IO_ERROR));
      return result;
    }
    RetryFamily& m_family;
    Rng m_rng;
    u32 m_limit;
    u32 m_successPercent;
    std::atomic_bool m_abort{false};
    u32 m_attempts = 0;
    bool m_lastSucceeded = false;
    bool m_started = false;
  };

  RetryFamily() : Family("retries") {}
  TaskOp* newTaskOp(AsyncTaskPriority, Rng& rng) override { return new Op(m_stats, *this, Rng(rng.raw())); }
  bool threadOp(Rng& rng) override {
    m_flags.withRandom(rng, [](std::atomic_bool* flag) { flag->store(true); });
    m_stats.m_ops.fetch_add(1);
    return true;
  }

  ExecutorWithRetries m_executor;
  ParkedSet<std::atomic_bool*> m_flags;
};

}  // namespace

void addPoolFamilies(FamilyList& families) {
  families.emplace_back(new RetryFamily());
  families.emplace_back(new WorkQueueFamily());
  families.emplace_back(new ActiveObjectFamily());
  families.emplace_back(new RunnerFamily());
  families.emplace_back(new SchedulingFamily());
}

}  // namespace soak
