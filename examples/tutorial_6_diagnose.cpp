// Tutorial step 6: when something hangs. A task waits on a semaphore that nobody gives.
//  - The tracker's report lists each task's CPU share; with the dynamic setting
//    t_printAsyncTaskFrames on, it also names the frame and state every task is in. The report is
//    log lines: this program captures them and prints them.
//  - The task dump shows every live task, where it waits and its whole frame stack.
//  - A trace records every step and wake-up, for Perfetto UI.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "AsyncCallBack.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskDiagnostics.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSync.h"
#include "Log.h"
#include "Tweaks.h"

class Stuck {
 public:
  explicit Stuck(AsyncTaskSem* never) : m_never(never) {}

  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<Stuck>::create(frame, this, &Stuck::run,
                                              "RcStatus Stuck::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          guard.setState(7);  // the state the report will show
          guard.execute(m_never->decrement(task, ITimer::NEVER));
          break;
        case 7:
          std::cout << "released with " << rcStatusName(guard.getRc()) << std::endl;
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(guard.getRc());
          break;
        case ASYNC_FRAME_STATE__END:
          break;
      }
    }
    return guard.getRc();
  }

 private:
  AsyncTaskSem* m_never;
};

int main(int argc, char** argv) {
  const std::string tracePath = argc > 1 ? argv[1] : "tutorial_6_trace.json";
  AsyncTaskDiagnostics::startTrace(tracePath);
  auto capture = std::make_shared<LogCaptureSink>();
  Logger::instance()->addSink(capture, InfoLevel);
  AsyncTaskSem never(Normal, 0);
  Stuck stuck(&never);
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(Normal);
  control->createAsyncTask(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
                           AsyncFrameCallback<Stuck>::create(nullptr, &stuck, &Stuck::run,
                                                             "RcStatus Stuck::run(AsyncTask*, AsyncFrame*)"));
  while (never.getWaitersCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The report runs every "t_MemShieldCheckIntervalMs"; here it is asked for once, with frames.
  DynamicTweaks::instance()->t_printAsyncTaskFrames = true;
  capture->clear();
  control->getTracker()->printCpuUsageString();
  DynamicTweaks::instance()->t_printAsyncTaskFrames = false;
  bool named = false;
  for (const std::string& line : capture->textsAt(InfoLevel)) {
    std::cout << "tracker:" << line << std::endl;
    named = named || line.find("Stuck::run") != std::string::npos;
  }
  // The dump: one line per task, with where it waits and its frames, bottom to top.
  const std::string dump = AsyncTaskDiagnostics::dumpText();
  std::cout << dump;
  named = named && dump.find("Stuck::run") != std::string::npos;

  never.cancelAll();  // end the wait (RC_ABORTED) before the semaphore goes away
  while (control->getTracker()->taskCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Logger::instance()->removeSink(capture);
  const bool traced = AsyncTaskDiagnostics::stopTrace() == RC_SUCCESS;
  if (traced) std::cout << "trace written to " << tracePath << " (open it in Perfetto UI)" << std::endl;
  return named && traced ? 0 : 1;
}
