// Trace recorder and Chrome trace-event writer of AsyncTaskDiagnostics.
// Every thread that records gets its own ring (found through a thread-local pointer, registered
// once under TraceState::m_mutex), so recording takes no lock. Rings are never freed (a thread may
// still hold its pointer); their event arrays are allocated on a thread's first event of a trace
// and freed when the trace is written.
// Hand-over between recorders and the writer, without a lock: a recorder raises its ring's
// m_writing, then checks m_recording; the writer clears m_recording, then waits until every
// m_writing is down. Both pairs are sequentially consistent, so either the recorder sees the trace
// stopped or the writer sees it writing and waits; a recorder's events are published to the writer
// by the release store that lowers m_writing.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

struct TraceRing {
  std::atomic<bool> m_writing{false};
  TraceEvent* m_events = nullptr;
  u64 m_capacity = 0;
  u64 m_head = 0;  // events recorded in this trace; written by the owner inside the hand-over
  int m_tid = 0;
  int m_dispatchClass = -1;
};

struct TraceState {
  std::mutex m_mutex;  // the ring list and starting and stopping
  std::vector<TraceRing*> m_rings;
  std::atomic<bool> m_recording{false};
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

TraceRing* ringOfThisThread() {
  if (t_ring) return t_ring;
  TraceRing* ring = new TraceRing();
  ring->m_tid = ThreadWrapper::currentTid();
  ring->m_dispatchClass = AsyncTaskThread::currentDispatchPriority();
  TraceState& state = traceState();
  {
    std::lock_guard<std::mutex> lock(state.m_mutex);
    state.m_rings.push_back(ring);
  }
  t_ring = ring;
  return ring;
}

void record(const TraceEvent& event) {
  TraceRing* ring = ringOfThisThread();
  TraceState& state = traceState();
  ring->m_writing.store(true, std::memory_order_seq_cst);
  if (state.m_recording.load(std::memory_order_seq_cst)) {
    if (!ring->m_events) {
      ring->m_capacity = state.m_capacity;
      ring->m_events = new (std::nothrow) TraceEvent[ring->m_capacity];
    }
    if (ring->m_events) {
      ring->m_events[ring->m_head % ring->m_capacity] = event;
      ++ring->m_head;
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

struct RingView {
  const TraceRing* m_ring;
  u64 m_first;  // index of the oldest kept event
  u64 m_dropped;
};

bool writeTrace(std::FILE* file, const std::vector<RingView>& rings) {
  const double nsPerTick = 1e9 / static_cast<double>(Timer::ticksPerSecond());
  u64 base = ~0ULL;
  u64 dropped = 0;
  for (const RingView& view : rings) {
    dropped += view.m_dropped;
    if (view.m_ring->m_head > view.m_first)
      base = std::min(base, view.m_ring->m_events[view.m_first % view.m_ring->m_capacity].m_tick);
  }
  if (base == ~0ULL) base = 0;
  auto ns = [&](u64 tick) {
    return tick > base ? static_cast<u64>(static_cast<double>(tick - base) * nsPerTick) : 0;
  };

  // Steps of each task in time order (a task runs on one dispatch thread only), and from when each
  // class's dispatch ring is complete: a wake-up before that may have lost its step.
  struct StepRef {
    u64 m_tick;
    int m_tid;
  };
  std::unordered_map<const void*, std::vector<StepRef>> steps;
  u64 coveredFrom[3] = {0, 0, 0};
  for (const RingView& view : rings) {
    const TraceRing& ring = *view.m_ring;
    if (ring.m_dispatchClass >= Normal && ring.m_dispatchClass <= Lowest && view.m_dropped &&
        ring.m_head > view.m_first)
      coveredFrom[ring.m_dispatchClass] = ring.m_events[view.m_first % ring.m_capacity].m_tick;
    for (u64 i = view.m_first; i < ring.m_head; ++i) {
      const TraceEvent& e = ring.m_events[i % ring.m_capacity];
      if (e.m_kind == EVENT_STEP) steps[e.m_task].push_back(StepRef{e.m_tick, ring.m_tid});
    }
  }

  const int pid = static_cast<int>(::getpid());
  JsonOut out(file);
  out.raw("{\"displayTimeUnit\":\"ns\",\"otherData\":{\"droppedEvents\":");
  out.u(dropped);
  out.raw(",\"ringCapacity\":");
  out.u(rings.empty() ? 0 : rings.front().m_ring->m_capacity);
  out.raw("},\n\"traceEvents\":[\n");
  std::unordered_map<const char*, std::string> names;
  auto nameOf = [&](const char* name) -> const std::string& {
    auto it = names.find(name);
    if (it == names.end()) it = names.emplace(name, jsonString(name)).first;
    return it->second;
  };
  auto head = [&](const char* ph, int tid, u64 tick) {
    out.event();
    out.raw("{\"ph\":\"");
    out.raw(ph);
    out.raw("\",\"pid\":");
    out.s(pid);
    out.raw(",\"tid\":");
    out.s(tid);
    out.raw(",\"ts\":");
    out.micros(ns(tick));
  };
  u64 flowId = 0;
  // An arrow from a wake-up on thread tid at tick to the woken task's first step after it.
  auto flow = [&](int tid, bool inStep, const void* task, int cls, u64 tick) {
    auto it = steps.find(task);
    if (it == steps.end() || cls > Lowest || tick < coveredFrom[cls]) return;
    const std::vector<StepRef>& list = it->second;
    auto next = std::upper_bound(list.begin(), list.end(), tick,
                                 [](u64 value, const StepRef& step) { return value < step.m_tick; });
    if (next == list.end()) return;
    ++flowId;
    if (!inStep) {
      // A flow starts inside a slice: give a wake-up from outside a step one of its own.
      head("X", tid, tick);
      out.raw(",\"dur\":0,\"name\":\"wake-up\",\"args\":{\"task\":");
      out.pointer(task);
      out.raw("}}");
    }
    head("s", tid, tick);
    out.raw(",\"cat\":\"wake\",\"name\":\"wake-up\",\"id\":");
    out.u(flowId);
    out.raw(",\"args\":{\"task\":");
    out.pointer(task);
    out.raw("}}");
    head("f", next->m_tid, next->m_tick);
    out.raw(",\"bp\":\"e\",\"cat\":\"wake\",\"name\":\"wake-up\",\"id\":");
    out.u(flowId);
    out.raw("}");
  };
  for (const RingView& view : rings) {
    const TraceRing& ring = *view.m_ring;
    const bool dispatch = ring.m_dispatchClass >= Normal && ring.m_dispatchClass <= Lowest;
    out.event();
    out.raw("{\"ph\":\"M\",\"pid\":");
    out.s(pid);
    out.raw(",\"tid\":");
    out.s(ring.m_tid);
    out.raw(",\"name\":\"thread_name\",\"args\":{\"name\":\"");
    if (dispatch) {
      out.raw("asynctask ");
      out.raw(className(ring.m_dispatchClass));
      out.raw(" dispatch");
    } else {
      out.raw("thread ");
      out.s(ring.m_tid);
    }
    out.raw("\"}}");
    if (view.m_dropped && ring.m_head > view.m_first) {
      head("i", ring.m_tid, ring.m_events[view.m_first % ring.m_capacity].m_tick);
      out.raw(",\"s\":\"t\",\"name\":\"ring full: ");
      out.u(view.m_dropped);
      out.raw(" older events dropped\",\"args\":{\"dropped\":");
      out.u(view.m_dropped);
      out.raw("}}");
    }
    for (u64 i = view.m_first; i < ring.m_head; ++i) {
      const TraceEvent& e = ring.m_events[i % ring.m_capacity];
      switch (e.m_kind) {
        case EVENT_STEP:
          head("X", ring.m_tid, e.m_tick);
          out.raw(",\"dur\":");
          out.micros(ns(e.m_endTick) - ns(e.m_tick));
          out.raw(",\"name\":");
          out.raw(nameOf(e.m_name));
          out.raw(",\"args\":{\"task\":");
          out.pointer(e.m_task);
          out.raw(",\"state\":");
          out.s(e.m_state);
          out.raw("}}");
          if (e.m_woken) flow(ring.m_tid, true, e.m_woken, e.m_wokenClass, e.m_tick);
          break;
        case EVENT_TIMER_PASS:
          head("X", ring.m_tid, e.m_tick);
          out.raw(",\"dur\":");
          out.micros(ns(e.m_endTick) - ns(e.m_tick));
          out.raw(",\"name\":\"timer pass ");
          out.raw(className(e.m_class));
          out.raw("\"}");
          break;
        case EVENT_END:
          head("i", ring.m_tid, e.m_tick);
          out.raw(",\"s\":\"t\",\"name\":\"task ended\",\"args\":{\"task\":");
          out.pointer(e.m_task);
          out.raw("}}");
          break;
        case EVENT_CREATE:
        case EVENT_WAKE: {
          if (e.m_kind == EVENT_CREATE) {
            head("i", ring.m_tid, e.m_tick);
            out.raw(",\"s\":\"t\",\"name\":\"task created\",\"args\":{\"task\":");
            out.pointer(e.m_task);
            out.raw(",\"frame\":");
            out.raw(nameOf(e.m_name));
            out.raw("}}");
          }
          flow(ring.m_tid, dispatch, e.m_task, e.m_class, e.m_tick);
          break;
        }
        default:
          break;
      }
    }
  }
  out.raw("\n]}\n");
  out.flush();
  return out.ok();
}

}  // namespace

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
  TraceState& state = traceState();
  std::lock_guard<std::mutex> lock(state.m_mutex);
  if (state.m_file) return RC_ERROR;
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (!file) {
    ASYNC_LOG(LogModuleCommon, WarnLevel, 3) << "trace file " << path << " cannot be created" << std::endl;
    return RC_ERROR;
  }
  const u32 capacity =
      Tweaks::instance()->uintVal("t_TraceBufferEvents", DefaultTweakValue<unsigned int>(true, 1000000));
  state.m_capacity = capacity ? capacity : 1;
  state.m_path = path;
  state.m_file = file;
  state.m_recording.store(true, std::memory_order_seq_cst);
  s_features.fetch_or(FEATURE_TRACE, std::memory_order_relaxed);
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "trace started: " << path << std::endl;
  return RC_SUCCESS;
}

RcStatus AsyncTaskDiagnostics::stopTrace() {
  TraceState& state = traceState();
  std::lock_guard<std::mutex> lock(state.m_mutex);
  if (!state.m_file) return RC_ERROR;
  s_features.fetch_and(~static_cast<u32>(FEATURE_TRACE), std::memory_order_relaxed);
  state.m_recording.store(false, std::memory_order_seq_cst);
  for (TraceRing* ring : state.m_rings) {
    while (ring->m_writing.load(std::memory_order_seq_cst)) std::this_thread::yield();
  }
  std::vector<RingView> views;
  u64 recorded = 0;
  for (TraceRing* ring : state.m_rings) {
    if (!ring->m_events || ring->m_head == 0) continue;
    const u64 first = ring->m_head > ring->m_capacity ? ring->m_head - ring->m_capacity : 0;
    views.push_back(RingView{ring, first, first});
    recorded += ring->m_head - first;
  }
  const bool ok = writeTrace(state.m_file, views);
  const bool closed = std::fclose(state.m_file) == 0;
  state.m_file = nullptr;
  for (TraceRing* ring : state.m_rings) {
    delete[] ring->m_events;
    ring->m_events = nullptr;
    ring->m_head = 0;
  }
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3)
      << "trace written: " << state.m_path << " events=" << recorded << std::endl;
  return ok && closed ? RC_SUCCESS : RC_ERROR;
}
