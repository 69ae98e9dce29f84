// Tutorial step 4: a pool. Four runner tasks share a list of jobs: each takes the next job, runs
// its blocking part on an async-over-thread worker and takes another, until none is left. All
// runners are tasks of the Normal class, so the list needs no lock (one dispatch thread runs
// them); the number of runners bounds how many jobs are in progress at once.
#include <iostream>
#include <memory>
#include <vector>

#include "AsyncCallBack.h"
#include "AsyncOverThread.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSync.h"

class SumJob : public AsyncThreadWrapper_base {
 public:
  explicit SumJob(u64 n) : m_n(n) {}
  RcStatus execSync() override {  // on a worker thread
    for (u64 i = 1; i <= m_n; ++i) m_sum += i * i;
    return RC_SUCCESS;
  }
  u64 m_n;
  u64 m_sum = 0;
};

class Pool {
 public:
  Pool(std::vector<std::unique_ptr<SumJob>>* jobs, AsyncTaskSem* runnersDone)
      : m_jobs(jobs), m_runnersDone(runnersDone) {}

  RcStatus runner(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<Pool>::create(frame, this, &Pool::runner,
                                             "RcStatus Pool::runner(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          if (m_next == m_jobs->size()) {  // nothing left: this runner ends
            m_runnersDone->increment(1, nullptr);
            guard.setState(ASYNC_FRAME_STATE__END);
            guard.execute(RC_SUCCESS);
            break;
          }
          guard.setState(1);
          guard.execute(AsyncOverThreadRunnerDummyObj::instance()->run(task, (*m_jobs)[m_next++].get()));
          break;
        case 1:
          ++m_finished;
          guard.setState(ASYNC_FRAME_STATE__INIT);  // the next job
          break;
        case ASYNC_FRAME_STATE__END:
          break;
      }
    }
    return guard.getRc();
  }

  size_t m_finished = 0;

 private:
  std::vector<std::unique_ptr<SumJob>>* m_jobs;
  size_t m_next = 0;
  AsyncTaskSem* m_runnersDone;
};

int main() {
  const int kRunners = 4;
  std::vector<std::unique_ptr<SumJob>> jobs;
  for (u64 i = 0; i < 20; ++i) jobs.emplace_back(new SumJob(100000 * (i + 1)));
  AsyncTaskSem runnersDone(Normal, 0);
  Pool pool(&jobs, &runnersDone);
  for (int r = 0; r < kRunners; ++r) {
    AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(
        AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
        AsyncFrameCallback<Pool>::create(nullptr, &pool, &Pool::runner,
                                         "RcStatus Pool::runner(AsyncTask*, AsyncFrame*)"));
  }
  for (int r = 0; r < kRunners; ++r) runnersDone.decrementSync();
  std::cout << kRunners << " runners finished " << pool.m_finished << " jobs; the last sum is "
            << jobs.back()->m_sum << std::endl;
  return pool.m_finished == jobs.size() ? 0 : 1;
}
