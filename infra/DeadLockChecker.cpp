// Deadlock checker. DeadLockWatchdog is created by the first DlcKeepalive and never destroyed;
// its thread starts with it. The watchdog keeps, per registered lease, the renewal and
// activation counters it saw last and when they last changed; everything it keeps is guarded by
// m_mutex, which the lease constructor and destructor also take, so a lease is never read after
// its destructor returned. Reports (log line and listener) are made under m_mutex: a listener
// must not create or destroy a DlcKeepalive.
#include "DeadLockChecker.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "Log.h"
#include "ThreadWrapper.h"
#include "Tweaks.h"

namespace {
constexpr u32 kMaxPollMs = 250;

u64 nowMs() {
  return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
}
}  // namespace

class DeadLockWatchdog {
 public:
  static DeadLockWatchdog* instance() {
    static DeadLockWatchdog* s_instance = new DeadLockWatchdog();
    return s_instance;
  }

  u32 defaultTimeoutMs() const { return m_defaultTimeoutMs; }

  void add(DlcKeepalive* lease) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_leases.emplace(lease, Watch());
  }

  void remove(DlcKeepalive* lease) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_leases.erase(lease);
  }

 private:
  struct Watch {
    u64 m_renewals = 0;
    u64 m_activations = 0;
    u64 m_sinceMs = 0;  // when the counters were last seen changing, or the lease went active
    bool m_wasActive = false;
    bool m_reported = false;
  };

  DeadLockWatchdog()
      : m_defaultTimeoutMs(
            std::max<u32>(1, Tweaks::instance()->uintVal("t_DlcLeaseTimeoutMs",
                                                         DefaultTweakValue<unsigned int>(true, 30000)))) {
    std::thread([this] { watchMain(); }).detach();
  }

  void watchMain() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
      u32 pollMs = kMaxPollMs;
      const u64 now = nowMs();
      for (auto& entry : m_leases) {
        DlcKeepalive* lease = entry.first;
        Watch& w = entry.second;
        const bool active = lease->m_active.load(std::memory_order_acquire);
        const u64 activations = lease->m_activations.load(std::memory_order_relaxed);
        const u64 renewals = lease->m_renewals.load(std::memory_order_relaxed);
        if (!active) {
          w.m_wasActive = false;
          continue;
        }
        const u32 timeoutMs = std::max<u32>(1, lease->m_timeoutMs.load(std::memory_order_relaxed));
        pollMs = std::min(pollMs, std::max<u32>(1, timeoutMs / 4));
        if (!w.m_wasActive || activations != w.m_activations || renewals != w.m_renewals) {
          w.m_wasActive = true;
          w.m_activations = activations;
          w.m_renewals = renewals;
          w.m_sinceMs = now;
          w.m_reported = false;
          continue;
        }
        const u64 stalledMs = now - w.m_sinceMs;
        if (!w.m_reported && stalledMs >= timeoutMs) {
          w.m_reported = true;
          report(*lease, stalledMs);
        }
      }
      m_wake.wait_for(lock, std::chrono::milliseconds(pollMs));
    }
  }

  void report(DlcKeepalive& lease, u64 stalledMs) {
    const int tid = lease.getTid();
    ASYNC_LOG(LogModuleCommon, ErrorLevel, 3)
        << "keep-alive lease " << lease.getName() << " of thread " << tid << " not renewed for " << stalledMs
        << " ms" << std::endl;
    if (lease.m_listener) lease.m_listener->onLeaseExpired(lease.getName(), tid, stalledMs);
  }

  const u32 m_defaultTimeoutMs;
  std::mutex m_mutex;
  std::condition_variable m_wake;  // only timed waits: nothing needs to wake the watchdog early
  std::unordered_map<DlcKeepalive*, Watch> m_leases;
};

DlcKeepalive::DlcKeepalive(std::string name, u32 flags, IDlcListener* listener)
    : m_name(std::move(name)), m_listener(listener), m_tid(0) {
  (void)flags;
  DeadLockWatchdog::instance()->add(this);
}

DlcKeepalive::~DlcKeepalive() { DeadLockWatchdog::instance()->remove(this); }

void DlcKeepalive::activate(u32 timeoutMs) {
  m_tid.store(ThreadWrapper::currentTid(), std::memory_order_relaxed);
  m_timeoutMs.store(timeoutMs ? timeoutMs : DeadLockWatchdog::instance()->defaultTimeoutMs(),
                    std::memory_order_relaxed);
  m_activations.fetch_add(1, std::memory_order_relaxed);
  // Release: the watchdog that sees m_active also sees the tid and timeout stored above.
  m_active.store(true, std::memory_order_release);
}

void DlcKeepalive::deactivate() { m_active.store(false, std::memory_order_release); }
