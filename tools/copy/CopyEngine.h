// CopyEngine: copies a list of regular files with tasks of the asynctask library.
//  - One driver task starts one file task per file, at most CopyOptions::m_files at a time (a task
//    semaphore). Each file task copies its file one segment at a time; a task semaphore bounds the
//    segments in flight (m_inflight / m_segment units, one per segment).
//  - All blocking work (open, pread, pwrite, read-back, fstat, metadata, rename) runs as one step
//    of the file's job per segment on the async-over-thread workers, never on a dispatch thread.
//  - Every file is opened relative to its directory's descriptor (DirTable): the source read-only
//    and non-blocking, never following a link, and checked to be the regular file scanned; the
//    copy is written as an unnamed file (O_TMPFILE) in its directory and linked under its name, or,
//    where it replaces an existing file, under a temporary name renamed over it; either only once
//    complete, verified and given its metadata. An entry in the way (a directory, a symbolic link,
//    the source itself through a hard link) is refused and left as it is.
//  - Holes of the source are skipped (SEEK_DATA/SEEK_HOLE), so the copy allocates no more than it.
//  - A transient failure of a step (EIO, EINTR, EAGAIN) is retried by an ExecutorWithRetries after
//    its pause ("t_executorWithRetriesErrorWaitMs"); a permanent one fails the file at once and its
//    temporary is removed. Running out of descriptors (EMFILE, ENFILE) waits and tries again.
//  - Every segment is checksummed (XXH3, see Checksum.h) as read from the source and as read back from
//    the copy; a file's checksum is the chain of its segment checksums.
// Threads: start(), stop() and waitDone() are called from ordinary threads (never a dispatch thread);
// the counters (filesDone, bytesDone, retries) may be read from any thread at any time.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Defs.h"

class DirTable;

struct CopyOptions {
  u32 m_files = 64;                       // files in flight
  u64 m_segment = 1ULL << 20;             // bytes per pread/pwrite
  u64 m_inflight = 64ULL << 20;           // bytes in flight over all files
  u32 m_retries = 3;                      // retries of a transient failure, per step
  bool m_update = false;                  // skip a file whose copy has its size and mtime
  bool m_sync = false;                    // fsync every file before it counts as copied
  bool m_verifyFromDisk = false;          // with m_sync: read the copy back from the device
  double m_failRate = 0;                  // fraction of reads that fail once with EIO
  u64 m_seed = 0x5eed;                    // seed of the fault injection
  u32 m_segmentDelayMs = 0;               // injected: every segment read waits this long first
  std::vector<std::string> m_unreadable;  // injected: these sources cannot be opened (EACCES)
  std::vector<std::string> m_noSpace;     // injected: writes of these copies fail with ENOSPC
  std::vector<std::string> m_change;      // injected: these sources act as if changed while copied
};

// One regular file to copy: its directory (the same node in the source's and the destination's
// DirTable), its name there and the source's identity as scanned.
struct CopyFile {
  std::string m_rel;  // path relative to the source root, for reports and injection
  size_t m_dir = 0;
  std::string m_name;
  std::string m_copyName;  // the copy's name when it differs (a single file copied to a new name)
  u64 m_size = 0;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
};

struct CopyFailure {
  std::string m_rel;
  std::string m_error;
};

struct CopyTotals {
  u64 m_files = 0;
  u64 m_bytes = 0;
  u64 m_retries = 0;
  u64 m_skipped = 0;              // up to date (m_update)
  u64 m_cpuTicks[3] = {0, 0, 0};  // task CPU per priority class, in TSC ticks
  std::vector<CopyFailure> m_failures;
  std::vector<unsigned char> m_done;  // per file: 1 once its copy is in place (copied or up to date)
};

// The texts of the refusals, shared with the directory side.
extern const char* const kRefusedSameFile;
extern const char* const kRefusedDirOverNonDir;
extern const char* const kRefusedNonDirOverDir;
extern const char* const kRefusedSymlink;

// A temporary name for name in its directory: a dot-file that no copy of a file uses.
std::string temporaryName(const std::string& name);

// Copies the extended attributes of srcFd to dstFd. A destination that supports none is warned
// about once per run; a namespace this user may not write (security, trusted) is left out.
// With inherited (the copy was made in a directory that may have a default ACL), an access or
// default ACL the source lacks is removed from the copy. False with error for any other failure.
bool copyExtendedAttributes(int srcFd, int dstFd, bool inherited, std::string& error);

class CopyEngine {
 public:
  explicit CopyEngine(const CopyOptions& options);
  ~CopyEngine();
  CopyEngine(const CopyEngine&) = delete;
  CopyEngine& operator=(const CopyEngine&) = delete;

  // Starts copying every file and returns at once. The list and tables must stay unchanged and
  // alive until waitDone() has returned true. Call once.
  void start(const std::vector<CopyFile>& files, DirTable& srcDirs, DirTable& dstDirs);
  // No file starts after this; files in flight stop at their next segment and remove their
  // temporaries.
  void stop();
  // Waits up to ms for the copy to end; true once every file is done (copied, failed or stopped).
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
