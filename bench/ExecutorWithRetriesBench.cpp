// Executor with retries: what the retry machinery costs around the operation.
//  - RetryAttempt: one retry loop of 100,000 attempts that each fail at once, with the pause
//    setting at 0 ms: per attempt the operation's future, the outcome steps, the pause setting's
//    read and a 0 ms task sleep (a timer registration and a wake-up through the ready queue).
//  - RetryLoop: 1,000,000 loops whose first attempt succeeds at once: per loop the retry frame
//    and its locals, all inside one dispatch of the calling task.
// Both report items_per_second (attempts or loops) and ns_per_item.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "AsyncCallBack.h"
#include "AsyncFrame.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "ExecutorWithRetries.h"
#include "Future.h"
#include "Tweaks.h"

namespace {

constexpr long kAttempts = 100000;
constexpr long kLoops = 1000000;

// A task that runs `loops` retry loops one after the other and sets `done` at the end.
class RetryDriver {
 public:
  RetryDriver(long loops, u32 maxRetries, RcStatus attemptOutcome)
      : m_left(loops), m_maxRetries(maxRetries), m_outcome(attemptOutcome) {}

  FutureStatus start() {
    FutureStatus done = m_done;
    AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(
        AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
        AsyncFrameCallback<RetryDriver>::create(nullptr, this, &RetryDriver::run,
                                                "RcStatus RetryDriver::run(AsyncTask*, AsyncFrame*)"));
    return done;
  }

  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<RetryDriver>::create(frame, this, &RetryDriver::run,
                                                    "RcStatus RetryDriver::run(AsyncTask*, AsyncFrame*)");
    FrameGuard fg(task, frame);
    while (fg.loop()) {
      if (fg.getState() != ASYNC_FRAME_STATE__INIT) continue;
      if (m_left == 0) {
        fg.setState(ASYNC_FRAME_STATE__END);
        fg.execute(RC_SUCCESS);
        // The benchmark thread may drop this driver once the future is set.
        FutureStatus done = m_done;
        done.set(RC_SUCCESS);
        break;
      }
      --m_left;
      const RcStatus outcome = m_outcome;
      fg.execute(m_executor.executeWithRetriesAndAbort(
          task, m_abort, m_maxRetries,
          [outcome] {
            FutureStatus f;
            f.set(outcome);
            return f;
          },
          std::function<void(RcStatus)>()));
    }
    return fg.getRc();
  }

 private:
  ExecutorWithRetries m_executor;
  std::atomic_bool m_abort{false};
  long m_left;
  const u32 m_maxRetries;
  const RcStatus m_outcome;
  FutureStatus m_done;
};

using Clock = std::chrono::steady_clock;

void report(benchmark::State& state, long items, Clock::duration elapsed) {
  state.SetItemsProcessed(state.iterations() * items);
  state.counters["ns_per_item"] = std::chrono::duration<double, std::nano>(elapsed).count() /
                                  static_cast<double>(state.iterations() * items);
}

void RetryAttempt_asynctask(benchmark::State& state) {
  const long attempts = state.range(0);
  Tweaks::instance()->set("t_executorWithRetriesErrorWaitMs", "0");
  Clock::duration elapsed{};
  for (auto _ : state) {
    RetryDriver driver(1, static_cast<u32>(attempts - 1), RC_ERROR);
    const auto begin = Clock::now();
    driver.start().get();
    elapsed += Clock::now() - begin;
  }
  Tweaks::instance()->clear("t_executorWithRetriesErrorWaitMs");
  report(state, attempts, elapsed);
}
BENCHMARK(RetryAttempt_asynctask)
    ->Name("RetryAttempt/asynctask")
    ->Arg(kAttempts)
    ->UseRealTime()
    ->Iterations(3);

void RetryLoop_asynctask(benchmark::State& state) {
  const long loops = state.range(0);
  Clock::duration elapsed{};
  for (auto _ : state) {
    RetryDriver driver(loops, 2, RC_SUCCESS);
    const auto begin = Clock::now();
    driver.start().get();
    elapsed += Clock::now() - begin;
  }
  report(state, loops, elapsed);
}
BENCHMARK(RetryLoop_asynctask)->Name("RetryLoop/asynctask")->Arg(kLoops)->UseRealTime()->Iterations(3);

}  // namespace
