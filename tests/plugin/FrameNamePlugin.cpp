// A small library that the frame-name tests load with dlopen and unload with dlclose: its frames
// are named by its own literal, whose text goes away with the library.
#include <atomic>

#include "AsyncCallBack.h"
#include "AsyncFrame.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"

namespace {

const char* const kFrameName = "RcStatus PluginWork::run(AsyncTask*, AsyncFrame*)";

// One step, then the frame ends; m_done counts the frames that ended.
class PluginWork {
 public:
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<PluginWork>::create(frame, this, &PluginWork::run, kFrameName);
    RcStatus rc;
    {
      FrameGuard guard(task, frame);
      while (guard.loop()) {
        if (guard.getState() == ASYNC_FRAME_STATE__INIT) {
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(RC_SUCCESS);
        }
      }
      rc = guard.getRc();
    }
    if (m_done) m_done->fetch_add(1);
    return rc;
  }
  std::atomic<int>* m_done = nullptr;
};

PluginWork g_work;

}  // namespace

extern "C" {

// The text the plugin's frames are named by.
__attribute__((visibility("default"))) const char* pluginFrameName() { return kFrameName; }

// A frame named by the plugin's literal, not started; the caller deletes it before dlclose.
__attribute__((visibility("default"))) AsyncFrame* pluginCreateFrame() {
  return AsyncFrameCallback<PluginWork>::create(nullptr, &g_work, &PluginWork::run, kFrameName);
}

// Starts one task of the class whose frame, named by the plugin's literal, ends in one step.
__attribute__((visibility("default"))) void pluginStartTask(int priority, std::atomic<int>* done) {
  g_work.m_done = done;
  AsyncTaskControlPriority::getControl(static_cast<AsyncTaskPriority>(priority))
      ->createAsyncTask(
          AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
          AsyncFrameCallback<PluginWork>::create(nullptr, &g_work, &PluginWork::run, kFrameName));
}
}
