// Task core, at the sizes users compare, each contender written as its users write it and in the
// same shape as ours: the same producing thread, the same number alive at once, the same
// completion condition. Peers when installed: Boost.Fiber, oneTBB, Boost.Asio.
//  - Spawn/.../20000 and /2000000: the benchmark thread creates one-step tasks, which run on the
//    dispatch thread as they are made; it waits until all have run (a latch each task counts
//    down). Boost.Fiber: a scheduler thread takes spawn requests from a buffered channel (bound
//    65,536) and launches each fiber detached with launch::dispatch; oneTBB: a task_arena with one
//    slot, enqueue; Boost.Asio: post to an io_context run by one thread.
//  - YieldRing/.../1000 and /10000: 1,000 tasks yield 1,000 (10,000) times each on one thread
//    (the argument is the yields per task); in the larger ring the frames are named through a const char*
//    variable holding the full signature, not a literal. Boost.Fiber: 1,000 fibers spawned through the
//    channel thread, each yielding; Boost.Asio: 1,000 handlers posted from the benchmark thread, each
//    re-posting itself, on one thread.
//  - PingPong/.../2000000: two tasks hand a turn back and forth through two task semaphores;
//    Boost.Fiber: two fibers, one mutex and condition variable; Boost.Asio: two handlers, each
//    waiting on a never-expiring timer of its own that the other cancels;
//  - MutexRounds/.../1000x100x20: 1,000 tasks take one task mutex 100 times each, 20 times over;
//  - ParkedScale, ParkedEvent: 1,000,000 tasks parked on one list / one event (resident bytes per
//    task, creation time);
//  - SleepWake/.../100000: 100,000 tasks each sleep 100 ms at once (wall, CPU, peak resident set,
//    latest wake past its deadline).
//  - FrameName/{literal,std_string,char_buffer}/threads:6: six threads each make and delete
//    frames named by a literal, a std::string or a char buffer (the time is per frame and thread).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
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
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#endif
#ifdef ASYNCTASK_HAVE_TBB
#include <oneapi/tbb/task_arena.h>
#endif

namespace {

using benchutil::Latch;
using benchutil::startNormal;

// Registers Scenario/contender/arg for each size; sizes of a million or more run once per round.
void registerSized(const char* scenario, const char* contender, void (*fn)(benchmark::State&),
                   std::initializer_list<long> sizes) {
  const std::string name = std::string(scenario) + "/" + contender;
  for (long size : sizes) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name.c_str(), fn)->Arg(size);
    b->Unit(benchmark::kMillisecond)->UseRealTime();
    if (size >= 1000000) b->Iterations(1);
  }
}

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
// An io_context run by its own thread until the object is destroyed.
class AsioThread {
 public:
  AsioThread() : m_work(boost::asio::make_work_guard(m_io)), m_thread([this] { m_io.run(); }) {}
  ~AsioThread() {
    m_work.reset();
    m_thread.join();
  }
  boost::asio::io_context& io() { return m_io; }

 private:
  boost::asio::io_context m_io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  std::thread m_thread;
};
#endif

// --- spawn -------------------------------------------------------------------------------------

void Spawn_asynctask(benchmark::State& state) {
  const long n = state.range(0);
  Latch latch(n);
  benchutil::OneStepTask obj(&latch);
  for (auto _ : state) benchutil::runTasks(&obj, &latch, n);
  state.SetItemsProcessed(state.iterations() * n);
}

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
void Spawn_boost_fiber(benchmark::State& state) {
  const long n = state.range(0);
  Latch latch(n);
  benchutil::FiberChannelThread scheduler(benchutil::FiberChannelThread::kSpawnFiber);
  for (auto _ : state) {
    latch.reset(n);
    for (long i = 0; i < n; ++i) scheduler.post([](void* l) { static_cast<Latch*>(l)->countDown(); }, &latch);
    latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
#endif

#ifdef ASYNCTASK_HAVE_TBB
void Spawn_onetbb(benchmark::State& state) {
  const long n = state.range(0);
  // One slot, none reserved for the enqueuing thread: the arena's one worker runs the tasks.
  oneapi::tbb::task_arena arena(1, 0);
  Latch latch(n);
  for (auto _ : state) {
    latch.reset(n);
    for (long i = 0; i < n; ++i) arena.enqueue([&latch] { latch.countDown(); });
    latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
#endif

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
void Spawn_boost_asio(benchmark::State& state) {
  const long n = state.range(0);
  AsioThread runner;
  Latch latch(n);
  for (auto _ : state) {
    latch.reset(n);
    for (long i = 0; i < n; ++i) boost::asio::post(runner.io(), [&latch] { latch.countDown(); });
    latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
#endif

// --- yield ring --------------------------------------------------------------------------------

const int kRingTasks = 1000;
// As users name frames from a helper or a macro: a pointer to the full signature, not a literal.
const char* const kYielderName = "RcStatus YieldingTask::run(AsyncTask*, AsyncFrame*)";

void YieldRing_asynctask(benchmark::State& state) {
  const long yields = state.range(0);
  Latch latch(kRingTasks);
  benchutil::YieldingTask obj(&latch, static_cast<u64>(yields), yields > 1000 ? kYielderName : nullptr);
  for (auto _ : state) benchutil::runTasks(&obj, &latch, kRingTasks);
  state.SetItemsProcessed(state.iterations() * kRingTasks * yields);
}

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
struct FiberRing {
  Latch* m_latch;
  long m_yields;
};

void YieldRing_boost_fiber(benchmark::State& state) {
  Latch latch(kRingTasks);
  FiberRing ring{&latch, state.range(0)};
  benchutil::FiberChannelThread scheduler(benchutil::FiberChannelThread::kSpawnFiber);
  for (auto _ : state) {
    latch.reset(kRingTasks);
    for (int i = 0; i < kRingTasks; ++i) {
      scheduler.post(
          [](void* arg) {
            FiberRing* r = static_cast<FiberRing*>(arg);
            for (long y = 0; y < r->m_yields; ++y) boost::this_fiber::yield();
            r->m_latch->countDown();
          },
          &ring);
    }
    latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kRingTasks * state.range(0));
}
#endif

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
void YieldRing_boost_asio(benchmark::State& state) {
  AsioThread runner;
  Latch latch(kRingTasks);
  struct Hop {
    boost::asio::io_context* io;
    Latch* latch;
    long left;
    void operator()() {
      if (--left > 0) {
        boost::asio::post(*io, *this);
      } else {
        latch->countDown();
      }
    }
  };
  for (auto _ : state) {
    latch.reset(kRingTasks);
    for (int i = 0; i < kRingTasks; ++i)
      boost::asio::post(runner.io(), Hop{&runner.io(), &latch, state.range(0)});
    latch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kRingTasks * state.range(0));
}
#endif

// --- parked scale ------------------------------------------------------------------------------

const int kParkedTasks = 1000000;

// Tasks park on its list in their first step and finish when released.
class ParkingLot {
 public:
  explicit ParkingLot(Latch* latch) : m_list("ParkingLotQ"), m_latch(latch) {}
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
  Latch* m_latch;
};

void ParkedScale_asynctask(benchmark::State& state) {
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(Normal);
  double bytesPerTask = 0, createS = 0, releaseS = 0;
  for (auto _ : state) {
    Latch latch(kParkedTasks);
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

// --- ping-pong and mutex rounds ---------------------------------------------------------------

const int kScalePingPongRounds = 2000000;

void PingPongAtScale_asynctask(benchmark::State& state) {
  for (auto _ : state) benchutil::runPingPong(kScalePingPongRounds);
  state.SetItemsProcessed(state.iterations() * kScalePingPongRounds * 2);
}
BENCHMARK(PingPongAtScale_asynctask)
    ->Name("PingPong/asynctask/2000000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
// Two fibers on the benchmark thread pass a turn through one fiber mutex and condition variable.
void PingPongAtScale_boost_fiber(benchmark::State& state) {
  for (auto _ : state) benchutil::runFiberPingPong(kScalePingPongRounds);
  state.SetItemsProcessed(state.iterations() * kScalePingPongRounds * 2);
}
BENCHMARK(PingPongAtScale_boost_fiber)
    ->Name("PingPong/boost_fiber/2000000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
#endif

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
// Two players on one io_context, each waiting on a wait object of its own (a timer that never
// expires, Asio's event): a hand-off arms the player's own wait again and cancels the other's,
// whose handler then runs and hands the turn back, as the tasks do with their two semaphores.
class AsioPingPongPlayer {
 public:
  AsioPingPongPlayer(boost::asio::steady_timer* mine, boost::asio::steady_timer* other, long* left)
      : m_mine(mine), m_other(other), m_left(left) {}
  void wait() {
    m_mine->expires_at(boost::asio::steady_timer::time_point::max());
    m_mine->async_wait(*this);
  }
  void operator()(const boost::system::error_code&) {
    if (--*m_left > 0) wait();
    m_other->cancel();
  }

 private:
  boost::asio::steady_timer* m_mine;
  boost::asio::steady_timer* m_other;
  long* m_left;
};

void PingPongAtScale_boost_asio(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context io(1);
    boost::asio::steady_timer first(io);
    boost::asio::steady_timer second(io);
    long left = 2L * kScalePingPongRounds;
    AsioPingPongPlayer starter(&first, &second, &left);
    AsioPingPongPlayer answerer(&second, &first, &left);
    answerer.wait();
    starter.wait();
    first.cancel();  // the starter's turn
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * kScalePingPongRounds * 2);
}
BENCHMARK(PingPongAtScale_boost_asio)
    ->Name("PingPong/boost_asio/2000000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
#endif

const int kMutexTasks = 1000;
const int kMutexAcquisitions = 100;
const int kMutexRepetitions = 20;

void MutexRounds_asynctask(benchmark::State& state) {
  for (auto _ : state) {
    AsyncTaskMutex mutex(Normal);
    for (int rep = 0; rep < kMutexRepetitions; ++rep)
      benchutil::runMutexRound(&mutex, kMutexTasks, kMutexAcquisitions);
  }
  state.SetItemsProcessed(state.iterations() * kMutexTasks * kMutexAcquisitions * kMutexRepetitions);
}
BENCHMARK(MutexRounds_asynctask)
    ->Name("MutexRounds/asynctask/1000x100x20")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
void MutexRounds_boost_fiber(benchmark::State& state) {
  for (auto _ : state) {
    boost::fibers::mutex mutex;
    for (int rep = 0; rep < kMutexRepetitions; ++rep)
      benchutil::runFiberMutexRound(&mutex, kMutexTasks, kMutexAcquisitions);
  }
  state.SetItemsProcessed(state.iterations() * kMutexTasks * kMutexAcquisitions * kMutexRepetitions);
}
BENCHMARK(MutexRounds_boost_fiber)
    ->Name("MutexRounds/boost_fiber/1000x100x20")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
#endif

const int kEventParked = 1000000;

// Parks on the event in its first step and ends when the event is set.
class EventWaiter {
 public:
  EventWaiter(AsyncTaskEvent* event, std::atomic<long>* parked, Latch* done)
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
  Latch* m_done;
};

void ParkedEvent_asynctask(benchmark::State& state) {
  double bytesPerTask = 0, createS = 0;
  for (auto _ : state) {
    AsyncTaskEvent event(Normal);
    event.setMode(AsyncTaskEvent::EVENT_MANUAL_RESET);
    std::atomic<long> parked{0};
    Latch done(kEventParked);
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
  double peakMiB = 0;
};

// Measures one run of body() (which starts the sleepers and returns once all have woken).
template <class Body>
void measureSleepWake(benchmark::State& state, Body body) {
  SleepWakeFigures f;
  for (auto _ : state) {
    benchutil::MaxTracker late;
    benchutil::RssSampler rss;
    benchutil::WallCpu clock;
    body(late);
    f.wallS = clock.wallS();
    f.cpuS = clock.cpuS();
    rss.stop();
    f.peakMiB = rss.peakMiB();
    f.maxLateMs = late.get() / 1e6;
  }
  state.counters["wall_s"] = f.wallS;
  state.counters["cpu_s"] = f.cpuS;
  state.counters["max_late_ms"] = f.maxLateMs;
  state.counters["peak_rss_mib"] = f.peakMiB;
  state.SetItemsProcessed(state.iterations() * kScaleSleepers);
}

// Each task notes its deadline in its result slot before it sleeps, and how late it woke after.
class LateSleeper {
 public:
  LateSleeper(Latch* latch, benchutil::MaxTracker* late) : m_latch(latch), m_late(late) {}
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
  AsyncFrame* newFrame() {
    return AsyncFrameCallback<LateSleeper>::create(nullptr, this, &LateSleeper::run,
                                                   "RcStatus LateSleeper::run(AsyncTask*, AsyncFrame*)");
  }

 private:
  Latch* m_latch;
  benchutil::MaxTracker* m_late;
};

void SleepWake_asynctask(benchmark::State& state) {
  AsyncTaskWaiter::instance();
  measureSleepWake(state, [](benchutil::MaxTracker& late) {
    Latch latch(kScaleSleepers);
    LateSleeper sleeper(&latch, &late);
    benchutil::runTasks(&sleeper, &latch, kScaleSleepers);
  });
}
BENCHMARK(SleepWake_asynctask)
    ->Name("SleepWake/asynctask/100000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
struct FiberSleep {
  Latch* m_latch;
  benchutil::MaxTracker* m_late;
};

// The sleepers are spawned through the channel thread, as the spawn scenario's fibers are, and
// all sleep at once on that one thread.
void SleepWake_boost_fiber(benchmark::State& state) {
  benchutil::FiberChannelThread scheduler(benchutil::FiberChannelThread::kSpawnFiber);
  measureSleepWake(state, [&scheduler](benchutil::MaxTracker& late) {
    Latch latch(kScaleSleepers);
    FiberSleep sleep{&latch, &late};
    for (int i = 0; i < kScaleSleepers; ++i) {
      scheduler.post(
          [](void* arg) {
            FiberSleep* s = static_cast<FiberSleep*>(arg);
            const long long deadline = benchutil::nowNs() + kScaleSleepMs * 1000000LL;
            boost::this_fiber::sleep_for(std::chrono::milliseconds(kScaleSleepMs));
            s->m_late->offer(benchutil::nowNs() - deadline);
            s->m_latch->countDown();
          },
          &sleep);
    }
    latch.wait();
  });
}
BENCHMARK(SleepWake_boost_fiber)
    ->Name("SleepWake/boost_fiber/100000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
#endif

#ifdef ASYNCTASK_HAVE_BOOST_ASIO
// The timers are armed from the benchmark thread, which then runs the io_context.
void SleepWake_boost_asio(benchmark::State& state) {
  measureSleepWake(state, [](benchutil::MaxTracker& late) {
    boost::asio::io_context io(1);
    std::vector<boost::asio::steady_timer> timers;
    timers.reserve(kScaleSleepers);
    for (int i = 0; i < kScaleSleepers; ++i) {
      timers.emplace_back(io, std::chrono::milliseconds(kScaleSleepMs));
      const long long deadline = benchutil::nowNs() + kScaleSleepMs * 1000000LL;
      timers.back().async_wait(
          [&late, deadline](const boost::system::error_code&) { late.offer(benchutil::nowNs() - deadline); });
    }
    io.run();
  });
}
BENCHMARK(SleepWake_boost_asio)
    ->Name("SleepWake/boost_asio/100000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
#endif

const bool kRegistered = [] {
  registerSized("Spawn", "asynctask", Spawn_asynctask, {20000, 2000000});
#ifdef ASYNCTASK_HAVE_BOOST_FIBER
  registerSized("Spawn", "boost_fiber", Spawn_boost_fiber, {20000, 2000000});
#endif
#ifdef ASYNCTASK_HAVE_TBB
  registerSized("Spawn", "onetbb", Spawn_onetbb, {20000, 2000000});
#endif
#ifdef ASYNCTASK_HAVE_BOOST_ASIO
  registerSized("Spawn", "boost_asio", Spawn_boost_asio, {20000, 2000000});
#endif
  // The ring's size is the yields per task; 10,000 runs once per round.
  for (long yields : {1000L, 10000L}) {
    auto reg = [yields](const char* contender, void (*fn)(benchmark::State&)) {
      benchmark::internal::Benchmark* b =
          benchmark::RegisterBenchmark((std::string("YieldRing/") + contender).c_str(), fn)->Arg(yields);
      b->Unit(benchmark::kMillisecond)->UseRealTime();
      if (yields > 1000) b->Iterations(1);
    };
    reg("asynctask", YieldRing_asynctask);
#ifdef ASYNCTASK_HAVE_BOOST_FIBER
    reg("boost_fiber", YieldRing_boost_fiber);
#endif
#ifdef ASYNCTASK_HAVE_BOOST_ASIO
    reg("boost_asio", YieldRing_boost_asio);
#endif
  }
  return true;
}();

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
