// Small helpers shared by the benchmark files: resident memory, CPU time, a latch.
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
