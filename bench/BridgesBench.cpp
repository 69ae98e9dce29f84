// Bridges: a cross-thread round trip through futures, runSync latency and work handed to the
// async-over-thread pool (100,000 sleeping tasks are TaskCoreBench's SleepWake). Peers side by side where
// they exist: a pair of std::threads with a condition variable, Boost.Fiber and Boost.Asio (when installed).
//
// Latencies are measured per round with the steady clock and reported as p50_us / p99_us (on
// virtual machines the wake of an idle core makes p50 bimodal: read both).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "AsyncCallBack.h"
#include "AsyncFrame.h"
#include "AsyncOverThread.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskWaiter.h"
#include "BenchUtil.h"
#include "Future.h"
#include "SyncOverAsyncHelper.h"
#include "Timer.h"

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
#include <boost/fiber/all.hpp>
#endif
#ifdef ASYNCTASK_HAVE_BOOST_ASIO
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#endif

namespace {

using Clock = std::chrono::steady_clock;

double usBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

void reportLatencies(benchmark::State& state, std::vector<double>& us) {
  state.counters["p50_us"] = benchutil::percentile(us, 0.50);
  state.counters["p99_us"] = benchutil::percentile(us, 0.99);
}

// --- cross-thread round trip ------------------------------------------------------------------
//
// The benchmark thread sets a request future that a task waits on through executeFuture; the
// task answers through a reply future the thread blocks on. The futures of the next round are
// made before the clock starts, so a round measures two cross-thread wake-ups.

struct RoundTripChannel {
  FutureStatus m_req{true};
  FutureStatus m_rep{true};
  FutureStatus m_nextReq{false};
  FutureStatus m_nextRep{false};
  bool m_stop = false;
};

class RoundTripResponder {
 public:
  explicit RoundTripResponder(RoundTripChannel* channel) : m_channel(channel) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<RoundTripResponder>::create(
        frame, this, &RoundTripResponder::run, "RcStatus RoundTripResponder::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          guard.setState(1);
          guard.executeFuture(m_channel->m_req, ITimer::NEVER);
          break;
        case 1: {
          // The thread wrote the next round's futures before setting this round's request.
          FutureStatus answer = m_channel->m_rep;
          if (m_channel->m_stop) {
            guard.setState(ASYNC_FRAME_STATE__END);
            answer.set(RC_SUCCESS);
            guard.execute(RC_SUCCESS);
            break;
          }
          m_channel->m_req = m_channel->m_nextReq;
          m_channel->m_rep = m_channel->m_nextRep;
          answer.set(guard.getRc());
          guard.setState(1);
          guard.executeFuture(m_channel->m_req, ITimer::NEVER);
          break;
        }
        default:
          break;
      }
    }
    return guard.getRc();
  }

 private:
  RoundTripChannel* m_channel;
};

void RoundTrip_asynctask(benchmark::State& state) {
  RoundTripChannel channel;
  RoundTripResponder responder(&channel);
  FutureStatus req = channel.m_req;
  FutureStatus rep = channel.m_rep;
  AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(
      AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
      AsyncFrameCallback<RoundTripResponder>::create(
          nullptr, &responder, &RoundTripResponder::run,
          "RcStatus RoundTripResponder::run(AsyncTask*, AsyncFrame*)"));
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    FutureStatus nextReq(true);
    FutureStatus nextRep(true);
    channel.m_nextReq = nextReq;
    channel.m_nextRep = nextRep;
    const auto t0 = Clock::now();
    req.set(RC_SUCCESS);
    RcStatus rc = RC_ERROR;
    rep.get(rc);
    us.push_back(usBetween(t0, Clock::now()));
    req = nextReq;
    rep = nextRep;
  }
  channel.m_nextReq = FutureStatus(true);
  channel.m_nextRep = FutureStatus(true);
  channel.m_stop = true;
  req.set(RC_SUCCESS);
  rep.get();
  state.SetItemsProcessed(state.iterations());
  reportLatencies(state, us);
}
BENCHMARK(RoundTrip_asynctask)->Name("RoundTrip/asynctask")->UseRealTime()->MinTime(2.0);

void RoundTrip_std_thread_cv(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable reqCond;
  std::condition_variable repCond;
  u64 reqSeq = 0;
  u64 repSeq = 0;
  bool stop = false;
  std::thread peer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    u64 seen = 0;
    while (true) {
      reqCond.wait(lock, [&] { return stop || reqSeq != seen; });
      if (stop) return;
      seen = reqSeq;
      repSeq = seen;
      repCond.notify_one();
    }
  });
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    u64 mine;
    {
      std::lock_guard<std::mutex> lock(mutex);
      mine = ++reqSeq;
    }
    reqCond.notify_one();
    {
      std::unique_lock<std::mutex> lock(mutex);
      repCond.wait(lock, [&] { return repSeq == mine; });
    }
    us.push_back(usBetween(t0, Clock::now()));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  reqCond.notify_one();
  peer.join();
  state.SetItemsProcessed(state.iterations());
  reportLatencies(state, us);
}
BENCHMARK(RoundTrip_std_thread_cv)->Name("RoundTrip/std_thread_cv")->UseRealTime()->MinTime(2.0);

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
// A fiber on its own thread answers through channels; the benchmark thread's main fiber blocks
// in pop (its scheduler sleeps on a condition variable until the other thread wakes it).
void RoundTrip_boost_fiber(benchmark::State& state) {
  boost::fibers::buffered_channel<int> reqs(2);
  boost::fibers::buffered_channel<int> reps(2);
  std::thread peer([&] {
    boost::fibers::fiber responder([&] {
      int v = 0;
      while (reqs.pop(v) == boost::fibers::channel_op_status::success) reps.push(v);
    });
    responder.join();
  });
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    reqs.push(1);
    int v = 0;
    reps.pop(v);
    us.push_back(usBetween(t0, Clock::now()));
  }
  reqs.close();
  peer.join();
  state.SetItemsProcessed(state.iterations());
  reportLatencies(state, us);
}
BENCHMARK(RoundTrip_boost_fiber)->Name("RoundTrip/boost_fiber")->UseRealTime()->MinTime(2.0);
#endif

// --- runSync latency --------------------------------------------------------------------------

class TrivialTarget {
 public:
  RcStatus noop(AsyncTask*) { return RC_SUCCESS; }
};

// One command object, one task, one future per call: the whole cost an ordinary thread pays.
void RunSync_asynctask(benchmark::State& state) {
  TrivialTarget target;
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(runSync0(&target, &TrivialTarget::noop, Normal));
    us.push_back(usBetween(t0, Clock::now()));
  }
  state.SetItemsProcessed(state.iterations());
  reportLatencies(state, us);
}
BENCHMARK(RunSync_asynctask)->Name("RunSync/asynctask")->UseRealTime()->MinTime(2.0);

// --- async over thread ------------------------------------------------------------------------

class TrivialAction : public AsyncThreadWrapper_base {
 public:
  RcStatus execSync() override { return RC_SUCCESS; }
};

// Runs `actions` trivial actions one after another through the pool, timing each from run() to
// the resumed frame.
class ActionLoop {
 public:
  ActionLoop(int actions, benchutil::Latch* latch) : m_left(actions), m_latch(latch) {
    m_us.reserve(actions);
  }
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<ActionLoop>::create(frame, this, &ActionLoop::run,
                                                   "RcStatus ActionLoop::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          m_t0 = Clock::now();
          guard.setState(1);
          guard.execute(AsyncOverThreadRunnerDummyObj::instance()->run(task, &m_action));
          break;
        case 1:
          m_us.push_back(usBetween(m_t0, Clock::now()));
          if (--m_left > 0) {
            m_t0 = Clock::now();
            guard.setState(1);
            guard.execute(AsyncOverThreadRunnerDummyObj::instance()->run(task, &m_action));
          } else {
            m_latch->countDown();
            guard.setState(ASYNC_FRAME_STATE__END);
            guard.execute(RC_SUCCESS);
          }
          break;
        default:
          break;
      }
    }
    return guard.getRc();
  }
  std::vector<double> m_us;

 private:
  TrivialAction m_action;
  Clock::time_point m_t0;
  int m_left;
  benchutil::Latch* m_latch;
};

// 100,000 actions from `tasks` tasks at once, spread over the given number of priorities.
void runActionLoops(benchmark::State& state, int tasks, int actionsPerTask, int priorities) {
  AsyncOverThreadRunnerDummyObj::instance();
  std::vector<double> us;
  for (auto _ : state) {
    benchutil::Latch latch(tasks);
    std::vector<std::unique_ptr<ActionLoop>> loops;
    for (int i = 0; i < tasks; ++i) loops.emplace_back(new ActionLoop(actionsPerTask, &latch));
    for (int i = 0; i < tasks; ++i) {
      AsyncTaskControlPriority::getControl(static_cast<AsyncTaskPriority>(i % priorities))
          ->createAsyncTask(
              AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
              AsyncFrameCallback<ActionLoop>::create(nullptr, loops[i].get(), &ActionLoop::run,
                                                     "RcStatus ActionLoop::run(AsyncTask*, AsyncFrame*)"));
    }
    latch.wait();
    state.PauseTiming();
    for (auto& loop : loops) us.insert(us.end(), loop->m_us.begin(), loop->m_us.end());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * tasks * actionsPerTask);
  reportLatencies(state, us);
}

void AsyncOverThread_asynctask(benchmark::State& state) {
  runActionLoops(state, static_cast<int>(state.range(0)), 100000 / static_cast<int>(state.range(0)),
                 static_cast<int>(state.range(1)));
}
// {tasks, priorities}: 1000 tasks of 100 actions on Normal, and the same spread over the three
// dispatch threads.
BENCHMARK(AsyncOverThread_asynctask)
    ->Name("AsyncOverThread/asynctask")
    ->Args({1000, 1})
    ->Args({1000, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// One task, one action at a time: the latency the bridge adds to a trivial action.
void AsyncOverThreadLatency_asynctask(benchmark::State& state) { runActionLoops(state, 1, 20000, 1); }
BENCHMARK(AsyncOverThreadLatency_asynctask)
    ->Name("AsyncOverThreadLatency/asynctask")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
