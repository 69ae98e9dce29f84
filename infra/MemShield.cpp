// Memory-registration service.
// Small blocks (objects up to kMaxSmallObject bytes) come from per-thread heaps, without a lock:
//  - Storage is reserved from the system in arenas of 256 MiB, each aligned to its size, and
//    marked in g_arenaMap (one byte per 256 MiB of address space), so whether a pointer lies
//    inside the service's own memory is one table load. Arenas are cut into 64 KiB slabs; a
//    slab belongs to one heap and one size class for good, and its first 64 bytes say which.
//    Nothing is given back to the system: no trim, no unmap on the hot path.
//  - A slab is [SlabHeader][one 8-byte word per block][blocks]: a block is the object alone,
//    16-byte aligned, with no header in front of it. The block's word says whether it is live
//    and holds its name id and requested size; it is replaced atomically (compare-and-swap of
//    the exact live word), so a second free of one pointer finds it free. A free block's first
//    8 bytes link the free list.
//  - A thread allocates from its own heap: a free list per class, then bump allocation from the
//    class's current slab, then a fresh slab (the only lock, once per 64 KiB). A block freed on
//    its owner's thread goes back on that free list; one freed on another thread is collected
//    in that thread's batch for the owner (kBatchSlots owners at a time) and pushed onto the
//    owner's remote stack kBatchBlocks at a time with one compare-and-swap. The owner takes the
//    whole remote stack with one exchange when a free list runs dry.
//  - Counts and bytes per name are kept per heap, written only by the heap's thread (a load and
//    a store, no read-modify-write), and summed over every heap when a report or a count is
//    asked for. A free is counted on the freeing thread's heap, so allocations and frees are
//    counted apart, each only growing: a reader sums every heap's frees first and the
//    allocations after, so each free it saw has its allocation seen too and a count taken while
//    blocks move between threads never falls below zero.
//  - A heap outlives its thread: at thread exit its batches are flushed and it is kept for the
//    next thread that starts allocating (its blocks may still be freed by others meanwhile).
//    Code that allocates after its thread's heap was given up uses one shared heap under a mutex.
// Larger objects, and every object when the build runs under AddressSanitizer (so that its
// checks see each allocation), come from malloc behind a 16-byte header holding the name id and
// size; their addresses are kept in a locked set. A pointer that is neither a live block of a slab nor in
// that set is unknown: it gets its one error line and nothing of it is read or written outside the service's
// memory. Name ids are created once per distinct name text (its first 47 characters) and never freed; a
// thread_local direct-mapped cache keyed by the name pointer finds them without a lock, confirmed
// by comparing the text, so a name buffer reused for another name is counted under the name it
// holds now. All state is process-wide and never freed: threads may allocate while the process
// exits, and every MemShield object reports the same registry.
#include "MemShield.h"

#include <pthread.h>
#include <sys/mman.h>

#if defined(ASYNCTASK_SANITIZE_SLABS)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "Log.h"
#include "MemWatchedContainer.h"

template class Singleton<MemShield, MemShield>;

bool MemShield::bMemshieldActive = true;

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define ASYNCTASK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ASYNCTASK_UNDER_ASAN 1
#endif
#endif

// Under AddressSanitizer objects come from malloc, so that its checks see each one, unless the
// build asks for the slabs (ASYNCTASK_SANITIZE_SLABS): a freed block is then poisoned but for
// its first 8 bytes, which link the free lists, until it is handed out again.
#if defined(ASYNCTASK_UNDER_ASAN) && !defined(ASYNCTASK_SANITIZE_SLABS)
constexpr bool kUseSlabs = false;
#else
constexpr bool kUseSlabs = true;
#endif
#if defined(ASYNCTASK_UNDER_ASAN) && defined(ASYNCTASK_SANITIZE_SLABS)
void poisonFreedBlock(void* b, size_t blockBytes) {
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(b) + 8, blockBytes - 8);
}
void unpoisonBlock(void* b, size_t blockBytes) { ASAN_UNPOISON_MEMORY_REGION(b, blockBytes); }
// The leak checker scans arenas as it scans the heap: objects that only tracked objects point to
// are not leaks.
void registerArena(void* arena, size_t bytes) { __lsan_register_root_region(arena, bytes); }
#else
void poisonFreedBlock(void*, size_t) {}
void unpoisonBlock(void*, size_t) {}
void registerArena(void*, size_t) {}
#endif

constexpr size_t kMaxNameLen = 47;
constexpr size_t kNameCacheSize = 64;
constexpr u32 kCountersPerChunk = 256;
constexpr u32 kCounterChunks = 256;
constexpr u32 kMaxNames = kCountersPerChunk * kCounterChunks;

constexpr size_t kSlabBytes = 64 * 1024;
constexpr size_t kSlabHeaderBytes = 64;
constexpr int kArenaShift = 28;  // 256 MiB
constexpr size_t kArenaBytes = size_t(1) << kArenaShift;
constexpr size_t kAddressBits = 47;
constexpr size_t kArenaMapSize = size_t(1) << (kAddressBits - kArenaShift);

constexpr u32 kBatchSlots = 4;
constexpr u32 kBatchBlocks = 64;

// Object sizes of the classes: 16-byte steps to 512, then four steps per doubling to 8 KiB.
constexpr u32 kClassSizes[] = {16,   32,   48,   64,   80,   96,   112,  128,  144,  160,  176,  192,
                               208,  224,  240,  256,  272,  288,  304,  320,  336,  352,  368,  384,
                               400,  416,  432,  448,  464,  480,  496,  512,  640,  768,  896,  1024,
                               1280, 1536, 1792, 2048, 2560, 3072, 3584, 4096, 5120, 6144, 7168, 8192};
constexpr u32 kClasses = sizeof(kClassSizes) / sizeof(kClassSizes[0]);
constexpr size_t kMaxSmallObject = 8192;

// A live block's word: kLiveBit | name id << 16 | requested size (at most kMaxSmallObject).
constexpr u64 kLiveBit = u64(1) << 63;
inline u64 liveWord(u32 id, size_t size) { return kLiveBit | (u64(id) << 16) | u64(size); }
inline u32 idOfWord(u64 word) { return static_cast<u32>((word >> 16) & 0xffffffffu); }
inline u64 sizeOfWord(u64 word) { return word & 0xffffu; }
static_assert(kMaxSmallObject < 0x10000, "a small size fits the word's 16 bits");

// Free blocks are linked through their first 8 bytes.
struct FreeBlock {
  FreeBlock* m_next;
};

// Block index of an offset in a slab's block area without a division: offset * magic >> 44 is
// exact for offsets below 64 KiB and strides below 16 KiB.
constexpr u64 magicOf(u32 stride) { return ((u64(1) << 44) + stride - 1) / stride; }
inline u64 indexOf(uintptr_t offset, u64 magic) { return (u64(offset) * magic) >> 44; }

struct Heap;

// The first kSlabHeaderBytes of a slab. Written once, before any block of the slab is handed
// out; read (relaxed) when a pointer is checked, which for an unknown pointer may race with
// that first write and then finds a zero block size.
struct SlabHeader {
  std::atomic<Heap*> m_owner;
  std::atomic<u64> m_magic;
  std::atomic<u32> m_blockBytes;  // the class's object size; 0: not a slab in use
  std::atomic<u32> m_blockCount;
  std::atomic<u32> m_class;
  std::atomic<u32> m_blocksOffset;  // where the blocks start, from the slab's start
};
static_assert(sizeof(SlabHeader) <= kSlabHeaderBytes, "slab header fits its space");

inline SlabHeader* slabOf(const void* p) {
  return reinterpret_cast<SlabHeader*>(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t(kSlabBytes) - 1));
}

inline std::atomic<u64>* wordsOf(SlabHeader* slab) {
  return reinterpret_cast<std::atomic<u64>*>(reinterpret_cast<char*>(slab) + kSlabHeaderBytes);
}

// One byte per 256 MiB of the address space: 1 where an arena of the service lies.
std::atomic<unsigned char> g_arenaMap[kArenaMapSize];

struct NameCounters {
  // A report is a snapshot and may lag by a few operations. The free counts are stored with
  // release and read with acquire: a reader that sees a free then sees its allocation's counts,
  // stored (relaxed) before the block could reach the freeing thread.
  std::atomic<u64> m_totalAllocs{0};
  std::atomic<u64> m_allocBytes{0};
  std::atomic<u64> m_frees{0};
  std::atomic<u64> m_freeBytes{0};
};

struct RemoteBatch {
  Heap* m_owner = nullptr;
  FreeBlock* m_head = nullptr;
  FreeBlock* m_tail = nullptr;
  u32 m_count = 0;
};

struct NameEntry;
// Remembers the id of a name by the address of its text; confirmed by text on a hit.
struct NameCacheEntry {
  const char* m_key = nullptr;
  const NameEntry* m_entry = nullptr;
  u32 m_id = 0;
};

struct Heap {
  // Touched by the heap's thread only (or under g_sharedHeapMutex for the shared heap).
  FreeBlock* m_free[kClasses] = {};
  // Kept in the heap rather than in thread-local storage, so that the library's static TLS stays a
  // few bytes and a program may still dlopen it; a heap taken over by a later thread keeps valid
  // entries, since ids are process-wide.
  NameCacheEntry m_nameCache[kNameCacheSize];
  char* m_bump[kClasses] = {};
  char* m_bumpEnd[kClasses] = {};
  RemoteBatch m_batches[kBatchSlots];
  // Chunks of per-name counters, created by the heap's thread, read by reports (acquire).
  std::atomic<NameCounters*> m_counterChunks[kCounterChunks] = {};
  Heap* m_nextHeap = nullptr;       // every heap, under g_heapsMutex
  Heap* m_nextAbandoned = nullptr;  // heaps whose thread ended, under g_heapsMutex
  // Blocks of this heap freed on other threads, pushed in chains; taken whole by exchange.
  alignas(64) std::atomic<FreeBlock*> m_remote{nullptr};

  NameCounters& counters(u32 id) {
    std::atomic<NameCounters*>& slot = m_counterChunks[id / kCountersPerChunk];
    NameCounters* chunk = slot.load(std::memory_order_relaxed);
    if (!chunk) {
      chunk = new NameCounters[kCountersPerChunk];
      slot.store(chunk, std::memory_order_release);
    }
    return chunk[id % kCountersPerChunk];
  }

  // Single writer: a load and a store, no locked instruction.
  static void add(std::atomic<u64>& c, u64 v, std::memory_order order) {
    c.store(c.load(std::memory_order_relaxed) + v, order);
  }

  void countAlloc(u32 id, u64 size) {
    NameCounters& c = counters(id);
    add(c.m_totalAllocs, 1, std::memory_order_relaxed);
    add(c.m_allocBytes, size, std::memory_order_relaxed);
  }
  void countFree(u32 id, u64 size) {
    NameCounters& c = counters(id);
    add(c.m_freeBytes, size, std::memory_order_release);
    add(c.m_frees, 1, std::memory_order_release);
  }

  FreeBlock* take(u32 cls);
  void drainRemote();
  void giveBack(FreeBlock* b);
  void flushBatch(RemoteBatch& batch);
  void flushAllBatches() {
    for (RemoteBatch& batch : m_batches) flushBatch(batch);
  }
};

// Pushes the chain head..tail onto owner's remote stack.
void pushRemote(Heap* owner, FreeBlock* head, FreeBlock* tail) {
  FreeBlock* old = owner->m_remote.load(std::memory_order_relaxed);
  do {
    tail->m_next = old;
  } while (!owner->m_remote.compare_exchange_weak(old, head, std::memory_order_release,
                                                  std::memory_order_relaxed));
}

std::mutex g_slabMutex;
char* g_arenaNext = nullptr;
char* g_arenaEnd = nullptr;

// After the system refused an arena, objects that need a fresh slab come from malloc, and no
// reservation is tried again before g_arenaRetryNs (a second later): without it every such
// allocation would make a failing system call under g_slabMutex. The first refusal is logged once,
// by allocAndRegister after it let go of its locks (a log sink may allocate).
constexpr u64 kArenaRetryNs = 1000000000;
std::atomic<u64> g_arenaRetryNs{0};
std::atomic<bool> g_arenaRefusalToLog{false};
bool g_arenaRefused = false;  // under g_slabMutex
int g_arenaRefusalErrno = 0;  // written before g_arenaRefusalToLog is set

u64 coarseNowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<u64>(ts.tv_sec) * 1000000000u + static_cast<u64>(ts.tv_nsec);
}

// A 256 MiB arena aligned to its size, or null when the system refuses.
char* reserveArena() {
  const size_t span = 2 * kArenaBytes;
  void* raw =
      ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kArenaBytes - 1) & ~(uintptr_t(kArenaBytes) - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + span;
  if (end > aligned + kArenaBytes)
    ::munmap(reinterpret_cast<void*>(aligned + kArenaBytes), end - aligned - kArenaBytes);
  if ((aligned >> kArenaShift) >= kArenaMapSize) {
    ::munmap(reinterpret_cast<void*>(aligned), kArenaBytes);
    errno = ENOMEM;
    return nullptr;
  }
  registerArena(reinterpret_cast<void*>(aligned), kArenaBytes);
  g_arenaMap[aligned >> kArenaShift].store(1, std::memory_order_release);
  return reinterpret_cast<char*>(aligned);
}

// A fresh slab, or null when no arena can be had (the caller falls back to malloc).
char* newSlab() {
  const u64 retryNs = g_arenaRetryNs.load(std::memory_order_relaxed);
  if (retryNs != 0 && coarseNowNs() < retryNs) return nullptr;
  std::lock_guard<std::mutex> lock(g_slabMutex);
  if (g_arenaNext == g_arenaEnd) {
    char* arena = reserveArena();
    if (!arena) {
      g_arenaRetryNs.store(coarseNowNs() + kArenaRetryNs, std::memory_order_relaxed);
      if (!g_arenaRefused) {
        g_arenaRefused = true;
        g_arenaRefusalErrno = errno;
        g_arenaRefusalToLog.store(true, std::memory_order_release);
      }
      return nullptr;
    }
    g_arenaRetryNs.store(0, std::memory_order_relaxed);
    g_arenaNext = arena;
    g_arenaEnd = arena + kArenaBytes;
  }
  char* slab = g_arenaNext;
  g_arenaNext += kSlabBytes;
  return slab;
}

// Cleared once the kernel refuses MADV_POPULATE_WRITE as unknown.
std::atomic<bool> g_preFaultWorks{true};

FreeBlock* Heap::take(u32 cls) {
  FreeBlock* b = m_free[cls];
  if (!b && m_remote.load(std::memory_order_relaxed)) {
    drainRemote();
    b = m_free[cls];
  }
  if (b) {
    m_free[cls] = b->m_next;
    return b;
  }
  const u32 blockBytes = kClassSizes[cls];
  if (!m_bump[cls] || m_bump[cls] + blockBytes > m_bumpEnd[cls]) {
    char* slab = newSlab();
    if (!slab) return nullptr;
#ifdef MADV_POPULATE_WRITE
    // A class that has filled a slab is busy: map its next slab's pages in one system call
    // instead of taking a page fault for each of them as the blocks are handed out. A first slab
    // stays lazy, so a class that is rarely used costs only the pages it touches. A kernel
    // without MADV_POPULATE_WRITE refuses it (EINVAL: not asked again), and the pages then fault
    // in as before. Either way the caller's errno is left as it was: the allocation succeeds.
    if (m_bump[cls] && g_preFaultWorks.load(std::memory_order_relaxed)) {
      const int savedErrno = errno;
      if (::madvise(slab, kSlabBytes, MADV_POPULATE_WRITE) != 0 && errno == EINVAL)
        g_preFaultWorks.store(false, std::memory_order_relaxed);
      errno = savedErrno;
    }
#endif
    // As many blocks as fit after the header and their words, the blocks 16-byte aligned.
    u32 count = static_cast<u32>((kSlabBytes - kSlabHeaderBytes) / (blockBytes + sizeof(u64)));
    size_t blocksOffset = 0;
    for (;; --count) {
      blocksOffset = (kSlabHeaderBytes + count * sizeof(u64) + 15) & ~size_t(15);
      if (blocksOffset + size_t(count) * blockBytes <= kSlabBytes) break;
    }
    SlabHeader* header = reinterpret_cast<SlabHeader*>(slab);
    header->m_owner.store(this, std::memory_order_relaxed);
    header->m_class.store(cls, std::memory_order_relaxed);
    header->m_magic.store(magicOf(blockBytes), std::memory_order_relaxed);
    header->m_blockCount.store(count, std::memory_order_relaxed);
    header->m_blocksOffset.store(static_cast<u32>(blocksOffset), std::memory_order_relaxed);
    header->m_blockBytes.store(blockBytes, std::memory_order_release);
    m_bump[cls] = slab + blocksOffset;
    m_bumpEnd[cls] = m_bump[cls] + size_t(count) * blockBytes;
  }
  b = reinterpret_cast<FreeBlock*>(m_bump[cls]);
  m_bump[cls] += blockBytes;
  return b;
}

void Heap::drainRemote() {
  FreeBlock* b = m_remote.exchange(nullptr, std::memory_order_acquire);
  while (b) {
    FreeBlock* next = b->m_next;
    const u32 cls = slabOf(b)->m_class.load(std::memory_order_relaxed);
    b->m_next = m_free[cls];
    m_free[cls] = b;
    b = next;
  }
}

void Heap::flushBatch(RemoteBatch& batch) {
  if (batch.m_count) pushRemote(batch.m_owner, batch.m_head, batch.m_tail);
  batch = RemoteBatch();
}

// Returns a freed block (its word already cleared) to its owner: on the owner's own free list, or
// through this heap's batch for the owner.
void Heap::giveBack(FreeBlock* b) {
  Heap* owner = slabOf(b)->m_owner.load(std::memory_order_relaxed);
  if (owner == this) {
    const u32 cls = slabOf(b)->m_class.load(std::memory_order_relaxed);
    b->m_next = m_free[cls];
    m_free[cls] = b;
    return;
  }
  RemoteBatch& batch = m_batches[(reinterpret_cast<uintptr_t>(owner) >> 6) % kBatchSlots];
  if (batch.m_owner != owner) {
    flushBatch(batch);
    batch.m_owner = owner;
  }
  b->m_next = batch.m_head;
  batch.m_head = b;
  if (!batch.m_tail) batch.m_tail = b;
  if (++batch.m_count == kBatchBlocks) flushBatch(batch);
}

std::mutex g_heapsMutex;
Heap* g_heaps = nullptr;
Heap* g_abandoned = nullptr;

// For threads whose heap was already given up at their exit.
std::mutex g_sharedHeapMutex;
Heap g_sharedHeap;

pthread_key_t g_heapKey;
std::once_flag g_heapKeyOnce;

// Null before the thread's first allocation; reset at thread exit (t_heapGone then set). Read on
// every allocation and free: the initial-exec model makes that a plain load relative to the
// thread pointer instead of a call into the dynamic loader (a few bytes of static TLS).
__attribute__((tls_model("initial-exec"))) thread_local Heap* t_heap = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_heapGone = false;

void abandonHeap(void* p) {
  Heap* heap = static_cast<Heap*>(p);
  heap->flushAllBatches();
  t_heap = nullptr;
  t_heapGone = true;
  std::lock_guard<std::mutex> lock(g_heapsMutex);
  heap->m_nextAbandoned = g_abandoned;
  g_abandoned = heap;
}

Heap* attachHeap() {
  std::call_once(g_heapKeyOnce, [] { pthread_key_create(&g_heapKey, abandonHeap); });
  Heap* heap;
  {
    std::lock_guard<std::mutex> lock(g_heapsMutex);
    if (g_abandoned) {
      heap = g_abandoned;
      g_abandoned = heap->m_nextAbandoned;
      heap->m_nextAbandoned = nullptr;
    } else {
      heap = new Heap();
      heap->m_nextHeap = g_heaps;
      g_heaps = heap;
    }
  }
  pthread_setspecific(g_heapKey, heap);
  t_heap = heap;
  return heap;
}

// The calling thread's heap, or null when its heap was given up (the caller then uses the shared
// heap under g_sharedHeapMutex).
inline Heap* myHeap() {
  Heap* heap = t_heap;
  if (heap) return heap;
  if (t_heapGone) return nullptr;
  return attachHeap();
}

// Heaps a report sums: every thread heap and the shared one. Caller holds g_heapsMutex.
template <class F>
void forEachHeapLocked(F f) {
  for (Heap* h = g_heaps; h; h = h->m_nextHeap) f(*h);
  f(g_sharedHeap);
}

// --- large blocks ------------------------------------------------------------------------------

std::mutex g_largeMutex;
std::unordered_set<uintptr_t>* g_large = new std::unordered_set<uintptr_t>();

// --- names -------------------------------------------------------------------------------------

struct NameEntry {
  char m_name[kMaxNameLen + 1];
};

std::mutex g_namesMutex;
std::map<std::string, u32>* g_nameIds = new std::map<std::string, u32>();
std::vector<NameEntry*>* g_nameEntries = new std::vector<NameEntry*>();

// The pointer that verifyPtr just rejected on this thread: the freeAndUnregister that follows it
// in a tracked deletion stays silent, so one bad free gives one error line.
__attribute__((tls_model("initial-exec"))) thread_local void* t_lastRejected = nullptr;

// heap: the calling thread's own heap, whose cache is used, or null (a thread past its exit).
u32 nameId(const char* name, Heap* heap) {
  if (!name) name = "";
  NameCacheEntry spare;
  NameCacheEntry& slot =
      heap ? heap->m_nameCache[(reinterpret_cast<uintptr_t>(name) >> 3) & (kNameCacheSize - 1)] : spare;
  // A hit by address is confirmed by text: a caller may reuse one buffer for several names.
  if (slot.m_key == name && std::strncmp(name, slot.m_entry->m_name, kMaxNameLen) == 0) return slot.m_id;
  std::string key(name, strnlen(name, kMaxNameLen));
  u32 id;
  const NameEntry* entry;
  {
    std::lock_guard<std::mutex> lock(g_namesMutex);
    auto it = g_nameIds->find(key);
    if (it != g_nameIds->end()) {
      id = it->second;
    } else if (g_nameEntries->size() < kMaxNames - 1) {
      id = static_cast<u32>(g_nameEntries->size());
      NameEntry* e = new NameEntry();
      std::memcpy(e->m_name, key.data(), key.size());
      e->m_name[key.size()] = '\0';
      g_nameEntries->push_back(e);
      g_nameIds->emplace(key, id);
    } else {
      // Beyond the table every further name is counted under one catch-all entry.
      key = "(other names)";
      auto other = g_nameIds->find(key);
      if (other == g_nameIds->end()) {
        NameEntry* e = new NameEntry();
        std::strcpy(e->m_name, key.c_str());
        g_nameEntries->push_back(e);
        other = g_nameIds->emplace(key, static_cast<u32>(g_nameEntries->size() - 1)).first;
      }
      id = other->second;
    }
    entry = (*g_nameEntries)[id];
  }
  slot.m_key = name;
  slot.m_entry = entry;
  slot.m_id = id;
  return id;
}

// Every heap's frees first, then every heap's allocations (see NameCounters), in one hold of
// g_heapsMutex.
MemShield::NameStats statsOf(u32 id) {
  u64 frees = 0, freeBytes = 0, allocs = 0, allocBytes = 0;
  std::lock_guard<std::mutex> lock(g_heapsMutex);
  auto counters = [id](Heap& h) -> const NameCounters* {
    NameCounters* chunk = h.m_counterChunks[id / kCountersPerChunk].load(std::memory_order_acquire);
    return chunk ? &chunk[id % kCountersPerChunk] : nullptr;
  };
  forEachHeapLocked([&](Heap& h) {
    if (const NameCounters* c = counters(h)) {
      frees += c->m_frees.load(std::memory_order_acquire);
      freeBytes += c->m_freeBytes.load(std::memory_order_acquire);
    }
  });
  forEachHeapLocked([&](Heap& h) {
    if (const NameCounters* c = counters(h)) {
      allocs += c->m_totalAllocs.load(std::memory_order_relaxed);
      allocBytes += c->m_allocBytes.load(std::memory_order_relaxed);
    }
  });
  MemShield::NameStats s;
  s.m_liveCount = allocs - frees;
  s.m_liveBytes = allocBytes - freeBytes;
  s.m_totalAllocs = allocs;
  return s;
}

// --- blocks ------------------------------------------------------------------------------------

// The word of ptr's block when ptr is the start of a block inside a slab in use; null otherwise.
// Reads only the service's own memory.
std::atomic<u64>* slabWordOf(const void* ptr) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(ptr);
  if ((a & 15) != 0 || (a >> kArenaShift) >= kArenaMapSize) return nullptr;
  if (!g_arenaMap[a >> kArenaShift].load(std::memory_order_relaxed)) return nullptr;
  SlabHeader* slab = slabOf(ptr);
  const u32 blockBytes = slab->m_blockBytes.load(std::memory_order_acquire);
  if (blockBytes == 0) return nullptr;
  const uintptr_t first =
      reinterpret_cast<uintptr_t>(slab) + slab->m_blocksOffset.load(std::memory_order_relaxed);
  if (a < first) return nullptr;
  const uintptr_t offset = a - first;
  const u64 index = indexOf(offset, slab->m_magic.load(std::memory_order_relaxed));
  if (index * blockBytes != offset || index >= slab->m_blockCount.load(std::memory_order_relaxed))
    return nullptr;
  return wordsOf(slab) + index;
}

// Large blocks: [LargeHeader][object] from malloc.
struct LargeHeader {
  u32 m_nameId;
  u32 m_unused;
  u64 m_size;
};
static_assert(sizeof(LargeHeader) == 16, "the header keeps objects 16-byte aligned");

bool isLargeLive(const void* ptr) {
  std::lock_guard<std::mutex> lock(g_largeMutex);
  return g_large->count(reinterpret_cast<uintptr_t>(ptr)) != 0;
}

bool isLive(void* ptr) {
  if (std::atomic<u64>* word = slabWordOf(ptr))
    return (word->load(std::memory_order_acquire) & kLiveBit) != 0;
  return isLargeLive(ptr);
}

void countFreeOnThisThread(u32 id, u64 size) {
  if (Heap* heap = myHeap()) {
    heap->countFree(id, size);
    return;
  }
  std::lock_guard<std::mutex> lock(g_sharedHeapMutex);
  g_sharedHeap.countFree(id, size);
}

// Frees ptr if it is a live block; false, touching nothing, if it is not.
bool release(void* ptr) {
  if (std::atomic<u64>* word = slabWordOf(ptr)) {
    u64 live = word->load(std::memory_order_relaxed);
    if (!(live & kLiveBit) || !word->compare_exchange_strong(live, 0, std::memory_order_acq_rel))
      return false;
    const u32 id = idOfWord(live);
    const u64 size = sizeOfWord(live);
    poisonFreedBlock(ptr, slabOf(ptr)->m_blockBytes.load(std::memory_order_relaxed));
    FreeBlock* b = static_cast<FreeBlock*>(ptr);
    if (Heap* heap = myHeap()) {
      heap->countFree(id, size);
      heap->giveBack(b);
    } else {
      {
        std::lock_guard<std::mutex> lock(g_sharedHeapMutex);
        g_sharedHeap.countFree(id, size);
      }
      // Without a heap of its own the thread hands the block straight to its owner.
      pushRemote(slabOf(b)->m_owner.load(std::memory_order_relaxed), b, b);
    }
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(g_largeMutex);
    if (g_large->erase(reinterpret_cast<uintptr_t>(ptr)) == 0) return false;
  }
  LargeHeader* h = static_cast<LargeHeader*>(ptr) - 1;
  countFreeOnThisThread(h->m_nameId, h->m_size);
  std::free(h);
  return true;
}

// Counted on heap before the block is known to the set, as a slab block is before it is live.
void* allocLarge(size_t size, u32 id, Heap& heap) {
  LargeHeader* h = static_cast<LargeHeader*>(std::malloc(sizeof(LargeHeader) + size));
  if (!h) throw std::bad_alloc();
  h->m_nameId = id;
  h->m_size = size;
  heap.countAlloc(id, size);
  std::lock_guard<std::mutex> lock(g_largeMutex);
  g_large->insert(reinterpret_cast<uintptr_t>(h + 1));
  return h + 1;
}

inline u32 classOf(size_t size) {
  if (size <= 512) return size == 0 ? 0 : static_cast<u32>((size - 1) / 16);
  u32 cls = 32;
  while (kClassSizes[cls] < size) ++cls;
  return cls;
}

void logUnknownPointer(const char* function, const char* operation, void* ptr, const char* file, u32 line) {
  LogItem item(LogModuleCommon, ErrorLevel, function, 3);
  item << operation << ": unknown pointer " << ptr;
  if (file) item << " freed at " << file << ":" << line;
  item << std::endl;
}

// fork() copies only the calling thread: every lock of the service is taken around it (in the
// order the service nests them: names, heaps, shared heap, slabs, large blocks), so the child
// never finds one held by a thread it does not have. The heaps of the parent's other threads stay
// in the child unowned, with whatever they hold.
void lockAllForFork() {
  g_namesMutex.lock();
  g_heapsMutex.lock();
  g_sharedHeapMutex.lock();
  g_slabMutex.lock();
  g_largeMutex.lock();
}
void unlockAllAfterFork() {
  g_largeMutex.unlock();
  g_slabMutex.unlock();
  g_sharedHeapMutex.unlock();
  g_heapsMutex.unlock();
  g_namesMutex.unlock();
}
const int g_forkHandlers = ::pthread_atfork(lockAllForFork, unlockAllAfterFork, unlockAllAfterFork);

void logArenaRefusalOnce() {
  if (!g_arenaRefusalToLog.load(std::memory_order_acquire) || !g_arenaRefusalToLog.exchange(false)) return;
  ASYNC_LOG(LogModuleCommon, WarnLevel, 3)
      << "could not reserve " << (kArenaBytes >> 20)
      << " MiB of address space for tracked objects: " << std::strerror(g_arenaRefusalErrno)
      << "; objects up to " << (kMaxSmallObject >> 10) << " KiB come from malloc" << std::endl;
}

}  // namespace

// The registry is process-wide; the Impl holds nothing of its own.
struct MemShield::Impl {};

MemShield::MemShield() : m_impl(nullptr) {}

MemShield::~MemShield() {}

bool MemShield::isMemshieldActive() { return bMemshieldActive; }

void* MemShield::allocAndRegister(size_t size, size_t reserved, const char* name, const char* file,
                                  u32 line) {
  (void)reserved;
  (void)file;
  (void)line;
  // A size the header would wrap around (or beyond what any allocation can be) is refused as new
  // refuses it, before the allocator sees it.
  if (size > static_cast<size_t>(PTRDIFF_MAX) - sizeof(LargeHeader)) throw std::bad_alloc();
  Heap* heap = myHeap();
  // Looked up before the shared heap's lock is taken: the names' lock comes first.
  const u32 id = nameId(name, heap);
  std::unique_lock<std::mutex> shared;
  if (!heap) {
    shared = std::unique_lock<std::mutex>(g_sharedHeapMutex);
    heap = &g_sharedHeap;
  }
  void* ptr = nullptr;
  bool slabRefused = false;
  if (kUseSlabs && size <= kMaxSmallObject) {
    const u32 cls = classOf(size);
    if (FreeBlock* b = heap->take(cls)) {
      unpoisonBlock(b, kClassSizes[cls]);
      heap->countAlloc(id, size);
      // Release: a thread that learns of the pointer and checks it sees it live, and its count.
      slabWordOf(b)->store(liveWord(id, size), std::memory_order_release);
      ptr = b;
    } else {
      slabRefused = true;
    }
  }
  if (!ptr) ptr = allocLarge(size, id, *heap);
  if (slabRefused) {
    if (shared.owns_lock()) shared.unlock();
    logArenaRefusalOnce();
  }
  return ptr;
}

bool MemShield::verifyPtr(void* ptr, const char* file, u32 line) {
  if (isLive(ptr)) return true;
  t_lastRejected = ptr;
  logUnknownPointer(__PRETTY_FUNCTION__, "verifyPtr", ptr, file, line);
  return false;
}

void MemShield::freeAndUnregister(void* ptr, const char* file, u32 line) {
  if (!ptr) return;
  if (!release(ptr)) {
    if (t_lastRejected == ptr) {
      t_lastRejected = nullptr;
      return;
    }
    logUnknownPointer(__PRETTY_FUNCTION__, "freeAndUnregister", ptr, file, line);
    return;
  }
  if (t_lastRejected == ptr) t_lastRejected = nullptr;
}

void MemShield::freeVerified(void* ptr, const char* file, u32 line) {
  if (!ptr) return;
  if (release(ptr)) {
    if (t_lastRejected == ptr) t_lastRejected = nullptr;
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
  if (!release(ptr)) logUnknownPointer(__PRETTY_FUNCTION__, "freeAndCount", ptr, nullptr, 0);
}

std::map<std::string, MemShield::NameStats> MemShield::snapshot() {
  std::map<std::string, NameStats> out;
  std::lock_guard<std::mutex> lock(g_namesMutex);
  for (const auto& entry : *g_nameIds) out[entry.first] = statsOf(entry.second);
  return out;
}

namespace {
MemShield::NameStats statsByName(const std::string& name) {
  const std::string key = name.substr(0, kMaxNameLen);
  u32 id;
  {
    std::lock_guard<std::mutex> lock(g_namesMutex);
    auto it = g_nameIds->find(key);
    if (it == g_nameIds->end()) return MemShield::NameStats();
    id = it->second;
  }
  return statsOf(id);
}
}  // namespace

u64 MemShield::liveCount(const std::string& name) { return statsByName(name).m_liveCount; }

u64 MemShield::liveBytes(const std::string& name) { return statsByName(name).m_liveBytes; }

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
