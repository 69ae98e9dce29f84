#include "CopyEngine.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "AsyncCoroutine.h"
#include "AsyncOverThread.h"
#include "AsyncTask.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSync.h"
#include "Checksum.h"
#include "DirTable.h"
#include "ExecutorWithRetries.h"
#include "Interrupt.h"

const char* const kRefusedSameFile = "refused: source and destination are the same file";
const char* const kRefusedDirOverNonDir = "refused: cannot overwrite non-directory with directory";
const char* const kRefusedNonDirOverDir = "refused: cannot overwrite directory with non-directory";
const char* const kRefusedSymlink = "refused: will not write through symbolic link";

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
bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// Gives a coroutine frame the task it runs on, at once.
auto runningTask(AsyncTask*& task) {
  return asyncCall([&task](AsyncTask* running) {
    task = running;
    return RC_SUCCESS;
  });
}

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

bool preadAll(int fd, char* buffer, u64 length, u64 offset, ssize_t& last) {
  for (u64 done = 0; done < length;) {
    last = ::pread(fd, buffer + done, length - done, off_t(offset + done));
    if (last < 0 && errno == EINTR) continue;
    if (last <= 0) return false;
    done += u64(last);
  }
  return true;
}

std::atomic_bool g_xattrWarned{false};
// Set once the destination refused O_TMPFILE, or from the start where an unnamed file could not
// be given a name (neither the capability nor /proc).
std::atomic_bool g_noUnnamedFiles{::geteuid() != 0 && ::access("/proc/self/fd", X_OK) != 0};

// Read (and put back) before the copy starts, while no other thread creates files.
mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

bool sameFileIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Gives the unnamed file fd the name dirFd/name: by the descriptor itself where this process may
// (CAP_DAC_READ_SEARCH), else through its /proc/self/fd entry, as open(2) describes.
int linkUnnamed(int fd, int dirFd, const char* name) {
  static std::atomic_bool byProc{false};
  if (!byProc.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    byProc.store(true, std::memory_order_relaxed);
  }
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, path, dirFd, name, AT_SYMLINK_FOLLOW);
}

// The value of one attribute into value; false with errno.
bool readAttribute(int fd, const char* name, std::vector<char>& value) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t n = ::fgetxattr(fd, name, value.data(), value.size());
    if (n >= 0) {
      value.resize(size_t(n));
      return true;
    }
    if (errno != ERANGE) return false;
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(size_t(size) + 64);
  }
  errno = ERANGE;
  return false;
}

}  // namespace

std::string temporaryName(const std::string& name) {
  static std::atomic<u64> counter{0};
  static const u64 seed = mix(u64(::getpid()) << 32 ^ u64(::time(nullptr)));
  u64 draw = mix(seed ^ counter.fetch_add(1, std::memory_order_relaxed));
  // The whole name must stay within NAME_MAX.
  // Appended in place: g++ 12 in C++20 warns falsely (-Wrestrict) on "." + substr + ".actmp.".
  std::string out(1, '.');
  out.append(name, 0, 200).append(".actmp.");
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 6; ++i, draw /= 36) out += kDigits[draw % 36];
  return out;
}

// An ACL the copy took from its directory's default ACL and the source does not have is removed,
// so that the copy grants no more than the source does.
bool dropInheritedAcls(const char* names, ssize_t length, int dstFd, std::string& error) {
  for (const char* acl : {"system.posix_acl_access", "system.posix_acl_default"}) {
    bool inSource = false;
    for (const char* name = names; name < names + length && !inSource; name += std::strlen(name) + 1)
      inSource = std::strcmp(name, acl) == 0;
    if (inSource || ::fremovexattr(dstFd, acl) == 0 || errno == ENODATA || errno == ENOTSUP ||
        errno == EOPNOTSUPP)
      continue;
    error = std::string("cannot remove inherited ") + acl + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool copyExtendedAttributes(int srcFd, int dstFd, bool inherited, std::string& error) {
  char small[512];
  std::vector<char> large;
  char* names = small;
  ssize_t length = ::flistxattr(srcFd, small, sizeof small);
  for (int attempt = 0; length < 0 && errno == ERANGE && attempt < 4; ++attempt) {
    const ssize_t size = ::flistxattr(srcFd, nullptr, 0);
    if (size < 0) break;
    large.resize(size_t(size) + 256);
    names = large.data();
    length = ::flistxattr(srcFd, names, large.size());
  }
  if (length < 0) {
    if (errno == ENOTSUP || errno == EOPNOTSUPP)
      return !inherited || dropInheritedAcls(names, 0, dstFd, error);
    error = std::string("cannot list extended attributes: ") + std::strerror(errno);
    return false;
  }
  std::vector<char> value(256);
  for (const char* name = names; name < names + length; name += std::strlen(name) + 1) {
    if (!readAttribute(srcFd, name, value)) {
      if (errno == ENODATA) continue;  // removed since it was listed
      error = std::string("cannot read extended attribute ") + name + ": " + std::strerror(errno);
      return false;
    }
    if (::fsetxattr(dstFd, name, value.data(), value.size(), 0) == 0) continue;
    const int err = errno;
    if (err == ENOTSUP || err == EOPNOTSUPP) {
      if (!g_xattrWarned.exchange(true))
        std::cerr << "asynctask-copy: extended attributes not supported on the destination; not copied\n";
      return true;
    }
    const bool privileged = std::strncmp(name, "security.", 9) == 0 || std::strncmp(name, "trusted.", 8) == 0;
    if ((err == EPERM || err == EACCES) && privileged && ::geteuid() != 0) continue;
    error = std::string("cannot copy extended attribute ") + name + ": " + std::strerror(err);
    return false;
  }
  return !inherited || dropInheritedAcls(names, length, dstFd, error);
}

class FileJob;

struct CopyEngine::Impl {
  explicit Impl(const CopyOptions& options)
      : m_options(options),
        m_fileSlots(Normal, std::max<u32>(1, options.m_files)),
        m_segmentSlots(Normal,
                       u32(std::max<u64>(1, options.m_inflight / std::max<u64>(1, options.m_segment)))) {}

  AsyncCo<RcStatus> drive();
  void fileDone(FileJob* job, AsyncTask* task);
  void driverDone(AsyncTask* task);

  CopyOptions m_options;
  const bool m_root = ::geteuid() == 0;  // owners are kept only then
  const uid_t m_uid = ::geteuid();
  const gid_t m_gid = ::getegid();
  const mode_t m_umask = currentUmask();
  std::atomic<u64> m_filesDone{0};
  std::atomic<u64> m_bytesDone{0};
  std::atomic<u64> m_retries{0};
  const std::vector<CopyFile>* m_files = nullptr;
  DirTable* m_srcDirs = nullptr;
  DirTable* m_dstDirs = nullptr;
  size_t m_next = 0;  // next file the driver starts; driver task only
  AsyncTaskSem m_fileSlots;
  AsyncTaskSem m_segmentSlots;
  ExecutorWithRetries m_retry;
  std::atomic_bool m_stopping{false};  // read by the tasks (relaxed: only when to stop)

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
  ~FileJob() override { discard(); }

  // The file task's only frame; ends by handing the job to fileDone(), which deletes it.
  AsyncCo<RcStatus> run();

  // One step on a worker thread: opens the files on the first step, copies one segment, and
  // finishes the copy (metadata, rename) on the last. RC_SUCCESS when the step ended, whether the
  // file is copied, has more segments, has failed for good (m_error) or must wait for
  // descriptors (m_waitForFds); RC_IO_ERROR when the step failed in a way worth retrying.
  RcStatus execSync() override;

 private:
  friend struct CopyEngine::Impl;
  RcStatus fail(const std::string& what, int err, bool transient);
  // fail() with the current errno; transient by default when errno says so.
  RcStatus failErrno(const char* what, bool mayRetry = true) {
    const int err = errno;
    return fail(what, err, mayRetry && transientErrno(err));
  }
  // After a directory could not be had: wait for descriptors, or fail.
  RcStatus failDirectory(const char* what);
  RcStatus waitForDescriptors();
  RcStatus openSource();
  RcStatus openCopy();
  RcStatus createTemporary(int fd = -1);
  RcStatus linkIntoPlace();
  RcStatus renameIntoPlace();
  RcStatus copySegment();
  RcStatus verifyFromDisk();
  RcStatus finishFile();
  const std::string& copyName() const;
  // Closes everything, removes the temporary, gives the directories back.
  void discard();
  bool injectFault(u64 offset);

  CopyEngine::Impl* m_engine;
  const CopyFile* m_file;
  size_t m_index;
  int m_srcDirFd = -1;
  int m_dstDirFd = -1;
  int m_srcFd = -1;
  int m_tmpFd = -1;
  int m_tmpSlot = -1;
  std::string m_tmpName;    // set while the temporary exists
  bool m_finished = false;  // in place under its final name (or up to date), verified
  bool m_skipped = false;   // up to date, not copied
  bool m_failed = false;    // failed for good; m_error says why
  bool m_cleanup = false;   // the next worker step only discards
  bool m_stopped = false;   // stopped by CopyEngine::stop()
  bool m_waitForFds = false;
  bool m_sparse = false;
  bool m_unnamed = false;  // m_tmpFd is an unnamed (O_TMPFILE) file
  std::string m_error;
  struct stat m_srcStat;
  u64 m_offset = 0;
  u64 m_regionEnd = 0;  // end of the data region m_offset is in
  u64 m_dataEnd = 0;    // end of the last segment written
  u64 m_lastFaultOffset = ~0ULL;
  u64 m_srcSum = 0;
  u64 m_dstSum = 0;
  struct Segment {
    u64 m_offset, m_length, m_sum;
  };
  std::vector<Segment> m_segments;  // kept for the read-back from the device
};

RcStatus FileJob::fail(const std::string& what, int err, bool transient) {
  m_error = err ? what + ": " + std::strerror(err) : what;
  if (transient) return RC_IO_ERROR;
  m_failed = true;
  discard();
  return RC_SUCCESS;
}

void FileJob::discard() {
  if (m_srcFd >= 0) ::close(m_srcFd);
  if (m_tmpFd >= 0) ::close(m_tmpFd);
  m_srcFd = m_tmpFd = -1;
  if (!m_tmpName.empty()) ::unlinkat(m_dstDirFd, m_tmpName.c_str(), 0);
  m_tmpName.clear();
  TempRegistry::release(m_tmpSlot);
  m_tmpSlot = -1;
  if (m_srcDirFd >= 0) m_engine->m_srcDirs->release(m_file->m_dir);
  if (m_dstDirFd >= 0) m_engine->m_dstDirs->release(m_file->m_dir);
  m_srcDirFd = m_dstDirFd = -1;
}

RcStatus FileJob::waitForDescriptors() {
  discard();
  m_engine->m_srcDirs->closeIdle();
  m_engine->m_dstDirs->closeIdle();
  m_waitForFds = true;
  return RC_SUCCESS;
}

RcStatus FileJob::failDirectory(const char* what) {
  const int err = errno;
  if (outOfDescriptors(err)) return waitForDescriptors();
  if (err == ESTALE) return fail(std::string(what) + ": replaced during the copy", 0, false);
  return fail(what, err, false);
}

bool FileJob::injectFault(u64 offset) {
  const double rate = m_engine->m_options.m_failRate;
  if (rate <= 0 || offset == m_lastFaultOffset) return false;
  const u64 draw = mix(m_engine->m_options.m_seed ^ mix(u64(m_index) * 0x100000001b3ULL + offset));
  if (double(draw >> 11) * 0x1.0p-53 >= rate) return false;
  m_lastFaultOffset = offset;  // each read fails at most once
  return true;
}

RcStatus FileJob::openSource() {
  if (listed(m_engine->m_options.m_unreadable, m_file->m_rel))
    return fail("cannot open source", EACCES, false);
  if (m_srcDirFd < 0) {
    m_srcDirFd = m_engine->m_srcDirs->acquire(m_file->m_dir);
    if (m_srcDirFd < 0) return failDirectory("cannot open source directory");
  }
  // Non-blocking: a FIFO swapped in for the file must not hang the open.
  m_srcFd =
      ::openat(m_srcDirFd, m_file->m_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (m_srcFd < 0) {
    if (outOfDescriptors(errno)) return waitForDescriptors();
    if (errno == ELOOP) return fail("source changed: no longer a regular file", 0, false);
    return failErrno("cannot open source");
  }
  if (::fstat(m_srcFd, &m_srcStat) != 0) return failErrno("cannot stat source", false);
  if (!S_ISREG(m_srcStat.st_mode)) return fail("source changed: no longer a regular file", 0, false);
  if (m_srcStat.st_dev != m_file->m_dev || m_srcStat.st_ino != m_file->m_ino)
    return fail("source changed: replaced after the scan", 0, false);
  const u64 size = u64(m_srcStat.st_size);
  m_sparse = u64(m_srcStat.st_blocks) * 512 < size;
  m_regionEnd = m_sparse ? 0 : size;
  if (size > m_engine->m_options.m_segment) ::posix_fadvise(m_srcFd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return RC_SUCCESS;
}

RcStatus FileJob::openCopy() {
  const CopyOptions& options = m_engine->m_options;
  if (m_dstDirFd < 0) {
    m_dstDirFd = m_engine->m_dstDirs->acquire(m_file->m_dir);
    if (m_dstDirFd < 0) return failDirectory("cannot open destination directory");
  }
  // What is at the final name now: replaced only when it is a file of its own. In a directory
  // this run made there is nothing yet; should something appear meanwhile, linkIntoPlace() finds
  // it and judges it the same way.
  const bool fresh =
      m_engine->m_dstDirs->made(m_file->m_dir) && !g_noUnnamedFiles.load(std::memory_order_relaxed);
  struct stat existing;
  const bool exists =
      !fresh && ::fstatat(m_dstDirFd, copyName().c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists) {
    if (S_ISDIR(existing.st_mode)) return fail(kRefusedNonDirOverDir, 0, false);
    if (S_ISLNK(existing.st_mode)) return fail(kRefusedSymlink, 0, false);
    if (sameFileIdentity(existing, m_srcStat)) return fail(kRefusedSameFile, 0, false);
    if (options.m_update && S_ISREG(existing.st_mode) && existing.st_size == m_srcStat.st_size &&
        existing.st_mtim.tv_sec == m_srcStat.st_mtim.tv_sec &&
        existing.st_mtim.tv_nsec == m_srcStat.st_mtim.tv_nsec) {
      m_skipped = m_finished = true;
      discard();
      return RC_SUCCESS;
    }
  } else if (!fresh && errno != ENOENT) {
    return failErrno("cannot stat destination", false);
  }
  if (exists || g_noUnnamedFiles.load(std::memory_order_relaxed)) return createTemporary();
  // Nothing there (the usual first run): an unnamed file in the directory, linked under its name
  // once complete. It has no name to leave behind, whatever happens to the process.
  // With the source's permission bits from the start: the file has no name to be opened by.
  m_tmpFd = ::openat(m_dstDirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, m_srcStat.st_mode & 0777);
  if (m_tmpFd >= 0) {
    m_unnamed = true;
    return RC_SUCCESS;
  }
  if (outOfDescriptors(errno)) return waitForDescriptors();
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return failErrno("cannot create copy");
  g_noUnnamedFiles.store(true, std::memory_order_relaxed);
  return createTemporary();
}

// A named temporary beside the final name: where a copy replaces an existing file (the rename
// then swaps it in), or where the file system has no unnamed files. Without fd, a new file;
// with it, a name for that unnamed file.
RcStatus FileJob::createTemporary(int fd) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = temporaryName(copyName());
    m_tmpSlot = TempRegistry::claim(m_dstDirFd, name.c_str());
    const int rc = fd >= 0 ? linkUnnamed(fd, m_dstDirFd, name.c_str())
                           : (m_tmpFd = ::openat(m_dstDirFd, name.c_str(),
                                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (rc >= 0) {
      TempRegistry::created(m_tmpSlot);
      m_tmpName = std::move(name);
      return RC_SUCCESS;
    }
    const int err = errno;
    TempRegistry::release(m_tmpSlot);
    m_tmpSlot = -1;
    if (outOfDescriptors(err)) return waitForDescriptors();
    if (err != EEXIST) {
      errno = err;
      return failErrno("cannot create copy", false);
    }
  }
  return fail("cannot create copy", EEXIST, false);
}

// Puts the finished unnamed copy under its name. Something that appeared there while it was
// copied is judged as before the copy, then replaced through a named temporary and a rename.
RcStatus FileJob::linkIntoPlace() {
  const char* name = copyName().c_str();
  if (linkUnnamed(m_tmpFd, m_dstDirFd, name) == 0) {
    const int tmp = m_tmpFd;
    m_tmpFd = -1;
    if (::close(tmp) != 0) {  // a late write error: the name just made must not stay
      const int err = errno;
      ::unlinkat(m_dstDirFd, name, 0);
      return fail("closing the copy failed", err, false);
    }
    discard();
    m_finished = true;
    return RC_SUCCESS;
  }
  if (errno != EEXIST) return failErrno("cannot link the copy into place", false);
  struct stat existing;
  if (::fstatat(m_dstDirFd, name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(existing.st_mode)) return fail(kRefusedNonDirOverDir, 0, false);
    if (S_ISLNK(existing.st_mode)) return fail(kRefusedSymlink, 0, false);
    if (sameFileIdentity(existing, m_srcStat)) return fail(kRefusedSameFile, 0, false);
  }
  const RcStatus rc = createTemporary(m_tmpFd);
  if (rc != RC_SUCCESS || m_failed || m_waitForFds) return rc;
  m_unnamed = false;
  return renameIntoPlace();
}

RcStatus FileJob::renameIntoPlace() {
  const int tmp = m_tmpFd;
  m_tmpFd = -1;
  if (::close(tmp) != 0) return failErrno("closing the copy failed", false);
  // rename() replaces a file or a symbolic link itself, never what a link points to.
  if (::renameat(m_dstDirFd, m_tmpName.c_str(), m_dstDirFd, copyName().c_str()) != 0) {
    if (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)
      return fail(kRefusedNonDirOverDir, 0, false);
    return failErrno("cannot rename the copy into place", false);
  }
  m_tmpName.clear();
  discard();
  m_finished = true;
  return RC_SUCCESS;
}

RcStatus FileJob::copySegment() {
  const CopyOptions& options = m_engine->m_options;
  const u64 size = u64(m_srcStat.st_size);
  if (options.m_segmentDelayMs) ::usleep(useconds_t(options.m_segmentDelayMs) * 1000);
  if (injectFault(m_offset)) return fail("read failed (injected)", EIO, true);
  if (m_offset >= m_regionEnd) {  // a sparse source: find its next data
    const off_t data = ::lseek(m_srcFd, off_t(m_offset), SEEK_DATA);
    if (data < 0 && errno != ENXIO) return failErrno("cannot seek in the source");
    if (data < 0 || u64(data) >= size) {  // only a hole is left
      m_offset = size;
      return RC_SUCCESS;
    }
    const off_t hole = ::lseek(m_srcFd, data, SEEK_HOLE);
    m_offset = u64(data);
    m_regionEnd = hole < 0 ? size : std::min<u64>(size, u64(hole));
  }
  const u64 length = std::min<u64>(options.m_segment, m_regionEnd - m_offset);
  char* buffer = workerBuffer(options.m_segment);
  ssize_t last = 0;
  if (!preadAll(m_srcFd, buffer, length, m_offset, last)) {
    if (last < 0) return failErrno("read failed");
    return fail("source changed while copied (it shrank)", 0, false);
  }
  const u64 srcSum = copytool::checksum64(buffer, length);
  if (listed(options.m_noSpace, m_file->m_rel)) return fail("write failed", ENOSPC, false);
  for (u64 done = 0; done < length;) {
    const ssize_t n = ::pwrite(m_tmpFd, buffer + done, length - done, off_t(m_offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno("write failed");
    if (n == 0) return fail("write failed", ENOSPC, false);
    done += u64(n);
  }
  m_srcSum = copytool::checksum64(&srcSum, sizeof srcSum, m_srcSum);
  if (options.m_verifyFromDisk) {
    m_segments.push_back({m_offset, length, srcSum});
  } else {
    // Read the copy back: what the checksum of the copy covers is what the file system returns.
    if (!preadAll(m_tmpFd, buffer, length, m_offset, last)) {
      if (last < 0) return failErrno("read-back of the copy failed");
      return fail("copy is shorter than written", 0, false);
    }
    const u64 dstSum = copytool::checksum64(buffer, length);
    if (dstSum != srcSum) return fail("checksum of the copy differs from the source", 0, false);
    m_dstSum = copytool::checksum64(&dstSum, sizeof dstSum, m_dstSum);
  }
  m_offset += length;
  m_dataEnd = m_offset;
  m_engine->m_bytesDone.fetch_add(length, std::memory_order_relaxed);
  return RC_SUCCESS;
}

const std::string& FileJob::copyName() const {
  return m_file->m_copyName.empty() ? m_file->m_name : m_file->m_copyName;
}

// After the fsync: the copy's pages are clean, so dropping them makes the reads below come from
// the device.
RcStatus FileJob::verifyFromDisk() {
  ::posix_fadvise(m_tmpFd, 0, 0, POSIX_FADV_DONTNEED);
  char* buffer = workerBuffer(m_engine->m_options.m_segment);
  for (const Segment& segment : m_segments) {
    ssize_t last = 0;
    if (!preadAll(m_tmpFd, buffer, segment.m_length, segment.m_offset, last)) {
      if (last < 0) return failErrno("read-back of the copy failed", false);
      return fail("copy is shorter than written", 0, false);
    }
    const u64 dstSum = copytool::checksum64(buffer, segment.m_length);
    if (dstSum != segment.m_sum) return fail("checksum of the copy differs from the source", 0, false);
    m_dstSum = copytool::checksum64(&dstSum, sizeof dstSum, m_dstSum);
  }
  return RC_SUCCESS;
}

RcStatus FileJob::finishFile() {
  const CopyOptions& options = m_engine->m_options;
  struct stat now;
  if (::fstat(m_srcFd, &now) != 0) return failErrno("cannot stat source");
  if (now.st_size != m_srcStat.st_size || now.st_mtim.tv_sec != m_srcStat.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != m_srcStat.st_mtim.tv_nsec || listed(options.m_change, m_file->m_rel)) {
    return fail("source changed while copied (size or modification time)", 0, false);
  }
  if (m_dataEnd < u64(m_srcStat.st_size) && ::ftruncate(m_tmpFd, m_srcStat.st_size) != 0)
    return failErrno("cannot set the size of the copy", false);
  // Owner first: a change of owner drops file capabilities, which the attributes then restore.
  // Each change of owner or mode is an inode update of its own; an unnamed copy made in a
  // directory this run made already has the owner and the mode asked for at its creation when
  // they are the process's own (see openCopy), and is left as it is then.
  const mode_t mode = m_srcStat.st_mode & 07777;
  const bool ownerAsMade = m_unnamed && m_engine->m_dstDirs->made(m_file->m_dir) &&
                           m_srcStat.st_uid == m_engine->m_uid && m_srcStat.st_gid == m_engine->m_gid;
  const bool chown = m_engine->m_root && !ownerAsMade;
  if (chown && ::fchown(m_tmpFd, m_srcStat.st_uid, m_srcStat.st_gid) != 0)
    return failErrno("cannot set owner of the copy", false);
  const bool modeAsMade = m_unnamed && !chown && mode == (mode & 0777 & ~m_engine->m_umask);
  if (!modeAsMade && ::fchmod(m_tmpFd, mode) != 0) return failErrno("cannot set mode of the copy", false);
  std::string error;
  if (!copyExtendedAttributes(m_srcFd, m_tmpFd, !m_engine->m_dstDirs->made(m_file->m_dir), error))
    return fail(error, 0, false);
  const struct timespec times[2] = {m_srcStat.st_atim, m_srcStat.st_mtim};
  if (::futimens(m_tmpFd, times) != 0) return failErrno("cannot set times of the copy", false);
  if (options.m_sync && ::fsync(m_tmpFd) != 0) return failErrno("cannot sync the copy", false);
  if (options.m_sync && options.m_verifyFromDisk) {
    const RcStatus rc = verifyFromDisk();
    if (rc != RC_SUCCESS || m_failed) return rc;
  }
  if (m_srcSum != m_dstSum) return fail("checksum of the copy differs from the source", 0, false);
  return m_unnamed ? linkIntoPlace() : renameIntoPlace();
}

RcStatus FileJob::execSync() {
  if (m_cleanup) {
    discard();
    return RC_SUCCESS;
  }
  m_waitForFds = false;
  if (m_srcFd < 0) {
    const RcStatus rc = openSource();
    if (rc != RC_SUCCESS || m_failed || m_waitForFds) return rc;
  }
  if (m_tmpFd < 0) {
    const RcStatus rc = openCopy();
    if (rc != RC_SUCCESS || m_failed || m_waitForFds || m_finished) return rc;
  }
  if (m_offset < u64(m_srcStat.st_size)) {
    const RcStatus rc = copySegment();
    if (rc != RC_SUCCESS || m_failed) return rc;
  }
  if (m_offset >= u64(m_srcStat.st_size)) return finishFile();
  return RC_SUCCESS;
}

// The file task's frame: for each step take a segment slot, run the step on a worker with
// retries, give the slot back; clean up once a step has failed for good, used up its retries or
// the engine stops. A step short of descriptors waits a little and runs again.
AsyncCo<RcStatus> FileJob::run() {
  AsyncTask* task = nullptr;
  co_await runningTask(task);
  CopyEngine::Impl* const engine = m_engine;
  std::string why;
  for (;;) {
    if (engine->m_stopping.load(std::memory_order_relaxed)) {
      m_stopped = true;
      break;
    }
    co_await asyncDecrement(engine->m_segmentSlots, ITimer::NEVER);
    RcStatus rc;
    if (engine->m_options.m_retries == 0) {  // the executor's limit 0 would mean no limit
      rc = co_await asyncWait(AsyncOverThreadRunnerDummyObj::instance()->runOverThread(this), ITimer::NEVER);
    } else {
      rc = co_await asyncCall([this, engine](AsyncTask* running) {
        return engine->m_retry.executeWithRetriesAndAbort(
            running, engine->m_stopping, engine->m_options.m_retries,
            [this] { return AsyncOverThreadRunnerDummyObj::instance()->runOverThread(this); },
            [engine](RcStatus attempt) {
              if (attempt != RC_SUCCESS) engine->m_retries.fetch_add(1, std::memory_order_relaxed);
            });
      });
    }
    engine->m_segmentSlots.increment(1, nullptr);
    if (rc == RC_ABORTED) {  // the engine stopped during a retry's pause
      m_stopped = true;
      break;
    }
    if (rc == RC_IO_ERROR) {  // a single attempt (no retries) failed
      why = " (after 0 retries)";
      break;
    }
    if (rc == RC_REACH_LIMIT) {
      // The last attempt's failure is not a retry; it is the file's error.
      engine->m_retries.fetch_sub(1, std::memory_order_relaxed);
      why = " (after " + std::to_string(engine->m_options.m_retries) + " retries)";
      break;
    }
    if (m_finished || m_failed) {
      const RcStatus result = m_finished ? RC_SUCCESS : RC_IO_ERROR;
      engine->fileDone(this, task);  // deletes this job
      co_return result;
    }
    if (m_waitForFds) co_await asyncSleep(20);
  }
  m_error += why;
  m_cleanup = true;
  co_await asyncWait(AsyncOverThreadRunnerDummyObj::instance()->runOverThread(this), ITimer::NEVER);
  engine->fileDone(this, task);  // deletes this job
  co_return RC_IO_ERROR;
}

// The driver task's frame: takes a unit of the file slots for every file and starts its task.
AsyncCo<RcStatus> CopyEngine::Impl::drive() {
  AsyncTask* task = nullptr;
  co_await runningTask(task);
  while (m_next < m_files->size() && !m_stopping.load(std::memory_order_relaxed)) {
    co_await asyncDecrement(m_fileSlots, ITimer::NEVER);
    if (m_stopping.load(std::memory_order_relaxed)) {
      m_fileSlots.increment(1, nullptr);
      break;
    }
    FileJob* job = new FileJob(this, &(*m_files)[m_next], m_next);
    ++m_next;
    startAsyncCoDetached(Normal, job->run());
  }
  driverDone(task);
  co_return RC_SUCCESS;
}

void CopyEngine::Impl::fileDone(FileJob* job, AsyncTask* task) {
  const bool ok = job->m_finished;
  const bool skipped = job->m_skipped;
  const bool stopped = job->m_stopped && !ok;
  const size_t index = job->m_index;
  CopyFailure failure;
  if (!ok && !stopped) failure = CopyFailure{job->m_file->m_rel, job->m_error};
  const u64 size = u64(job->m_srcStat.st_size);
  delete job;
  m_fileSlots.increment(1, nullptr);
  m_filesDone.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_totals.m_cpuTicks[task->getPriority()] += task->getCpuTickCount();
  if (skipped) {
    ++m_totals.m_skipped;
    m_totals.m_done[index] = 1;
  } else if (ok) {
    ++m_totals.m_files;
    m_totals.m_bytes += size;
    m_totals.m_done[index] = 1;
  } else if (!stopped) {
    m_totals.m_failures.push_back(std::move(failure));
  }
  if (--m_tasksLeft == 0) m_doneCond.notify_all();
}

void CopyEngine::Impl::driverDone(AsyncTask* task) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_totals.m_cpuTicks[task->getPriority()] += task->getCpuTickCount();
  m_tasksLeft -= m_files->size() - m_next;  // never started
  if (--m_tasksLeft == 0) m_doneCond.notify_all();
}

CopyEngine::CopyEngine(const CopyOptions& options) : m_impl(new Impl(options)) {}

CopyEngine::~CopyEngine() { delete m_impl; }

void CopyEngine::start(const std::vector<CopyFile>& files, DirTable& srcDirs, DirTable& dstDirs) {
  m_impl->m_files = &files;
  m_impl->m_srcDirs = &srcDirs;
  m_impl->m_dstDirs = &dstDirs;
  {
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    m_impl->m_tasksLeft = files.size() + 1;
    m_impl->m_totals.m_done.assign(files.size(), 0);
  }
  startAsyncCoDetached(Normal, m_impl->drive());
}

void CopyEngine::stop() { m_impl->m_stopping.store(true, std::memory_order_relaxed); }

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
