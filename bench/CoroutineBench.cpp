// Coroutine frames against hand-written frames and Boost.Asio's C++20 awaitables, in three shapes:
//  - CoroutineYieldRing: 1,000 tasks yield 10,000 times each on one thread (Normal's dispatch
//    thread; for Asio one thread running an io_context, co_spawn + post(use_awaitable)); the
//    tasks are made by the benchmark's thread, which waits for the last to finish.
//  - CoroutineParked: 1,000,000 tasks parked on one event (Asio: on one steady_timer that never
//    expires), then all woken. Figure: heap bytes per parked task, from mallinfo2 (every
//    contender allocates through malloc), and the time to park and wake them.
//  - CoroutineChildCall: one task calls a child frame that does not wait 1,000,000 times in one
//    step (Asio: co_await of an awaitable<int> child).
// Each benchmark runs its contenders interleaved (A, B, C, A, B, C, ...) for kRounds rounds and
// reports the median of each, with the ratios to the coroutine frames, as counters and as lines
// on stdout. Asio is optional: without it the lines say so and it is left out.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AsyncCallBack.h"
#include "AsyncCoroutine.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSync.h"
#include "BenchUtil.h"

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#endif

namespace {

const int kRounds = 5;

// One contender of an interleaved comparison: a run gives one figure (lower is better).
struct Contender {
  Contender(const char* name, std::function<double()> run) : m_name(name), m_run(std::move(run)) {}
  const char* m_name;
  std::function<double()> m_run;
  std::vector<double> m_figures;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the contenders interleaved for kRounds rounds; reports each median and its ratio to the
// first contender (the coroutine frames) as counters and on stdout.
void runInterleaved(benchmark::State& state, const char* scenario, const char* unit,
                    std::vector<Contender>& all) {
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (Contender& c : all) c.m_figures.push_back(c.m_run());
    }
  }
  const double base = median(all.front().m_figures);
  for (Contender& c : all) {
    const double m = median(c.m_figures);
    state.counters[std::string(c.m_name) + "_" + unit] = m;
    state.counters[std::string(c.m_name) + "_over_coroutine"] = base > 0 ? m / base : 0;
    std::printf("%s %-22s median %10.3f %s (%d rounds, interleaved) ratio to coroutine %.3f\n", scenario,
                c.m_name, m, unit, kRounds, base > 0 ? m / base : 0.0);
  }
#ifndef ASYNCTASK_HAVE_BOOST_ASIO
  std::printf("%s boost_asio skipped: Boost.Asio headers not found\n", scenario);
#endif
  std::fflush(stdout);
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

long heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
}

void startNormal(AsyncFrame* frame) {
  AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
                                                                frame);
}

// ---- yield ring

const int kRingTasks = 1000;
const int kRingYields = 10000;

AsyncCo<RcStatus> coYielder(benchutil::Latch& latch) {
  for (int i = 0; i < kRingYields; ++i) co_await asyncYield();
  latch.countDown();
  co_return RC_SUCCESS;
}

class HandYielder {
 public:
  explicit HandYielder(benchutil::Latch* latch) : m_latch(latch) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<HandYielder>::create(frame, this, &HandYielder::run,
                                                    "RcStatus HandYielder::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      if (guard.getState() == ASYNC_FRAME_STATE__END) break;
      if (task->getResult() < static_cast<u64>(kRingYields)) {
        task->setResult(task->getResult() + 1);
        guard.setState(1);
        guard.yield(RC_SUCCESS);
      } else {
        m_latch->countDown();
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(RC_SUCCESS);
      }
    }
    return guard.getRc();
  }
  benchutil::Latch* m_latch;
};

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
namespace asio = boost::asio;

// An io_context run by one thread of its own for the whole of a contender's run.
class AsioThread {
 public:
  AsioThread() : m_io(1), m_work(asio::make_work_guard(m_io)), m_thread([this] { m_io.run(); }) {}
  ~AsioThread() {
    m_work.reset();
    m_thread.join();
  }
  asio::io_context m_io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> m_work;
  std::thread m_thread;
};

asio::awaitable<void> asioYielder(asio::io_context& io, benchutil::Latch& latch) {
  for (int i = 0; i < kRingYields; ++i) co_await asio::post(io, asio::use_awaitable);
  latch.countDown();
}
#endif

void CoroutineYieldRing(benchmark::State& state) {
  std::vector<Contender> all;
  all.emplace_back("coroutine", [] {
    benchutil::Latch latch(kRingTasks);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRingTasks; ++i) (void)startAsyncCo(Normal, coYielder(latch));
    latch.wait();
    return msSince(start);
  });
  all.push_back(
      {"handwritten", [] {
         benchutil::Latch latch(kRingTasks);
         HandYielder obj(&latch);
         const auto start = std::chrono::steady_clock::now();
         for (int i = 0; i < kRingTasks; ++i) {
           startNormal(AsyncFrameCallback<HandYielder>::create(
               nullptr, &obj, &HandYielder::run, "RcStatus HandYielder::run(AsyncTask*, AsyncFrame*)"));
         }
         latch.wait();
         return msSince(start);
       }});
#ifdef ASYNCTASK_HAVE_BOOST_ASIO
  all.emplace_back("boost_asio", [] {
    benchutil::Latch latch(kRingTasks);
    AsioThread thread;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRingTasks; ++i) {
      asio::co_spawn(thread.m_io, asioYielder(thread.m_io, latch), asio::detached);
    }
    latch.wait();
    return msSince(start);
  });
#endif
  runInterleaved(state, "CoroutineYieldRing/1000x10000", "ms", all);
}
BENCHMARK(CoroutineYieldRing)
    ->Name("CoroutineYieldRing/1000x10000")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// ---- parked on one event

const int kParked = 1000000;

// What the parked tasks share, as the hand-written frames share their object: one reference each.
struct Parking {
  AsyncTaskEvent& m_event;
  benchutil::Latch& m_latch;
};

AsyncCo<RcStatus> coParked(Parking& parking) {
  const RcStatus rc = co_await asyncWaitFor(parking.m_event, AsyncTaskEvent::EVENT_WAIT_PARK, ITimer::NEVER);
  parking.m_latch.countDown();
  co_return rc;
}

class HandParked {
 public:
  HandParked(AsyncTaskEvent* event, benchutil::Latch* latch) : m_event(event), m_latch(latch) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<HandParked>::create(frame, this, &HandParked::run,
                                                   "RcStatus HandParked::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          guard.setState(1);
          guard.execute(m_event->waitFor(task, AsyncTaskEvent::EVENT_WAIT_PARK, ITimer::NEVER));
          break;
        case 1:
          m_latch->countDown();
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(guard.getRc());
          break;
        default:
          break;
      }
    }
    return guard.getRc();
  }
  AsyncTaskEvent* m_event;
  benchutil::Latch* m_latch;
};

// Parks kParked tasks made by start(), records the heap bytes each holds, wakes them all.
template <class Start>
void parkAndWake(AsyncTaskEvent& event, benchutil::Latch& latch, double& bytesEach, Start start) {
  const long before = heapInUse();
  for (int i = 0; i < kParked; ++i) start();
  while (event.getWaitersCount() < static_cast<size_t>(kParked))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bytesEach = static_cast<double>(heapInUse() - before) / kParked;
  event.set(INT_MAX);
  latch.wait();
}

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
asio::awaitable<void> asioParked(asio::steady_timer& timer, benchutil::Latch& latch) {
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  latch.countDown();
}
#endif

void CoroutineParked(benchmark::State& state) {
  // Two figures per run: bytes per parked task (what is compared) and the time of the whole run.
  std::map<std::string, std::vector<double>> times;
  std::vector<Contender> all;
  all.emplace_back("coroutine", [&times] {
    AsyncTaskEvent event(Normal);
    benchutil::Latch latch(kParked);
    double bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    // Started without a future, as Asio's are (detached).
    Parking parking{event, latch};
    parkAndWake(event, latch, bytes, [&] { startAsyncCoDetached(Normal, coParked(parking)); });
    times["coroutine"].push_back(msSince(start));
    return bytes;
  });
  all.emplace_back("handwritten", [&times] {
    AsyncTaskEvent event(Normal);
    benchutil::Latch latch(kParked);
    HandParked obj(&event, &latch);
    double bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    parkAndWake(event, latch, bytes, [&] {
      startNormal(AsyncFrameCallback<HandParked>::create(
          nullptr, &obj, &HandParked::run, "RcStatus HandParked::run(AsyncTask*, AsyncFrame*)"));
    });
    times["handwritten"].push_back(msSince(start));
    return bytes;
  });
#ifdef ASYNCTASK_HAVE_BOOST_ASIO
  all.emplace_back("boost_asio", [&times] {
    asio::io_context io(1);
    asio::steady_timer timer(io, asio::steady_timer::time_point::max());
    benchutil::Latch latch(kParked);
    const auto start = std::chrono::steady_clock::now();
    const long before = heapInUse();
    for (int i = 0; i < kParked; ++i) asio::co_spawn(io, asioParked(timer, latch), asio::detached);
    io.poll();  // every coroutine runs to its wait
    const double bytes = static_cast<double>(heapInUse() - before) / kParked;
    timer.cancel();
    io.run();
    latch.wait();
    times["boost_asio"].push_back(msSince(start));
    return bytes;
  });
#endif
  all.emplace_back("coroutine_with_future", [&times] {
    AsyncTaskEvent event(Normal);
    benchutil::Latch latch(kParked);
    double bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    // The caller drops each future at once; the task keeps it until it ends.
    Parking parking{event, latch};
    parkAndWake(event, latch, bytes, [&] { (void)startAsyncCo(Normal, coParked(parking)); });
    times["coroutine_with_future"].push_back(msSince(start));
    return bytes;
  });
  runInterleaved(state, "CoroutineParked/1000000", "bytes_per_task", all);
  for (const Contender& c : all) {
    const double ms = median(times[c.m_name]);
    state.counters[std::string(c.m_name) + "_park_and_wake_ms"] = ms;
    std::printf("CoroutineParked/1000000 %-22s median %10.3f ms to park and wake\n", c.m_name, ms);
  }
}
BENCHMARK(CoroutineParked)->Name("CoroutineParked/1000000")->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- child frame call and return

const int kCalls = 1000000;

AsyncCo<int> coQuickChild(int i) { co_return i & 1; }

AsyncCo<RcStatus> coCaller(long& sum) {
  for (int i = 0; i < kCalls; ++i) sum += co_await coQuickChild(i);
  co_return RC_SUCCESS;
}

class HandCaller {
 public:
  RcStatus child(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<HandCaller>::create(frame, this, &HandCaller::child,
                                                   "RcStatus HandCaller::child(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      if (guard.getState() == ASYNC_FRAME_STATE__END) break;
      ++m_sum;
      guard.setState(ASYNC_FRAME_STATE__END);
      guard.execute(RC_SUCCESS);
    }
    return guard.getRc();
  }
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<HandCaller>::create(frame, this, &HandCaller::run,
                                                   "RcStatus HandCaller::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      if (guard.getState() == ASYNC_FRAME_STATE__END) break;
      if (m_calls < kCalls) {
        ++m_calls;
        guard.setState(1);
        guard.execute(child(task, nullptr));
      } else {
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(RC_SUCCESS);
      }
    }
    if (guard.getRc() != RC_WAIT) m_done.countDown();
    return guard.getRc();
  }
  long m_sum = 0;
  int m_calls = 0;
  benchutil::Latch m_done{1};
};

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
asio::awaitable<int> asioQuickChild(int i) { co_return i & 1; }
asio::awaitable<void> asioCaller(long& sum) {
  for (int i = 0; i < kCalls; ++i) sum += co_await asioQuickChild(i);
}
#endif

void CoroutineChildCall(benchmark::State& state) {
  std::vector<Contender> all;
  all.emplace_back("coroutine", [] {
    long sum = 0;
    const auto start = std::chrono::steady_clock::now();
    RcStatus rc;
    startAsyncCo(Normal, coCaller(sum)).get(rc);
    benchmark::DoNotOptimize(sum);
    return msSince(start) * 1e6 / kCalls;
  });
  all.emplace_back("handwritten", [] {
    HandCaller obj;
    const auto start = std::chrono::steady_clock::now();
    startNormal(AsyncFrameCallback<HandCaller>::create(nullptr, &obj, &HandCaller::run,
                                                       "RcStatus HandCaller::run(AsyncTask*, AsyncFrame*)"));
    obj.m_done.wait();
    benchmark::DoNotOptimize(obj.m_sum);
    return msSince(start) * 1e6 / kCalls;
  });
#ifdef ASYNCTASK_HAVE_BOOST_ASIO
  all.emplace_back("boost_asio", [] {
    long sum = 0;
    asio::io_context io(1);
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(io, asioCaller(sum), asio::detached);
    io.run();
    benchmark::DoNotOptimize(sum);
    return msSince(start) * 1e6 / kCalls;
  });
#endif
  runInterleaved(state, "CoroutineChildCall/1000000", "ns_per_call", all);
}
BENCHMARK(CoroutineChildCall)
    ->Name("CoroutineChildCall/1000000")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
