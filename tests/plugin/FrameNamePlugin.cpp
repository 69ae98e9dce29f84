// A small library that the frame-name tests load with dlopen and unload with dlclose: its frames
// are named by its own literal, whose text goes away with the library.
#include <atomic>

#include "AsyncCallBack.h"
#include "AsyncFrame.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "OneStepFrame.h"
#include "TrackedAlloc.h"

namespace {

const char* const kFrameName = "RcStatus PluginWork::run(AsyncTask*, AsyncFrame*)";

class PluginWork {
 public:
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<PluginWork>::create(frame, this, &PluginWork::run, kFrameName);
    return runOneStep(task, frame, m_done);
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

// A frame named by the given text, not started; for programs that are not linked with the task
// library, which delete it with pluginDeleteFrame.
__attribute__((visibility("default"))) AsyncFrame* pluginCreateFrameNamed(const char* name) {
  return AsyncFrameCallback<PluginWork>::create(nullptr, &g_work, &PluginWork::run, name);
}

__attribute__((visibility("default"))) void pluginDeleteFrame(AsyncFrame* frame) { ASYNC_DELETE(frame); }

__attribute__((visibility("default"))) bool pluginFrameNameIsPermanent(const AsyncFrame* frame) {
  return frame->isNamePermanent();
}

__attribute__((visibility("default"))) const char* pluginFrameNameText(const AsyncFrame* frame) {
  return frame->getNameText();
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
