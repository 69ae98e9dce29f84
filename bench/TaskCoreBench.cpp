// Task core: spawning one-step tasks, a ring of yielding tasks on one dispatch thread, and a
// million parked tasks; Boost.Fiber (one-thread scheduler) and Boost.Asio (io_context on one
// thread) side by side when they are installed.
// The "/at_scale" variants run the sizes users compare first, each contender as a user writes it:
//  - Spawn/.../20000 and /2000000: one thread creates one-step tasks, waits for all to end (the
//    per-task cost must stay flat from the one to the other);
//  - YieldRing/.../1000x10000: 1,000 tasks yield 10,000 times each; the frames are named through
//    a const char* variable holding the full signature, not a literal;
//  - PingPong/.../2000000: two tasks hand a turn back and forth through two task semaphores;
//  - MutexRounds/.../1000x100x20: 1,000 tasks take one task mutex 100 times each, 20 times over;
//  - ParkedScale: 1,000,000 tasks parked on one event (resident bytes per task, creation time);
//  - SleepWake/.../100000: 100,000 tasks each sleep 100 ms at once (wall, CPU, latest wake past
//    its deadline);
//  - FrameName/{literal,std_string,char_buffer}/threads:6: six threads each make and delete
//    frames named by a literal, a std::string or a char buffer (the time is per frame and thread).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "AsyncCallBack.h"
#include "AsyncFrame.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSync.h"
#include "AsyncTaskWaiter.h"
#include "BenchUtil.h"
#include "Timer.h"

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
#include <boost/fiber/all.hpp>
#endif
#ifdef ASYNCTASK_HAVE_BOOST_ASIO
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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

// --- at scale ----------------------------------------------------------------------------------

void startNormal(AsyncFrame* frame) {
  AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
                                                                frame);
}

void SpawnAtScale_asynctask(benchmark::State& state) {
  const long n = state.range(0);
  benchutil::Latch latch(n);
  OneStep obj(&latch);
  for (auto _ : state) {
    latch.reset(n);
    for (long i = 0; i < n; ++i) {
      startNormal(AsyncFrameCallback<OneStep>::create(nullptr, &obj, &OneStep::run,
                                                      "RcStatus OneStep::run(AsyncTask*, AsyncFrame*)"));
    }
    latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(SpawnAtScale_asynctask)
    ->Name("Spawn/asynctask/at_scale")
    ->Arg(20000)
    ->Arg(2000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
// Fibers run only when the creating thread joins: they are created and joined in batches, so that
// two million stacks never exist at once.
void SpawnAtScale_boost_fiber(benchmark::State& state) {
  const long n = state.range(0);
  const long batch = 10000;
  for (auto _ : state) {
    std::atomic<long> done{0};
    std::vector<boost::fibers::fiber> fibers;
    fibers.reserve(batch);
    for (long i = 0; i < n; i += batch) {
      for (long j = i; j < n && j < i + batch; ++j) fibers.emplace_back([&done] { done.fetch_add(1); });
      for (auto& f : fibers) f.join();
      fibers.clear();
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(SpawnAtScale_boost_fiber)
    ->Name("Spawn/boost_fiber/at_scale")
    ->Arg(20000)
    ->Arg(2000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);
#endif

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
void SpawnAtScale_boost_asio(benchmark::State& state) {
  const long n = state.range(0);
  boost::asio::io_context io(1);
  auto work = std::make_unique<boost::asio::io_context::work>(io);
  std::thread runner([&io] { io.run(); });
  benchutil::Latch latch(n);
  for (auto _ : state) {
    latch.reset(n);
    for (long i = 0; i < n; ++i) boost::asio::post(io, [&latch] { latch.countDown(); });
    latch.wait();
  }
  work.reset();
  runner.join();
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(SpawnAtScale_boost_asio)
    ->Name("Spawn/boost_asio/at_scale")
    ->Arg(20000)
    ->Arg(2000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);
#endif

const int kScaleRingTasks = 1000;
const int kScaleRingYields = 10000;
// As users name frames from a helper or a macro: a pointer to the full signature, not a literal.
const char* const kYielderName = "RcStatus NamedYielder::run(AsyncTask*, AsyncFrame*)";

class NamedYielder {
 public:
  explicit NamedYielder(benchutil::Latch* latch) : m_latch(latch) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<NamedYielder>::create(frame, this, &NamedYielder::run, kYielderName);
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      if (guard.getState() == ASYNC_FRAME_STATE__END) break;
      if (task->getResult() < static_cast<u64>(kScaleRingYields)) {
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

void YieldRingAtScale_asynctask(benchmark::State& state) {
  benchutil::Latch latch(kScaleRingTasks);
  NamedYielder obj(&latch);
  for (auto _ : state) {
    latch.reset(kScaleRingTasks);
    for (int i = 0; i < kScaleRingTasks; ++i) {
      startNormal(AsyncFrameCallback<NamedYielder>::create(nullptr, &obj, &NamedYielder::run, kYielderName));
    }
    latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kScaleRingTasks * kScaleRingYields);
}
BENCHMARK(YieldRingAtScale_asynctask)
    ->Name("YieldRing/asynctask/1000x10000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
void YieldRingAtScale_boost_fiber(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<boost::fibers::fiber> fibers;
    fibers.reserve(kScaleRingTasks);
    for (int i = 0; i < kScaleRingTasks; ++i) {
      fibers.emplace_back([] {
        for (int y = 0; y < kScaleRingYields; ++y) boost::this_fiber::yield();
      });
    }
    for (auto& f : fibers) f.join();
  }
  state.SetItemsProcessed(state.iterations() * kScaleRingTasks * kScaleRingYields);
}
BENCHMARK(YieldRingAtScale_boost_fiber)
    ->Name("YieldRing/boost_fiber/1000x10000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);
#endif

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
void YieldRingAtScale_boost_asio(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context io(1);
    struct Hop {
      boost::asio::io_context* io;
      int left;
      void operator()() {
        if (--left > 0) boost::asio::post(*io, *this);
      }
    };
    for (int i = 0; i < kScaleRingTasks; ++i) boost::asio::post(io, Hop{&io, kScaleRingYields});
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * kScaleRingTasks * kScaleRingYields);
}
BENCHMARK(YieldRingAtScale_boost_asio)
    ->Name("YieldRing/boost_asio/1000x10000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);
#endif

const int kScalePingPongRounds = 2000000;

// The starter gives the other side its unit, then waits for its own; the other side waits first.
class SemPlayer {
 public:
  SemPlayer(AsyncTaskSem* mine, AsyncTaskSem* other, bool starter, benchutil::Latch* done)
      : m_mine(mine), m_other(other), m_starter(starter), m_done(done) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<SemPlayer>::create(frame, this, &SemPlayer::run,
                                                  "RcStatus SemPlayer::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          if (m_round == kScalePingPongRounds) {
            guard.setState(ASYNC_FRAME_STATE__END);
            guard.execute(RC_SUCCESS);
            break;
          }
          if (m_starter) m_other->increment(1, nullptr);
          guard.setState(1);
          guard.execute(m_mine->decrement(task, ITimer::NEVER));
          break;
        case 1:
          if (!m_starter) m_other->increment(1, nullptr);
          ++m_round;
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
  AsyncTaskSem* m_mine;
  AsyncTaskSem* m_other;
  bool m_starter;
  benchutil::Latch* m_done;
  int m_round = 0;
};

void PingPongAtScale_asynctask(benchmark::State& state) {
  for (auto _ : state) {
    AsyncTaskSem a(Normal, 0);
    AsyncTaskSem b(Normal, 0);
    benchutil::Latch done(2);
    SemPlayer starter(&a, &b, true, &done);
    SemPlayer answerer(&b, &a, false, &done);
    startNormal(AsyncFrameCallback<SemPlayer>::create(nullptr, &answerer, &SemPlayer::run,
                                                      "RcStatus SemPlayer::run(AsyncTask*, AsyncFrame*)"));
    startNormal(AsyncFrameCallback<SemPlayer>::create(nullptr, &starter, &SemPlayer::run,
                                                      "RcStatus SemPlayer::run(AsyncTask*, AsyncFrame*)"));
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kScalePingPongRounds * 2);
}
BENCHMARK(PingPongAtScale_asynctask)
    ->Name("PingPong/asynctask/2000000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
void PingPongAtScale_boost_fiber(benchmark::State& state) {
  for (auto _ : state) {
    boost::fibers::mutex mutex;
    boost::fibers::condition_variable cond;
    int turn = 0;
    auto player = [&](int me) {
      for (int i = 0; i < kScalePingPongRounds; ++i) {
        std::unique_lock<boost::fibers::mutex> lock(mutex);
        cond.wait(lock, [&] { return turn == me; });
        turn = 1 - me;
        cond.notify_one();
      }
    };
    boost::fibers::fiber first(player, 0);
    boost::fibers::fiber second(player, 1);
    first.join();
    second.join();
  }
  state.SetItemsProcessed(state.iterations() * kScalePingPongRounds * 2);
}
BENCHMARK(PingPongAtScale_boost_fiber)
    ->Name("PingPong/boost_fiber/2000000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);
#endif

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
// Two handlers on one io_context re-post each other: a hand-off is one post.
void PingPongAtScale_boost_asio(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context io(1);
    struct Turn {
      boost::asio::io_context* io;
      long left;
      void operator()() {
        if (--left > 0) boost::asio::post(*io, *this);
      }
    };
    boost::asio::post(io, Turn{&io, 2L * kScalePingPongRounds});
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * kScalePingPongRounds * 2);
}
BENCHMARK(PingPongAtScale_boost_asio)
    ->Name("PingPong/boost_asio/2000000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);
#endif

const int kMutexTasks = 1000;
const int kMutexAcquisitions = 100;
const int kMutexRepetitions = 20;

// Takes the mutex, yields while holding it (so the others queue up), releases it.
class MutexUser {
 public:
  MutexUser(AsyncTaskMutex* mutex, benchutil::Latch* done) : m_mutex(mutex), m_done(done) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<MutexUser>::create(frame, this, &MutexUser::run,
                                                  "RcStatus MutexUser::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          if (m_count == kMutexAcquisitions) {
            guard.setState(ASYNC_FRAME_STATE__END);
            guard.execute(RC_SUCCESS);
            break;
          }
          guard.setState(1);
          guard.execute(m_mutex->acquire(task, ITimer::NEVER));
          break;
        case 1:
          guard.setState(2);
          guard.yield(RC_SUCCESS);
          break;
        case 2:
          m_mutex->release();
          ++m_count;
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
  AsyncTaskMutex* m_mutex;
  benchutil::Latch* m_done;
  int m_count = 0;
};

void MutexRounds_asynctask(benchmark::State& state) {
  for (auto _ : state) {
    AsyncTaskMutex mutex(Normal);
    for (int rep = 0; rep < kMutexRepetitions; ++rep) {
      benchutil::Latch done(kMutexTasks);
      std::vector<std::unique_ptr<MutexUser>> users;
      users.reserve(kMutexTasks);
      for (int i = 0; i < kMutexTasks; ++i) {
        users.emplace_back(new MutexUser(&mutex, &done));
        startNormal(
            AsyncFrameCallback<MutexUser>::create(nullptr, users.back().get(), &MutexUser::run,
                                                  "RcStatus MutexUser::run(AsyncTask*, AsyncFrame*)"));
      }
      done.wait();
    }
  }
  state.SetItemsProcessed(state.iterations() * kMutexTasks * kMutexAcquisitions * kMutexRepetitions);
}
BENCHMARK(MutexRounds_asynctask)
    ->Name("MutexRounds/asynctask/1000x100x20")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
void MutexRounds_boost_fiber(benchmark::State& state) {
  for (auto _ : state) {
    boost::fibers::mutex mutex;
    for (int rep = 0; rep < kMutexRepetitions; ++rep) {
      std::vector<boost::fibers::fiber> fibers;
      fibers.reserve(kMutexTasks);
      for (int i = 0; i < kMutexTasks; ++i) {
        fibers.emplace_back([&mutex] {
          for (int a = 0; a < kMutexAcquisitions; ++a) {
            std::unique_lock<boost::fibers::mutex> lock(mutex);
            boost::this_fiber::yield();
          }
        });
      }
      for (auto& f : fibers) f.join();
    }
  }
  state.SetItemsProcessed(state.iterations() * kMutexTasks * kMutexAcquisitions * kMutexRepetitions);
}
BENCHMARK(MutexRounds_boost_fiber)
    ->Name("MutexRounds/boost_fiber/1000x100x20")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);
#endif

const int kEventParked = 1000000;

// Parks on the event in its first step and ends when the event is set.
class EventWaiter {
 public:
  EventWaiter(AsyncTaskEvent* event, std::atomic<long>* parked, benchutil::Latch* done)
      : m_event(event), m_parked(parked), m_done(done) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<EventWaiter>::create(frame, this, &EventWaiter::run,
                                                    "RcStatus EventWaiter::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          guard.setState(1);
          guard.execute(m_event->waitFor(task, AsyncTaskEvent::EVENT_WAIT_PARK, ITimer::NEVER));
          m_parked->fetch_add(1, std::memory_order_release);
          break;
        case 1:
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

 private:
  AsyncTaskEvent* m_event;
  std::atomic<long>* m_parked;
  benchutil::Latch* m_done;
};

void ParkedEvent_asynctask(benchmark::State& state) {
  double bytesPerTask = 0, createS = 0;
  for (auto _ : state) {
    AsyncTaskEvent event(Normal);
    event.setMode(AsyncTaskEvent::EVENT_MANUAL_RESET);
    std::atomic<long> parked{0};
    benchutil::Latch done(kEventParked);
    EventWaiter waiter(&event, &parked, &done);
    const long rssBefore = benchutil::residentBytes();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kEventParked; ++i) {
      startNormal(AsyncFrameCallback<EventWaiter>::create(
          nullptr, &waiter, &EventWaiter::run, "RcStatus EventWaiter::run(AsyncTask*, AsyncFrame*)"));
    }
    while (parked.load(std::memory_order_acquire) < kEventParked) std::this_thread::yield();
    createS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytesPerTask = double(benchutil::residentBytes() - rssBefore) / kEventParked;
    event.set(0);
    done.wait();
  }
  state.counters["bytes_per_task"] = bytesPerTask;
  state.counters["create_s"] = createS;
  state.SetItemsProcessed(state.iterations() * kEventParked);
}
BENCHMARK(ParkedEvent_asynctask)
    ->Name("ParkedEvent/asynctask/1000000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
// A million handlers waiting on timers that never expire, released by cancelling them.
void ParkedEvent_boost_asio(benchmark::State& state) {
  double bytesPerTask = 0, createS = 0;
  for (auto _ : state) {
    boost::asio::io_context io(1);
    long released = 0;
    const long rssBefore = benchutil::residentBytes();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<boost::asio::steady_timer> timers;
    timers.reserve(kEventParked);
    for (int i = 0; i < kEventParked; ++i) {
      timers.emplace_back(io, boost::asio::steady_timer::time_point::max());
      timers.back().async_wait([&released](const boost::system::error_code&) { ++released; });
    }
    createS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytesPerTask = double(benchutil::residentBytes() - rssBefore) / kEventParked;
    for (auto& t : timers) t.cancel();
    io.run();
    benchmark::DoNotOptimize(released);
  }
  state.counters["bytes_per_task"] = bytesPerTask;
  state.counters["create_s"] = createS;
  state.SetItemsProcessed(state.iterations() * kEventParked);
}
BENCHMARK(ParkedEvent_boost_asio)
    ->Name("ParkedEvent/boost_asio/1000000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
#endif

const int kScaleSleepers = 100000;
const u32 kScaleSleepMs = 100;

struct SleepWakeFigures {
  double wallS = 0;
  double cpuS = 0;
  double maxLateMs = 0;
};

void reportSleepWake(benchmark::State& state, const SleepWakeFigures& f) {
  state.counters["wall_s"] = f.wallS;
  state.counters["cpu_s"] = f.cpuS;
  state.counters["max_late_ms"] = f.maxLateMs;
  state.SetItemsProcessed(state.iterations() * kScaleSleepers);
}

// Each task notes its deadline in its result slot before it sleeps, and how late it woke after.
class LateSleeper {
 public:
  LateSleeper(benchutil::Latch* latch, benchutil::MaxTracker* late) : m_latch(latch), m_late(late) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<LateSleeper>::create(frame, this, &LateSleeper::run,
                                                    "RcStatus LateSleeper::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          task->setResult(static_cast<u64>(benchutil::nowNs() + kScaleSleepMs * 1000000LL));
          guard.setState(1);
          guard.execute(AsyncTaskWaiter::instance()->wait(task, kScaleSleepMs, RC_SUCCESS));
          break;
        case 1:
          m_late->offer(benchutil::nowNs() - static_cast<long long>(task->getResult()));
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

 private:
  benchutil::Latch* m_latch;
  benchutil::MaxTracker* m_late;
};

void SleepWake_asynctask(benchmark::State& state) {
  AsyncTaskWaiter::instance();
  SleepWakeFigures figures;
  for (auto _ : state) {
    benchutil::Latch latch(kScaleSleepers);
    benchutil::MaxTracker late;
    LateSleeper sleeper(&latch, &late);
    benchutil::WallCpu clock;
    for (int i = 0; i < kScaleSleepers; ++i) {
      startNormal(AsyncFrameCallback<LateSleeper>::create(
          nullptr, &sleeper, &LateSleeper::run, "RcStatus LateSleeper::run(AsyncTask*, AsyncFrame*)"));
    }
    latch.wait();
    figures.wallS = clock.wallS();
    figures.cpuS = clock.cpuS();
    figures.maxLateMs = late.get() / 1e6;
  }
  reportSleepWake(state, figures);
}
BENCHMARK(SleepWake_asynctask)
    ->Name("SleepWake/asynctask/100000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
void SleepWake_boost_fiber(benchmark::State& state) {
  SleepWakeFigures figures;
  for (auto _ : state) {
    benchutil::MaxTracker late;
    benchutil::WallCpu clock;
    {
      std::vector<boost::fibers::fiber> fibers;
      fibers.reserve(kScaleSleepers);
      for (int i = 0; i < kScaleSleepers; ++i) {
        fibers.emplace_back([&late] {
          const long long deadline = benchutil::nowNs() + kScaleSleepMs * 1000000LL;
          boost::this_fiber::sleep_for(std::chrono::milliseconds(kScaleSleepMs));
          late.offer(benchutil::nowNs() - deadline);
        });
      }
      for (auto& f : fibers) f.join();
    }
    figures.wallS = clock.wallS();
    figures.cpuS = clock.cpuS();
    figures.maxLateMs = late.get() / 1e6;
  }
  reportSleepWake(state, figures);
}
BENCHMARK(SleepWake_boost_fiber)
    ->Name("SleepWake/boost_fiber/100000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);
#endif

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
void SleepWake_boost_asio(benchmark::State& state) {
  SleepWakeFigures figures;
  for (auto _ : state) {
    benchutil::MaxTracker late;
    benchutil::WallCpu clock;
    {
      boost::asio::io_context io(1);
      std::vector<boost::asio::steady_timer> timers;
      timers.reserve(kScaleSleepers);
      for (int i = 0; i < kScaleSleepers; ++i) {
        timers.emplace_back(io, std::chrono::milliseconds(kScaleSleepMs));
        const long long deadline = benchutil::nowNs() + kScaleSleepMs * 1000000LL;
        timers.back().async_wait([&late, deadline](const boost::system::error_code&) {
          late.offer(benchutil::nowNs() - deadline);
        });
      }
      io.run();
    }
    figures.wallS = clock.wallS();
    figures.cpuS = clock.cpuS();
    figures.maxLateMs = late.get() / 1e6;
  }
  reportSleepWake(state, figures);
}
BENCHMARK(SleepWake_boost_asio)
    ->Name("SleepWake/boost_asio/100000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);
#endif

// --- frame names ------------------------------------------------------------------------------

struct NamedFrameObj {
  RcStatus run(AsyncTask*, AsyncFrame*) { return RC_SUCCESS; }
};

template <class MakeName>
void makeNamedFrames(benchmark::State& state, MakeName makeName) {
  NamedFrameObj obj;
  for (auto _ : state) {
    AsyncFrame* frame =
        AsyncFrameCallback<NamedFrameObj>::create(nullptr, &obj, &NamedFrameObj::run, makeName());
    benchmark::DoNotOptimize(frame);
    ASYNC_DELETE(frame);
  }
  state.SetItemsProcessed(state.iterations());
}

void FrameName_literal(benchmark::State& state) {
  makeNamedFrames(state, [] { return "RcStatus NamedFrameObj::run(AsyncTask*, AsyncFrame*)"; });
}
void FrameName_std_string(benchmark::State& state) {
  const std::string name = "RcStatus NamedFrameObj::run(AsyncTask*, AsyncFrame*)";
  makeNamedFrames(state, [&name]() -> const std::string& { return name; });
}
void FrameName_char_buffer(benchmark::State& state) {
  char name[64];
  std::snprintf(name, sizeof(name), "RcStatus NamedFrameObj::run(AsyncTask*, AsyncFrame*)");
  makeNamedFrames(state, [&name]() -> const char* { return name; });
}
BENCHMARK(FrameName_literal)->Name("FrameName/literal")->Threads(6)->UseRealTime();
BENCHMARK(FrameName_std_string)->Name("FrameName/std_string")->Threads(6)->UseRealTime();
BENCHMARK(FrameName_char_buffer)->Name("FrameName/char_buffer")->Threads(6)->UseRealTime();

}  // namespace
