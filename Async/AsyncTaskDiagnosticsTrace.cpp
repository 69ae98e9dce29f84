// Trace recorder and Chrome trace-event writer of AsyncTaskDiagnostics.
// Every thread that records gets its own ring, found through a thread-local pointer, so recording
// takes no lock. A ring's events live in chunks that grow as the thread records (kFirstChunkEvents,
// doubling, up to the configured capacity); once full, or once a chunk cannot be allocated, the ring
// wraps and overwrites its oldest events, which the file counts as dropped.
// Ring records move between three lists under TraceState::m_ringsMutex, a leaf lock that is never
// the start/stop lock (a recorder's first event may come from a log sink called by startTrace):
//  - live: owned by a running thread;
//  - retired: its thread has exited (the destructor of a thread-specific key hands it over) and
//    its events wait to be written;
//  - free: no owner and no events; a new thread's first event takes one before allocating.
// Chunks are freed once a trace is written; retired rings then become free, and those beyond
// kKeptFreeRings are deleted.
// Hand-over between recorders and the writer, without a lock: a recorder raises its ring's
// m_writing, then checks m_recording; the writer clears m_recording, then waits until every
// m_writing is down. Both pairs are sequentially consistent, so either the recorder sees the trace
// stopped or the writer sees it writing and waits; a recorder's events are published to the writer
// by the release store that lowers m_writing. A ring registered after the writer took its list
// cannot record: its registration follows the clearing of m_recording through m_ringsMutex.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "AsyncFrame.h"
#include "AsyncTaskDiagnostics.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskThread.h"
#include "Log.h"
#include "ThreadWrapper.h"
#include "Timer.h"
#include "Tweaks.h"

namespace {

enum TraceEventKind : uint8_t { EVENT_STEP, EVENT_WAKE, EVENT_CREATE, EVENT_END, EVENT_TIMER_PASS };

struct TraceEvent {
  u64 m_tick;
  u64 m_endTick;  // steps and timer passes
  const void* m_task;
  const char* m_name;   // steps and creations: a name that lives as long as the process
  const void* m_woken;  // steps: the first task the step woke, or null
  s32 m_state;
  uint8_t m_kind;
  uint8_t m_class;       // the stepping class, or the class of the task woken, created or ended
  uint8_t m_wokenClass;  // steps: the class of m_woken
};

// The first chunk of a ring is small, so that a thread recording a few events costs a few KiB;
// each next one doubles, up to the larger of kMaxChunkEvents and a sixteenth of the capacity.
const u64 kFirstChunkEvents = 64;
const u64 kMaxChunkEvents = 1 << 16;
const u32 kMaxChunks = 40;
// Ring records kept for new threads once a trace is written.
const u64 kKeptFreeRings = 64;

struct TraceChunk {
  TraceEvent* m_events;
  u64 m_size;
};

struct TraceRing {
  std::atomic<bool> m_writing{false};
  // Written by the owner inside the hand-over while a trace records, read by the writer once it
  // stopped, and reset by the writer under m_ringsMutex.
  TraceEvent* m_cursor = nullptr;    // the next slot
  TraceEvent* m_chunkEnd = nullptr;  // the end of the cursor's chunk
  u64 m_head = 0;                    // events stored in this trace
  u64 m_lost = 0;                    // events lost because no chunk could be allocated
  u64 m_allocated = 0;               // slots in m_chunks
  u32 m_chunk = 0;                   // the cursor's chunk
  u32 m_chunkCount = 0;
  bool m_allocFailed = false;  // no more chunks in this trace: the ring wraps at m_allocated
  TraceChunk m_chunks[kMaxChunks];
  // Set under m_ringsMutex when a thread takes the ring.
  int m_tid = 0;
  int m_dispatchClass = -1;
  // Links of the list the ring is on, under m_ringsMutex.
  TraceRing* m_prev = nullptr;
  TraceRing* m_next = nullptr;
};

// An intrusive list of rings, under m_ringsMutex.
struct RingList {
  TraceRing* m_first = nullptr;
  u64 m_size = 0;
  void push(TraceRing* ring) {
    ring->m_prev = nullptr;
    ring->m_next = m_first;
    if (m_first) m_first->m_prev = ring;
    m_first = ring;
    ++m_size;
  }
  void remove(TraceRing* ring) {
    if (ring->m_prev) ring->m_prev->m_next = ring->m_next;
    if (ring->m_next) ring->m_next->m_prev = ring->m_prev;
    if (m_first == ring) m_first = ring->m_next;
    ring->m_prev = ring->m_next = nullptr;
    --m_size;
  }
  TraceRing* pop() {
    TraceRing* ring = m_first;
    if (ring) remove(ring);
    return ring;
  }
};

void handBackRing(void* ring);

struct TraceState {
  // The key whose value is the thread's ring, so that the ring is handed back at the thread's exit.
  // A key's destructor runs after every thread_local destructor of the thread, whose events then
  // still reach the ring; and a ring first taken in another key's destructor is handed back too
  // (setting the value makes the thread run the key destructors once more), where a thread_local's
  // destructor registered that late would never run. Without a key, rings stay live.
  TraceState() : m_ringKeyMade(::pthread_key_create(&m_ringKey, &handBackRing) == 0) {}
  pthread_key_t m_ringKey;
  const bool m_ringKeyMade;
  std::mutex m_mutex;  // starting and stopping; taken before m_ringsMutex
  std::mutex m_ringsMutex;
  RingList m_live;
  RingList m_retired;
  RingList m_free;
  std::atomic<bool> m_recording{false};
  // Events of threads past their ring's hand-back, or without a ring record (relaxed).
  std::atomic<u64> m_lostWithoutRing{0};
  std::atomic<u64> m_chunkBytes{0};  // event storage of every ring (relaxed)
  // Set before m_recording is raised, read by recorders after they saw it raised.
  u64 m_capacity = 1000000;
  std::string m_path;
  std::FILE* m_file = nullptr;
};

TraceState& traceState() {
  static TraceState* s_state = new TraceState();
  return *s_state;
}

__attribute__((tls_model("initial-exec"))) thread_local TraceRing* t_ring = nullptr;
// Set once this thread's ring was handed back at its exit; later events have nowhere to go.
__attribute__((tls_model("initial-exec"))) thread_local bool t_ringHandedBack = false;
// For tests: chunk allocations that still succeed on this thread before they fail; -1: all succeed.
__attribute__((tls_model("initial-exec"))) thread_local int t_chunkAllocationsBeforeFailure = -1;

// The ring key's destructor, at the exit of the ring's thread: retired while the ring holds events
// not yet written, free otherwise.
void handBackRing(void* value) {
  TraceRing* ring = static_cast<TraceRing*>(value);
  t_ringHandedBack = true;
  t_ring = nullptr;
  TraceState& state = traceState();
  std::lock_guard<std::mutex> lock(state.m_ringsMutex);
  state.m_live.remove(ring);
  if (ring->m_head || ring->m_lost) {
    state.m_retired.push(ring);
  } else {
    state.m_free.push(ring);
  }
}

TraceRing* attachRing() {
  if (t_ringHandedBack) return nullptr;
  TraceState& state = traceState();
  TraceRing* ring;
  {
    std::lock_guard<std::mutex> lock(state.m_ringsMutex);
    ring = state.m_free.pop();
    if (!ring) ring = new (std::nothrow) TraceRing();
    if (!ring) return nullptr;
    ring->m_tid = ThreadWrapper::currentTid();
    ring->m_dispatchClass = AsyncTaskThread::currentDispatchPriority();
    state.m_live.push(ring);
  }
  if (state.m_ringKeyMade) ::pthread_setspecific(state.m_ringKey, ring);
  t_ring = ring;
  return ring;
}

u64 nextChunkSize(const TraceRing& ring, u64 capacity) {
  const u64 left = capacity - ring.m_allocated;
  if (ring.m_chunkCount + 1 == kMaxChunks) return left;
  const u64 largest = std::max(kMaxChunkEvents, capacity / 16);
  const u64 doubled = ring.m_chunkCount < 32 ? kFirstChunkEvents << ring.m_chunkCount : largest;
  return std::min(std::min(doubled, largest), left);
}

// Appends a chunk; false (and the ring stops growing in this trace) when it cannot be allocated.
bool addChunk(TraceRing& ring, u64 capacity) {
  const u64 size = nextChunkSize(ring, capacity);
  TraceEvent* events = nullptr;
  if (t_chunkAllocationsBeforeFailure != 0) {
    if (t_chunkAllocationsBeforeFailure > 0) --t_chunkAllocationsBeforeFailure;
    events = static_cast<TraceEvent*>(std::malloc(size * sizeof(TraceEvent)));
  }
  if (!events) {
    ring.m_allocFailed = true;
    return false;
  }
  ring.m_chunks[ring.m_chunkCount++] = TraceChunk{events, size};
  ring.m_allocated += size;
  traceState().m_chunkBytes.fetch_add(size * sizeof(TraceEvent), std::memory_order_relaxed);
  return true;
}

// Moves the cursor to the start of the next chunk: the next one allocated, a new one while the
// ring may grow, else the first (the ring is full and overwrites its oldest events). False when
// the ring has no chunk at all.
bool advanceRing(TraceRing& ring, u64 capacity) {
  u32 next = ring.m_cursor ? ring.m_chunk + 1 : 0;
  if (next >= ring.m_chunkCount &&
      (ring.m_allocated >= capacity || ring.m_allocFailed || !addChunk(ring, capacity))) {
    if (!ring.m_chunkCount) return false;
    next = 0;
  }
  ring.m_chunk = next;
  ring.m_cursor = ring.m_chunks[next].m_events;
  ring.m_chunkEnd = ring.m_cursor + ring.m_chunks[next].m_size;
  return true;
}

// Frees a ring's chunks and forgets its events; under m_ringsMutex, with no trace recording.
void clearRing(TraceRing& ring) {
  u64 bytes = 0;
  for (u32 i = 0; i < ring.m_chunkCount; ++i) {
    std::free(ring.m_chunks[i].m_events);
    bytes += ring.m_chunks[i].m_size * sizeof(TraceEvent);
  }
  traceState().m_chunkBytes.fetch_sub(bytes, std::memory_order_relaxed);
  ring.m_cursor = ring.m_chunkEnd = nullptr;
  ring.m_head = ring.m_lost = ring.m_allocated = 0;
  ring.m_chunk = ring.m_chunkCount = 0;
  ring.m_allocFailed = false;
}

void record(const TraceEvent& event) {
  TraceRing* ring = t_ring;
  TraceState& state = traceState();
  if (!ring && !(ring = attachRing())) {
    if (state.m_recording.load(std::memory_order_relaxed))
      state.m_lostWithoutRing.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ring->m_writing.store(true, std::memory_order_seq_cst);
  if (state.m_recording.load(std::memory_order_seq_cst)) {
    if (ring->m_cursor != ring->m_chunkEnd || advanceRing(*ring, state.m_capacity)) {
      *ring->m_cursor++ = event;
      ++ring->m_head;
    } else {
      ++ring->m_lost;
    }
  }
  ring->m_writing.store(false, std::memory_order_release);
}

// ---- the writer

class JsonOut {
 public:
  explicit JsonOut(std::FILE* file) : m_file(file), m_ok(true) { m_buf.reserve(kFlushAt + 4096); }
  ~JsonOut() { flush(); }
  void raw(const char* text) { m_buf.append(text); }
  void raw(const std::string& text) { m_buf.append(text); }
  void u(u64 value) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value);
    while (n) m_buf.push_back(digits[--n]);
  }
  void s(s64 value) {
    if (value < 0) {
      m_buf.push_back('-');
      u(static_cast<u64>(-value));
    } else {
      u(static_cast<u64>(value));
    }
  }
  // Nanoseconds as microseconds with three decimals.
  void micros(u64 ns) {
    u(ns / 1000);
    const u64 frac = ns % 1000;
    m_buf.push_back('.');
    m_buf.push_back(static_cast<char>('0' + frac / 100));
    m_buf.push_back(static_cast<char>('0' + frac / 10 % 10));
    m_buf.push_back(static_cast<char>('0' + frac % 10));
  }
  // As a quoted "0x..." in lower-case hexadecimal, the way the log prints a pointer.
  void pointer(const void* p) {
    static const char kHex[] = "0123456789abcdef";
    uintptr_t value = reinterpret_cast<uintptr_t>(p);
    char digits[2 * sizeof(value)];
    int n = 0;
    do {
      digits[n++] = kHex[value & 0xF];
      value >>= 4;
    } while (value);
    m_buf.append("\"0x");
    while (n) m_buf.push_back(digits[--n]);
    m_buf.push_back('"');
  }
  void event() {
    if (m_first) {
      m_first = false;
    } else {
      m_buf.append(",\n");
    }
    if (m_buf.size() >= kFlushAt) flush();
  }
  void flush() {
    if (m_buf.empty()) return;
    if (std::fwrite(m_buf.data(), 1, m_buf.size(), m_file) != m_buf.size()) m_ok = false;
    m_buf.clear();
  }
  bool ok() const { return m_ok; }

 private:
  static const size_t kFlushAt = 8 << 20;
  std::FILE* m_file;
  std::string m_buf;
  bool m_ok;
  bool m_first = true;
};

std::string jsonString(const char* text) {
  std::string out = "\"";
  for (const char* p = text ? text : ""; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof(esc), "\\u%04x", c);
      out.append(esc);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

const char* className(int cls) {
  switch (cls) {
    case Normal:
      return "Normal";
    case Low:
      return "Low";
    case Lowest:
      return "Lowest";
    default:
      return "Unknown";
  }
}

// The events a ring kept, oldest first, and how many it dropped.
class RingView {
 public:
  explicit RingView(const TraceRing* ring)
      : m_ring(ring), m_kept(std::min(ring->m_head, ring->m_allocated)), m_chunk(0), m_offset(0) {
    // Once the ring has wrapped, event n sits at slot n % m_allocated.
    u64 slot = ring->m_head > m_kept ? ring->m_head % ring->m_allocated : 0;
    while (slot >= ring->m_chunks[m_chunk].m_size) slot -= ring->m_chunks[m_chunk++].m_size;
    m_offset = slot;
  }
  const TraceRing& ring() const { return *m_ring; }
  bool empty() const { return m_kept == 0; }
  // Overwritten by newer events.
  u64 dropped() const { return m_ring->m_head - m_kept; }
  const TraceEvent& oldest() const { return m_ring->m_chunks[m_chunk].m_events[m_offset]; }
  template <class F>
  void forEach(F&& f) const {
    u32 chunk = m_chunk;
    u64 offset = m_offset;
    for (u64 left = m_kept; left; --left) {
      f(m_ring->m_chunks[chunk].m_events[offset]);
      if (++offset == m_ring->m_chunks[chunk].m_size) {
        offset = 0;
        if (++chunk == m_ring->m_chunkCount) chunk = 0;
      }
    }
  }

 private:
  const TraceRing* m_ring;
  u64 m_kept;
  u32 m_chunk;  // where the oldest kept event is
  u64 m_offset;
};

// Writes the rings of a stopped trace as Chrome trace-event JSON: the header, then each ring's
// thread name and events in its order, each wake-up followed by its flow arrow, then the footer.
class TraceWriter {
 public:
  TraceWriter(std::FILE* file, const std::vector<RingView>& rings)
      : m_rings(rings),
        m_out(file),
        m_nsPerTick(1e9 / static_cast<double>(Timer::ticksPerSecond())),
        m_base(0),
        m_pid(static_cast<int>(::getpid())),
        m_flowId(0) {}

  bool write(u64 dropped, u64 capacity) {
    m_base = earliestTick();
    indexSteps();
    writeHeader(dropped, capacity);
    for (const RingView& view : m_rings) writeRing(view);
    writeFooter();
    return m_out.ok();
  }

 private:
  struct StepRef {
    u64 m_tick;
    int m_tid;
  };

  static bool isDispatch(const TraceRing& ring) {
    return ring.m_dispatchClass >= Normal && ring.m_dispatchClass <= Lowest;
  }

  u64 earliestTick() const {
    u64 base = ~0ULL;
    for (const RingView& view : m_rings) {
      if (!view.empty()) base = std::min(base, view.oldest().m_tick);
    }
    return base == ~0ULL ? 0 : base;
  }

  u64 ns(u64 tick) const {
    return tick > m_base ? static_cast<u64>(static_cast<double>(tick - m_base) * m_nsPerTick) : 0;
  }

  // Steps of each task in time order (a task runs on one dispatch thread only), and from when each
  // class's dispatch ring is complete: a wake-up before that may have lost its step.
  void indexSteps() {
    for (const RingView& view : m_rings) {
      const TraceRing& ring = view.ring();
      if (isDispatch(ring) && view.dropped() && !view.empty())
        m_coveredFrom[ring.m_dispatchClass] = view.oldest().m_tick;
      view.forEach([&](const TraceEvent& e) {
        if (e.m_kind == EVENT_STEP) m_steps[e.m_task].push_back(StepRef{e.m_tick, ring.m_tid});
      });
    }
  }

  void writeHeader(u64 dropped, u64 capacity) {
    m_out.raw("{\"displayTimeUnit\":\"ns\",\"otherData\":{\"droppedEvents\":");
    m_out.u(dropped);
    m_out.raw(",\"ringCapacity\":");
    m_out.u(m_rings.empty() ? 0 : capacity);
    m_out.raw("},\n\"traceEvents\":[\n");
  }

  void writeFooter() {
    m_out.raw("\n]}\n");
    m_out.flush();
  }

  const std::string& nameOf(const char* name) {
    auto it = m_names.find(name);
    if (it == m_names.end()) it = m_names.emplace(name, jsonString(name)).first;
    return it->second;
  }

  void head(const char* ph, int tid, u64 tick) {
    m_out.event();
    m_out.raw("{\"ph\":\"");
    m_out.raw(ph);
    m_out.raw("\",\"pid\":");
    m_out.s(m_pid);
    m_out.raw(",\"tid\":");
    m_out.s(tid);
    m_out.raw(",\"ts\":");
    m_out.micros(ns(tick));
  }

  // A step or timer pass, up to its duration.
  void sliceHead(int tid, const TraceEvent& e) {
    head("X", tid, e.m_tick);
    m_out.raw(",\"dur\":");
    m_out.micros(ns(e.m_endTick) - ns(e.m_tick));
  }

  // A mark on the thread's track, up to the opening quote of its name.
  void instantHead(int tid, u64 tick) {
    head("i", tid, tick);
    m_out.raw(",\"s\":\"t\",\"name\":\"");
  }

  void writeRing(const RingView& view) {
    const TraceRing& ring = view.ring();
    const bool dispatch = isDispatch(ring);
    writeThreadName(ring, dispatch);
    if (view.dropped() && !view.empty()) {
      instantHead(ring.m_tid, view.oldest().m_tick);
      m_out.raw("ring full: ");
      m_out.u(view.dropped());
      m_out.raw(" older events dropped\",\"args\":{\"dropped\":");
      m_out.u(view.dropped());
      m_out.raw("}}");
    }
    view.forEach([&](const TraceEvent& e) { writeEvent(ring.m_tid, dispatch, e); });
  }

  void writeThreadName(const TraceRing& ring, bool dispatch) {
    m_out.event();
    m_out.raw("{\"ph\":\"M\",\"pid\":");
    m_out.s(m_pid);
    m_out.raw(",\"tid\":");
    m_out.s(ring.m_tid);
    m_out.raw(",\"name\":\"thread_name\",\"args\":{\"name\":\"");
    if (dispatch) {
      m_out.raw("asynctask ");
      m_out.raw(className(ring.m_dispatchClass));
      m_out.raw(" dispatch");
    } else {
      m_out.raw("thread ");
      m_out.s(ring.m_tid);
    }
    m_out.raw("\"}}");
  }

  void writeEvent(int tid, bool dispatch, const TraceEvent& e) {
    switch (e.m_kind) {
      case EVENT_STEP:
        sliceHead(tid, e);
        m_out.raw(",\"name\":");
        m_out.raw(nameOf(e.m_name));
        m_out.raw(",\"args\":{\"task\":");
        m_out.pointer(e.m_task);
        m_out.raw(",\"state\":");
        m_out.s(e.m_state);
        m_out.raw("}}");
        if (e.m_woken) writeFlow(tid, true, e.m_woken, e.m_wokenClass, e.m_tick);
        break;
      case EVENT_TIMER_PASS:
        sliceHead(tid, e);
        m_out.raw(",\"name\":\"timer pass ");
        m_out.raw(className(e.m_class));
        m_out.raw("\"}");
        break;
      case EVENT_END:
        instantHead(tid, e.m_tick);
        m_out.raw("task ended\",\"args\":{\"task\":");
        m_out.pointer(e.m_task);
        m_out.raw("}}");
        break;
      case EVENT_CREATE:
        instantHead(tid, e.m_tick);
        m_out.raw("task created\",\"args\":{\"task\":");
        m_out.pointer(e.m_task);
        m_out.raw(",\"frame\":");
        m_out.raw(nameOf(e.m_name));
        m_out.raw("}}");
        writeFlow(tid, dispatch, e.m_task, e.m_class, e.m_tick);
        break;
      case EVENT_WAKE:
        writeFlow(tid, dispatch, e.m_task, e.m_class, e.m_tick);
        break;
      default:
        break;
    }
  }

  // An arrow from a wake-up on thread tid at tick to the woken task's first step after it.
  void writeFlow(int tid, bool inStep, const void* task, int cls, u64 tick) {
    auto it = m_steps.find(task);
    if (it == m_steps.end() || cls > Lowest || tick < m_coveredFrom[cls]) return;
    const std::vector<StepRef>& list = it->second;
    auto next = std::upper_bound(list.begin(), list.end(), tick,
                                 [](u64 value, const StepRef& step) { return value < step.m_tick; });
    if (next == list.end()) return;
    ++m_flowId;
    if (!inStep) {
      // A flow starts inside a slice: give a wake-up from outside a step one of its own.
      head("X", tid, tick);
      m_out.raw(",\"dur\":0,\"name\":\"wake-up\",\"args\":{\"task\":");
      m_out.pointer(task);
      m_out.raw("}}");
    }
    head("s", tid, tick);
    m_out.raw(",\"cat\":\"wake\",\"name\":\"wake-up\",\"id\":");
    m_out.u(m_flowId);
    m_out.raw(",\"args\":{\"task\":");
    m_out.pointer(task);
    m_out.raw("}}");
    head("f", next->m_tid, next->m_tick);
    m_out.raw(",\"bp\":\"e\",\"cat\":\"wake\",\"name\":\"wake-up\",\"id\":");
    m_out.u(m_flowId);
    m_out.raw("}");
  }

  const std::vector<RingView>& m_rings;
  JsonOut m_out;
  const double m_nsPerTick;
  u64 m_base;  // the earliest kept tick, time 0 of the file
  const int m_pid;
  u64 m_flowId;
  std::unordered_map<const void*, std::vector<StepRef>> m_steps;
  u64 m_coveredFrom[3] = {0, 0, 0};
  std::unordered_map<const char*, std::string> m_names;  // JSON text of each frame name
};

// With m_recording down: the rings that may hold events of the trace, once no recorder is inside
// the hand-over on any of them.
std::vector<TraceRing*> quiescedRings(TraceState& state) {
  std::vector<TraceRing*> rings;
  {
    std::lock_guard<std::mutex> lock(state.m_ringsMutex);
    rings.reserve(state.m_live.m_size + state.m_retired.m_size);
    for (TraceRing* ring = state.m_live.m_first; ring; ring = ring->m_next) rings.push_back(ring);
    for (TraceRing* ring = state.m_retired.m_first; ring; ring = ring->m_next) rings.push_back(ring);
  }
  for (TraceRing* ring : rings) {
    while (ring->m_writing.load(std::memory_order_seq_cst)) std::this_thread::yield();
  }
  return rings;
}

// Once the trace is written: every ring forgets its events and frees its chunks, and the rings of
// threads that have exited become free for new threads, up to kKeptFreeRings; the rest are deleted
// (nothing points at a ring without an owner). The free list counts too: threads that exit after
// a trace was written hand back empty rings, which go there directly.
void releaseRings(TraceState& state) {
  std::lock_guard<std::mutex> lock(state.m_ringsMutex);
  for (TraceRing* ring = state.m_live.m_first; ring; ring = ring->m_next) clearRing(*ring);
  while (TraceRing* ring = state.m_retired.pop()) {
    clearRing(*ring);
    state.m_free.push(ring);
  }
  while (state.m_free.m_size > kKeptFreeRings) delete state.m_free.pop();
}

}  // namespace

namespace asynctask_internal {

TraceRingStats traceRingStats() {
  TraceState& state = traceState();
  std::lock_guard<std::mutex> lock(state.m_ringsMutex);
  return TraceRingStats{state.m_chunkBytes.load(std::memory_order_relaxed), state.m_live.m_size,
                        state.m_retired.m_size, state.m_free.m_size};
}

void failTraceChunkAllocationsAfter(int successes) { t_chunkAllocationsBeforeFailure = successes; }

}  // namespace asynctask_internal

u64 AsyncTaskDiagnostics::traceNow() {
  return Singleton<ITimer, Timer>::instance()->getCurentThreadTickCount();
}

void AsyncTaskDiagnostics::traceStep(AsyncTaskPriority priority, const AsyncTask* task, const char* name,
                                     int state, u64 startTick, u64 endTick, const AsyncTask* woken,
                                     int wokenClass) {
  record(TraceEvent{startTick, endTick, task, name, woken, state, EVENT_STEP, static_cast<uint8_t>(priority),
                    static_cast<uint8_t>(wokenClass)});
}

void AsyncTaskDiagnostics::traceWake(const AsyncTask* task) {
  u64 when;
  const int cls = AsyncTaskThread::currentDispatchPriority();
  if (cls >= Normal && cls <= Lowest && s_running[cls].m_captured) {
    // Inside a step: the first wake-up travels with the step's own event (a yield costs one
    // event, not two), and any later one is stamped with the step's start, which is all the
    // arrow needs: it starts inside the step and ends at a step that began after it.
    RunningStep& step = s_running[cls];
    if (!step.m_woken) {
      step.m_woken = task;
      step.m_wokenClass = task->m_priority;
      return;
    }
    when = step.m_startTick.load(std::memory_order_relaxed);
  } else {
    when = traceNow();
  }
  record(
      TraceEvent{when, 0, task, nullptr, nullptr, 0, EVENT_WAKE, static_cast<uint8_t>(task->m_priority), 0});
}

void AsyncTaskDiagnostics::traceTaskLife(const AsyncTask* task, bool created) {
  const char* name = nullptr;
  // The creator has just pushed the first frame; nobody else can touch the stack yet.
  if (created && task->getTopFrame()) {
    const AsyncFrame* frame = task->getTopFrame();
    name = keptName(frame);
  }
  record(TraceEvent{traceNow(), 0, task, name, nullptr, 0, created ? EVENT_CREATE : EVENT_END,
                    static_cast<uint8_t>(task->m_priority), 0});
}

void AsyncTaskDiagnostics::traceTimerPass(AsyncTaskPriority priority, u64 startTick) {
  record(TraceEvent{startTick, traceNow(), nullptr, nullptr, nullptr, 0, EVENT_TIMER_PASS,
                    static_cast<uint8_t>(priority), 0});
}

RcStatus AsyncTaskDiagnostics::startTrace(const std::string& path) {
  const u32 capacity =
      Tweaks::instance()->uintVal("t_TraceBufferEvents", DefaultTweakValue<unsigned int>(true, 1000000));
  TraceState& state = traceState();
  bool created = false;
  {
    // Nothing logs under m_mutex: a sink may create or wake a task, whose event on a thread
    // without a ring takes m_ringsMutex, and a sink may start or stop a trace itself.
    std::lock_guard<std::mutex> lock(state.m_mutex);
    if (state.m_file) return RC_ERROR;
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file) {
      created = true;
      state.m_capacity = capacity ? capacity : 1;
      state.m_path = path;
      state.m_file = file;
      state.m_lostWithoutRing.store(0, std::memory_order_relaxed);
      state.m_recording.store(true, std::memory_order_seq_cst);
      s_features.fetch_or(FEATURE_TRACE, std::memory_order_relaxed);
    }
  }
  if (!created) {
    ASYNC_LOG(LogModuleCommon, WarnLevel, 3) << "trace file " << path << " cannot be created" << std::endl;
    return RC_ERROR;
  }
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "trace started: " << path << std::endl;
  return RC_SUCCESS;
}

RcStatus AsyncTaskDiagnostics::stopTrace() {
  TraceState& state = traceState();
  std::string path;
  u64 written = 0;
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(state.m_mutex);
    if (!state.m_file) return RC_ERROR;
    s_features.fetch_and(~static_cast<u32>(FEATURE_TRACE), std::memory_order_relaxed);
    state.m_recording.store(false, std::memory_order_seq_cst);
    const std::vector<TraceRing*> rings = quiescedRings(state);
    std::vector<RingView> views;
    u64 dropped = state.m_lostWithoutRing.exchange(0, std::memory_order_relaxed);
    for (const TraceRing* ring : rings) {
      dropped += ring->m_lost;
      if (!ring->m_head) continue;
      views.emplace_back(ring);
      dropped += views.back().dropped();
      written += ring->m_head - views.back().dropped();
    }
    const bool wrote = TraceWriter(state.m_file, views).write(dropped, state.m_capacity);
    const bool closed = std::fclose(state.m_file) == 0;
    state.m_file = nullptr;
    releaseRings(state);
    ok = wrote && closed;
    path.swap(state.m_path);
  }
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "trace written: " << path << " events=" << written << std::endl;
  return ok ? RC_SUCCESS : RC_ERROR;
}
