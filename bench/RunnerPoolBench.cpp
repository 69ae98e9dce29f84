// Runner pool throughput: one ordinary thread posts trivial actions to a pool of 4 runners at
// Normal and waits until all have run; 1,000,000 and 10,000,000 actions per run. Every contender
// has the same shape: the benchmark thread posts every action without waiting in between, each
// action counts one shared latch down, and the run ends when the latch reaches zero; futures
// returned by the pool are not kept, as users who only need the action's effect write it. Queue
// bounds: our pool makes an ordinary poster wait while 65,536 entries are queued and its runners
// keep taking them; Boost.Fiber's channel has the same bound; Boost.Asio and oneTBB have none.
// Peers side by side when installed: Boost.Asio (post to an io_context run by one thread), oneTBB
// (a task_arena with one slot, enqueue) and Boost.Fiber (one fiber on its own thread draining a
// buffered channel of actions, bound 65,536: the poster waits when it is full).
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "AsyncTaskActiveRunner.h"
#include "BenchUtil.h"
#include "Future.h"
#include "TrackedAlloc.h"

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#endif
#ifdef ASYNCTASK_HAVE_TBB
#include <oneapi/tbb/task_arena.h>
#endif

namespace {

using benchutil::Latch;

const u32 kRunners = 4;

// Times `post(latch)` for every action plus the wait for the latch, with the resident set sampled.
template <class Post>
void measurePool(benchmark::State& state, Post post) {
  const long actions = state.range(0);
  Latch latch(actions);
  double peakMiB = 0;
  for (auto _ : state) {
    benchutil::RssSampler rss;
    latch.reset(actions);
    for (long i = 0; i < actions; ++i) post(&latch);
    latch.wait();
    rss.stop();
    peakMiB = rss.peakMiB();
  }
  state.SetItemsProcessed(state.iterations() * actions);
  state.counters["ns_per_action"] =
      benchmark::Counter(static_cast<double>(state.iterations() * actions) * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["peak_rss_mib"] = peakMiB;
}

class CountDownAction : public IRunnerAction {
 public:
  explicit CountDownAction(Latch* latch) : m_latch(latch) {}
  RcStatus run(AsyncTask*) override {
    m_latch->countDown();
    return RC_SUCCESS;
  }

 private:
  Latch* m_latch;
};

void RunnerPool_asynctask(benchmark::State& state) {
  AsyncTaskActiveRunner pool(kRunners, Normal, 1);
  measurePool(state,
              [&pool](Latch* latch) { pool.run(ASYNC_NEW(CountDownAction, "CountDownAction", latch), 0); });
}

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
void RunnerPool_boost_asio(benchmark::State& state) {
  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  measurePool(state, [&io](Latch* latch) { boost::asio::post(io, [latch] { latch->countDown(); }); });
  work.reset();
  runner.join();
}
#endif

#ifdef ASYNCTASK_HAVE_TBB
void RunnerPool_onetbb(benchmark::State& state) {
  // One slot, none reserved for the enqueuing thread: the arena's one worker runs the actions.
  oneapi::tbb::task_arena arena(1, 0);
  measurePool(state, [&arena](Latch* latch) { arena.enqueue([latch] { latch->countDown(); }); });
}
#endif

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
void RunnerPool_boost_fiber(benchmark::State& state) {
  benchutil::FiberChannelThread drainer(benchutil::FiberChannelThread::kRunInline);
  measurePool(state, [&drainer](Latch* latch) {
    drainer.post([](void* l) { static_cast<Latch*>(l)->countDown(); }, latch);
  });
}
#endif

void registerAll(const char* contender, void (*fn)(benchmark::State&)) {
  const std::string name = std::string("RunnerPool/") + contender;
  for (long size : {1000000L, 10000000L}) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Arg(size)
        ->Iterations(1)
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
