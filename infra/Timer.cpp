// Timer service.
// Threads: one scheduler thread sleeps on m_schedCond until the earliest deadline of the pending
// timers (lanes and heap, m_mutex), pops everything that is due and queues it for the callback
// threads in one go (m_jobMutex, m_jobCond); timers falling due close together are taken in one
// batch (kBatchNs). One callback thread drains the queue, a job at a time; once the oldest job
// has waited kGrowAfterNs the scheduler wakes another idle thread, and when none is idle and no
// callback returned meanwhile (every draining thread is in a slow callback) it starts one more,
// up to the configured maximum. Many quick callbacks never grow the pool. Callbacks run with no
// lock held. Pending timers cost one lane or heap entry each; a periodic timer also owns a small
// running flag, created once when it is added. Threads start on the first addTimer (or init). The
// process-wide Timer is never destroyed; a Timer built on its own stops and joins its threads in
// its destructor. Nothing is logged with m_mutex held: a thread that cannot be started is reported
// after it is released, since a log sink may add a timer.
#include "Timer.h"

#include <pthread.h>
#include <time.h>
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "Assert.h"
#include "Log.h"
#include "TimeCounter.h"
#include "Tweaks.h"

template class Singleton<ITimer, Timer>;

// Definitions for callers that bind the constants to a reference.
const u64 ITimer::NEVER;
const u32 ITimer::JIFFIES_PER_SEC;

namespace {

constexpr u64 kGrowAfterNs = 2000000ULL;
constexpr u64 kBatchNs = 1000000ULL;
// Upper bound of both callback-thread settings; a larger configured value is clamped with a
// warning, so a typo cannot ask for billions of threads.
constexpr u32 kMaxCallbackThreads = 256;

u64 clockNs(clockid_t clock) {
  timespec ts;
  ::clock_gettime(clock, &ts);
  return static_cast<u64>(ts.tv_sec) * 1000000000ULL + static_cast<u64>(ts.tv_nsec);
}

u64 monotonicNs() { return clockNs(CLOCK_MONOTONIC); }

std::chrono::steady_clock::time_point toSteady(u64 ns) {
  // steady_clock is CLOCK_MONOTONIC on Linux.
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// Days since 1970-01-01 of a proleptic Gregorian date.
s64 daysFromCivil(s64 y, unsigned m, unsigned d) {
  y -= m <= 2;
  const s64 era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<s64>(doe) - 719468;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

struct Timer::Impl {
  struct PeriodicState {
    std::atomic<bool> m_running{false};  // a call of this timer is queued or running
  };
  struct Entry {
    u64 m_dueNs;
    u64 m_seq;  // ties keep the order of registration
    Callback m_callback;
    Cookie m_cookie;
    u32 m_periodMs;
    PeriodicState* m_periodic;  // null for one-shot
  };
  // std::push_heap builds a max-heap; "greater" puts the earliest deadline on top.
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.m_dueNs != b.m_dueNs ? a.m_dueNs > b.m_dueNs : a.m_seq > b.m_seq;
    }
  };
  struct Job {
    Callback m_callback;
    Cookie m_cookie;
    PeriodicState* m_periodic;
    u64 m_queuedNs;
  };

  static bool earlier(const Entry& a, const Entry& b) { return Later()(b, a); }

  // A one-shot lane: a FIFO in a ring that keeps its storage, so timers streaming through it
  // allocate nothing once it has grown to the most it held at once (as the heap's vector).
  class Lane {
   public:
    bool empty() const { return m_size == 0; }
    const Entry& front() const { return m_ring[m_head]; }
    const Entry& back() const { return m_ring[(m_head + m_size - 1) & (m_ring.size() - 1)]; }
    void push_back(const Entry& e) {
      if (m_size == m_ring.size()) grow();
      m_ring[(m_head + m_size) & (m_ring.size() - 1)] = e;
      ++m_size;
    }
    void pop_front() {
      m_head = (m_head + 1) & (m_ring.size() - 1);
      --m_size;
    }

   private:
    // Doubles the ring (a power of two), the entries moved to its start in order.
    void grow() {
      std::vector<Entry> bigger(m_ring.empty() ? 16 : 2 * m_ring.size());
      for (size_t i = 0; i < m_size; ++i) bigger[i] = m_ring[(m_head + i) & (m_ring.size() - 1)];
      m_ring.swap(bigger);
      m_head = 0;
    }
    std::vector<Entry> m_ring;
    size_t m_head = 0;
    size_t m_size = 0;
  };

  // m_mutex guards the pending timers and the thread list; m_jobMutex guards the job queue and
  // the worker counts. Never both at once, except that the scheduler takes m_jobMutex briefly
  // with m_mutex released.
  std::mutex m_mutex;
  std::condition_variable m_schedCond;
  // Pending timers. A one-shot timer goes to the end of a lane, a FIFO kept in (deadline, seq)
  // order, when it falls due no earlier than the lane's last entry: timers of one length added one
  // after another always do, so a burst of equal sleeps costs O(1) per add and per expiry, with
  // no heap walk. The lane taken is the one whose last entry is latest among those that fit
  // (lanes stay tight); a one-shot that fits no lane, and every periodic timer, go to the heap.
  // The next timer due is the earliest of the heap's top and the lanes' fronts.
  static constexpr size_t kLanes = 8;
  std::vector<Entry> m_heap;
  Lane m_lanes[kLanes];
  size_t m_laneEntries = 0;
  std::vector<std::unique_ptr<PeriodicState>> m_periodicStates;
  std::vector<std::thread> m_threads;  // scheduler first, then callback threads
  u64 m_nextSeq = 0;
  u32 m_initialCallbackThreads = 4;
  u32 m_maxCallbackThreads = 32;
  bool m_started = false;
  // Callback threads that may still be started before the next start fails as a refused one
  // would; negative: no limit (see timer_internal::limitCallbackThreadStarts).
  s64 m_callbackStartsLeft = -1;

  std::mutex m_jobMutex;
  std::condition_variable m_jobCond;
  std::deque<Job> m_jobs;
  u32 m_callbackThreads = 0;  // started
  u32 m_idleCallbackThreads = 0;
  u32 m_drainingThreads = 0;  // callback threads taking jobs right now
  std::atomic<bool> m_stopping{false};
  // Callbacks returned so far (under m_jobMutex), and, on the scheduler thread only, the count it
  // last saw and when it saw it change: the time of the latest progress, to within one look of
  // the scheduler (at most kGrowAfterNs / 2 apart while jobs wait), without a clock read per
  // callback. Jobs waiting while no callback has returned for kGrowAfterNs mean every draining
  // thread is inside a slow callback: only then does the pool grow. A long queue of quick
  // callbacks keeps this fresh and is drained by the threads there are.
  u64 m_completedJobs = 0;
  u64 m_seenCompletedJobs = 0;
  u64 m_lastProgressNs = 0;

  std::atomic<u64> m_lastTimestampMs{0};
  std::atomic<s64> m_realClockOffsetMs{0};

  // What went wrong while threads were started under m_mutex. The caller logs it (and stops the
  // process if the timer cannot work) once it has let go of m_mutex: a log sink may use this timer.
  struct StartProblems {
    std::string m_schedulerError;   // the scheduler thread could not be started
    std::string m_callbackWarning;  // a callback thread could not be started
    bool m_noCallbackThread = false;
    void report() {
      if (!m_schedulerError.empty()) {
        ASYNC_LOG(LogModuleCommon, ErrorLevel, 3)
            << "could not start the timer's scheduler thread: " << m_schedulerError << std::endl;
      }
      if (!m_callbackWarning.empty()) {
        ASYNC_LOG(LogModuleCommon, WarnLevel, 3) << m_callbackWarning << std::endl;
      }
      const bool schedulerStarted = m_schedulerError.empty();
      ASYNC_FATAL_ASSERT(schedulerStarted);
      // Without a callback thread no timer would ever fire.
      const bool callbackThreadStarted = !m_noCallbackThread;
      ASYNC_FATAL_ASSERT(callbackThreadStarted);
    }
  };

  void startLocked(StartProblems& problems) {
    if (m_started) return;
    m_started = true;
    try {
      m_threads.emplace_back([this] { schedulerMain(); });
    } catch (const std::system_error& e) {
      problems.m_schedulerError = e.what();
      return;
    }
    u32 started = 0;
    while (started < m_initialCallbackThreads && startCallbackThreadLocked(problems)) ++started;
    problems.m_noCallbackThread = started == 0;
  }

  // Caller holds m_mutex. False, with the warning's text in problems, when the system refuses the
  // thread; the pool then stays at the size it has and does not try to grow again.
  bool startCallbackThreadLocked(StartProblems& problems) {
    {
      std::lock_guard<std::mutex> jobs(m_jobMutex);
      ++m_callbackThreads;
    }
    try {
      if (m_callbackStartsLeft == 0)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      m_threads.emplace_back([this] { callbackMain(); });
      if (m_callbackStartsLeft > 0) --m_callbackStartsLeft;
      return true;
    } catch (const std::system_error& e) {
      u32 running;
      {
        std::lock_guard<std::mutex> jobs(m_jobMutex);
        running = --m_callbackThreads;
        m_maxCallbackThreads = std::max<u32>(1, running);
      }
      std::ostringstream text;
      text << "could not start a timer callback thread: " << e.what() << "; running with " << running;
      problems.m_callbackWarning = text.str();
      return false;
    }
  }

  void pushHeapLocked(const Entry& e) {
    m_heap.push_back(e);
    std::push_heap(m_heap.begin(), m_heap.end(), Later());
  }

  void pushOneShotLocked(const Entry& e) {
    Lane* best = nullptr;
    Lane* empty = nullptr;
    for (Lane& lane : m_lanes) {
      if (lane.empty()) {
        if (!empty) empty = &lane;
      } else if (!earlier(e, lane.back()) && (!best || earlier(best->back(), lane.back()))) {
        best = &lane;
      }
    }
    if (!best) best = empty;
    if (!best) {
      pushHeapLocked(e);
      return;
    }
    best->push_back(e);
    ++m_laneEntries;
  }

  // The pending timer due first, or null; caller holds m_mutex. Sets *lane to the lane it heads,
  // or to null when it is the heap's top.
  const Entry* nextLocked(Lane** lane = nullptr) {
    const Entry* next = m_heap.empty() ? nullptr : &m_heap.front();
    Lane* from = nullptr;
    if (m_laneEntries) {
      for (Lane& l : m_lanes) {
        if (!l.empty() && (!next || earlier(l.front(), *next))) {
          next = &l.front();
          from = &l;
        }
      }
    }
    if (lane) *lane = from;
    return next;
  }

  // Removes and returns the timer nextLocked found in `lane` (null: the heap's top).
  Entry popLocked(Lane* lane) {
    if (lane) {
      Entry e = lane->front();
      lane->pop_front();
      --m_laneEntries;
      return e;
    }
    std::pop_heap(m_heap.begin(), m_heap.end(), Later());
    Entry e = m_heap.back();
    m_heap.pop_back();
    return e;
  }

  size_t pendingLocked() const { return m_heap.size() + m_laneEntries; }

  void add(Callback callback, Cookie cookie, u32 ms, bool oneShot) {
    const u64 due = monotonicNs() + static_cast<u64>(ms) * 1000000ULL;
    StartProblems problems;
    std::unique_lock<std::mutex> lock(m_mutex);
    startLocked(problems);
    PeriodicState* periodic = nullptr;
    if (!oneShot) {
      m_periodicStates.emplace_back(new PeriodicState());
      periodic = m_periodicStates.back().get();
    }
    const Entry entry{due, m_nextSeq++, callback, cookie, ms, periodic};
    const Entry* next = nextLocked();
    // The scheduler sleeps until the old earliest deadline; wake it only for a new earliest one.
    const bool newEarliest = !next || earlier(entry, *next);
    if (periodic) {
      pushHeapLocked(entry);
    } else {
      pushOneShotLocked(entry);
    }
    if (newEarliest) m_schedCond.notify_one();
    lock.unlock();
    problems.report();
  }

  // Moves what is due to the job queue. One callback thread drains the queue; another idle one is
  // woken when the oldest job has waited kGrowAfterNs, and one is started only when, besides,
  // no callback returned in that time, that is when a callback is slow. So a burst of timers
  // costs one wake-up, not one per timer, and no extra thread.
  void schedulerMain() {
    pthread_setname_np(pthread_self(), "AsyncTimerSched");
    std::vector<Job> due;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping.load(std::memory_order_relaxed)) {
      const u64 now = monotonicNs();
      due.clear();
      for (;;) {
        Lane* lane = nullptr;
        const Entry* next = nextLocked(&lane);
        if (!next || next->m_dueNs > now) break;
        Entry e = popLocked(lane);
        if (e.m_periodic) {
          // Skip this firing if the previous call has not returned; keep the cadence.
          if (!e.m_periodic->m_running.exchange(true, std::memory_order_acq_rel)) {
            due.push_back(Job{e.m_callback, e.m_cookie, e.m_periodic, now});
          }
          const u64 period = std::max<u64>(1, e.m_periodMs) * 1000000ULL;
          e.m_dueNs += period;
          if (e.m_dueNs <= now) e.m_dueNs = now + period;
          e.m_seq = m_nextSeq++;
          pushHeapLocked(e);
        } else {
          due.push_back(Job{e.m_callback, e.m_cookie, nullptr, now});
        }
      }
      bool grow = false;
      bool jobsPending = false;
      lock.unlock();
      {
        std::lock_guard<std::mutex> jobs(m_jobMutex);
        m_jobs.insert(m_jobs.end(), due.begin(), due.end());
        if (!m_jobs.empty()) {
          const u64 oldestQueuedNs = m_jobs.front().m_queuedNs;
          const bool waitedLong = now >= oldestQueuedNs && now - oldestQueuedNs >= kGrowAfterNs;
          if (m_completedJobs != m_seenCompletedJobs) {
            m_seenCompletedJobs = m_completedJobs;
            m_lastProgressNs = now;
          }
          const u64 waitedSince = std::max(oldestQueuedNs, m_lastProgressNs);
          const bool stalled = now >= waitedSince && now - waitedSince >= kGrowAfterNs;
          if (m_drainingThreads == 0 || waitedLong) {
            // A job that waited kGrowAfterNs gets an idle thread whether or not callbacks are
            // returning: callbacks that return steadily but more slowly than timers fall due
            // would otherwise build a backlog behind one thread. Only a new thread waits for
            // the pool to stall.
            if (m_idleCallbackThreads > 0) {
              m_jobCond.notify_one();
            } else if (stalled && m_callbackThreads < m_maxCallbackThreads) {
              grow = true;
            }
          }
          jobsPending = true;
        }
      }
      lock.lock();
      if (grow && !m_stopping.load(std::memory_order_relaxed)) {
        StartProblems problems;
        if (!startCallbackThreadLocked(problems)) {
          lock.unlock();
          problems.report();
          lock.lock();
        }
      }
      if (m_stopping.load(std::memory_order_relaxed)) break;
      // Look at the pending timers again now that m_mutex is held: a timer added while it was
      // released has already sent its notify, which this wait would otherwise miss.
      const Entry* next = nextLocked();
      u64 wakeNs = next ? next->m_dueNs : ~0ULL;
      // Timers falling due close together are handed over in batches: rather than wake for each
      // of them, the scheduler then sleeps kBatchNs and takes everything due by then, one wake-up
      // of its own and at most one of a callback thread per batch. A timer due more than kBatchNs
      // after the scheduler's last look is not delayed; one due sooner fires at most kBatchNs late.
      if (wakeNs > now && wakeNs - now < kBatchNs) wakeNs = now + kBatchNs;
      if (jobsPending) wakeNs = std::min(wakeNs, now + kGrowAfterNs / 2);
      if (wakeNs == ~0ULL) {
        m_schedCond.wait(lock);
      } else {
        m_schedCond.wait_until(lock, toSteady(wakeNs));
      }
    }
  }

  void callbackMain() {
    pthread_setname_np(pthread_self(), "AsyncTimerCb");
    std::unique_lock<std::mutex> lock(m_jobMutex);
    while (true) {
      ++m_idleCallbackThreads;
      while (m_jobs.empty() && !m_stopping.load(std::memory_order_relaxed)) m_jobCond.wait(lock);
      --m_idleCallbackThreads;
      if (m_stopping.load(std::memory_order_relaxed)) return;
      ++m_drainingThreads;
      while (!m_jobs.empty()) {
        // One job at a time: a job left queued can still be taken by another thread if this
        // callback turns out to be slow. (The lock is uncontended while one thread drains.)
        Job job = m_jobs.front();
        m_jobs.pop_front();
        lock.unlock();
        job.m_callback(job.m_cookie);
        if (job.m_periodic) job.m_periodic->m_running.store(false, std::memory_order_release);
        lock.lock();
        ++m_completedJobs;
        if (m_stopping.load(std::memory_order_relaxed)) {
          --m_drainingThreads;
          return;
        }
      }
      --m_drainingThreads;
    }
  }

  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping.store(true, std::memory_order_relaxed);
      threads.swap(m_threads);
      m_schedCond.notify_all();
    }
    {
      std::lock_guard<std::mutex> jobs(m_jobMutex);
      m_jobCond.notify_all();
    }
    for (std::thread& t : threads) t.join();
    // Threads started after the swap (the scheduler growing the pool) are joined here.
    std::vector<std::thread> late;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      late.swap(m_threads);
    }
    {
      std::lock_guard<std::mutex> jobs(m_jobMutex);
      m_jobCond.notify_all();
    }
    for (std::thread& t : late) t.join();
  }
};

Timer::Timer() : m_impl(new Impl()) {
  Tweaks* tweaks = Tweaks::instance();
  m_impl->m_initialCallbackThreads = tweaks->uintValInRange(
      "t_TimerCallbackThreads", DefaultTweakValue<unsigned int>(true, 4), 1, kMaxCallbackThreads);
  m_impl->m_maxCallbackThreads = std::max<u32>(
      m_impl->m_initialCallbackThreads,
      tweaks->uintValInRange("t_TimerMaxCallbackThreads", DefaultTweakValue<unsigned int>(true, 32), 1,
                             kMaxCallbackThreads));
}

Timer::~Timer() {
  m_impl->stop();
  delete m_impl;
}

void Timer::init() {
  Impl::StartProblems problems;
  {
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    m_impl->startLocked(problems);
  }
  problems.report();
}

void timer_internal::limitCallbackThreadStarts(Timer& timer, u32 starts) {
  std::lock_guard<std::mutex> lock(timer.m_impl->m_mutex);
  timer.m_impl->m_callbackStartsLeft = static_cast<s64>(starts);
}

u64 Timer::getTimestampNano() { return monotonicNs(); }
u64 Timer::getTimestampMicro() { return monotonicNs() / 1000ULL; }
u64 Timer::getTimestampMs() { return monotonicNs() / 1000000ULL; }
u64 Timer::getClockMs() { return monotonicNs() / 1000000ULL; }

u64 Timer::getLastTimestampMs_Inaccurate(bool update) {
  u64 last = m_impl->m_lastTimestampMs.load(std::memory_order_relaxed);
  if (update || last == 0) {
    last = getTimestampMs();
    m_impl->m_lastTimestampMs.store(last, std::memory_order_relaxed);
  }
  return last;
}

void Timer::addTimer(Callback callback, Cookie cookie, u32 ms, bool oneShot) {
  if (!callback) return;
  m_impl->add(callback, cookie, ms, oneShot);
}

u64 Timer::getCurentThreadTickCount() { return __rdtsc(); }

u64 Timer::getCurentProcessTickCount() {
  // The process's CPU time, in the same unit as the thread tick count.
  const long double ns = static_cast<long double>(clockNs(CLOCK_PROCESS_CPUTIME_ID));
  return static_cast<u64>(ns * static_cast<long double>(ticksPerSecond()) / 1e9L);
}

void Timer::setRealClockTime(u64 ms) {
  const s64 systemMs = static_cast<s64>(clockNs(CLOCK_REALTIME) / 1000000ULL);
  m_impl->m_realClockOffsetMs.store(static_cast<s64>(ms) - systemMs, std::memory_order_relaxed);
}

u64 Timer::getRealTimestampMs() {
  const s64 systemMs = static_cast<s64>(clockNs(CLOCK_REALTIME) / 1000000ULL);
  return static_cast<u64>(systemMs + m_impl->m_realClockOffsetMs.load(std::memory_order_relaxed));
}

u64 Timer::getJiffies() { return getTimestampMs() / (1000 / JIFFIES_PER_SEC); }

bool Timer::utcStringToTm(const std::string& text, tm& out) {
  // "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS", nothing before or after.
  if (text.size() != 19) return false;
  static const char kShape[] = "dddd-dd-dd?dd:dd:dd";
  for (size_t i = 0; i < 19; ++i) {
    const char c = text[i];
    if (kShape[i] == 'd') {
      if (c < '0' || c > '9') return false;
    } else if (kShape[i] == '?') {
      if (c != ' ' && c != 'T') return false;
    } else if (c != kShape[i]) {
      return false;
    }
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = 0; i < len; ++i) v = v * 10 + (text[pos + i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const int monthDays = kDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0);
  if (day > monthDays || hour > 23 || minute > 59 || second > 60) return false;
  tm result{};
  result.tm_year = year - 1900;
  result.tm_mon = month - 1;
  result.tm_mday = day;
  result.tm_hour = hour;
  result.tm_min = minute;
  result.tm_sec = second;
  result.tm_isdst = 0;
  const s64 days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  result.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  result.tm_yday = static_cast<int>(days - daysFromCivil(year, 1, 1));
  out = result;
  return true;
}

u64 Timer::getThreadCpuTimeNs() { return clockNs(CLOCK_THREAD_CPUTIME_ID); }

u64 Timer::ticksPerSecond() {
  // Measured once against the monotonic clock over 20 ms; later callers read the result.
  static const u64 s_ticksPerSecond = [] {
    const u64 ns0 = monotonicNs();
    const u64 t0 = __rdtsc();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const u64 t1 = __rdtsc();
    const u64 ns1 = monotonicNs();
    const u64 elapsedNs = std::max<u64>(1, ns1 - ns0);
    return static_cast<u64>(static_cast<long double>(t1 - t0) * 1e9L / static_cast<long double>(elapsedNs));
  }();
  return s_ticksPerSecond;
}

size_t Timer::callbackThreadCount() {
  std::lock_guard<std::mutex> jobs(m_impl->m_jobMutex);
  return m_impl->m_callbackThreads;
}

size_t Timer::pendingTimers() {
  std::lock_guard<std::mutex> lock(m_impl->m_mutex);
  return m_impl->pendingLocked();
}

bool TimeCounter::peekAndUpdate() {
  const u64 now = Singleton<ITimer, Timer>::instance()->getTimestampMs();
  if (m_lastTime == 0 || now - m_lastTime >= m_msBetweenHits) {
    m_lastTime = now;
    return true;
  }
  return false;
}
