// Task core: spawning one-step tasks, a ring of yielding tasks on one dispatch thread, and a
// million parked tasks; Boost.Fiber (one-thread scheduler) and Boost.Asio (io_context on one
// thread) side by side when they are installed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "AsyncCallBack.h"
#include "AsyncFrame.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "BenchUtil.h"
#include "Timer.h"

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
#include <boost/fiber/all.hpp>
#endif
#ifdef ASYNCTASK_HAVE_BOOST_ASIO
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#endif

namespace {

// --- spawn -------------------------------------------------------------------------------------

class OneStep {
 public:
  explicit OneStep(benchutil::Latch* latch) : m_latch(latch) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<OneStep>::create(frame, this, &OneStep::run,
                                                "RcStatus OneStep::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          m_latch->countDown();
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(RC_SUCCESS);
          break;
        default:
          break;
      }
    }
    return guard.getRc();
  }
  benchutil::Latch* m_latch;
};

const int kSpawnTasks = 20000;

void Spawn_asynctask(benchmark::State& state) {
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(Normal);
  benchutil::Latch latch(kSpawnTasks);
  OneStep obj(&latch);
  for (auto _ : state) {
    latch.reset(kSpawnTasks);
    for (int i = 0; i < kSpawnTasks; ++i) {
      control->createAsyncTask(
          AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
          AsyncFrameCallback<OneStep>::create(nullptr, &obj, &OneStep::run,
                                              "RcStatus OneStep::run(AsyncTask*, AsyncFrame*)"));
    }
    latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kSpawnTasks);
}
BENCHMARK(Spawn_asynctask)->Name("Spawn/asynctask")->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
void Spawn_boost_fiber(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<boost::fibers::fiber> fibers;
    fibers.reserve(kSpawnTasks);
    std::atomic<int> done{0};
    for (int i = 0; i < kSpawnTasks; ++i) fibers.emplace_back([&done] { done.fetch_add(1); });
    for (auto& f : fibers) f.join();
  }
  state.SetItemsProcessed(state.iterations() * kSpawnTasks);
}
BENCHMARK(Spawn_boost_fiber)->Name("Spawn/boost_fiber")->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
void Spawn_boost_asio(benchmark::State& state) {
  boost::asio::io_context io;
  auto work = std::make_unique<boost::asio::io_context::work>(io);
  std::thread runner([&io] { io.run(); });
  benchutil::Latch latch(kSpawnTasks);
  for (auto _ : state) {
    latch.reset(kSpawnTasks);
    for (int i = 0; i < kSpawnTasks; ++i) boost::asio::post(io, [&latch] { latch.countDown(); });
    latch.wait();
  }
  work.reset();
  runner.join();
  state.SetItemsProcessed(state.iterations() * kSpawnTasks);
}
BENCHMARK(Spawn_boost_asio)->Name("Spawn/boost_asio")->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// --- yield ring --------------------------------------------------------------------------------

const int kRingTasks = 1000;
const int kRingYields = 1000;

class Yielder {
 public:
  explicit Yielder(benchutil::Latch* latch) : m_latch(latch) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<Yielder>::create(frame, this, &Yielder::run,
                                                "RcStatus Yielder::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      if (guard.getState() == ASYNC_FRAME_STATE__END) break;
      // The task's spare result slot counts its yields.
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

void YieldRing_asynctask(benchmark::State& state) {
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(Normal);
  benchutil::Latch latch(kRingTasks);
  Yielder obj(&latch);
  for (auto _ : state) {
    latch.reset(kRingTasks);
    for (int i = 0; i < kRingTasks; ++i) {
      control->createAsyncTask(
          AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
          AsyncFrameCallback<Yielder>::create(nullptr, &obj, &Yielder::run,
                                              "RcStatus Yielder::run(AsyncTask*, AsyncFrame*)"));
    }
    latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kRingTasks * (kRingYields + 1));
}
BENCHMARK(YieldRing_asynctask)->Name("YieldRing/asynctask")->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
void YieldRing_boost_fiber(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<boost::fibers::fiber> fibers;
    fibers.reserve(kRingTasks);
    for (int i = 0; i < kRingTasks; ++i) {
      fibers.emplace_back([] {
        for (int y = 0; y < kRingYields; ++y) boost::this_fiber::yield();
      });
    }
    for (auto& f : fibers) f.join();
  }
  state.SetItemsProcessed(state.iterations() * kRingTasks * (kRingYields + 1));
}
BENCHMARK(YieldRing_boost_fiber)->Name("YieldRing/boost_fiber")->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
void YieldRing_boost_asio(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context io(1);
    struct Hop {
      boost::asio::io_context* io;
      int left;
      void operator()() {
        if (--left > 0) boost::asio::post(*io, *this);
      }
    };
    for (int i = 0; i < kRingTasks; ++i) boost::asio::post(io, Hop{&io, kRingYields + 1});
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * kRingTasks * (kRingYields + 1));
}
BENCHMARK(YieldRing_boost_asio)->Name("YieldRing/boost_asio")->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// --- parked scale ------------------------------------------------------------------------------

const int kParkedTasks = 1000000;

// Tasks park on its list in their first step and finish when released.
class ParkingLot {
 public:
  explicit ParkingLot(benchutil::Latch* latch) : m_list("ParkingLotQ"), m_latch(latch) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<ParkingLot>::create(frame, this, &ParkingLot::run,
                                                   "RcStatus ParkingLot::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT: {
          Guard lock(m_lock);
          task->m_endTimeForWaitingOperation = ITimer::NEVER;
          AsyncTaskControlPriority::getControl(Normal)->enqueue(task, &m_list,
                                                                AsyncTaskQueue::ASYNC_TASK_Q_ID__USER);
          m_parked.fetch_add(1, std::memory_order_release);
          guard.setState(1);
          guard.execute(RC_WAIT);
          break;
        }
        case 1:
          m_latch->countDown();
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(RC_SUCCESS);
          break;
        default:
          break;
      }
    }
    return guard.getRc();
  }
  void releaseAll() {
    Guard lock(m_lock);
    AsyncTaskControlPriority::getControl(Normal)->dispatchWaiters(&m_list);
  }
  Mutex m_lock;
  AsyncTaskControl::ListType m_list;
  std::atomic<long> m_parked{0};
  benchutil::Latch* m_latch;
};

void ParkedScale_asynctask(benchmark::State& state) {
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(Normal);
  double bytesPerTask = 0, createS = 0, releaseS = 0;
  for (auto _ : state) {
    benchutil::Latch latch(kParkedTasks);
    ParkingLot lot(&latch);
    const long rssBefore = benchutil::residentBytes();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kParkedTasks; ++i) {
      control->createAsyncTask(
          AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
          AsyncFrameCallback<ParkingLot>::create(nullptr, &lot, &ParkingLot::run,
                                                 "RcStatus ParkingLot::run(AsyncTask*, AsyncFrame*)"));
    }
    while (lot.m_parked.load(std::memory_order_acquire) < kParkedTasks) std::this_thread::yield();
    const auto t1 = std::chrono::steady_clock::now();
    bytesPerTask = double(benchutil::residentBytes() - rssBefore) / kParkedTasks;
    lot.releaseAll();
    latch.wait();
    const auto t2 = std::chrono::steady_clock::now();
    createS = std::chrono::duration<double>(t1 - t0).count();
    releaseS = std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["bytes_per_task"] = bytesPerTask;
  state.counters["create_s"] = createS;
  state.counters["release_s"] = releaseS;
  state.SetItemsProcessed(state.iterations() * kParkedTasks);
}
BENCHMARK(ParkedScale_asynctask)
    ->Name("ParkedScale/asynctask")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
// Fewer fibers: at about 4 KB each a million would need gigabytes; the figure is per fiber.
const int kParkedFibers = 100000;

void ParkedScale_boost_fiber(benchmark::State& state) {
  double bytesPerTask = 0, createS = 0, releaseS = 0;
  for (auto _ : state) {
    boost::fibers::mutex mutex;
    boost::fibers::condition_variable cond;
    bool go = false;
    std::atomic<int> parked{0};
    std::vector<boost::fibers::fiber> fibers;
    fibers.reserve(kParkedFibers);
    const long rssBefore = benchutil::residentBytes();
    const auto t0 = std::chrono::steady_clock::now();
    // The smallest stack that survives a condition-variable wait; resident cost is what is touched.
    boost::fibers::fixedsize_stack salloc(16 * 1024);
    for (int i = 0; i < kParkedFibers; ++i) {
      fibers.emplace_back(std::allocator_arg, salloc, [&] {
        std::unique_lock<boost::fibers::mutex> lock(mutex);
        parked.fetch_add(1);
        cond.wait(lock, [&] { return go; });
      });
    }
    while (parked.load() < kParkedFibers) boost::this_fiber::yield();
    const auto t1 = std::chrono::steady_clock::now();
    bytesPerTask = double(benchutil::residentBytes() - rssBefore) / kParkedFibers;
    {
      std::unique_lock<boost::fibers::mutex> lock(mutex);
      go = true;
    }
    cond.notify_all();
    for (auto& f : fibers) f.join();
    const auto t2 = std::chrono::steady_clock::now();
    createS = std::chrono::duration<double>(t1 - t0).count();
    releaseS = std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["bytes_per_task"] = bytesPerTask;
  state.counters["create_s"] = createS;
  state.counters["release_s"] = releaseS;
  state.SetItemsProcessed(state.iterations() * kParkedFibers);
}
BENCHMARK(ParkedScale_boost_fiber)
    ->Name("ParkedScale/boost_fiber")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
#endif

}  // namespace
