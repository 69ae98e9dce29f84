// Tutorial step 3: blocking work off the dispatch thread. A task reads a file with pread on an
// async-over-thread worker: the action's execSync() runs on the worker, the task parks until it
// has finished and resumes with its code. Meanwhile the dispatch thread serves other tasks.
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "AsyncCallBack.h"
#include "AsyncOverThread.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSync.h"

// The blocking part. It runs on a worker thread with no task: it touches only its own fields.
class ReadFile : public AsyncThreadWrapper_base {
 public:
  explicit ReadFile(std::string path) : m_path(std::move(path)) {}
  RcStatus execSync() override {
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return RC_IO_ERROR;
    char buffer[4096];
    ssize_t n;
    while ((n = ::pread(fd, buffer, sizeof buffer, off_t(m_bytes))) > 0) m_bytes += u64(n);
    ::close(fd);
    return n < 0 ? RC_IO_ERROR : RC_SUCCESS;
  }
  std::string m_path;
  u64 m_bytes = 0;
};

class Reader {
 public:
  Reader(ReadFile* action, AsyncTaskSem* done) : m_action(action), m_done(done) {}

  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<Reader>::create(frame, this, &Reader::run,
                                               "RcStatus Reader::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          guard.setState(1);
          // A child frame that waits for the action: its code, or RC_WAIT while it runs.
          guard.execute(AsyncOverThreadRunnerDummyObj::instance()->run(task, m_action));
          break;
        case 1:
          std::cout << "read " << m_action->m_path << ": " << rcStatusName(guard.getRc()) << ", "
                    << m_action->m_bytes << " bytes" << std::endl;
          m_done->increment(1, nullptr);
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
  ReadFile* m_action;  // must stay alive until its future is set; the bridge does not delete it
  AsyncTaskSem* m_done;
};

int main(int, char** argv) {
  AsyncTaskSem done(Normal, 0);
  ReadFile action(argv[0]);  // this program's own file
  Reader reader(&action, &done);
  AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(
      AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
      AsyncFrameCallback<Reader>::create(nullptr, &reader, &Reader::run,
                                         "RcStatus Reader::run(AsyncTask*, AsyncFrame*)"));
  done.decrementSync();
  return action.m_bytes > 0 ? 0 : 1;
}
