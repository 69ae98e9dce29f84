// Infrastructure services on their hot paths, each beside a plain peer where one exists:
//  - TrackedAlloc: ASYNC_NEW + ASYNC_DELETE of a small struct (the thread's own heap and
//    counters, no shared lock) against plain new/delete, on one, two and four threads;
//  - FilteredLog: an ASYNC_LOG below every sink's level (one relaxed load) against an empty
//    loop body, and a record that does reach a (discarding) sink;
//  - FutureSetGet: a future set on one thread and waited for on another, FutureStatus against
//    std::promise/std::future, with the same semaphore hand-off;
//  - TimerAdd: adding a one-shot timer to a Timer that holds everything added so far.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "Future.h"
#include "Log.h"
#include "Semaphore.h"
#include "Timer.h"
#include "TrackedAlloc.h"

namespace {

struct SmallObject {
  u64 m_a = 1;
  u64 m_b = 2;
  u32 m_c = 3;
};

// --- tracked allocation ------------------------------------------------------------------------

void TrackedAlloc_asynctask(benchmark::State& state) {
  MemShield::instance();
  for (auto _ : state) {
    SmallObject* p = ASYNC_NEW(SmallObject, "InfraBench.SmallObject");
    benchmark::DoNotOptimize(p);
    ASYNC_DELETE(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TrackedAlloc_asynctask)->Name("TrackedAlloc/asynctask")->ThreadRange(1, 4)->UseRealTime();

void TrackedAlloc_malloc(benchmark::State& state) {
  for (auto _ : state) {
    SmallObject* p = new SmallObject();
    benchmark::DoNotOptimize(p);
    delete p;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TrackedAlloc_malloc)->Name("TrackedAlloc/malloc")->ThreadRange(1, 4)->UseRealTime();

// --- logging -----------------------------------------------------------------------------------

void FilteredLog_asynctask(benchmark::State& state) {
  Logger* logger = Logger::instance();
  if (Logger::isLevelEnabled(InfoLevel)) {
    state.SkipWithError("InfoLevel reaches a sink (t_LogLevel raised?): nothing is filtered");
    return;
  }
  (void)logger;
  int value = 0;
  for (auto _ : state) {
    ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "filtered " << value << std::endl;
    benchmark::DoNotOptimize(++value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FilteredLog_asynctask)->Name("FilteredLog/asynctask");

void FilteredLog_empty(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(++value);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FilteredLog_empty)->Name("FilteredLog/empty_loop");

class DiscardingSink : public ILogSink {
 public:
  void write(const LogRecord& record) override { benchmark::DoNotOptimize(record.m_text.size()); }
};

void DeliveredLog_asynctask(benchmark::State& state) {
  auto sink = std::make_shared<DiscardingSink>();
  Logger::instance()->addSink(sink, InfoLevel);
  int value = 0;
  for (auto _ : state) {
    ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "delivered " << ++value << std::endl;
  }
  Logger::instance()->removeSink(sink);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DeliveredLog_asynctask)->Name("DeliveredLog/asynctask");

// --- futures across two threads ----------------------------------------------------------------

// The setter thread waits on m_ready for a future to set; the benchmark thread creates the
// future, hands it over, and waits on it.
template <class FutureT, class SetFn>
class Setter {
 public:
  explicit Setter(SetFn set) : m_set(set), m_thread([this] { loop(); }) {}
  ~Setter() {
    m_stop.store(true);
    m_ready.give();
    m_thread.join();
  }
  void hand(FutureT* future) {
    m_slot = future;
    m_ready.give();
  }

 private:
  void loop() {
    while (true) {
      m_ready.get();
      if (m_stop.load()) return;
      m_set(*m_slot);
    }
  }
  SetFn m_set;
  Semaphore m_ready{0};
  FutureT* m_slot = nullptr;  // published through m_ready
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

void FutureSetGet_asynctask(benchmark::State& state) {
  auto set = [](FutureStatus& f) { f.set(RC_SUCCESS); };
  Setter<FutureStatus, decltype(set)> setter(set);
  for (auto _ : state) {
    FutureStatus future;
    setter.hand(&future);
    RcStatus rc;
    future.get(rc);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FutureSetGet_asynctask)->Name("FutureSetGet/asynctask")->UseRealTime();

void FutureSetGet_std(benchmark::State& state) {
  auto set = [](std::promise<RcStatus>& p) { p.set_value(RC_SUCCESS); };
  Setter<std::promise<RcStatus>, decltype(set)> setter(set);
  for (auto _ : state) {
    std::promise<RcStatus> promise;
    std::future<RcStatus> future = promise.get_future();
    setter.hand(&promise);
    RcStatus rc = future.get();
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FutureSetGet_std)->Name("FutureSetGet/std_future")->UseRealTime();

// --- timers ------------------------------------------------------------------------------------

void noopTimer(ITimer::Cookie) {}

void TimerAdd_asynctask(benchmark::State& state) {
  // A Timer of its own, so the pending timers go away with it when the run ends. An hour is
  // long enough that no timer fires during the run: the heap only grows.
  Timer timer;
  timer.init();
  for (auto _ : state) timer.addTimer(noopTimer, 0, 3600 * 1000, true);
  state.counters["pending"] = static_cast<double>(timer.pendingTimers());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TimerAdd_asynctask)->Name("TimerAdd/asynctask")->Iterations(200000)->UseRealTime();

}  // namespace
