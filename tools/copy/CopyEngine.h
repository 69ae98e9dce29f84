// CopyEngine: copies a list of regular files with tasks of the asynctask library.
//  - One driver task starts one file task per file, at most CopyOptions::m_files at a time (a task
//    semaphore). Each file task copies its file one segment at a time; a task semaphore bounds the
//    segments in flight (m_inflight / m_segment units, one per segment).
//  - All blocking work (open, pread, pwrite, read-back, fstat, metadata, close) runs as one step
//    of the file's job per segment on the async-over-thread workers, never on a dispatch thread.
//  - A transient failure of a step (EIO, EINTR, EAGAIN) is retried by an ExecutorWithRetries after
//    its pause ("t_executorWithRetriesErrorWaitMs"); a permanent one (no such file, permission, no space,
//    changed source, checksum mismatch) fails the file at once. A failed file's partial copy is removed.
//  - Every segment is checksummed (XXH3, see Checksum.h) as read from the source and as read back from the
//  copy;
//    a file's checksum is the chain of its segment checksums.
// Threads: start() and waitDone() are called from ordinary threads (never a dispatch thread); the
// counters (filesDone, bytesDone, retries) may be read from any thread at any time.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Defs.h"

struct CopyOptions {
  u32 m_files = 64;                       // files in flight
  u64 m_segment = 1ULL << 20;             // bytes per pread/pwrite
  u64 m_inflight = 64ULL << 20;           // bytes in flight over all files
  u32 m_retries = 3;                      // retries of a transient failure, per step
  double m_failRate = 0;                  // fraction of reads that fail once with EIO
  u64 m_seed = 0x5eed;                    // seed of the fault injection
  std::vector<std::string> m_unreadable;  // injected: these sources cannot be opened (EACCES)
  std::vector<std::string> m_noSpace;     // injected: writes of these copies fail with ENOSPC
  std::vector<std::string> m_change;      // injected: these sources change while being copied
};

// One regular file to copy: paths and the source's metadata as scanned.
struct CopyFile {
  std::string m_rel;  // path relative to the source root, for reports and injection
  std::string m_src;
  std::string m_dst;
  u64 m_size = 0;
};

struct CopyFailure {
  std::string m_rel;
  std::string m_error;
};

struct CopyTotals {
  u64 m_files = 0;
  u64 m_bytes = 0;
  u64 m_retries = 0;
  u64 m_cpuTicks[3] = {0, 0, 0};  // task CPU per priority class, in TSC ticks
  std::vector<CopyFailure> m_failures;
};

class CopyEngine {
 public:
  explicit CopyEngine(const CopyOptions& options);
  ~CopyEngine();
  CopyEngine(const CopyEngine&) = delete;
  CopyEngine& operator=(const CopyEngine&) = delete;

  // Starts copying every file and returns at once. The list must stay unchanged and alive until
  // waitDone() has returned true. Call once.
  void start(const std::vector<CopyFile>& files);
  // Waits up to ms for the copy to end; true once every file is done (copied or failed).
  bool waitDone(u32 ms);

  u64 filesDone() const;
  u64 bytesDone() const;
  u64 retries() const;
  // The totals; complete once waitDone() has returned true.
  CopyTotals totals();

  struct Impl;

 private:
  Impl* m_impl;
};
