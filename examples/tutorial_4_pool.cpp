// Tutorial step 4: a pool. AsyncTaskActiveRunner starts four runner tasks that take actions from
// one queue; each action here runs its blocking part on an async-over-thread worker, so a runner
// parks while its job runs and the others go on. The pool owns every action it is given and
// sets the action's future, from its dispatch thread, to the code the action finished with.
#include <iostream>
#include <vector>

#include "AsyncOverThread.h"
#include "AsyncTaskActiveRunner.h"
#include "AsyncTaskPriority.h"
#include "TrackedAlloc.h"

class SumJob : public AsyncThreadWrapper_base {
 public:
  explicit SumJob(u64 n) : m_n(n) {}
  RcStatus execSync() override {  // on a worker thread
    for (u64 i = 1; i <= m_n; ++i) m_sum += i * i;
    return m_sum != 0 ? RC_SUCCESS : RC_ERROR;
  }
  u64 m_n;
  u64 m_sum = 0;
};

// One action of the pool: hands its job to a worker. The runner's task parks (RC_WAIT) and is
// resumed with the job's code, which becomes the future's value.
class SumAction : public IRunnerAction {
 public:
  explicit SumAction(u64 n) : m_job(n) {}
  RcStatus run(AsyncTask* task) override {
    return AsyncOverThreadRunnerDummyObj::instance()->run(task, &m_job);
  }

 private:
  SumJob m_job;
};

int main() {
  const u32 kRunners = 4;
  std::vector<FutureStatus> results;
  {
    AsyncTaskActiveRunner pool(kRunners, Normal, 1);
    for (u64 i = 0; i < 20; ++i)
      results.push_back(pool.run(ASYNC_NEW(SumAction, "SumAction", 100000 * (i + 1)), 0));
    size_t succeeded = 0;
    for (FutureStatus& result : results) {
      RcStatus rc = RC_ERROR;
      result.get(rc);  // an ordinary thread may block on a future
      succeeded += rc == RC_SUCCESS;
    }
    std::cout << kRunners << " runners finished " << succeeded << " of " << results.size() << " jobs"
              << std::endl;
    if (succeeded != results.size()) return 1;
  }  // the destructor stops the runners once everything queued has run
  return 0;
}
