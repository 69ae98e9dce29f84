// Small helpers shared by the benchmark files: resident memory and CPU time, a latch, a sampler of
// the resident set, percentiles, and one body per task shape the scenarios share (one step, the
// yield ring, ping-pong, mutex rounds) with the loop that starts n of them and waits; Boost.Fiber's
// channel-fed scheduler thread when that peer is installed.
#pragma once

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "AsyncCallBack.h"
#include "AsyncFrame.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSync.h"
#include "Timer.h"

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
#include <boost/fiber/all.hpp>
#endif

namespace benchutil {

// Current resident set size in bytes (from /proc/self/statm).
inline long residentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

// Peak resident set size of the process so far, in bytes.
inline long peakResidentBytes() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024L;
}

// CPU seconds used by the whole process so far.
inline double processCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Counts down from n; wait() returns once it reached zero. countDown is one atomic decrement
// (the lock is taken only by the last one), so counting does not weigh on what is measured.
class Latch {
 public:
  explicit Latch(long n) : m_count(n) {}
  void countDown() {
    if (m_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_cond.notify_all();
    }
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_count.load(std::memory_order_acquire) <= 0; });
  }
  void reset(long n) { m_count.store(n, std::memory_order_release); }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::atomic<long> m_count;
};

// Keeps the largest value given to it, from any thread.
class MaxTracker {
 public:
  void offer(long long v) {
    long long cur = m_max.load(std::memory_order_relaxed);
    while (v > cur && !m_max.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
  }
  long long get() const { return m_max.load(std::memory_order_relaxed); }
  void reset() { m_max.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<long long> m_max{0};
};

// Monotonic nanoseconds (steady_clock), for deadlines carried between threads.
inline long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wall and CPU seconds of one measured section.
class WallCpu {
 public:
  WallCpu() : m_wall0(std::chrono::steady_clock::now()), m_cpu0(processCpuSeconds()) {}
  double wallS() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_wall0).count();
  }
  double cpuS() const { return processCpuSeconds() - m_cpu0; }

 private:
  std::chrono::steady_clock::time_point m_wall0;
  double m_cpu0;
};

// Samples the resident set every millisecond on its own thread; ru_maxrss cannot be reset
// between benchmarks of one process, so the peak of one run is taken this way.
class RssSampler {
 public:
  RssSampler() : m_baseline(residentBytes()), m_peak(m_baseline), m_thread([this] { loop(); }) {}
  ~RssSampler() { stop(); }
  void stop() {
    if (m_stop.exchange(true)) return;
    m_thread.join();
  }
  double peakMiB() const { return m_peak.load() / (1024.0 * 1024.0); }
  double addedMiB() const { return (m_peak.load() - m_baseline) / (1024.0 * 1024.0); }

 private:
  void loop() {
    while (!m_stop.load()) {
      const long now = residentBytes();
      if (now > m_peak.load()) m_peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const long m_baseline;
  std::atomic<long> m_peak;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The p-th quantile (p in [0, 1]) of samples, nearest rank; sorts them in place.
inline double percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t index = std::min(samples.size() - 1, static_cast<size_t>(p * (samples.size() - 1) + 0.5));
  return samples[index];
}

// --- task bodies shared by the scenarios ------------------------------------------------------

// Starts a task of the Normal class whose outermost frame is frame, as users start one.
inline void startNormal(AsyncFrame* frame) {
  AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
                                                                frame);
}

// One step: counts the latch down and ends. One object serves every task.
class OneStepTask {
 public:
  explicit OneStepTask(Latch* latch) : m_latch(latch) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<OneStepTask>::create(frame, this, &OneStepTask::run,
                                                    "RcStatus OneStepTask::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      if (guard.getState() == ASYNC_FRAME_STATE__INIT) {
        m_latch->countDown();
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(RC_SUCCESS);
      }
    }
    return guard.getRc();
  }
  AsyncFrame* newFrame() {
    return AsyncFrameCallback<OneStepTask>::create(nullptr, this, &OneStepTask::run,
                                                   "RcStatus OneStepTask::run(AsyncTask*, AsyncFrame*)");
  }

 private:
  Latch* m_latch;
};

// The yield ring's task: yields `yields` times, then counts the latch down and ends; the task's
// spare result slot counts its yields. Named with a string literal, or, given `name`, through a
// pointer to the full signature, as users name frames from a helper or a macro.
class YieldingTask {
 public:
  YieldingTask(Latch* latch, u64 yields, const char* name = nullptr)
      : m_latch(latch), m_yields(yields), m_name(name) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    FrameGuard guard(task, frameFor(frame));
    while (guard.loop()) {
      if (guard.getState() == ASYNC_FRAME_STATE__END) break;
      if (task->getResult() < m_yields) {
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
  AsyncFrame* newFrame() { return frameFor(nullptr); }

 private:
  AsyncFrame* frameFor(AsyncFrame* frame) {
    if (m_name) return AsyncFrameCallback<YieldingTask>::create(frame, this, &YieldingTask::run, m_name);
    return AsyncFrameCallback<YieldingTask>::create(frame, this, &YieldingTask::run,
                                                    "RcStatus YieldingTask::run(AsyncTask*, AsyncFrame*)");
  }
  Latch* m_latch;
  u64 m_yields;
  const char* m_name;
};

// Ping-pong through two task semaphores, `rounds` rounds: the starter gives the other side its
// unit, then waits for its own; the other side waits first. Counts the latch down at the end.
class SemPlayer {
 public:
  SemPlayer(AsyncTaskSem* mine, AsyncTaskSem* other, bool starter, Latch* done, int rounds)
      : m_mine(mine), m_other(other), m_starter(starter), m_done(done), m_rounds(rounds) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<SemPlayer>::create(frame, this, &SemPlayer::run,
                                                  "RcStatus SemPlayer::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          if (m_round == m_rounds) {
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
  AsyncFrame* newFrame() {
    return AsyncFrameCallback<SemPlayer>::create(nullptr, this, &SemPlayer::run,
                                                 "RcStatus SemPlayer::run(AsyncTask*, AsyncFrame*)");
  }

 private:
  AsyncTaskSem* m_mine;
  AsyncTaskSem* m_other;
  bool m_starter;
  Latch* m_done;
  int m_rounds;
  int m_round = 0;
};

// Runs one ping-pong of `rounds` rounds between two new tasks and waits for both to end.
inline void runPingPong(int rounds) {
  AsyncTaskSem a(Normal, 0);
  AsyncTaskSem b(Normal, 0);
  Latch done(2);
  SemPlayer starter(&a, &b, true, &done, rounds);
  SemPlayer answerer(&b, &a, false, &done, rounds);
  startNormal(answerer.newFrame());
  startNormal(starter.newFrame());
  done.wait();
}

// Takes the task mutex `acquisitions` times, each time yielding once while holding it (so the
// others queue up), then counts the latch down and ends. One object per task.
class MutexUser {
 public:
  MutexUser(AsyncTaskMutex* mutex, Latch* done, int acquisitions)
      : m_mutex(mutex), m_done(done), m_acquisitions(acquisitions) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<MutexUser>::create(frame, this, &MutexUser::run,
                                                  "RcStatus MutexUser::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          if (m_count == m_acquisitions) {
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
  AsyncFrame* newFrame() {
    return AsyncFrameCallback<MutexUser>::create(nullptr, this, &MutexUser::run,
                                                 "RcStatus MutexUser::run(AsyncTask*, AsyncFrame*)");
  }

 private:
  AsyncTaskMutex* m_mutex;
  Latch* m_done;
  int m_acquisitions;
  int m_count = 0;
};

// `tasks` tasks each take one task mutex `acquisitions` times; returns once all have ended.
inline void runMutexRound(AsyncTaskMutex* mutex, int tasks, int acquisitions) {
  Latch done(tasks);
  std::vector<std::unique_ptr<MutexUser>> users;
  users.reserve(tasks);
  for (int i = 0; i < tasks; ++i) {
    users.emplace_back(new MutexUser(mutex, &done, acquisitions));
    startNormal(users.back()->newFrame());
  }
  done.wait();
}

// Starts n tasks from this thread, each with a new frame of obj (one object serves all), and
// waits until latch, which obj's tasks count down, reaches zero.
template <class Body>
void runTasks(Body* obj, Latch* latch, long n) {
  latch->reset(n);
  for (long i = 0; i < n; ++i) startNormal(obj->newFrame());
  latch->wait();
}

#ifdef ASYNCTASK_HAVE_BOOST_FIBER
// Boost.Fiber's form of a dispatch thread that other threads hand work to: one thread runs the
// fiber scheduler, and its main fiber takes requests from a buffered channel (a bound of
// `capacity`: a producer that finds it full waits). With kSpawnFiber each request becomes a
// detached fiber started with launch::dispatch, so it runs at once and a one-step fiber's stack
// is freed (and reused by the allocator) before the next request; with kRunInline the channel's
// fiber runs the request itself. Requests are a function and its argument.
class FiberChannelThread {
 public:
  enum Mode { kSpawnFiber, kRunInline };
  typedef void (*Fn)(void*);
  FiberChannelThread(Mode mode, std::size_t capacity = 1 << 16)
      : m_mode(mode), m_channel(capacity), m_thread([this] { loop(); }) {}
  ~FiberChannelThread() {
    m_channel.close();
    m_thread.join();
  }
  void post(Fn fn, void* arg) { m_channel.push(Request{fn, arg}); }

 private:
  struct Request {
    Fn m_fn;
    void* m_arg;
  };
  void loop() {
    Request r;
    while (m_channel.pop(r) == boost::fibers::channel_op_status::success) {
      if (m_mode == kRunInline) {
        r.m_fn(r.m_arg);
      } else {
        boost::fibers::fiber(boost::fibers::launch::dispatch, r.m_fn, r.m_arg).detach();
      }
    }
  }
  const Mode m_mode;
  boost::fibers::buffered_channel<Request> m_channel;
  std::thread m_thread;
};

// The peers of runPingPong and runMutexRound: fibers on the calling thread, a turn passed through
// one fiber mutex and condition variable; fibers taking one fiber mutex, yielding while holding it.
inline void runFiberPingPong(int rounds) {
  boost::fibers::mutex mutex;
  boost::fibers::condition_variable cond;
  int turn = 0;
  auto player = [&](int me) {
    for (int i = 0; i < rounds; ++i) {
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

inline void runFiberMutexRound(boost::fibers::mutex* mutex, int fibers, int acquisitions) {
  std::vector<boost::fibers::fiber> all;
  all.reserve(fibers);
  for (int i = 0; i < fibers; ++i) {
    all.emplace_back([mutex, acquisitions] {
      for (int a = 0; a < acquisitions; ++a) {
        std::unique_lock<boost::fibers::mutex> lock(*mutex);
        boost::this_fiber::yield();
      }
    });
  }
  for (auto& f : all) f.join();
}
#endif

}  // namespace benchutil
