// PriorityQueue<T>: a fixed number of FIFO levels served strictly from the highest level index down,
// with per-level item and byte counts, high and low watermarks and an optional periodic statistics
// line in the log. It is a watched container: the memory report shows its item count under the name
// given at construction.
//  - T is a pointer to an item that answers getItemSizeBytes() (bytes it adds to its level),
//    getAllowenceContext() (matched against m_disallowedContexts) and isAllowed() (its own verdict).
//    An item is handed out only when its context is not disallowed and it allows itself.
//  - enqueue(item, level) appends in O(1); dequeue() takes the oldest eligible item of the highest
//    level that holds one. Each level keeps a resume position, the first item not yet found
//    ineligible, so dequeue never walks again over items it already skipped; resetAllowedItems()
//    rewinds them after eligibility has changed.
//  - A level outside 0..levels-1 on enqueue is a soft assertion, after which the item is stored at
//    the top level so that it is never lost. A queue built with no level cannot store anything: the
//    enqueue logs the same soft assertion and drops the item, and dequeue answers false.
//  - The statistics line "(<name>)Q<level>:<count> (<bytes> B WM-H<high> L<low>) ..." is written by
//    enqueue and dequeue themselves, at most once per "t_QelPriorityQueuePrintIntervalMs"
//    (default 10000 ms; 500 ms when DynamicTweaks::t_IOVerboseLogs is on at construction). Each
//    line resets the watermarks to the current counts.
//  - Each level is a list whose nodes come from the queue's own spare nodes: a node given back is
//    kept (up to kMaxSpareNodes per queue) and handed out again, so a queue filled and drained
//    over and over stops calling the allocator. The statistics line's interval is first checked
//    against the coarse monotonic clock (a few ns); the rate limiter, which reads the precise
//    clock, is asked only when the interval may have passed.
// Thread-safety: none of its own. The owner serializes every call under one lock, and the statistics
// line is logged with that lock held. getItemCount() may be read by the memory report without it
// (a snapshot).
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <new>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "Assert.h"
#include "Defs.h"
#include "Log.h"
#include "MemWatchedContainer.h"
#include "TimeCounter.h"
#include "Tweaks.h"

// Spare list nodes of one PriorityQueue, shared by its levels; guarded by the queue owner's lock.
class PriorityQueueNodeSpares {
 public:
  // Enough to cover the usual depth of a busy queue; nodes beyond it go back to the allocator, so
  // a queue that once held millions of items does not keep their nodes for ever.
  static constexpr std::size_t kMaxSpareNodes = 4096;

  PriorityQueueNodeSpares() : m_nodeBytes(0), m_spares(nullptr), m_spareCount(0) {}
  ~PriorityQueueNodeSpares() {
    while (m_spares) {
      Spare* next = m_spares->m_next;
      ::operator delete(m_spares);
      m_spares = next;
    }
  }
  PriorityQueueNodeSpares(const PriorityQueueNodeSpares&) = delete;
  PriorityQueueNodeSpares& operator=(const PriorityQueueNodeSpares&) = delete;

  void* take(std::size_t bytes) {
    if (bytes == m_nodeBytes && m_spares) {
      Spare* node = m_spares;
      m_spares = node->m_next;
      --m_spareCount;
      return node;
    }
    if (m_nodeBytes == 0 && bytes >= sizeof(Spare)) m_nodeBytes = bytes;
    return ::operator new(bytes);
  }

  void give(void* p, std::size_t bytes) {
    if (bytes != m_nodeBytes || m_spareCount >= kMaxSpareNodes) {
      ::operator delete(p);
      return;
    }
    Spare* node = static_cast<Spare*>(p);
    node->m_next = m_spares;
    m_spares = node;
    ++m_spareCount;
  }

 private:
  struct Spare {
    Spare* m_next;
  };
  std::size_t m_nodeBytes;  // the one node size the levels use; set by the first node
  Spare* m_spares;
  std::size_t m_spareCount;
};

// The standard allocator interface over PriorityQueueNodeSpares (single nodes only; anything
// else, and a list built without spares, uses operator new).
template <class U>
class PriorityQueueNodeAllocator {
 public:
  typedef U value_type;
  PriorityQueueNodeAllocator() noexcept : m_spares(nullptr) {}
  explicit PriorityQueueNodeAllocator(PriorityQueueNodeSpares* spares) noexcept : m_spares(spares) {}
  template <class V>
  PriorityQueueNodeAllocator(const PriorityQueueNodeAllocator<V>& other) noexcept
      : m_spares(other.m_spares) {}

  U* allocate(std::size_t n) {
    if (n == 1 && m_spares) return static_cast<U*>(m_spares->take(sizeof(U)));
    return static_cast<U*>(::operator new(n * sizeof(U)));
  }
  void deallocate(U* p, std::size_t n) noexcept {
    if (n == 1 && m_spares) {
      m_spares->give(p, sizeof(U));
      return;
    }
    ::operator delete(p);
  }
  template <class V>
  bool operator==(const PriorityQueueNodeAllocator<V>& other) const noexcept {
    return m_spares == other.m_spares;
  }
  template <class V>
  bool operator!=(const PriorityQueueNodeAllocator<V>& other) const noexcept {
    return m_spares != other.m_spares;
  }

  PriorityQueueNodeSpares* m_spares;
};

// One level of a PriorityQueue: a list with its own element count, its nodes from the queue's
// spares. Appended at the back, taken anywhere through its iterators.
template <class C>
class PriorityQueueLevel {
 public:
  typedef std::list<C, PriorityQueueNodeAllocator<C>> ListType;
  typedef typename ListType::iterator iterator;
  typedef C value_type;

  explicit PriorityQueueLevel(PriorityQueueNodeSpares* spares)
      : m_list(PriorityQueueNodeAllocator<C>(spares)), m_size(0) {}

  void push_back(const C& v) {
    m_list.push_back(v);
    ++m_size;
  }
  bool empty() const { return m_size == 0; }
  std::size_t size() const { return m_size; }
  iterator begin() { return m_list.begin(); }
  iterator end() { return m_list.end(); }
  iterator erase(iterator it) {
    --m_size;
    return m_list.erase(it);
  }

  ListType m_list;
  std::size_t m_size;
};

// The links of an item that sits in a PriorityQueue<T> by itself, without a list node: an item
// type derives from PriorityQueueHook<T> (T being the pointer to it) to be linked intrusively.
// An item so linked is in at most one queue at a time (queuing it again while it is in one is a
// fatal assertion); the hook is the queue's (its owner's lock). A queue destroyed with items in it
// does not touch them (their owner may have freed them already), so an item left queued keeps its
// links: take it out before the queue goes if it is to be queued again.
template <class T>
class PriorityQueueHook {
 public:
  PriorityQueueHook() : m_pqItem(), m_pqPrev(nullptr), m_pqNext(nullptr) {}
  PriorityQueueHook(const PriorityQueueHook&) = delete;
  PriorityQueueHook& operator=(const PriorityQueueHook&) = delete;

  // The item itself as the queue hands it out (set when it is appended).
  T m_pqItem;
  PriorityQueueHook* m_pqPrev;
  PriorityQueueHook* m_pqNext;
};

// A level of items that carry their own PriorityQueueHook: a circular list through the hooks
// around a sentinel kept in the level, with its own element count; the same operations as
// PriorityQueueLevel.
template <class C>
class PriorityQueueHookedLevel {
 public:
  typedef PriorityQueueHook<C> Hook;
  typedef C value_type;

  class iterator {
   public:
    iterator() : m_hook(nullptr) {}
    explicit iterator(Hook* hook) : m_hook(hook) {}
    C& operator*() const { return m_hook->m_pqItem; }
    iterator& operator++() {
      m_hook = m_hook->m_pqNext;
      return *this;
    }
    iterator& operator--() {
      m_hook = m_hook->m_pqPrev;
      return *this;
    }
    bool operator==(const iterator& other) const { return m_hook == other.m_hook; }
    bool operator!=(const iterator& other) const { return m_hook != other.m_hook; }
    Hook* hook() const { return m_hook; }

   private:
    Hook* m_hook;
  };

  explicit PriorityQueueHookedLevel(PriorityQueueNodeSpares*) : m_size(0) { reset(); }
  // Levels are moved only while they are empty (when the queue builds them); the sentinel stays
  // inside each level object.
  PriorityQueueHookedLevel(PriorityQueueHookedLevel&& other) noexcept : m_size(0) {
    (void)other;
    reset();
  }
  PriorityQueueHookedLevel(const PriorityQueueHookedLevel&) = delete;
  PriorityQueueHookedLevel& operator=(const PriorityQueueHookedLevel&) = delete;

  void push_back(const C& v) {
    Hook* hook = v;
    // Still linked into a level (of this queue or another): linking it again would join the two.
    ASYNC_FATAL_ASSERT(hook->m_pqNext == nullptr);
    hook->m_pqItem = v;
    hook->m_pqPrev = m_sentinel.m_pqPrev;
    hook->m_pqNext = &m_sentinel;
    m_sentinel.m_pqPrev->m_pqNext = hook;
    m_sentinel.m_pqPrev = hook;
    ++m_size;
  }
  bool empty() const { return m_size == 0; }
  std::size_t size() const { return m_size; }
  iterator begin() { return iterator(m_sentinel.m_pqNext); }
  iterator end() { return iterator(&m_sentinel); }
  iterator erase(iterator it) {
    Hook* hook = it.hook();
    Hook* next = hook->m_pqNext;
    hook->m_pqPrev->m_pqNext = next;
    next->m_pqPrev = hook->m_pqPrev;
    hook->m_pqPrev = hook->m_pqNext = nullptr;
    --m_size;
    return iterator(next);
  }

 private:
  void reset() { m_sentinel.m_pqPrev = m_sentinel.m_pqNext = &m_sentinel; }

  Hook m_sentinel;
  std::size_t m_size;
};

// Items that derive from PriorityQueueHook<T> are linked through it; any other T through list
// nodes from the queue's spares.
template <class T, class Item = typename std::remove_pointer<T>::type>
struct PriorityQueueLevelOf {
  typedef typename std::conditional<std::is_pointer<T>::value &&
                                        std::is_base_of<PriorityQueueHook<T>, Item>::value,
                                    PriorityQueueHookedLevel<T>, PriorityQueueLevel<T>>::type type;
};

template <class T>
class PriorityQueue : public MemWatchedContainer {
 public:
  typedef typename PriorityQueueLevelOf<T>::type SinglePriorityQueue;
  typedef typename SinglePriorityQueue::iterator QueueIterator;
  typedef std::list<T> ItemList;
  // Tells whether an item is to be extracted, moved or copied; the u64 is the caller's context.
  typedef bool (*ShouldExtractPred)(T& item, u64 context);

  struct QueueStats {
    QueueStats() : m_sizeBytes(0), m_itemsHighWatermark(0), m_itemsLowWatermark(0) {}
    std::size_t m_sizeBytes;
    std::size_t m_itemsHighWatermark;
    std::size_t m_itemsLowWatermark;
  };

  PriorityQueue(u32 nPriorities, const std::string& a_name, bool isPrintPeriodicStats)
      : MemWatchedContainer(a_name, 8, 0),
        m_curPriority(0),
        m_isPrintPeriodicStats(isPrintPeriodicStats),
        m_printIntervalTimeCounter(readPrintIntervalMs()),
        m_queueName(a_name) {
    m_queues.reserve(nPriorities);
    m_queueStats.reserve(nPriorities);
    for (u32 i = 0; i < nPriorities; ++i) {
      m_queues.push_back(SinglePriorityQueue(&m_nodeSpares));
      m_queueStats.push_back(QueueStats());
    }
    // Only now: an empty list's end position lives inside the list object, which the growing
    // vector above may still have moved.
    m_queueIt.reserve(nPriorities);
    for (u32 i = 0; i < nPriorities; ++i) m_queueIt.push_back(m_queues[i].begin());
    m_curPriority = 0;
    MemWatchedContainerDatabase::instance()->registerContainer(this);
    if (DynamicTweaks::instance()->t_IOVerboseLogs.load(std::memory_order_relaxed)) {
      m_printIntervalTimeCounter.setMsBetweenHits(500);
    }
  }

  // Queued items are plain pointers and stay their owner's.
  ~PriorityQueue() override { MemWatchedContainerDatabase::instance()->unregisterContainer(this); }

  PriorityQueue(const PriorityQueue&) = delete;
  PriorityQueue& operator=(const PriorityQueue&) = delete;

  std::size_t getItemCount() override { return size(); }

  // Renames the queue in later statistics lines; the memory report keeps the construction name.
  virtual void overridePrintedName(std::string name) { m_queueName = name; }

  void enqueue(const T& item, u32 priority) {
    ASYNC_SOFT_ASSERT(priority < m_queues.size(), << "priority too high"
                                                  << " priority=" << priority << " "
                                                  << " m_queues.size()=" << m_queues.size() << " ");
    if (m_queues.empty()) return;
    if (priority >= m_queues.size()) priority = static_cast<u32>(m_queues.size() - 1);
    printStatsIfNeeded();
    appendToLevel(item, priority);
  }

  // enqueue() without its statistics check, for an owner that moves a batch of items in and calls
  // printStatsIfNeeded() once before the batch. A level out of range goes through enqueue(), which
  // reports it.
  void enqueueWithoutStats(const T& item, u32 priority) {
    if (priority >= m_queues.size()) {
      enqueue(item, priority);
      return;
    }
    appendToLevel(item, priority);
  }

  bool dequeue(T& item, u32& priority) {
    if (m_queues.empty()) return false;
    u32 p = m_curPriority;
    for (;;) {
      SinglePriorityQueue& queue = m_queues[p];
      if (!queue.empty()) {
        QueueIterator it = m_queueIt[p];
        while (it != queue.end() && !isAllowed(*it)) ++it;
        if (it != queue.end()) {
          T found = *it;
          m_queueIt[p] = queue.erase(it);
          removedItemFromPrio(p, found->getItemSizeBytes());
          printStatsIfNeeded();
          item = found;
          priority = p;
          return true;
        }
        m_queueIt[p] = queue.end();
      }
      if (p == 0) return false;
      --p;
      m_curPriority = p;
    }
  }

  bool dequeue(T& item) {
    u32 priority = 0;
    return dequeue(item, priority);
  }

  // Removes the next eligible item without handing it out; its owner must still own it elsewhere.
  bool dequeue() {
    T item = T();
    return dequeue(item);
  }

  // The item the next dequeue() would return, left in place; changes nothing in the queue.
  bool peak_head(T& item, u32& priority) {
    if (m_queues.empty()) return false;
    for (u32 p = m_curPriority + 1; p-- > 0;) {
      for (QueueIterator it = m_queueIt[p]; it != m_queues[p].end(); ++it) {
        if (isAllowed(*it)) {
          item = *it;
          priority = p;
          return true;
        }
      }
    }
    return false;
  }

  u32 getCurPriority() { return m_curPriority; }

  bool empty() { return size() == 0; }

  // Removes every item for which pred answers true, highest level first and FIFO within a level.
  ItemList extractItems(ShouldExtractPred pred, u64 context) {
    ItemList out;
    extractItems(UINT32_MAX, pred, context, &out);
    return out;
  }

  // As above, but stops after maxItems items; they are appended to *out.
  void extractItems(u32 maxItems, ShouldExtractPred pred, u64 context, ItemList* out) {
    std::size_t left = maxItems;
    for (std::size_t p = m_queues.size(); p-- > 0 && left > 0;) {
      left -= extractFromLevel(static_cast<u32>(p), pred, context, out, left);
    }
  }

  // Up to maxItems items for which pred answers true, in dequeue order; the queue is not changed.
  ItemList copyItems(ShouldExtractPred pred, u64 context, u32 maxItems) {
    ItemList out;
    for (std::size_t p = m_queues.size(); p-- > 0 && out.size() < maxItems;) {
      for (QueueIterator it = m_queues[p].begin(); it != m_queues[p].end() && out.size() < maxItems; ++it) {
        if (pred(*it, context)) out.push_back(*it);
      }
    }
    return out;
  }

  // Moves the items of level fromPrio for which pred answers true to the back of level toPrio, in
  // their order. Does nothing when either level is out of range.
  void moveItems(u32 fromPrio, u32 toPrio, ShouldExtractPred pred, u64 context) {
    if (fromPrio >= m_queues.size() || toPrio >= m_queues.size()) return;
    ItemList moved;
    extractFromLevel(fromPrio, pred, context, &moved, SIZE_MAX);
    for (typename ItemList::iterator it = moved.begin(); it != moved.end(); ++it) appendToLevel(*it, toPrio);
  }

  // Items at one level (0 for a level out of range), and over all levels.
  std::size_t size(u32 priority) { return priority < m_queues.size() ? m_queues[priority].size() : 0; }
  std::size_t size() {
    std::size_t total = 0;
    for (std::size_t p = 0; p < m_queues.size(); ++p) total += m_queues[p].size();
    return total;
  }

  std::size_t sizeBytes(u32 priority) {
    return priority < m_queueStats.size() ? m_queueStats[priority].m_sizeBytes : 0;
  }

  // Makes every queued item a candidate again: call it after m_disallowedContexts or an item's own
  // verdict has changed. Rewinds each level's resume position and restarts at the highest level
  // that holds an item.
  void resetAllowedItems() {
    for (std::size_t p = 0; p < m_queues.size(); ++p) m_queueIt[p] = m_queues[p].begin();
    resetCurPriority();
  }

  // Zeros for a level out of range.
  void getPrioStats(u32 priority, std::size_t& sizeBytes, std::size_t& itemsHighWatermark,
                    std::size_t& itemsLowWatermark) {
    if (priority >= m_queueStats.size()) {
      sizeBytes = itemsHighWatermark = itemsLowWatermark = 0;
      return;
    }
    sizeBytes = m_queueStats[priority].m_sizeBytes;
    itemsHighWatermark = m_queueStats[priority].m_itemsHighWatermark;
    itemsLowWatermark = m_queueStats[priority].m_itemsLowWatermark;
  }

  // Dequeue starts again at the highest level that holds an item (0 when none does).
  void resetCurPriority() {
    m_curPriority = 0;
    for (std::size_t p = m_queues.size(); p-- > 0;) {
      if (!m_queues[p].empty()) {
        m_curPriority = static_cast<u32>(p);
        return;
      }
    }
  }

  // Removes every item of one level for which pred answers true, appending them to *out (which may
  // be null to discard them). Does nothing for a level out of range.
  void extactFromSinglePriority(int prio, ShouldExtractPred pred, u64 context, ItemList* out) {
    if (prio < 0 || static_cast<std::size_t>(prio) >= m_queues.size()) return;
    extractFromLevel(static_cast<u32>(prio), pred, context, out, SIZE_MAX);
  }

  void printStatsIfNeeded() {
    if (!m_isPrintPeriodicStats) return;
    if (!statsMayBeDue()) return;
    if (!m_printIntervalTimeCounter.peekAndUpdate()) return;
    // Built even when no sink takes Info, so the watermarks restart on the same schedule either way.
    std::ostringstream text;
    toStream(text);
    if (Logger::isLevelEnabled(InfoLevel)) {
      LogItem item(LogModuleCommon, InfoLevel, "PriorityQueue::printStatsIfNeeded", 3);
      item << "(" << m_queueName << ")" << text.str() << std::endl;
    }
  }

  void toStream(std::ostream& o) {
    for (std::size_t p = m_queues.size(); p-- > 0;) {
      QueueStats& stats = m_queueStats[p];
      const std::size_t count = m_queues[p].size();
      o << "Q" << p << ":" << count << " (" << stats.m_sizeBytes << " B "
        << "WM-H" << stats.m_itemsHighWatermark << " L" << stats.m_itemsLowWatermark << ") ";
      stats.m_itemsHighWatermark = count;
      stats.m_itemsLowWatermark = count;
    }
  }

  bool isAllowed(const T& item) {
    if (!m_disallowedContexts.empty() && m_disallowedContexts.count(item->getAllowenceContext()))
      return false;
    return item->isAllowed();
  }

  void addedItemToPrio(int prio, u32 itemSize) {
    QueueStats& stats = m_queueStats[prio];
    stats.m_sizeBytes += itemSize;
    if (m_queues[prio].size() > stats.m_itemsHighWatermark)
      stats.m_itemsHighWatermark = m_queues[prio].size();
  }

  void removedItemFromPrio(int prio, u32 itemSize) {
    ASYNC_SOFT_ASSERT(m_queueStats[prio].m_sizeBytes >= itemSize,
                      << " m_queueStats[prio].m_sizeBytes=" << m_queueStats[prio].m_sizeBytes << " "
                      << " itemSize=" << itemSize << " ");
    QueueStats& stats = m_queueStats[prio];
    stats.m_sizeBytes -= itemSize;
    if (stats.m_itemsLowWatermark > m_queues[prio].size()) stats.m_itemsLowWatermark = m_queues[prio].size();
  }

  std::set<u64> m_disallowedContexts;
  u32 m_curPriority;
  // Before the levels, which give their nodes back to it when they are destroyed.
  PriorityQueueNodeSpares m_nodeSpares;
  std::vector<SinglePriorityQueue> m_queues;
  std::vector<QueueStats> m_queueStats;
  std::vector<QueueIterator> m_queueIt;
  bool m_isPrintPeriodicStats;
  TimeCounter m_printIntervalTimeCounter;
  std::string m_queueName;

 private:
  // False only when the rate limiter would surely answer false now. Its clock is the timer
  // service's, CLOCK_MONOTONIC in milliseconds; the coarse clock is the same clock as of the last
  // tick, never ahead of it and behind by at most its resolution.
  bool statsMayBeDue() const {
    const TimeCounter& counter = m_printIntervalTimeCounter;
    if (counter.m_lastTime == 0) return true;
    timespec ts;
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return true;
    const u64 coarseMs = static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
    if (counter.m_lastTime > coarseMs) return true;
    return coarseMs + coarseLagMs() >= counter.m_lastTime + counter.m_msBetweenHits;
  }

  // How far, in whole milliseconds, the precise clock may be ahead of the coarse one.
  static u64 coarseLagMs() {
    static const u64 s_lagMs = [] {
      timespec res;
      if (::clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0) return u64(1000);
      const u64 ns = static_cast<u64>(res.tv_sec) * 1000000000u + static_cast<u64>(res.tv_nsec);
      return (ns + 999999u) / 1000000u + 1u;
    }();
    return s_lagMs;
  }

  static u32 readPrintIntervalMs() {
    const s32 ms =
        Tweaks::instance()->intVal("t_QelPriorityQueuePrintIntervalMs", DefaultTweakValue<int>(true, 10000));
    return ms < 0 ? 0 : static_cast<u32>(ms);
  }

  // Enqueue's steps after the range check: append, count, resume position, current level.
  void appendToLevel(const T& item, u32 priority) {
    SinglePriorityQueue& queue = m_queues[priority];
    queue.push_back(item);
    addedItemToPrio(priority, item->getItemSizeBytes());
    if (m_queueIt[priority] == queue.end()) m_queueIt[priority] = --queue.end();
    if (priority > m_curPriority) m_curPriority = priority;
  }

  // Removes up to maxItems items of a valid level for which pred answers true, in FIFO order,
  // keeping the resume position on the first remaining item not yet found ineligible.
  std::size_t extractFromLevel(u32 priority, ShouldExtractPred pred, u64 context, ItemList* out,
                               std::size_t maxItems) {
    SinglePriorityQueue& queue = m_queues[priority];
    std::size_t taken = 0;
    for (QueueIterator it = queue.begin(); it != queue.end() && taken < maxItems;) {
      if (!pred(*it, context)) {
        ++it;
        continue;
      }
      T item = *it;
      const bool wasResumePosition = (it == m_queueIt[priority]);
      it = queue.erase(it);
      if (wasResumePosition) m_queueIt[priority] = it;
      removedItemFromPrio(priority, item->getItemSizeBytes());
      if (out) out->push_back(item);
      ++taken;
    }
    return taken;
  }
};
