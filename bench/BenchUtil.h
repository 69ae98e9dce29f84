// Small helpers shared by the benchmark files: resident memory, CPU time, a latch.
#pragma once

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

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

}  // namespace benchutil
