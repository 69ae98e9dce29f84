// Small helpers shared by the benchmark files: resident memory, CPU time, latches, a window of
// outstanding results.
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
#include <mutex>
#include <thread>
#include <vector>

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

// Counts down from n; wait() returns once it reached zero.
class Latch {
 public:
  explicit Latch(long n) : m_count(n) {}
  void countDown() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_count == 0) m_cond.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_count <= 0; });
  }
  void reset(long n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_count = n;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  long m_count;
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

}  // namespace benchutil

namespace benchutil {

// Counts down from n with one atomic operation per call; only the call that reaches zero takes
// the lock to wake wait(). For peers whose completions run at millions per second.
class AtomicLatch {
 public:
  explicit AtomicLatch(long n) : m_count(n) {}
  void countDown() {
    if (m_count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done = true;
    m_cond.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_done; });
  }
  void reset(long n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done = n <= 0;
    m_count.store(n, std::memory_order_relaxed);
  }

 private:
  std::atomic<long> m_count;
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_done = false;
};

// Keeps at most `capacity` handles of outstanding results (anything with get()): once the window
// is full, push waits for the older half, drain waits for the rest. Memory stays flat however many
// results a run produces, so runs of different lengths cost the same per item.
// Results that complete in order (a FIFO pool) cost the poster one blocking wait per half window:
// the middle one is waited for first, and the older ones are then ready.
template <class Handle>
class OutstandingWindow {
 public:
  // blank: the value an empty slot holds (for futures, one without shared state).
  OutstandingWindow(std::size_t capacity, const Handle& blank) : m_ring(capacity, blank), m_blank(blank) {}
  void push(Handle h) {
    if (m_count == m_ring.size()) {
      const std::size_t half = (m_count + 1) / 2;
      m_ring[(m_head + half - 1) % m_ring.size()].get();
      for (std::size_t i = 0; i < half; ++i) {
        m_ring[m_head].get();
        m_ring[m_head] = m_blank;
        m_head = (m_head + 1) % m_ring.size();
      }
      m_count -= half;
    }
    m_ring[(m_head + m_count) % m_ring.size()] = std::move(h);
    ++m_count;
  }
  void drain() {
    while (m_count > 0) {
      m_ring[m_head].get();
      m_ring[m_head] = m_blank;
      m_head = (m_head + 1) % m_ring.size();
      --m_count;
    }
  }

 private:
  std::vector<Handle> m_ring;
  const Handle m_blank;
  std::size_t m_head = 0;
  std::size_t m_count = 0;
};

}  // namespace benchutil
