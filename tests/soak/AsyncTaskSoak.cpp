// asynctask-soak: a randomized soak of the whole library.
//   asynctask-soak [--seconds N] [--seed S] [--tasks N] [--threads N]
// Keeps --tasks live tasks on all three classes, each running a few random operations of every
// family, while --threads ordinary threads run the families' thread-side operations (releases,
// cancellations, Sync calls, object churn). Invariants are checked as it runs and at the end; a
// broken one is printed with the seed, which replays the same random choices. A watchdog dumps
// every task's frame and fails the run when no operation completes for 10 s.
// Exit status 0 when every invariant held.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "AsyncTask.h"
#include "AsyncTaskDiagnostics.h"
#include "AsyncTaskTracker.h"
#include "Log.h"
#include "MemShield.h"
#include "SoakFamilies.h"
#include "Tweaks.h"

namespace soak {
namespace {

const u64 kWatchdogMs = 10000;

struct Options {
  u64 seconds = 30;
  u64 seed = 0;
  bool seedGiven = false;
  u64 tasks = 10000;
  u64 threads = 4;
};

bool parseNumber(const char* text, u64& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return false;
  out = value;
  return true;
}

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    u64* target = nullptr;
    if (arg == "--seconds") target = &options.seconds;
    if (arg == "--seed") target = &options.seed;
    if (arg == "--tasks") target = &options.tasks;
    if (arg == "--threads") target = &options.threads;
    if (!target || i + 1 >= argc || !parseNumber(argv[i + 1], *target)) {
      std::fprintf(stderr, "usage: %s [--seconds N] [--seed S] [--tasks N] [--threads N]\n", argv[0]);
      return false;
    }
    if (target == &options.seed) options.seedGiven = true;
    ++i;
  }
  if (options.tasks == 0) options.tasks = 1;
  return true;
}

u64 steadyMs() {
  return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
}

u64 residentBytes() {
  std::ifstream statm("/proc/self/statm");
  u64 size = 0;
  u64 resident = 0;
  statm >> size >> resident;
  return resident * static_cast<u64>(::sysconf(_SC_PAGESIZE));
}

u64 trackedBytes() {
  u64 total = 0;
  for (const auto& entry : MemShield::instance()->snapshot()) total += entry.second.m_liveBytes;
  return total;
}

std::string mib(u64 bytes) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

// Counts the library's soft assertions (and its error lines) while the soak runs.
class AssertCounter : public ILogSink {
 public:
  void write(const LogRecord& record) override {
    if (record.m_level == AssertLevel) {
      ++m_asserts;
      if (m_asserts <= 20) Soak::get().fail("soft assertion: " + record.m_function + ":" + record.m_text);
    } else if (record.m_level <= ErrorLevel) {
      ++m_errors;
    }
  }
  u64 m_asserts = 0;
  u64 m_errors = 0;
};

class Run {
 public:
  Run(const Options& options, FamilyList& families) : m_options(options), m_families(families) {
    for (size_t i = 0; i < m_families.size(); ++i) m_families[i]->m_stats.m_index = static_cast<int>(i);
    for (auto& family : m_families) {
      Rng probe(0);
      TaskOp* op = family->newTaskOp(Normal, probe);
      if (!op) continue;
      delete op;
      for (u32 i = 0; i < family->taskWeight(); ++i) m_taskFamilies.push_back(family.get());
    }
  }

  // Runs the load for `seconds`, then winds down until every task has ended. False when the
  // watchdog fired.
  bool phase(u64 seconds, u64 tasks, bool measured) {
    Soak& s = Soak::get();
    s.m_stopping.store(false);
    m_phaseEnd = steadyMs() + seconds * 1000;
    std::thread feeder([&] { feed(tasks); });
    std::vector<std::thread> workers;
    for (u64 i = 0; i < m_options.threads; ++i) workers.emplace_back([&] { work(); });
    const u64 start = steadyMs();
    bool midTaken = !measured;
    bool ok = true;
    while (steadyMs() < m_phaseEnd) {
      ok = watch() && ok;
      if (!ok) break;
      if (!midTaken && steadyMs() >= start + seconds * 500) {
        m_rssMid = residentBytes();
        midTaken = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (measured) m_rssEnd = residentBytes();
    s.m_stopping.store(true);
    feeder.join();
    // Workers finish their current operation; the watchdog keeps watching meanwhile.
    while (ok && m_workersDone.load() < workers.size()) {
      ok = watch();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& w : workers) {
      // A worker stuck in a blocking call is left behind: the run is over anyway.
      if (ok) {
        w.join();
      } else {
        w.detach();
      }
    }
    if (!ok) return false;
    m_workersDone.store(0);
    // Release whatever the tasks still wait for until none is left.
    while (s.m_liveTasks.load() > 0) {
      for (auto& family : m_families) family->wake();
      if (!watch()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void sample() {
    const u64 tracked = trackedBytes();
    if (tracked > m_peakTracked) m_peakTracked = tracked;
  }

  // One watchdog look: false (after the dump) when nothing completed for kWatchdogMs.
  bool watch() {
    const u64 now = steadyMs();
    const u64 progress = Soak::get().m_progress.load();
    if (progress != m_lastProgress || m_lastProgressMs == 0) {
      m_lastProgress = progress;
      m_lastProgressMs = now;
    }
    if (now - m_lastSampleMs >= 100) {
      sample();
      m_lastSampleMs = now;
    }
    if (now - m_lastProgressMs < kWatchdogMs) return true;
    dump();
    return false;
  }

  void dump() {
    Soak& s = Soak::get();
    std::fprintf(stderr,
                 "soak: WATCHDOG (seed %" PRIu64 "): no operation completed for %" PRIu64
                 " s; live tasks %" PRId64 "; every task's frame follows\n",
                 s.m_seed, kWatchdogMs / 1000, static_cast<s64>(s.m_liveTasks.load()));
    // The tracker's own report (it lists frames only for a period in which tasks used CPU) ...
    Logger::instance()->setStderrLevel(InfoLevel);
    for (int p = 0; p < 3; ++p) {
      DynamicTweaks::instance()->t_printAsyncTaskFrames.store(true);
      AsyncTaskControlPriority::getControl(static_cast<AsyncTaskPriority>(p))
          ->getTracker()
          ->printCpuUsageString();
    }
    Logger::instance()->setStderrLevel(WarnLevel);
    DynamicTweaks::instance()->t_printAsyncTaskFrames.store(false);
    // ... and every registered task's top frame, read the way the tracker reads it: a task whose
    // lock is taken is shown as running rather than waited for.
    for (int p = 0; p < 3; ++p) {
      AsyncTaskTracker* tracker =
          AsyncTaskControlPriority::getControl(static_cast<AsyncTaskPriority>(p))->getTracker();
      std::fprintf(stderr, "soak: class %d: %zu tasks\n", p, tracker->taskCount());
      tracker->forEachTask([this](AsyncTask* task) {
        std::string frameName;
        u32 state = 0;
        if (task->tryGetCurrentFrameNameAndState(frameName, state)) {
          const u32 index = state - kOpStateBase;
          std::fprintf(stderr, "soak:   task %p frame %s state %u%s%s\n", static_cast<void*>(task),
                       frameName.c_str(), state, index < m_families.size() ? " in " : "",
                       index < m_families.size() ? m_families[index]->name() : "");
        } else {
          std::fprintf(stderr, "soak:   task %p running\n", static_cast<void*>(task));
        }
      });
    }
    // The task dump: where each task waits and its whole frame stack.
    std::fprintf(stderr, "%s\n", AsyncTaskDiagnostics::dumpText().c_str());
    s.fail("watchdog: no operation completed for 10 s");
  }

  u64 m_rssMid = 0;
  u64 m_rssEnd = 0;
  u64 m_peakTracked = 0;

 private:
  // Keeps the live tasks at `tasks`, each with one to six random operations.
  void feed(u64 tasks) {
    Soak& s = Soak::get();
    Rng rng(s.nextSeed());
    while (!s.m_stopping.load()) {
      int started = 0;
      while (s.m_liveTasks.load() < static_cast<s64>(tasks) && started < 512 && !s.m_stopping.load()) {
        const AsyncTaskPriority p = rng.priority();
        std::vector<TaskOp*> ops;
        const u64 count = 1 + rng.below(6);
        for (u64 i = 0; i < count; ++i)
          ops.push_back(m_taskFamilies[rng.below(m_taskFamilies.size())]->newTaskOp(p, rng));
        startTask(p, std::move(ops));
        ++started;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void work() {
    Soak& s = Soak::get();
    Rng rng(s.nextSeed());
    while (!s.m_stopping.load()) {
      Family* family = m_families[rng.below(m_families.size())].get();
      if (family->threadOp(rng)) {
        s.m_progress.fetch_add(1);
      }
      if (rng.chance(50)) std::this_thread::sleep_for(std::chrono::microseconds(rng.below(500)));
    }
    m_workersDone.fetch_add(1);
  }

  const Options& m_options;
  FamilyList& m_families;
  std::vector<Family*> m_taskFamilies;
  std::atomic<size_t> m_workersDone{0};
  u64 m_phaseEnd = 0;
  u64 m_lastProgress = 0;
  u64 m_lastProgressMs = 0;
  u64 m_lastSampleMs = 0;
};

// Tracked allocations alive now beyond those of the baseline, by name; empty when none.
std::string leaksSince(const std::map<std::string, MemShield::NameStats>& baseline) {
  std::string out;
  for (const auto& entry : MemShield::instance()->snapshot()) {
    u64 before = 0;
    auto it = baseline.find(entry.first);
    if (it != baseline.end()) before = it->second.m_liveCount;
    if (entry.second.m_liveCount > before)
      out += " " + entry.first + " x" + std::to_string(entry.second.m_liveCount - before);
  }
  return out;
}

int runSoak(const Options& options) {
  Soak& s = Soak::get();
  s.m_seed = options.seed;
  std::printf("asynctask-soak: seed %" PRIu64 " (replay with --seed %" PRIu64 "), %" PRIu64 " s, %" PRIu64
              " live tasks, %" PRIu64 " threads\n",
              options.seed, options.seed, options.seconds, options.tasks, options.threads);
  std::fflush(stdout);

  auto counter = std::make_shared<AssertCounter>();
  Logger::instance()->addSink(counter, ErrorLevel);

  // Never destroyed: after a failed run tasks may still be parked on the families' objects.
  FamilyList& families = *new FamilyList;
  addSyncFamilies(families);
  addBridgeFamilies(families);
  // A failed attempt of a retry loop waits a second by default: far too long for a soak.
  Tweaks::instance()->set("t_executorWithRetriesErrorWaitMs", "2");
  addPoolFamilies(families);
  Run run(options, families);

  // A short warm-up builds the process-wide parts (controls, pools, timers) before the baseline.
  bool ok = run.phase(1, 100, false);
  const auto baseline = MemShield::instance()->snapshot();
  const u64 rssStart = residentBytes();
  const u64 startMs = steadyMs();
  if (ok) ok = run.phase(options.seconds, options.tasks, true);
  const u64 elapsedMs = steadyMs() - startMs;

  if (ok) {
    for (auto& family : families) family->finalCheck();
    SOAK_CHECK(s.m_parks.load() == s.m_resumes.load(), "parked " + std::to_string(s.m_parks.load()) +
                                                           " times but resumed " +
                                                           std::to_string(s.m_resumes.load()));
    SOAK_CHECK(s.m_tasksStarted.load() == s.m_tasksEnded.load(), "tasks started and ended differ");
    // Tasks delete themselves on their dispatch threads: give the last ones a moment.
    std::string leaks = leaksSince(baseline);
    for (int i = 0; i < 100 && !leaks.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      leaks = leaksSince(baseline);
    }
    SOAK_CHECK(leaks.empty(), "tracked allocations of the run still alive:" + leaks);
  }
  const u64 rssFinal = residentBytes();
  const u64 rssMid = run.m_rssMid;
  const u64 rssEnd = run.m_rssEnd;
  // Resident memory must level off: over the second half of a long run it grows by less than 5%.
  const bool longRun = options.seconds >= 60;
  if (ok && longRun && rssMid > 0) {
    SOAK_CHECK(rssEnd * 100 < rssMid * 105,
               "resident memory grew from " + mib(rssMid) + " to " + mib(rssEnd) + " over the second half");
  }
  Logger::instance()->removeSink(counter);

  std::printf("asynctask-soak summary (seed %" PRIu64 ", %.1f s)\n", options.seed,
              static_cast<double>(elapsedMs) / 1000.0);
  std::printf("  %-24s %12s %10s %12s\n", "family", "operations", "time-outs", "cancels");
  u64 totalOps = 0;
  for (auto& family : families) {
    totalOps += family->m_stats.m_ops.load();
    std::printf("  %-24s %12" PRIu64 " %10" PRIu64 " %12" PRIu64 "\n", family->name(),
                family->m_stats.m_ops.load(), family->m_stats.m_timeouts.load(),
                family->m_stats.m_cancels.load());
  }
  std::printf("  operations %" PRIu64 " (%.0f/s), tasks %" PRIu64 " (early ends %" PRIu64 "), parks %" PRIu64
              ", resumes %" PRIu64 "\n",
              totalOps,
              elapsedMs ? static_cast<double>(totalOps) * 1000.0 / static_cast<double>(elapsedMs) : 0.0,
              s.m_tasksStarted.load(), s.m_earlyEnds.load(), s.m_parks.load(), s.m_resumes.load());
  std::printf("  peak live tasks %" PRId64 ", peak tracked memory %s\n",
              static_cast<s64>(s.m_peakLiveTasks.load()), mib(run.m_peakTracked).c_str());
  std::printf("  resident memory: start %s, middle %s, end %s, after wind-down %s%s\n", mib(rssStart).c_str(),
              mib(rssMid).c_str(), mib(rssEnd).c_str(), mib(rssFinal).c_str(),
              longRun ? "" : " (growth checked on runs of 60 s or more)");
  std::printf("  soft assertions %" PRIu64 ", error lines %" PRIu64 "\n", counter->m_asserts,
              counter->m_errors);
  const size_t failures = s.failureCount();
  if (failures == 0 && ok) {
    std::printf("asynctask-soak: PASSED (seed %" PRIu64 ")\n", options.seed);
    return 0;
  }
  std::printf("asynctask-soak: FAILED (seed %" PRIu64 "): %zu broken invariant(s)\n", options.seed, failures);
  for (const std::string& text : s.failures()) std::printf("  %s\n", text.c_str());
  return 1;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
  soak::Options options;
  if (!soak::parseOptions(argc, argv, options)) return 2;
  if (!options.seedGiven)
    options.seed = (static_cast<u64>(std::random_device()()) << 32) ^ std::random_device()();
  const int rc = soak::runSoak(options);
  std::fflush(stdout);
  // Parked tasks of a failed run may hold the library's objects: leave without tearing down.
  std::_Exit(rc);
}
