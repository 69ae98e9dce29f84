// Memory-registration service (Singleton<MemShield, MemShield>).
// Every object the library creates on the heap is allocated by allocAndRegister under a
// registration name and freed by freeAndUnregister (or freeAndCount); the service keeps the live
// count and bytes per name and can print a report.
//  - Allocation and free take no shared lock: each thread allocates from its own heap of size
//    classes (objects up to 8 KiB), a block freed on another thread goes back to its owner in
//    batches, and the counts per name are kept per thread and summed when they are read. Larger
//    objects come from malloc and are kept in a locked set.
//  - verifyPtr of a pointer the service never handed out, or already freed, logs an ErrorLevel
//    line naming the pointer and the source unit and line; freeAndUnregister and freeAndCount of
//    such a pointer log the same and leave memory alone.
//  - allocAndRegister throws std::bad_alloc (as new does) when the storage cannot be had, a size
//    so large that the header would wrap around included. Names are counted by their text (its
//    first 47 characters), whatever buffer holds it.
// All operations are thread-safe, and fork() may be called while other threads use them; none is
// async-signal-safe (a signal handler must not allocate or free through the service). The registry is
// process-wide: a MemShield built on its own reports the same allocations as the instance.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <ostream>
#include <string>

#include "Defs.h"
#include "Singleton.h"

class MemShield : public Singleton<MemShield, MemShield> {
 public:
  MemShield();
  virtual bool isMemshieldActive();
  virtual void* allocAndRegister(size_t size, size_t reserved, const char* name, const char* file, u32 line);
  virtual bool verifyPtr(void* ptr, const char* file, u32 line);
  virtual void freeAndUnregister(void* ptr, const char* file, u32 line);
  virtual void freeAndCount(void* ptr);
  // verifyPtr then freeAndUnregister in one look-up of the live-pointer table; for an unknown
  // pointer the same single error line, and nothing is touched. Used by tracked deletion.
  void freeVerified(void* ptr, const char* file, u32 line);
  virtual ~MemShield();

  struct NameStats {
    u64 m_liveCount = 0;
    u64 m_liveBytes = 0;
    u64 m_totalAllocs = 0;
  };
  // Live allocations per registration name (names with no live allocation included once seen).
  std::map<std::string, NameStats> snapshot();
  u64 liveCount(const std::string& name);
  u64 liveBytes(const std::string& name);
  // Text report: live allocations by name, then registered watched containers with item counts.
  void report(std::ostream& out);
  std::string reportString();

  static bool bMemshieldActive;

  struct Impl;

 private:
  Impl* m_impl;
};

extern template class Singleton<MemShield, MemShield>;
