// Memory-registration service (Singleton<MemShield, MemShield>).
// Every object the library creates on the heap is allocated by allocAndRegister under a
// registration name and freed by freeAndUnregister (or freeAndCount); the service keeps the live
// count and bytes per name and can print a report.
//  - The allocation path takes no global lock: each allocation carries a small header pointing
//    at its name's counters (relaxed atomics), and live pointers are kept in a sharded open-
//    addressing table, one lock per shard chosen by the pointer's hash.
//  - verifyPtr of a pointer the service never handed out, or already freed, logs an ErrorLevel
//    line naming the pointer and the source unit and line; freeAndUnregister and freeAndCount of
//    such a pointer log the same and leave memory alone.
//  - allocAndRegister throws std::bad_alloc (as new does) when the storage cannot be had, a size
//    so large that the header would wrap around included. Names are counted by their text (its
//    first 47 characters), whatever buffer holds it.
// All operations are thread-safe.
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
