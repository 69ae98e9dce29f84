// A tour of asynctask in one program:
//  1. the infrastructure: a log line, a periodic timer, what the timer saw;
//  2. tasks whose frames call a child frame, yield, and park on a semaphore that an ordinary
//     thread releases, with the tracker's CPU report taken while they are parked;
//  3. an ordinary thread waiting for a task-level operation (decrementSync).
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "AsyncCallBack.h"
#include "AsyncFrame.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSync.h"
#include "AsyncTaskTracker.h"
#include "Log.h"
#include "Timer.h"

namespace {

std::atomic<int> g_ticks{0};
void onTick(ITimer::Cookie) { g_ticks.fetch_add(1); }

// One worker: its outer frame runs a child frame, then reports back through a semaphore.
class Worker {
 public:
  Worker(int id, AsyncTaskSem* gate, AsyncTaskSem* done) : m_id(id), m_gate(gate), m_done(done) {}

  // Outer frame: call the child, then signal completion.
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<Worker>::create(frame, this, &Worker::run,
                                               "RcStatus Worker::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          guard.setState(1);
          guard.execute(crunch(task, nullptr));  // RC_WAIT while the child waits
          break;
        case 1:
          m_result = guard.getRc();
          m_done->increment(1, nullptr);
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(RC_SUCCESS);
          break;
        case ASYNC_FRAME_STATE__END:
          break;
      }
    }
    return guard.getRc();
  }

  // Child frame: a little CPU work per step with a yield between steps, then wait for the gate.
  RcStatus crunch(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<Worker>::create(frame, this, &Worker::crunch,
                                               "RcStatus Worker::crunch(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      const int state = guard.getState();
      if (state == ASYNC_FRAME_STATE__END) break;
      if (state < 10) {
        volatile u64 sink = 0;
        for (int i = 0; i < 20000 * (m_id + 1); ++i) sink = sink + i;
        guard.setState(state + 1);
        guard.yield(RC_SUCCESS);  // let the other workers run
      } else if (state == 10) {
        guard.setState(11);
        guard.execute(m_gate->decrement(task, ITimer::NEVER));  // park until released
      } else {
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(guard.getRc() == RC_SUCCESS ? RC_PARTIAL_SUCCESS : guard.getRc());
      }
    }
    return guard.getRc();
  }

  int m_id;
  AsyncTaskSem* m_gate;
  AsyncTaskSem* m_done;
  std::atomic<int> m_result{-1};
};

}  // namespace

int main() {
  // 1. Infrastructure.
  auto capture = std::make_shared<LogCaptureSink>();
  Logger::instance()->addSink(capture, InfoLevel);
  ASYNC_LOG(LogModuleCommon, WarnLevel, 3) << "demo started (a warning reaches standard error)" << std::endl;
  ITimer* timer = Singleton<ITimer, Timer>::instance();
  const u64 start = timer->getTimestampMs();
  timer->addTimer(&onTick, 0, 20, false);
  while (g_ticks.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::cout << "timer: a 20 ms periodic timer fired " << g_ticks.load() << " times in "
            << (timer->getTimestampMs() - start) << " ms" << std::endl;

  // 2. Tasks: three workers on the Normal dispatch thread.
  AsyncTaskSem gate(Normal, 0), done(Normal, 0);
  std::vector<std::unique_ptr<Worker>> workers;
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(Normal);
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back(new Worker(i, &gate, &done));
    Worker* w = workers.back().get();
    control->createAsyncTask(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
                             AsyncFrameCallback<Worker>::create(
                                 nullptr, w, &Worker::run, "RcStatus Worker::run(AsyncTask*, AsyncFrame*)"));
  }
  while (gate.getWaitersCount() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::cout << "tasks: 3 workers ran 10 steps each, yielding between them, and now wait on a semaphore"
            << std::endl;

  capture->clear();
  control->getTracker()->printCpuUsageString();
  for (const std::string& line : capture->textsAt(InfoLevel)) {
    std::cout << "tracker CPU report (task=share of the dispatch thread):" << line << std::endl;
  }

  std::thread releaser([&gate] { gate.increment(3, nullptr); });  // another thread releases them
  releaser.join();
  for (int i = 0; i < 3; ++i) done.decrementSync();  // an ordinary thread waits for task-level units
  for (auto& w : workers) {
    std::cout << "worker " << w->m_id << " finished; its child frame returned "
              << rcStatusName(w->m_result.load()) << std::endl;
  }
  Logger::instance()->removeSink(capture);
  std::cout << "demo done" << std::endl;
  return 0;
}
