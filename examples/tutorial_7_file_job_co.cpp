// Tutorial step 7: asynctask-copy's per-file job, as a coroutine frame beside its hand-written
// form. Each copies this program's own file into a new directory one segment per step: a step
// takes a unit of the segment semaphore, runs on an async-over-thread worker under an
// ExecutorWithRetries (the first attempt of every file's first step fails with RC_IO_ERROR and is
// retried) and gives the unit back. The last step renames the finished temporary into place. The
// program checks both copies against the source, then removes its directory.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "AsyncCallBack.h"
#include "AsyncCoroutine.h"
#include "AsyncOverThread.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSync.h"
#include "ExecutorWithRetries.h"
#include "Tweaks.h"

// The blocking part (step 3): one step of one file's copy, on a worker thread. Both files are
// opened relative to their directory's descriptor, never through a link; the copy is written
// under a temporary name and renamed to its final name only once complete. A failure for good
// sets m_failed and still answers RC_SUCCESS: the executor retries every other code (step 5).
class CopyStep : public AsyncThreadWrapper_base {
 public:
  static const u64 kSegment = 16 * 1024;
  CopyStep(int srcDir, std::string srcName, int dstDir, std::string name)
      : m_srcDir(srcDir),
        m_srcName(std::move(srcName)),
        m_dstDir(dstDir),
        m_name(std::move(name)),
        m_tmpName("." + m_name + ".tmp"),
        m_buffer(kSegment) {}
  ~CopyStep() override {
    if (m_src >= 0) ::close(m_src);
    if (m_dst >= 0) ::close(m_dst);
    if (m_dst >= 0 && !m_done) ::unlinkat(m_dstDir, m_tmpName.c_str(), 0);
  }

  RcStatus execSync() override {
    if (m_src < 0) {
      m_src = ::openat(m_srcDir, m_srcName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (m_src < 0 || ::fstat(m_src, &st) != 0) return failed();
      m_size = u64(st.st_size);
      m_dst =
          ::openat(m_dstDir, m_tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (m_dst < 0) return failed();
    }
    if (!m_failedOnce) {  // a transient fault: the executor runs the step again after its pause
      m_failedOnce = true;
      return RC_IO_ERROR;
    }
    if (m_offset < m_size) {
      const ssize_t n = ::pread(m_src, m_buffer.data(), kSegment, off_t(m_offset));
      if (n <= 0 || ::pwrite(m_dst, m_buffer.data(), size_t(n), off_t(m_offset)) != n) return failed();
      m_offset += u64(n);
      ++m_steps;
      if (m_offset < m_size) return RC_SUCCESS;
    }
    if (::renameat(m_dstDir, m_tmpName.c_str(), m_dstDir, m_name.c_str()) != 0) return failed();
    m_done = true;
    return RC_SUCCESS;
  }

  bool m_done = false;
  bool m_failed = false;
  int m_steps = 0;

 private:
  RcStatus failed() {
    m_failed = true;
    return RC_SUCCESS;
  }
  int m_srcDir;
  std::string m_srcName;
  int m_dstDir;
  std::string m_name, m_tmpName;
  std::vector<char> m_buffer;
  int m_src = -1, m_dst = -1;
  u64 m_size = 0, m_offset = 0;
  bool m_failedOnce = false;
};

// What both forms share: the segment slots, the executor and the flag that stops retrying.
struct CopyShared {
  AsyncTaskSem m_segments{Normal, 2};
  ExecutorWithRetries m_retry;
  std::atomic_bool m_stop{false};
  // One step under the executor: RC_SUCCESS, RC_REACH_LIMIT after 4 failures, or RC_ABORTED;
  // RC_WAIT while the task is parked on it.
  RcStatus runStep(AsyncTask* task, CopyStep& step) {
    return m_retry.executeWithRetriesAndAbort(
        task, m_stop, 3, [&step] { return AsyncOverThreadRunnerDummyObj::instance()->runOverThread(&step); },
        [](RcStatus attempt) {
          if (attempt != RC_SUCCESS) std::cout << "attempt failed: " << rcStatusName(attempt) << std::endl;
        });
  }
};

// The job as a coroutine frame: the loop is the loop of the copy, each wait one co_await.
AsyncCo<RcStatus> copyFile(CopyShared& shared, CopyStep& step) {
  while (!step.m_done && !step.m_failed) {
    co_await asyncDecrement(shared.m_segments, ITimer::NEVER);
    const RcStatus rc = co_await asyncCall([&](AsyncTask* task) { return shared.runStep(task, step); });
    shared.m_segments.increment(1, nullptr);
    if (rc != RC_SUCCESS) co_return rc;
  }
  co_return step.m_done ? RC_SUCCESS : RC_IO_ERROR;
}

// The same job hand-written: the loop becomes states, and the code of each wait is read from
// getRc() in the state after it.
class CopyFileFrame {
 public:
  CopyFileFrame(CopyShared& shared, CopyStep& step) : m_shared(shared), m_step(step) {}

  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<CopyFileFrame>::create(frame, this, &CopyFileFrame::run,
                                                      "RcStatus CopyFileFrame::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
        case STATE_SLOT:
          if (m_step.m_done || m_step.m_failed) {
            guard.setState(ASYNC_FRAME_STATE__END);
            guard.execute(m_step.m_done ? RC_SUCCESS : RC_IO_ERROR);
            break;
          }
          guard.setState(STATE_STEP);
          guard.execute(m_shared.m_segments.decrement(task, ITimer::NEVER));
          break;
        case STATE_STEP:
          guard.setState(STATE_STEP_DONE);
          guard.execute(m_shared.runStep(task, m_step));
          break;
        case STATE_STEP_DONE:
          m_shared.m_segments.increment(1, nullptr);
          if (guard.getRc() != RC_SUCCESS) {
            guard.setState(ASYNC_FRAME_STATE__END);
            guard.execute(guard.getRc());
            break;
          }
          guard.setState(STATE_SLOT);
          break;
        case ASYNC_FRAME_STATE__END:
          break;
      }
    }
    const RcStatus rc = guard.getRc();
    if (rc != RC_WAIT) m_result.set(rc);
    return rc;
  }

  FutureStatus m_result;

 private:
  enum { STATE_SLOT = 1, STATE_STEP, STATE_STEP_DONE };
  CopyShared& m_shared;
  CopyStep& m_step;
};

// The whole file at name in dir, or an empty text if it cannot be read.
std::string contents(int dir, const char* name) {
  std::string out;
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
  ::close(fd);
  return out;
}

int main(int, char** argv) {
  Tweaks::instance()->set("t_executorWithRetriesErrorWaitMs", "20");
  // This program's own file, and a new directory for the copies.
  const std::string self = argv[0];
  const size_t slash = self.rfind('/');
  const std::string srcDirPath = slash == std::string::npos ? "." : self.substr(0, slash + 1);
  const std::string srcName = slash == std::string::npos ? self : self.substr(slash + 1);
  const char* tmp = ::getenv("TMPDIR");
  std::string dstPath = std::string(tmp && *tmp ? tmp : "/tmp") + "/tutorial_7.XXXXXX";
  if (!::mkdtemp(&dstPath[0])) return 1;
  const int srcDir = ::open(srcDirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int dstDir = ::open(dstPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (srcDir < 0 || dstDir < 0) return 1;

  RcStatus coRc = RC_ERROR, handRc = RC_ERROR;
  int coSteps = 0, handSteps = 0;
  {
    CopyShared shared;
    CopyStep coStep(srcDir, srcName, dstDir, "copy-co");
    CopyStep handStep(srcDir, srcName, dstDir, "copy-hand");
    FutureStatus coDone = startAsyncCo(Normal, copyFile(shared, coStep));
    CopyFileFrame hand(shared, handStep);
    AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(
        AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
        AsyncFrameCallback<CopyFileFrame>::create(nullptr, &hand, &CopyFileFrame::run,
                                                  "RcStatus CopyFileFrame::run(AsyncTask*, AsyncFrame*)"));
    coDone.get(coRc);
    hand.m_result.get(handRc);
    coSteps = coStep.m_steps;
    handSteps = handStep.m_steps;
  }
  const std::string source = contents(srcDir, srcName.c_str());
  const bool same =
      !source.empty() && contents(dstDir, "copy-co") == source && contents(dstDir, "copy-hand") == source;
  std::cout << "coroutine: " << rcStatusName(coRc) << " in " << coSteps
            << " segments; hand-written: " << rcStatusName(handRc) << " in " << handSteps
            << " segments; copies " << (same ? "match" : "differ from") << " the source" << std::endl;
  ::unlinkat(dstDir, "copy-co", 0);
  ::unlinkat(dstDir, "copy-hand", 0);
  ::close(dstDir);
  ::close(srcDir);
  ::rmdir(dstPath.c_str());
  return coRc == RC_SUCCESS && handRc == RC_SUCCESS && same ? 0 : 1;
}
