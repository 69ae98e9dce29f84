// Deadlock checker: keep-alive leases watched by one watchdog thread.
// A thread holds a DlcKeepalive; between activate() and deactivate() it must call updateLease()
// at least every "t_DlcLeaseTimeoutMs" milliseconds (default 30000). A lease that is active and
// not renewed in time is reported once per stall, at ErrorLevel, with the holder's thread id:
// "keep-alive lease <name> of thread <tid> not renewed for <ms> ms". The listener, when given, is
// told too. updateLease() is one relaxed atomic increment, cheap enough for every dispatch step.
#pragma once

#include <atomic>
#include <string>

#include "Defs.h"

class IDlcListener {
 public:
  virtual ~IDlcListener() {}
  virtual void onLeaseExpired(const std::string& name, int tid, u64 stalledMs) = 0;
};

class DlcKeepalive {
 public:
  DlcKeepalive(std::string name, u32 flags, IDlcListener* listener);
  ~DlcKeepalive();
  DlcKeepalive(const DlcKeepalive&) = delete;
  DlcKeepalive& operator=(const DlcKeepalive&) = delete;

  // Watch the calling thread from now on; timeoutMs 0 means the configured timeout.
  void activate(u32 timeoutMs);
  // Only the holder's thread renews, so a plain load and store (no read-modify-write) suffices.
  void updateLease() {
    m_renewals.store(m_renewals.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void deactivate();

  // Read by the watchdog.
  const std::string& getName() const { return m_name; }
  int getTid() const { return m_tid.load(std::memory_order_relaxed); }

  std::atomic<u64> m_renewals{0};
  std::atomic<bool> m_active{false};
  std::atomic<u32> m_timeoutMs{0};
  std::atomic<u64> m_activations{0};

 private:
  std::string m_name;
  IDlcListener* m_listener;
  std::atomic<int> m_tid;  // set by activate() on the holder's thread, read by the watchdog
  friend class DeadLockWatchdog;
};
