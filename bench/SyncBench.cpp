// Task synchronization under load, with peers side by side where they exist:
//  - PingPong: two tasks on one dispatch thread hand control back and forth through two
//    AsyncTaskSems; against two Boost.Fiber fibers on one thread (mutex + condition variable) and
//    a pair of std::threads with condition variables. Items are hand-offs.
//  - MutexContention: 1,000 tasks each take one AsyncTaskMutex 100 times, yield while holding it,
//    and release it; against boost::fibers::mutex with the same loop. Items are acquisitions.
//  - TimedWaitScale: 100,000 tasks wait on one empty semaphore with a 100 ms time-out at once;
//    wall seconds until the last has timed out, process CPU seconds, peak resident memory. No
//    peer: 100,000 Boost.Fiber fibers in wait_for on one condition variable took about 150 s per
//    run on a 15-core machine, too long to sit in this binary.
//  - TimedWaitBehindUntimed: 50,000 timed waiters parked behind 50,000 without a deadline on one
//    semaphore; wall and CPU seconds until every timed one has timed out.
//  - RWMixed / SegmentMixed: 1,000 tasks in a mixed workload on one AsyncTaskRW (9 reads to 1
//    write) and on one AsyncTaskSegmentLock (random ranges); items are completed lock holds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "AsyncCallBack.h"
#include "AsyncFrame.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSegmentLock.h"
#include "AsyncTaskSync.h"
#include "BenchUtil.h"
#include "Timer.h"

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
#include <boost/fiber/all.hpp>
#endif

namespace {

using Clock = std::chrono::steady_clock;

void startTask(AsyncFrame* frame) {
  AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
                                                                frame);
}

// --- ping-pong --------------------------------------------------------------------------------

constexpr int kPingPongRounds = 20000;  // per iteration; each round is two hand-offs

void PingPong_asynctask(benchmark::State& state) {
  for (auto _ : state) benchutil::runPingPong(kPingPongRounds);
  state.SetItemsProcessed(state.iterations() * kPingPongRounds * 2);
}
BENCHMARK(PingPong_asynctask)
    ->Name("PingPong/asynctask")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
// Two fibers on the benchmark thread pass a turn through one fiber mutex and condition variable.
void PingPong_boost_fiber(benchmark::State& state) {
  for (auto _ : state) benchutil::runFiberPingPong(kPingPongRounds);
  state.SetItemsProcessed(state.iterations() * kPingPongRounds * 2);
}
BENCHMARK(PingPong_boost_fiber)
    ->Name("PingPong/boost_fiber")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
#endif

void PingPong_std_thread_cv(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable conds[2];
    int turn = 0;
    auto player = [&](int me) {
      std::unique_lock<std::mutex> lock(mutex);
      for (int i = 0; i < kPingPongRounds; ++i) {
        conds[me].wait(lock, [&] { return turn == me; });
        turn = 1 - me;
        conds[1 - me].notify_one();
      }
    };
    std::thread first(player, 0);
    std::thread second(player, 1);
    first.join();
    second.join();
  }
  state.SetItemsProcessed(state.iterations() * kPingPongRounds * 2);
}
BENCHMARK(PingPong_std_thread_cv)
    ->Name("PingPong/std_thread_cv")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// --- mutex contention -------------------------------------------------------------------------

constexpr int kContenders = 1000;
constexpr int kAcquisitionsEach = 100;

void MutexContention_asynctask(benchmark::State& state) {
  for (auto _ : state) {
    AsyncTaskMutex mutex(Normal);
    benchutil::runMutexRound(&mutex, kContenders, kAcquisitionsEach);
  }
  state.SetItemsProcessed(state.iterations() * kContenders * kAcquisitionsEach);
}
BENCHMARK(MutexContention_asynctask)
    ->Name("MutexContention/asynctask")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
void MutexContention_boost_fiber(benchmark::State& state) {
  for (auto _ : state) {
    boost::fibers::mutex mutex;
    benchutil::runFiberMutexRound(&mutex, kContenders, kAcquisitionsEach);
  }
  state.SetItemsProcessed(state.iterations() * kContenders * kAcquisitionsEach);
}
BENCHMARK(MutexContention_boost_fiber)
    ->Name("MutexContention/boost_fiber")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
#endif

// --- 100,000 timed waits at once --------------------------------------------------------------

constexpr int kTimedWaiters = 100000;
constexpr u64 kWaitTimeoutMs = 100;

// Waits once on the shared semaphore; all waiters share one object (the frame is per task).
class TimedWaiter {
 public:
  TimedWaiter(AsyncTaskSem* sem, benchutil::Latch* done, u64 timeoutMs = kWaitTimeoutMs)
      : m_sem(sem), m_done(done), m_timeoutMs(timeoutMs) {}

  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<TimedWaiter>::create(frame, this, &TimedWaiter::run,
                                                    "RcStatus TimedWaiter::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          guard.setState(1);
          guard.execute(m_sem->decrement(task, m_timeoutMs));
          break;
        case 1:
          if (guard.getRc() == RC_TIME_OUT) m_timedOut.fetch_add(1, std::memory_order_relaxed);
          m_done->countDown();
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(RC_SUCCESS);
          break;
        default:
          break;
      }
    }
    return guard.getRc();
  }

  std::atomic<int> m_timedOut{0};

 private:
  AsyncTaskSem* m_sem;
  benchutil::Latch* m_done;
  u64 m_timeoutMs;
};

struct ScaleFigures {
  double wallS = 0;
  double cpuS = 0;
  double peakMiB = 0;
};

void reportScale(benchmark::State& state, const ScaleFigures& f) {
  state.counters["wall_s"] = f.wallS;
  state.counters["cpu_s"] = f.cpuS;
  state.counters["peak_rss_mib"] = f.peakMiB;
  state.SetItemsProcessed(state.iterations() * kTimedWaiters);
}

void TimedWaitScale_asynctask(benchmark::State& state) {
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(Normal);
  ScaleFigures figures;
  for (auto _ : state) {
    benchutil::Latch done(kTimedWaiters);
    ScaleFigures run;
    {
      AsyncTaskSem sem(Normal, 0);
      TimedWaiter waiter(&sem, &done);
      benchutil::RssSampler rss;
      const double cpu0 = benchutil::processCpuSeconds();
      const auto t0 = Clock::now();
      for (int i = 0; i < kTimedWaiters; ++i) {
        control->createAsyncTask(
            AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
            AsyncFrameCallback<TimedWaiter>::create(nullptr, &waiter, &TimedWaiter::run,
                                                    "RcStatus TimedWaiter::run(AsyncTask*, AsyncFrame*)"));
      }
      done.wait();
      run.wallS = std::chrono::duration<double>(Clock::now() - t0).count();
      run.cpuS = benchutil::processCpuSeconds() - cpu0;
      rss.stop();
      run.peakMiB = rss.peakMiB();
      if (waiter.m_timedOut.load() != kTimedWaiters) state.SkipWithError("not every wait timed out");
      // The semaphore leaves the timer here (up to two passes), outside the measured time.
    }
    figures = run;
  }
  reportScale(state, figures);
}
BENCHMARK(TimedWaitScale_asynctask)
    ->Name("TimedWaitScale/asynctask")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// --- timed waits parked behind waits without a deadline ---------------------------------------

constexpr int kUntimedInFront = 50000;
constexpr int kTimedBehind = 50000;

AsyncFrame* newWaiterFrame(TimedWaiter* waiter) {
  return AsyncFrameCallback<TimedWaiter>::create(nullptr, waiter, &TimedWaiter::run,
                                                 "RcStatus TimedWaiter::run(AsyncTask*, AsyncFrame*)");
}

// 50,000 tasks wait on one semaphore without a deadline, then 50,000 more with a 100 ms time-out
// park behind them. wall_s: from the start of the timed waits until the last has timed out (the
// timer passes must find the expired waiters behind the untimed ones); cpu_s: process CPU in
// that time. Items are timed-out waits. The untimed waiters are cancelled outside the time.
void TimedWaitBehindUntimed_asynctask(benchmark::State& state) {
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(Normal);
  ScaleFigures figures;
  for (auto _ : state) {
    ScaleFigures run;
    {
      AsyncTaskSem sem(Normal, 0);
      benchutil::Latch untimedDone(kUntimedInFront);
      benchutil::Latch timedDone(kTimedBehind);
      TimedWaiter untimed(&sem, &untimedDone, ITimer::NEVER);
      TimedWaiter timed(&sem, &timedDone);
      for (int i = 0; i < kUntimedInFront; ++i)
        control->createAsyncTask(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, newWaiterFrame(&untimed));
      while (sem.getWaitersCount() < static_cast<size_t>(kUntimedInFront)) std::this_thread::yield();
      const double cpu0 = benchutil::processCpuSeconds();
      const auto t0 = Clock::now();
      for (int i = 0; i < kTimedBehind; ++i)
        control->createAsyncTask(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, newWaiterFrame(&timed));
      timedDone.wait();
      run.wallS = std::chrono::duration<double>(Clock::now() - t0).count();
      run.cpuS = benchutil::processCpuSeconds() - cpu0;
      if (timed.m_timedOut.load() != kTimedBehind) state.SkipWithError("not every timed wait timed out");
      sem.cancelAll();
      untimedDone.wait();
    }
    figures = run;
  }
  state.counters["wall_s"] = figures.wallS;
  state.counters["cpu_s"] = figures.cpuS;
  state.SetItemsProcessed(state.iterations() * kTimedBehind);
}
BENCHMARK(TimedWaitBehindUntimed_asynctask)
    ->Name("TimedWaitBehindUntimed/asynctask")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// --- reader/writer and segment lock, mixed workloads ------------------------------------------

constexpr int kMixedTasks = 1000;
constexpr int kMixedOpsEach = 100;

// Each hold: acquire (read 9 times in 10, else write), yield once while holding, release.
class RWWorker {
 public:
  RWWorker(AsyncTaskRW* rw, benchutil::Latch* done, unsigned seed) : m_rw(rw), m_done(done), m_rng(seed) {}

  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<RWWorker>::create(frame, this, &RWWorker::run,
                                                 "RcStatus RWWorker::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          if (m_ops == kMixedOpsEach) {
            guard.setState(ASYNC_FRAME_STATE__END);
            guard.execute(RC_SUCCESS);
            break;
          }
          guard.setState(1);
          guard.execute(m_rw->acquire(m_rng() % 10 == 0 ? AsyncTaskRW::RW_FLAG_EXCLUSIVE : 0, task));
          break;
        case 1:
          guard.setState(2);
          guard.yield(RC_SUCCESS);
          break;
        case 2:
          m_rw->release();
          ++m_ops;
          guard.setState(ASYNC_FRAME_STATE__INIT);
          guard.execute(RC_SUCCESS);
          break;
        case ASYNC_FRAME_STATE__END:
          m_done->countDown();
          break;
        default:
          break;
      }
    }
    return guard.getRc();
  }

 private:
  AsyncTaskRW* m_rw;
  benchutil::Latch* m_done;
  std::minstd_rand m_rng;
  int m_ops = 0;
};

void RWMixed_asynctask(benchmark::State& state) {
  for (auto _ : state) {
    AsyncTaskRW rw(Normal);
    benchutil::Latch done(kMixedTasks);
    std::vector<std::unique_ptr<RWWorker>> workers;
    workers.reserve(kMixedTasks);
    for (int i = 0; i < kMixedTasks; ++i) {
      workers.emplace_back(new RWWorker(&rw, &done, i + 1));
      startTask(AsyncFrameCallback<RWWorker>::create(nullptr, workers.back().get(), &RWWorker::run,
                                                     "RcStatus RWWorker::run(AsyncTask*, AsyncFrame*)"));
    }
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kMixedTasks * kMixedOpsEach);
}
BENCHMARK(RWMixed_asynctask)
    ->Name("RWMixed/asynctask")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// A range lock item reused for every hold of one task: an auto-reset event, so a grant's set
// wakes the parked task without leaving a signal behind for the next acquire.
class RangeItem : public ISegmentLockItem {
 public:
  RangeItem() : m_event(Normal) { m_event.setMode(0); }
  AsyncTaskEvent* getEvent() override { return &m_event; }
  u64 getOffset() const override { return m_offset; }
  u32 getLength() const override { return m_length; }
  void place(u64 offset, u32 length) {
    m_offset = offset;
    m_length = length;
  }

 private:
  AsyncTaskEvent m_event;
  u64 m_offset = 0;
  u32 m_length = 0;
};

// Each hold: a random range of 16 to 271 positions in a space of 1,000,000, acquire, yield once,
// release.
class SegmentWorker {
 public:
  SegmentWorker(AsyncTaskSegmentLock* lock, benchutil::Latch* done, unsigned seed)
      : m_lock(lock), m_done(done), m_rng(seed) {}

  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<SegmentWorker>::create(frame, this, &SegmentWorker::run,
                                                      "RcStatus SegmentWorker::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          if (m_ops == kMixedOpsEach) {
            guard.setState(ASYNC_FRAME_STATE__END);
            guard.execute(RC_SUCCESS);
            break;
          }
          m_item.place(m_rng() % 1000000, 16 + m_rng() % 256);
          guard.setState(1);
          guard.execute(m_lock->acquire(task, &m_item));
          break;
        case 1:
          guard.setState(2);
          guard.yield(RC_SUCCESS);
          break;
        case 2:
          m_lock->release(&m_item);
          ++m_ops;
          guard.setState(ASYNC_FRAME_STATE__INIT);
          guard.execute(RC_SUCCESS);
          break;
        case ASYNC_FRAME_STATE__END:
          m_done->countDown();
          break;
        default:
          break;
      }
    }
    return guard.getRc();
  }

 private:
  AsyncTaskSegmentLock* m_lock;
  benchutil::Latch* m_done;
  std::minstd_rand m_rng;
  RangeItem m_item;
  int m_ops = 0;
};

void SegmentMixed_asynctask(benchmark::State& state) {
  for (auto _ : state) {
    AsyncTaskSegmentLock lock(Normal);
    benchutil::Latch done(kMixedTasks);
    std::vector<std::unique_ptr<SegmentWorker>> workers;
    workers.reserve(kMixedTasks);
    for (int i = 0; i < kMixedTasks; ++i) {
      workers.emplace_back(new SegmentWorker(&lock, &done, i + 1));
      startTask(
          AsyncFrameCallback<SegmentWorker>::create(nullptr, workers.back().get(), &SegmentWorker::run,
                                                    "RcStatus SegmentWorker::run(AsyncTask*, AsyncFrame*)"));
    }
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kMixedTasks * kMixedOpsEach);
}
BENCHMARK(SegmentMixed_asynctask)
    ->Name("SegmentMixed/asynctask")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
