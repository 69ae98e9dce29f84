// Runner pool throughput: one ordinary thread posts trivial actions to a pool of 4 runners at
// Normal and waits for every action's future; 1,000,000 and 10,000,000 actions per run. Peers side
// by side when installed: Boost.Asio (post to an io_context run by one thread), oneTBB (a
// task_arena with one slot, enqueue) and Boost.Fiber (a fiber per action on one thread).
//
// The poster keeps at most kWindow results outstanding (it waits for the oldest future once the
// window is full), so memory stays flat and the two run lengths cost the same per action when the
// pool does. The peers signal completion the way their users do: an atomic countdown per item
// (Asio, oneTBB), join per fiber. The counter ns_per_action is the wall time per action.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AsyncTaskActiveRunner.h"
#include "BenchUtil.h"
#include "Future.h"
#include "TrackedAlloc.h"

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
#include <boost/fiber/all.hpp>
#endif
#ifdef ASYNCTASK_HAVE_BOOST_ASIO
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#endif
#ifdef ASYNCTASK_HAVE_TBB
#include <oneapi/tbb/task_arena.h>
#endif

namespace {

const std::size_t kWindow = 1 << 16;
const u32 kRunners = 4;

// ns_per_action: wall nanoseconds per action over the run (real time, as the items/s figure).
void reportPerAction(benchmark::State& state, long actions) {
  state.SetItemsProcessed(state.iterations() * actions);
  state.counters["ns_per_action"] =
      benchmark::Counter(static_cast<double>(state.iterations() * actions) * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

class TrivialAction : public IRunnerAction {
 public:
  RcStatus run(AsyncTask*) override { return RC_SUCCESS; }
};

void RunnerPool_asynctask(benchmark::State& state) {
  const long actions = state.range(0);
  AsyncTaskActiveRunner pool(kRunners, Normal, 1);
  for (auto _ : state) {
    benchutil::OutstandingWindow<FutureStatus> window(kWindow, FutureStatus(false));
    for (long i = 0; i < actions; ++i) window.push(pool.run(ASYNC_NEW(TrivialAction, "TrivialAction"), 0));
    window.drain();
  }
  reportPerAction(state, actions);
}

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
void RunnerPool_boost_asio(benchmark::State& state) {
  const long actions = state.range(0);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  benchutil::AtomicLatch latch(actions);
  for (auto _ : state) {
    latch.reset(actions);
    for (long i = 0; i < actions; ++i) boost::asio::post(io, [&latch] { latch.countDown(); });
    latch.wait();
  }
  work.reset();
  runner.join();
  reportPerAction(state, actions);
}
#endif

#ifdef ASYNCTASK_HAVE_TBB
void RunnerPool_onetbb(benchmark::State& state) {
  const long actions = state.range(0);
  // One slot, reserved for no master thread: the arena's single worker runs the items.
  oneapi::tbb::task_arena arena(1, 0);
  benchutil::AtomicLatch latch(actions);
  for (auto _ : state) {
    latch.reset(actions);
    for (long i = 0; i < actions; ++i) arena.enqueue([&latch] { latch.countDown(); });
    latch.wait();
  }
  reportPerAction(state, actions);
}
#endif

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
void RunnerPool_boost_fiber(benchmark::State& state) {
  const long actions = state.range(0);
  // Fibers are joined in batches: a million live fiber stacks at once would not fit in memory.
  const long batch = 1024;
  for (auto _ : state) {
    std::vector<boost::fibers::fiber> fibers;
    fibers.reserve(batch);
    std::atomic<long> done{0};
    for (long i = 0; i < actions; i += batch) {
      const long n = std::min(batch, actions - i);
      for (long j = 0; j < n; ++j)
        fibers.emplace_back([&done] { done.fetch_add(1, std::memory_order_relaxed); });
      for (auto& f : fibers) f.join();
      fibers.clear();
    }
    benchmark::DoNotOptimize(done.load());
  }
  reportPerAction(state, actions);
}
#endif

// The 10 M run is made once: it shows whether the cost per action stays flat, and a Boost.Fiber
// run of that length takes minutes on a loaded machine.
void registerAll(const char* contender, void (*fn)(benchmark::State&)) {
  const std::string name = std::string("RunnerPool/") + contender;
  for (const auto& size : {std::make_pair(1000000L, 3), std::make_pair(10000000L, 1)}) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Arg(size.first)
        ->Iterations(1)
        ->Repetitions(size.second)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

const bool kRegistered = [] {
  registerAll("asynctask", RunnerPool_asynctask);
#ifdef ASYNCTASK_HAVE_BOOST_ASIO
  registerAll("boost_asio", RunnerPool_boost_asio);
#endif
#ifdef ASYNCTASK_HAVE_TBB
  registerAll("onetbb", RunnerPool_onetbb);
#endif
#ifdef ASYNCTASK_HAVE_BOOST_FIBER
  registerAll("boost_fiber", RunnerPool_boost_fiber);
#endif
  return true;
}();

}  // namespace
