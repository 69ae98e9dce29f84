// ActiveObject: a thread-backed object that queues actions and runs them on its own worker
// threads (started with ThreadWrapper::open). addStatusAction() queues a StatusAction and returns
// the future of its result; a worker calls the action's exec(), which runs execSync() and passes
// its code to setFutureResult(), which sets the future. The service does not own actions: it
// touches an action last when setFutureResult() copies its future to set it, so the action's
// owner may free it once the future is set. The destructor stops and joins the workers; actions
// still queued then are completed with RC_ABORTED.
// addStatusAction() is safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "Defs.h"
#include "Future.h"
#include "ThreadWrapper.h"

class ActiveObject : public ThreadWrapper {
 public:
  class StatusAction {
   public:
    StatusAction() : m_future(false) {}
    virtual ~StatusAction() {}
    // Runs execSync() and delivers its code through setFutureResult().
    virtual void exec();
    virtual u32 deadLockTimeOutSec() { return 0; }
    virtual void setFuture(const FutureStatus& future) { m_future = future; }
    virtual RcStatus execSync() = 0;
    virtual void setFutureResult(RcStatus rc);

   protected:
    FutureStatus m_future;
  };

  ActiveObject(u32 queues, const char* name, bool startStopped, u32 maxQueueSize, bool& flag);
  std::string getTypeName() override;
  ~ActiveObject() override;
  void run() override;
  virtual u32 getAvailableEmptySlots();
  virtual void executingThreadStarted(u32 threadIndex) { (void)threadIndex; }

  FutureStatus addStatusAction(StatusAction* action, u32 flags);
  const std::string& getName() const { return m_name; }
  size_t queuedActions();

 protected:
  // Stops the workers and joins them; called by the destructor, or earlier by a derived class.
  void stopWorkers();

 private:
  // Caller holds m_queueMutex.
  void wakeWorkerIfNeededLocked();

  std::string m_name;
  u32 m_maxQueueSize;
  bool& m_flag;
  std::mutex m_queueMutex;
  std::condition_variable m_queueCond;
  std::deque<StatusAction*> m_queue;
  bool m_stopping;
  u32 m_nextThreadIndex;
  static constexpr int kSpinIterations = 250;
  std::atomic<int> m_spinningWorkers{0};
  std::atomic<size_t> m_queuedCount{0};
  u32 m_sleepingWorkers = 0;
};
