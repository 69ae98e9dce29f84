// Diagnostics: the cost per dispatch step of the task dump, the frame profile and the trace, each
// off and on, in the yield ring (1000 tasks x 1000 yields = 1,001,000 steps on the Normal
// dispatch thread per iteration), side by side; and the time to write the trace of one ring.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "AsyncCallBack.h"
#include "AsyncFrame.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskDiagnostics.h"
#include "AsyncTaskPriority.h"
#include "BenchUtil.h"
#include "Tweaks.h"

namespace {

const int kDiagRingTasks = 1000;
const int kDiagRingYields = 1000;
const double kDiagRingSteps = static_cast<double>(kDiagRingTasks) * (kDiagRingYields + 1);

// One ring: creates the tasks and waits until every one has ended.
void runDiagRing(benchutil::YieldingTask& obj, benchutil::Latch& latch) {
  benchutil::runTasks(&obj, &latch, kDiagRingTasks);
}

std::string benchTracePath() { return "/tmp/asynctask_bench_trace_" + std::to_string(::getpid()) + ".json"; }

enum DiagMode { DIAG_OFF, DIAG_DUMP, DIAG_PROFILE, DIAG_TRACE };

void DiagYieldRing(benchmark::State& state, DiagMode mode) {
  benchutil::Latch latch(kDiagRingTasks);
  benchutil::YieldingTask obj(&latch, kDiagRingYields);
  if (mode == DIAG_PROFILE) AsyncTaskDiagnostics::setFrameProfile(true);
  // Enough room that the ring keeps every event of one iteration.
  if (mode == DIAG_TRACE) Tweaks::instance()->set("t_TraceBufferEvents", "2100000");
  double traceWriteSeconds = 0;
  double ringSeconds = 0;
  for (auto _ : state) {
    if (mode == DIAG_TRACE) {
      state.PauseTiming();
      AsyncTaskDiagnostics::startTrace(benchTracePath());
      state.ResumeTiming();
    }
    std::atomic<bool> stop{false};
    std::thread dumper;
    if (mode == DIAG_DUMP) {
      // A dump every 10 ms while the ring runs.
      dumper = std::thread([&stop] {
        while (!stop.load()) {
          benchmark::DoNotOptimize(AsyncTaskDiagnostics::dumpText());
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    }
    const auto ringStart = std::chrono::steady_clock::now();
    runDiagRing(obj, latch);
    ringSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - ringStart).count();
    if (mode == DIAG_DUMP) {
      stop.store(true);
      dumper.join();
    }
    if (mode == DIAG_TRACE) {
      state.PauseTiming();
      const auto start = std::chrono::steady_clock::now();
      AsyncTaskDiagnostics::stopTrace();
      traceWriteSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::remove(benchTracePath().c_str());
      state.ResumeTiming();
    }
  }
  if (mode == DIAG_PROFILE) AsyncTaskDiagnostics::setFrameProfile(false);
  if (mode == DIAG_TRACE) {
    Tweaks::instance()->clear("t_TraceBufferEvents");
    state.counters["trace_write_s"] = traceWriteSeconds / static_cast<double>(state.iterations());
  }
  state.counters["ns_per_step"] =
      ringSeconds * 1e9 / (kDiagRingSteps * static_cast<double>(state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDiagRingSteps));
}

BENCHMARK_CAPTURE(DiagYieldRing, off, DIAG_OFF)
    ->Name("DiagYieldRing/off")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(DiagYieldRing, dump, DIAG_DUMP)
    ->Name("DiagYieldRing/dump_every_10ms")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(DiagYieldRing, profile, DIAG_PROFILE)
    ->Name("DiagYieldRing/frame_profile")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(DiagYieldRing, trace, DIAG_TRACE)
    ->Name("DiagYieldRing/trace")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
