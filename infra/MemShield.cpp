// Memory-registration service.
// Each allocation is [AllocHeader 16 bytes][object]; the header points at the counters of its
// registration name. Live object pointers are kept in kShards open-addressing tables (linear
// probing, backward-shift deletion, so no tombstones), each under its own std::mutex; the shard
// is chosen by the pointer's 64 KiB region, so threads allocating from their own allocator
// arenas rarely meet on a lock. Shards and counter stripes are 128-byte aligned: the adjacent-
// line prefetcher couples pairs of 64-byte lines, which made neighbouring shards contend.
// Name counters are created once per distinct name and never freed; a thread_local direct-mapped
// cache keyed by the name pointer finds them without a lock, the locked name map is consulted
// only on a miss. A hit is confirmed by comparing the cached name's text (at most 47 characters),
// so a name buffer reused for another name is counted under the name it holds now. The Impl is never freed:
// threads may allocate while the process exits.
#include "MemShield.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>
#include <vector>

#include "Log.h"
#include "MemWatchedContainer.h"

template class Singleton<MemShield, MemShield>;

bool MemShield::bMemshieldActive = true;

namespace {

constexpr size_t kMaxNameLen = 47;
constexpr int kShards = 64;
constexpr size_t kNameCacheSize = 64;

constexpr unsigned kCounterStripes = 16;

// A name's counters, striped by thread so that threads allocating under one name do not fight
// over one cache line. An allocation and its free may use different stripes, so one stripe can
// go "negative"; the unsigned wrap-around cancels in the sum.
struct NameCounters {
  struct alignas(128) Stripe {
    // Relaxed: counters are statistics; a report is a snapshot and may lag by a few operations.
    std::atomic<u64> m_liveCount{0};
    std::atomic<u64> m_liveBytes{0};
    std::atomic<u64> m_totalAllocs{0};
  };
  Stripe m_stripes[kCounterStripes];
  char m_name[kMaxNameLen + 1];

  u64 sum(std::atomic<u64> Stripe::*field) const {
    u64 total = 0;
    for (const Stripe& s : m_stripes) total += (s.*field).load(std::memory_order_relaxed);
    return total;
  }
};

std::atomic<unsigned> g_nextStripe{0};
thread_local unsigned t_stripe = kCounterStripes;  // unassigned

inline NameCounters::Stripe& myStripe(NameCounters* c) {
  if (t_stripe == kCounterStripes)
    t_stripe = g_nextStripe.fetch_add(1, std::memory_order_relaxed) % kCounterStripes;
  return c->m_stripes[t_stripe];
}

struct alignas(16) AllocHeader {
  NameCounters* m_counters;
  u64 m_size;
};
static_assert(sizeof(AllocHeader) == 16, "the header keeps objects 16-byte aligned");

struct NameCacheEntry {
  const char* m_key;
  NameCounters* m_counters;
};
// Trivially destructible, so nothing runs at thread exit.
thread_local NameCacheEntry t_nameCache[kNameCacheSize];

// The pointer that verifyPtr just rejected on this thread: the freeAndUnregister that follows it
// in a tracked deletion stays silent, so one bad free gives one error line.
thread_local void* t_lastRejected = nullptr;

inline u64 hashPointer(const void* p) {
  u64 x = reinterpret_cast<uintptr_t>(p) >> 4;
  x *= 0x9E3779B97F4A7C15ULL;
  return x ^ (x >> 29);
}

// One shard of the live-pointer set. Slot value 0 means empty.
struct alignas(128) PointerShard {
  std::mutex m_mutex;
  uintptr_t* m_slots = nullptr;
  size_t m_mask = 0;  // capacity - 1; capacity is a power of two
  size_t m_count = 0;

  // Inside one 64 KiB region the slots follow the addresses, so blocks handed out (and freed)
  // one after another by an allocator touch neighbouring slots, which the prefetcher brings in;
  // the regions themselves are scattered over the table by a hash.
  size_t home(uintptr_t key) const {
    return static_cast<size_t>((key >> 4) + hashPointer(reinterpret_cast<void*>(key >> 16))) & m_mask;
  }

  void grow() {
    const size_t newCap = m_slots ? (m_mask + 1) * 2 : 256;
    uintptr_t* old = m_slots;
    const size_t oldCap = m_slots ? m_mask + 1 : 0;
    m_slots = static_cast<uintptr_t*>(std::calloc(newCap, sizeof(uintptr_t)));
    if (!m_slots) throw std::bad_alloc();
    m_mask = newCap - 1;
    for (size_t i = 0; i < oldCap; ++i) {
      if (old[i]) placeNew(old[i]);
    }
    std::free(old);
  }

  void placeNew(uintptr_t key) {
    size_t i = home(key);
    while (m_slots[i]) i = (i + 1) & m_mask;
    m_slots[i] = key;
  }

  void insert(uintptr_t key) {
    if (!m_slots || (m_count + 1) * 2 > m_mask + 1) grow();
    placeNew(key);
    ++m_count;
  }

  bool contains(uintptr_t key) const {
    if (!m_slots) return false;
    for (size_t i = home(key);; i = (i + 1) & m_mask) {
      if (m_slots[i] == key) return true;
      if (!m_slots[i]) return false;
    }
  }

  bool erase(uintptr_t key) {
    if (!m_slots) return false;
    size_t i = home(key);
    for (;; i = (i + 1) & m_mask) {
      if (m_slots[i] == key) break;
      if (!m_slots[i]) return false;
    }
    // Backward-shift: pull later members of the probe run into the hole when their home slot
    // allows it, so lookups never need tombstones.
    size_t hole = i;
    for (size_t j = (hole + 1) & m_mask; m_slots[j]; j = (j + 1) & m_mask) {
      const size_t h = home(m_slots[j]);
      const bool movable = (j > hole) ? (h <= hole || h > j) : (h <= hole && h > j);
      if (movable) {
        m_slots[hole] = m_slots[j];
        hole = j;
      }
    }
    m_slots[hole] = 0;
    --m_count;
    return true;
  }
};

}  // namespace

struct MemShield::Impl {
  PointerShard m_shards[kShards];
  std::mutex m_namesMutex;
  std::map<std::string, NameCounters*> m_names;

  // By the pointer's 64 KiB region: a thread's allocator arena reuses blocks from a few regions,
  // so its shards stay in its own cache, and different threads' arenas map to different shards.
  PointerShard& shardOf(const void* p) {
    return m_shards[hashPointer(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) >> 16)) &
                    (kShards - 1)];
  }

  NameCounters* counters(const char* name) {
    if (!name) name = "";
    NameCacheEntry& slot = t_nameCache[(reinterpret_cast<uintptr_t>(name) >> 3) & (kNameCacheSize - 1)];
    // A hit by address is confirmed by text: a caller may reuse one buffer for several names.
    if (slot.m_key == name && std::strncmp(name, slot.m_counters->m_name, kMaxNameLen) == 0) {
      return slot.m_counters;
    }
    std::string key(name, strnlen(name, kMaxNameLen));
    NameCounters* c;
    {
      std::lock_guard<std::mutex> lock(m_namesMutex);
      auto it = m_names.find(key);
      if (it == m_names.end()) {
        c = new NameCounters();
        std::memcpy(c->m_name, key.data(), key.size());
        c->m_name[key.size()] = '\0';
        m_names.emplace(key, c);
      } else {
        c = it->second;
      }
    }
    slot.m_key = name;
    slot.m_counters = c;
    return c;
  }

  // Removes ptr from the live set; false if it was not there. Reads nothing of ptr's memory.
  bool unregister(void* ptr) {
    PointerShard& shard = shardOf(ptr);
    std::lock_guard<std::mutex> lock(shard.m_mutex);
    return shard.erase(reinterpret_cast<uintptr_t>(ptr));
  }

  bool isLive(void* ptr) {
    PointerShard& shard = shardOf(ptr);
    std::lock_guard<std::mutex> lock(shard.m_mutex);
    return shard.contains(reinterpret_cast<uintptr_t>(ptr));
  }

  void release(void* ptr) {
    AllocHeader* header = static_cast<AllocHeader*>(ptr) - 1;
    NameCounters* c = header->m_counters;
    NameCounters::Stripe& stripe = myStripe(c);
    stripe.m_liveCount.fetch_sub(1, std::memory_order_relaxed);
    stripe.m_liveBytes.fetch_sub(header->m_size, std::memory_order_relaxed);
    std::free(header);
  }
};

namespace {
void logUnknownPointer(const char* function, const char* operation, void* ptr, const char* file, u32 line) {
  LogItem item(LogModuleCommon, ErrorLevel, function, 3);
  item << operation << ": unknown pointer " << ptr;
  if (file) item << " freed at " << file << ":" << line;
  item << std::endl;
}
}  // namespace

MemShield::MemShield() : m_impl(new Impl()) {}

// Never runs for the process-wide instance; kept for a MemShield built on its own.
MemShield::~MemShield() {}

bool MemShield::isMemshieldActive() { return bMemshieldActive; }

void* MemShield::allocAndRegister(size_t size, size_t reserved, const char* name, const char* file,
                                  u32 line) {
  (void)reserved;
  (void)file;
  (void)line;
  // A size the header would wrap around (or beyond what any allocation can be) is refused as new
  // refuses it, before the allocator sees it.
  if (size > static_cast<size_t>(PTRDIFF_MAX) - sizeof(AllocHeader)) throw std::bad_alloc();
  NameCounters* c = m_impl->counters(name);
  void* raw = std::malloc(sizeof(AllocHeader) + size);
  if (!raw) throw std::bad_alloc();
  AllocHeader* header = static_cast<AllocHeader*>(raw);
  header->m_counters = c;
  header->m_size = size;
  void* ptr = header + 1;
  {
    PointerShard& shard = m_impl->shardOf(ptr);
    std::lock_guard<std::mutex> lock(shard.m_mutex);
    shard.insert(reinterpret_cast<uintptr_t>(ptr));
  }
  NameCounters::Stripe& stripe = myStripe(c);
  stripe.m_liveCount.fetch_add(1, std::memory_order_relaxed);
  stripe.m_liveBytes.fetch_add(size, std::memory_order_relaxed);
  stripe.m_totalAllocs.fetch_add(1, std::memory_order_relaxed);
  return ptr;
}

bool MemShield::verifyPtr(void* ptr, const char* file, u32 line) {
  if (m_impl->isLive(ptr)) return true;
  t_lastRejected = ptr;
  logUnknownPointer(__PRETTY_FUNCTION__, "verifyPtr", ptr, file, line);
  return false;
}

void MemShield::freeAndUnregister(void* ptr, const char* file, u32 line) {
  if (!ptr) return;
  if (!m_impl->unregister(ptr)) {
    if (t_lastRejected == ptr) {
      t_lastRejected = nullptr;
      return;
    }
    logUnknownPointer(__PRETTY_FUNCTION__, "freeAndUnregister", ptr, file, line);
    return;
  }
  if (t_lastRejected == ptr) t_lastRejected = nullptr;
  m_impl->release(ptr);
}

void MemShield::freeVerified(void* ptr, const char* file, u32 line) {
  if (!ptr) return;
  if (m_impl->unregister(ptr)) {
    if (t_lastRejected == ptr) t_lastRejected = nullptr;
    m_impl->release(ptr);
    return;
  }
  // Unknown: exactly what verifyPtr followed by freeAndUnregister does (one line, nothing freed).
  verifyPtr(ptr, file, line);
  freeAndUnregister(ptr, file, line);
}

// Allocations are registered whether or not the service is active, so this releases the same
// way; only the source position is missing from its error line.
void MemShield::freeAndCount(void* ptr) {
  if (!ptr) return;
  if (!m_impl->unregister(ptr)) {
    logUnknownPointer(__PRETTY_FUNCTION__, "freeAndCount", ptr, nullptr, 0);
    return;
  }
  m_impl->release(ptr);
}

std::map<std::string, MemShield::NameStats> MemShield::snapshot() {
  std::map<std::string, NameStats> out;
  std::lock_guard<std::mutex> lock(m_impl->m_namesMutex);
  for (const auto& entry : m_impl->m_names) {
    NameStats& s = out[entry.first];
    s.m_liveCount = entry.second->sum(&NameCounters::Stripe::m_liveCount);
    s.m_liveBytes = entry.second->sum(&NameCounters::Stripe::m_liveBytes);
    s.m_totalAllocs = entry.second->sum(&NameCounters::Stripe::m_totalAllocs);
  }
  return out;
}

u64 MemShield::liveCount(const std::string& name) {
  const std::string key = name.substr(0, kMaxNameLen);
  std::lock_guard<std::mutex> lock(m_impl->m_namesMutex);
  auto it = m_impl->m_names.find(key);
  return it == m_impl->m_names.end() ? 0 : it->second->sum(&NameCounters::Stripe::m_liveCount);
}

u64 MemShield::liveBytes(const std::string& name) {
  const std::string key = name.substr(0, kMaxNameLen);
  std::lock_guard<std::mutex> lock(m_impl->m_namesMutex);
  auto it = m_impl->m_names.find(key);
  return it == m_impl->m_names.end() ? 0 : it->second->sum(&NameCounters::Stripe::m_liveBytes);
}

void MemShield::report(std::ostream& out) {
  out << "tracked allocations (name live bytes total):\n";
  for (const auto& entry : snapshot()) {
    out << "  " << entry.first << " " << entry.second.m_liveCount << " " << entry.second.m_liveBytes << " "
        << entry.second.m_totalAllocs << "\n";
  }
  MemWatchedContainerDatabase::instance()->report(out);
}

std::string MemShield::reportString() {
  std::ostringstream out;
  report(out);
  return out.str();
}
