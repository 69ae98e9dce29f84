// Scheduling queue under a fairness load: 10,000 managed objects served by 4 worker tasks at
// Normal, each object marked with work 100 times (1,000,000 selections per run). A worker selects
// the least recently served ready object, serves it, releases it, marks it again while it has
// marks left, and yields; with nothing ready it parks in waitForWork.
//
// Figures: selections per second (items/s) and the fairness of the service order: the largest
// spread (most served minus least served object) seen after any selection, and the least and
// most served object at the half-way point. With least-recently-served order the spread stays at
// 1 and every object ends at 100.
//
// No peer: none of the peer libraries has a fair scheduler over registered objects.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "AsyncCallBack.h"
#include "AsyncFrame.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSchedulingQueue.h"
#include "BenchUtil.h"

namespace {

constexpr int kObjects = 10000;
constexpr int kWorkers = 4;
constexpr int kMarksPerObject = 100;
constexpr long kSelections = static_cast<long>(kObjects) * kMarksPerObject;

// Service counts and their spread. Touched only by the worker tasks, which all run on the one
// dispatch thread of Normal, so no lock is needed.
class ServiceLedger {
 public:
  ServiceLedger() : m_served(kObjects, 0), m_objectsWithCount(kMarksPerObject + 1, 0) {
    m_objectsWithCount[0] = kObjects;
  }

  // Counts one service of object i; O(1) amortized.
  int serve(int i) {
    const int before = m_served[i]++;
    --m_objectsWithCount[before];
    ++m_objectsWithCount[before + 1];
    if (before + 1 > m_most) m_most = before + 1;
    while (m_objectsWithCount[m_least] == 0) ++m_least;
    if (m_most - m_least > m_maxSpread) m_maxSpread = m_most - m_least;
    if (++m_total == kSelections / 2) {
      m_leastAtHalf = m_least;
      m_mostAtHalf = m_most;
    }
    return before + 1;
  }

  long total() const { return m_total; }
  int maxSpread() const { return m_maxSpread; }
  int leastAtHalf() const { return m_leastAtHalf; }
  int mostAtHalf() const { return m_mostAtHalf; }
  int leastAtEnd() const { return m_least; }
  int mostAtEnd() const { return m_most; }

 private:
  std::vector<int> m_served;
  std::vector<int> m_objectsWithCount;
  int m_least = 0;
  int m_most = 0;
  int m_maxSpread = 0;
  long m_total = 0;
  int m_leastAtHalf = 0;
  int m_mostAtHalf = 0;
};

class FairnessWorker {
 public:
  FairnessWorker(AsyncTaskSchedulingQueue* queue, ServiceLedger* ledger, int* objects, void* stop,
                 benchutil::Latch* done)
      : m_queue(queue), m_ledger(ledger), m_objects(objects), m_stop(stop), m_done(done) {}

  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<FairnessWorker>::create(
        frame, this, &FairnessWorker::run, "RcStatus FairnessWorker::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      if (guard.getState() == ASYNC_FRAME_STATE__END) {
        m_done->countDown();
        break;
      }
      void* obj = m_queue->selectNextObjectForWork(true);
      if (!obj) {
        guard.execute(static_cast<RcStatus>(m_queue->waitForWork(task)));
        continue;
      }
      if (obj == m_stop) {
        // Handed on, so that the next worker stops too.
        m_queue->releaseObject(obj);
        m_queue->markWorkStatus(obj, true);
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(RC_SUCCESS);
        continue;
      }
      const int served = m_ledger->serve(static_cast<int*>(obj) - m_objects);
      m_queue->releaseObject(obj);
      if (served < kMarksPerObject) m_queue->markWorkStatus(obj, true);
      if (m_ledger->total() == kSelections) m_queue->markWorkStatus(m_stop, true);
      guard.yield(RC_SUCCESS);
    }
    return guard.getRc();
  }

 private:
  AsyncTaskSchedulingQueue* m_queue;
  ServiceLedger* m_ledger;
  int* m_objects;
  void* m_stop;
  benchutil::Latch* m_done;
};

void SchedulingQueue_asynctask(benchmark::State& state) {
  int maxSpread = 0, leastAtHalf = 0, mostAtHalf = 0, leastAtEnd = 0, mostAtEnd = 0;
  for (auto _ : state) {
    AsyncTaskSchedulingQueue queue(Normal);
    std::vector<int> objects(kObjects + 1);
    void* stop = &objects[kObjects];
    for (int i = 0; i < kObjects; ++i) queue.addObject(&objects[i]);
    queue.addObject(stop);
    ServiceLedger ledger;
    benchutil::Latch done(kWorkers);
    // The first mark of every object, from an ordinary thread as a producer would, before the
    // workers start: objects marked late would rightly go before those already served again.
    for (int i = 0; i < kObjects; ++i) queue.markWorkStatus(&objects[i], true);
    std::vector<std::unique_ptr<FairnessWorker>> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back(new FairnessWorker(&queue, &ledger, objects.data(), stop, &done));
      AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(
          AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
          AsyncFrameCallback<FairnessWorker>::create(
              nullptr, workers.back().get(), &FairnessWorker::run,
              "RcStatus FairnessWorker::run(AsyncTask*, AsyncFrame*)"));
    }
    done.wait();
    maxSpread = ledger.maxSpread();
    leastAtHalf = ledger.leastAtHalf();
    mostAtHalf = ledger.mostAtHalf();
    leastAtEnd = ledger.leastAtEnd();
    mostAtEnd = ledger.mostAtEnd();
  }
  state.SetItemsProcessed(state.iterations() * kSelections);
  state.counters["max_spread"] = maxSpread;
  state.counters["least_at_half"] = leastAtHalf;
  state.counters["most_at_half"] = mostAtHalf;
  state.counters["least_at_end"] = leastAtEnd;
  state.counters["most_at_end"] = mostAtEnd;
}
BENCHMARK(SchedulingQueue_asynctask)
    ->Name("SchedulingQueue/asynctask")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace
