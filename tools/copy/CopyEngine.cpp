#include "CopyEngine.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "AsyncCallBack.h"
#include "AsyncOverThread.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSync.h"
#include "Checksum.h"
#include "ExecutorWithRetries.h"

namespace {

// splitmix64: the fault injection's deterministic draw for (seed, file, offset).
u64 mix(u64 x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

bool listed(const std::vector<std::string>& names, const std::string& rel) {
  return std::find(names.begin(), names.end(), rel) != names.end();
}

bool transientErrno(int err) { return err == EIO || err == EINTR || err == EAGAIN; }

// The worker thread's segment buffer, grown on demand and kept for the thread's life.
char* workerBuffer(u64 size) {
  thread_local std::unique_ptr<char[]> buffer;
  thread_local u64 capacity = 0;
  if (capacity < size) {
    buffer.reset(new char[size]);
    capacity = size;
  }
  return buffer.get();
}

}  // namespace

class FileJob;

struct CopyEngine::Impl {
  explicit Impl(const CopyOptions& options)
      : m_options(options),
        m_fileSlots(Normal, std::max<u32>(1, options.m_files)),
        m_segmentSlots(Normal,
                       u32(std::max<u64>(1, options.m_inflight / std::max<u64>(1, options.m_segment)))) {}

  RcStatus driverFrame(AsyncTask* task, AsyncFrame* frame);
  void fileDone(FileJob* job, AsyncTask* task);
  void driverDone(AsyncTask* task);

  CopyOptions m_options;
  std::atomic<u64> m_filesDone{0};
  std::atomic<u64> m_bytesDone{0};
  std::atomic<u64> m_retries{0};
  const std::vector<CopyFile>* m_files = nullptr;
  size_t m_next = 0;  // next file the driver starts; driver task only
  AsyncTaskSem m_fileSlots;
  AsyncTaskSem m_segmentSlots;
  ExecutorWithRetries m_retry;
  const std::atomic_bool m_noAbort{false};

  std::mutex m_mutex;  // guards the fields below
  std::condition_variable m_doneCond;
  size_t m_tasksLeft = 0;  // file tasks plus the driver
  CopyTotals m_totals;
};

// One file being copied: the state its task and its worker steps share. The task hands the job
// to a worker through runOverThread and gets it back through the step's future, so the two never
// touch it at the same time.
class FileJob : public AsyncThreadWrapper_base {
 public:
  FileJob(CopyEngine::Impl* engine, const CopyFile* file, size_t index)
      : m_engine(engine), m_file(file), m_index(index) {
    std::memset(&m_srcStat, 0, sizeof m_srcStat);
  }
  ~FileJob() override { closeFds(); }

  RcStatus run(AsyncTask* task, AsyncFrame* frame);

  // One step on a worker thread: opens the files on the first step, copies one segment, and
  // finishes the copy (metadata, close) on the last. RC_SUCCESS when the step ended, whether the
  // file is copied, has more segments or has failed for good (m_error); RC_IO_ERROR when the
  // step failed in a way worth retrying (m_error holds the cause).
  RcStatus execSync() override;

 private:
  friend struct CopyEngine::Impl;
  enum { STATE_SLOT = 1, STATE_STEP, STATE_STEP_DONE, STATE_CLEANUP_DONE };

  RcStatus fail(const std::string& what, int err, bool transient);
  // fail() with the current errno; transient by default when errno says so.
  RcStatus failErrno(const char* what, bool mayRetry = true) {
    const int err = errno;
    return fail(what, err, mayRetry && transientErrno(err));
  }
  RcStatus openFiles();
  RcStatus copySegment();
  RcStatus finishFile();
  void closeFds();
  bool injectFault(u64 offset);

  CopyEngine::Impl* m_engine;
  const CopyFile* m_file;
  size_t m_index;
  int m_srcFd = -1;
  int m_dstFd = -1;
  bool m_dstCreated = false;
  bool m_finished = false;  // copied, verified, metadata set, closed
  bool m_failed = false;    // failed for good; m_error says why
  bool m_cleanup = false;   // the next worker step only closes and removes the partial copy
  std::string m_error;
  struct stat m_srcStat;
  u64 m_offset = 0;
  u64 m_lastFaultOffset = ~0ULL;
  u64 m_srcSum = 0;
  u64 m_dstSum = 0;
};

RcStatus FileJob::fail(const std::string& what, int err, bool transient) {
  m_error = err ? what + ": " + std::strerror(err) : what;
  if (transient) return RC_IO_ERROR;
  m_failed = true;
  closeFds();
  if (m_dstCreated) ::unlink(m_file->m_dst.c_str());
  m_dstCreated = false;
  return RC_SUCCESS;
}

void FileJob::closeFds() {
  if (m_srcFd >= 0) ::close(m_srcFd);
  if (m_dstFd >= 0) ::close(m_dstFd);
  m_srcFd = m_dstFd = -1;
}

bool FileJob::injectFault(u64 offset) {
  const double rate = m_engine->m_options.m_failRate;
  if (rate <= 0 || offset == m_lastFaultOffset) return false;
  const u64 draw = mix(m_engine->m_options.m_seed ^ mix(u64(m_index) * 0x100000001b3ULL + offset));
  if (double(draw >> 11) * 0x1.0p-53 >= rate) return false;
  m_lastFaultOffset = offset;  // each read fails at most once
  return true;
}

RcStatus FileJob::openFiles() {
  const CopyOptions& options = m_engine->m_options;
  if (listed(options.m_unreadable, m_file->m_rel)) return fail("cannot open source", EACCES, false);
  if (m_srcFd < 0) {
    m_srcFd = ::open(m_file->m_src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (m_srcFd < 0) return failErrno("cannot open source");
    if (::fstat(m_srcFd, &m_srcStat) != 0) return failErrno("cannot stat source", false);
    if (!S_ISREG(m_srcStat.st_mode)) return fail("source is no longer a regular file", 0, false);
    ::posix_fadvise(m_srcFd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  m_dstFd = ::open(m_file->m_dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_dstFd < 0) return failErrno("cannot create copy");
  m_dstCreated = true;
  return RC_SUCCESS;
}

RcStatus FileJob::copySegment() {
  const CopyOptions& options = m_engine->m_options;
  const u64 size = u64(m_srcStat.st_size);
  const u64 length = std::min<u64>(options.m_segment, size - m_offset);
  char* buffer = workerBuffer(options.m_segment);
  if (injectFault(m_offset)) return fail("read failed (injected)", EIO, true);
  for (u64 done = 0; done < length;) {
    const ssize_t n = ::pread(m_srcFd, buffer + done, length - done, off_t(m_offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno("read failed");
    if (n == 0) return fail("source changed while copied (it shrank)", 0, false);
    done += u64(n);
  }
  const u64 srcSum = copytool::checksum64(buffer, length);
  if (listed(options.m_noSpace, m_file->m_rel)) return fail("write failed", ENOSPC, false);
  for (u64 done = 0; done < length;) {
    const ssize_t n = ::pwrite(m_dstFd, buffer + done, length - done, off_t(m_offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno("write failed");
    if (n == 0) return fail("write failed", ENOSPC, false);
    done += u64(n);
  }
  // Read the copy back: what the checksum of the copy covers is what the file system returns.
  for (u64 done = 0; done < length;) {
    const ssize_t n = ::pread(m_dstFd, buffer + done, length - done, off_t(m_offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno("read-back of the copy failed");
    if (n == 0) return fail("copy is shorter than written", 0, false);
    done += u64(n);
  }
  const u64 dstSum = copytool::checksum64(buffer, length);
  if (dstSum != srcSum) return fail("checksum of the copy differs from the source", 0, false);
  m_srcSum = copytool::checksum64(&srcSum, sizeof srcSum, m_srcSum);
  m_dstSum = copytool::checksum64(&dstSum, sizeof dstSum, m_dstSum);
  m_offset += length;
  m_engine->m_bytesDone.fetch_add(length, std::memory_order_relaxed);
  if (m_offset == length && listed(options.m_change, m_file->m_rel)) {
    const struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ::futimens(m_srcFd, now);
  }
  return RC_SUCCESS;
}

RcStatus FileJob::finishFile() {
  struct stat now;
  if (::fstat(m_srcFd, &now) != 0) return failErrno("cannot stat source");
  if (now.st_size != m_srcStat.st_size || now.st_mtim.tv_sec != m_srcStat.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != m_srcStat.st_mtim.tv_nsec) {
    return fail("source changed while copied (size or modification time)", 0, false);
  }
  if (m_srcSum != m_dstSum) return fail("checksum of the copy differs from the source", 0, false);
  if (::geteuid() == 0 && ::fchown(m_dstFd, m_srcStat.st_uid, m_srcStat.st_gid) != 0)
    return failErrno("cannot set owner of the copy", false);
  if (::fchmod(m_dstFd, m_srcStat.st_mode & 07777) != 0)
    return failErrno("cannot set mode of the copy", false);
  const struct timespec times[2] = {m_srcStat.st_atim, m_srcStat.st_mtim};
  if (::futimens(m_dstFd, times) != 0) return failErrno("cannot set times of the copy", false);
  const int dst = m_dstFd;
  m_dstFd = -1;
  if (::close(dst) != 0) return failErrno("closing the copy failed", false);
  closeFds();
  m_finished = true;
  return RC_SUCCESS;
}

RcStatus FileJob::execSync() {
  if (m_cleanup) {
    m_failed = true;
    closeFds();
    if (m_dstCreated) ::unlink(m_file->m_dst.c_str());
    m_dstCreated = false;
    return RC_SUCCESS;
  }
  if (m_dstFd < 0) {
    const RcStatus rc = openFiles();
    if (rc != RC_SUCCESS || m_failed) return rc;
  }
  if (m_offset < u64(m_srcStat.st_size)) {
    const RcStatus rc = copySegment();
    if (rc != RC_SUCCESS || m_failed) return rc;
  }
  if (m_offset >= u64(m_srcStat.st_size)) return finishFile();
  return RC_SUCCESS;
}

// The file task's frame: for each step take a segment slot, run the step on a worker with
// retries, give the slot back; clean up once a step has failed for good or used up its retries.
RcStatus FileJob::run(AsyncTask* task, AsyncFrame* frame) {
  frame = AsyncFrameCallback<FileJob>::create(frame, this, &FileJob::run,
                                              "RcStatus FileJob::run(AsyncTask*, AsyncFrame*)");
  FrameGuard guard(task, frame);
  while (guard.loop()) {
    switch (guard.getState()) {
      case ASYNC_FRAME_STATE__INIT:
      case STATE_SLOT:
        guard.setState(STATE_STEP);
        guard.execute(m_engine->m_segmentSlots.decrement(task, ITimer::NEVER));
        break;
      case STATE_STEP: {
        guard.setState(STATE_STEP_DONE);
        if (m_engine->m_options.m_retries == 0) {  // the executor's limit 0 would mean no limit
          guard.executeFuture(AsyncOverThreadRunnerDummyObj::instance()->runOverThread(this), ITimer::NEVER);
          break;
        }
        CopyEngine::Impl* engine = m_engine;
        guard.execute(m_engine->m_retry.executeWithRetriesAndAbort(
            task, m_engine->m_noAbort, m_engine->m_options.m_retries,
            [this] { return AsyncOverThreadRunnerDummyObj::instance()->runOverThread(this); },
            [engine](RcStatus rc) {
              if (rc != RC_SUCCESS) engine->m_retries.fetch_add(1, std::memory_order_relaxed);
            }));
        break;
      }
      case STATE_STEP_DONE:
        m_engine->m_segmentSlots.increment(1, nullptr);
        if (guard.getRc() == RC_IO_ERROR) {  // a single attempt (no retries) failed
          m_error += " (after 0 retries)";
          m_cleanup = true;
          guard.setState(STATE_CLEANUP_DONE);
          guard.executeFuture(AsyncOverThreadRunnerDummyObj::instance()->runOverThread(this), ITimer::NEVER);
        } else if (guard.getRc() == RC_REACH_LIMIT) {
          // The last attempt's failure is not a retry; it is the file's error.
          m_engine->m_retries.fetch_sub(1, std::memory_order_relaxed);
          m_error += " (after " + std::to_string(m_engine->m_options.m_retries) + " retries)";
          m_cleanup = true;
          guard.setState(STATE_CLEANUP_DONE);
          guard.executeFuture(AsyncOverThreadRunnerDummyObj::instance()->runOverThread(this), ITimer::NEVER);
        } else if (m_finished || m_failed) {
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(m_finished ? RC_SUCCESS : RC_IO_ERROR);
        } else {
          guard.setState(STATE_SLOT);
        }
        break;
      case STATE_CLEANUP_DONE:
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(RC_IO_ERROR);
        break;
      case ASYNC_FRAME_STATE__END:
        break;
    }
  }
  const RcStatus rc = guard.getRc();
  if (rc != RC_WAIT) m_engine->fileDone(this, task);  // deletes this job
  return rc;
}

RcStatus CopyEngine::Impl::driverFrame(AsyncTask* task, AsyncFrame* frame) {
  frame = AsyncFrameCallback<Impl>::create(frame, this, &Impl::driverFrame,
                                           "RcStatus CopyEngine::Impl::driverFrame(AsyncTask*, AsyncFrame*)");
  FrameGuard guard(task, frame);
  while (guard.loop()) {
    switch (guard.getState()) {
      case ASYNC_FRAME_STATE__INIT:
        if (m_next == m_files->size()) {
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(RC_SUCCESS);
          break;
        }
        guard.setState(1);
        guard.execute(m_fileSlots.decrement(task, ITimer::NEVER));
        break;
      case 1: {
        FileJob* job = new FileJob(this, &(*m_files)[m_next], m_next);
        ++m_next;
        AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(
            AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
            AsyncFrameCallback<FileJob>::create(nullptr, job, &FileJob::run,
                                                "RcStatus FileJob::run(AsyncTask*, AsyncFrame*)"));
        guard.setState(ASYNC_FRAME_STATE__INIT);
        break;
      }
      case ASYNC_FRAME_STATE__END:
        break;
    }
  }
  const RcStatus rc = guard.getRc();
  if (rc != RC_WAIT) driverDone(task);
  return rc;
}

void CopyEngine::Impl::fileDone(FileJob* job, AsyncTask* task) {
  const bool ok = job->m_finished;
  CopyFailure failure;
  if (!ok) failure = CopyFailure{job->m_file->m_rel, job->m_error};
  const u64 size = u64(job->m_srcStat.st_size);
  delete job;
  m_fileSlots.increment(1, nullptr);
  m_filesDone.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_totals.m_cpuTicks[task->getPriority()] += task->getCpuTickCount();
  if (ok) {
    ++m_totals.m_files;
    m_totals.m_bytes += size;
  } else {
    m_totals.m_failures.push_back(std::move(failure));
  }
  if (--m_tasksLeft == 0) m_doneCond.notify_all();
}

void CopyEngine::Impl::driverDone(AsyncTask* task) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_totals.m_cpuTicks[task->getPriority()] += task->getCpuTickCount();
  if (--m_tasksLeft == 0) m_doneCond.notify_all();
}

CopyEngine::CopyEngine(const CopyOptions& options) : m_impl(new Impl(options)) {}

CopyEngine::~CopyEngine() { delete m_impl; }

void CopyEngine::start(const std::vector<CopyFile>& files) {
  m_impl->m_files = &files;
  {
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    m_impl->m_tasksLeft = files.size() + 1;
  }
  AsyncTaskControlPriority::getControl(Normal)->createAsyncTask(
      AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
      AsyncFrameCallback<Impl>::create(nullptr, m_impl, &Impl::driverFrame,
                                       "RcStatus CopyEngine::Impl::driverFrame(AsyncTask*, AsyncFrame*)"));
}

bool CopyEngine::waitDone(u32 ms) {
  std::unique_lock<std::mutex> lock(m_impl->m_mutex);
  return m_impl->m_doneCond.wait_for(lock, std::chrono::milliseconds(ms),
                                     [this] { return m_impl->m_tasksLeft == 0; });
}

CopyTotals CopyEngine::totals() {
  std::lock_guard<std::mutex> lock(m_impl->m_mutex);
  CopyTotals totals = m_impl->m_totals;
  totals.m_retries = m_impl->m_retries.load(std::memory_order_relaxed);
  return totals;
}

u64 CopyEngine::filesDone() const { return m_impl->m_filesDone.load(std::memory_order_relaxed); }
u64 CopyEngine::bytesDone() const { return m_impl->m_bytesDone.load(std::memory_order_relaxed); }
u64 CopyEngine::retries() const { return m_impl->m_retries.load(std::memory_order_relaxed); }
