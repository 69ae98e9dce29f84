// Work queue throughput: one ordinary thread adds 1,000,000 items that finish at once and keeps
// each item's future, as callers do; the run ends when the last future is set. Reported: items/s
// and the time from addWork to the item's end (its future is set in the same pass of the queue's
// frame), p50_us / p99_us. The producer outpaces the queue, so the latency is mostly the wait
// behind the items added before. A second variant waits for every 1,000th item's future, which
// bounds the items in flight.
// Peer: Boost.Asio (when installed): an io_context run by one thread, fed with post() of a
// std::packaged_task per item whose std::future the thread keeps.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "AsyncFrame.h"
#include "AsyncTaskPriority.h"
#include "BenchUtil.h"
#include "Future.h"
#include "TrackedAlloc.h"
#include "WorkQueue.h"

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kQueueItems = 1000000;

void reportItemLatencies(benchmark::State& state, const std::vector<Clock::time_point>& added,
                         const std::vector<Clock::time_point>& done) {
  std::vector<double> us(added.size());
  for (size_t i = 0; i < added.size(); ++i) {
    us[i] = std::chrono::duration<double, std::micro>(done[i] - added[i]).count();
  }
  state.counters["p50_us"] = benchutil::percentile(us, 0.50);
  state.counters["p99_us"] = benchutil::percentile(us, 0.99);
}

// The work of one item, written as users write a frame function: it stamps its end and finishes.
struct StampAndFinish {
  Clock::time_point* m_doneAt;
  RcStatus operator()(AsyncTask* task, AsyncFrame* frame) const {
    FrameGuard fg(task, frame);
    while (fg.loop()) {
      if (fg.getState() == ASYNC_FRAME_STATE__INIT) {
        *m_doneAt = Clock::now();
        fg.setState(ASYNC_FRAME_STATE__END);
        fg.execute(RC_SUCCESS);
      }
    }
    return fg.getRc();
  }
};

// range(1) > 0: the producer waits for the last future of every batch of that many items before it
// adds more, which bounds the items in flight (and so the working set of live records).
void WorkQueue_asynctask(benchmark::State& state) {
  const long n = state.range(0);
  const long batch = state.range(1);
  WorkQueue queue(Normal);
  std::vector<Clock::time_point> added(n), done(n);
  std::vector<FutureStatus> futures;
  futures.reserve(n);
  for (auto _ : state) {
    futures.clear();
    for (long i = 0; i < n; ++i) {
      added[i] = Clock::now();
      futures.push_back(queue.addWork(ASYNC_NEW(WorkQueueItem, "WorkQueueItem", StampAndFinish{&done[i]})));
      if (batch > 0 && (i + 1) % batch == 0) futures.back().get();
    }
    futures.back().get();
  }
  state.SetItemsProcessed(state.iterations() * n);
  reportItemLatencies(state, added, done);
  futures.clear();
}
BENCHMARK(WorkQueue_asynctask)
    ->Name("WorkQueue/asynctask")
    ->Args({kQueueItems, 0})
    ->Args({kQueueItems, 1000})
    ->UseRealTime()
    ->Iterations(3);

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
void WorkQueue_boost_asio(benchmark::State& state) {
  const long n = state.range(0);
  const long batch = state.range(1);
  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  std::vector<Clock::time_point> added(n), done(n);
  std::vector<std::future<int>> futures;
  futures.reserve(n);
  for (auto _ : state) {
    futures.clear();
    for (long i = 0; i < n; ++i) {
      added[i] = Clock::now();
      Clock::time_point* doneAt = &done[i];
      std::packaged_task<int()> item([doneAt] {
        *doneAt = Clock::now();
        return 0;
      });
      futures.push_back(item.get_future());
      boost::asio::post(io, std::move(item));
      if (batch > 0 && (i + 1) % batch == 0) futures.back().wait();
    }
    futures.back().wait();
  }
  work.reset();
  runner.join();
  state.SetItemsProcessed(state.iterations() * n);
  reportItemLatencies(state, added, done);
}
BENCHMARK(WorkQueue_boost_asio)
    ->Name("WorkQueue/boost_asio")
    ->Args({kQueueItems, 0})
    ->Args({kQueueItems, 1000})
    ->UseRealTime()
    ->Iterations(3);
#endif

}  // namespace
