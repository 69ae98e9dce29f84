// Task dump, frame profile, failure lines and the configuration poll. The trace recorder and its
// writer are in AsyncTaskDiagnosticsTrace.cpp.
// Locks: the dump reads each task with its tracker shard's lock held (which keeps the task alive)
// and only tries task locks under it, retrying busy tasks with the shard locks released, as the
// tracker's frames report does; the profile tables have a single
// writer each (their class's dispatch thread) and are read through relaxed atomics; the poll
// state is under its own mutex.
#include "AsyncTaskDiagnostics.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Assert.h"
#include "AsyncFrame.h"
#include "AsyncStack.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskThread.h"
#include "AsyncTaskTracker.h"
#include "DeadLockChecker.h"
#include "Log.h"
#include "Timer.h"
#include "Tweaks.h"

std::atomic<u32> AsyncTaskDiagnostics::s_features{0};
AsyncTaskDiagnostics::RunningStep AsyncTaskDiagnostics::s_running[3];

namespace {

const AsyncTaskPriority kClasses[] = {Normal, Low, Lowest};
const u32 kPollMs = 100;
// A dump comes back this often for a task whose lock was busy, pausing between rounds without
// the registry lock, before it shows the task with its running step.
const int kDumpRounds = 5;
const int kDumpPauseMs = 1;

u64 nowTick() { return Singleton<ITimer, Timer>::instance()->getCurentThreadTickCount(); }

double ticksToMs(u64 ticks) {
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(Timer::ticksPerSecond());
}

// Frame names kept after their frame is gone (profile slots, trace events, the running-step
// record), when their text is not permanent: each distinct text is copied once into storage that
// lives as long as the process and is found again by its text. A look-up of a known name takes no
// lock: an open-addressed table of published entries, probed with acquire loads; only adding a
// name takes m_insertMutex. Bounded in names and in bytes (a name may be any generated text, of any
// length): a new name past kMaxNames, or whose text would take the kept texts past kMaxBytes,
// shares one entry; once the names are full a new one finds that entry without the lock.
class FrameNameInterner {
 public:
  const char* intern(const char* text) {
    const size_t size = std::strlen(text);
    const size_t hash = std::hash<std::string_view>()(std::string_view(text, size));
    size_t index = hash & (kBuckets - 1);
    for (size_t probe = 0; probe < kBuckets; ++probe, index = (index + 1) & (kBuckets - 1)) {
      const Entry* entry = m_table[index].load(std::memory_order_acquire);
      if (!entry) break;
      if (entry->matches(hash, text, size)) return entry->text();
    }
    if (m_full.load(std::memory_order_relaxed)) return kOverflow;
    return insert(text, size, hash);
  }

 private:
  struct Entry {
    size_t m_hash;
    size_t m_size;
    const char* text() const { return reinterpret_cast<const char*>(this + 1); }
    bool matches(size_t hash, const char* t, size_t size) const {
      return m_hash == hash && m_size == size && std::memcmp(text(), t, size) == 0;
    }
  };
  static const size_t kMaxNames = 4096;
  static const size_t kMaxBytes = 1 << 20;
  static constexpr const char* kOverflow = "(other frames with generated names)";
  static const size_t kBuckets = 2 * kMaxNames;  // a power of two, never more than half full

  const char* insert(const char* text, size_t size, size_t hash) {
    std::lock_guard<std::mutex> lock(m_insertMutex);
    size_t index = hash & (kBuckets - 1);
    for (;; index = (index + 1) & (kBuckets - 1)) {
      const Entry* entry = m_table[index].load(std::memory_order_relaxed);
      if (!entry) break;
      if (entry->matches(hash, text, size)) return entry->text();  // added meanwhile
    }
    if (m_count >= kMaxNames || size >= kMaxBytes - m_bytes) return kOverflow;
    char* block = static_cast<char*>(std::malloc(sizeof(Entry) + size + 1));
    if (!block) return kOverflow;
    Entry* entry = new (block) Entry{hash, size};
    std::memcpy(block + sizeof(Entry), text, size);
    block[sizeof(Entry) + size] = '\0';
    m_bytes += size + 1;
    if (++m_count == kMaxNames) m_full.store(true, std::memory_order_relaxed);
    // Release: a reader that finds the entry finds its text written.
    m_table[index].store(entry, std::memory_order_release);
    return entry->text();
  }

  std::atomic<const Entry*> m_table[kBuckets] = {};
  std::mutex m_insertMutex;
  size_t m_count = 0;  // under m_insertMutex
  size_t m_bytes = 0;  // of the kept texts; under m_insertMutex
  std::atomic<bool> m_full{false};
};

FrameNameInterner& interner() {
  static FrameNameInterner* s_interner = new FrameNameInterner();
  return *s_interner;
}

}  // namespace

const char* AsyncTaskDiagnostics::keptName(const AsyncFrame* frame) {
  const FrameName& name = frame->name();
  if (name.kind() == FrameName::PERMANENT) return name.c_str();
  if (const char* interned = name.internedCopy()) return interned;
  const char* interned = interner().intern(name.c_str());
  name.rememberInternedCopy(interned);
  return interned;
}

namespace {

// One class's frame profile. Written only by the class's dispatch thread (so a counter update is
// a load and a store), read by reports from any thread. Names are never removed: a reset zeroes
// the counters, so the table's shape only ever grows.
struct ProfileSlot {
  std::atomic<const char*> m_name{nullptr};
  std::atomic<u64> m_steps{0};
  std::atomic<u64> m_cpuTicks{0};
  std::atomic<u64> m_longestTicks{0};
};

class ProfileTable {
 public:
  static const size_t kSlots = 4096;  // a power of two

  ProfileTable() { m_overflow.m_name.store("(other frames)", std::memory_order_relaxed); }

  // Dispatch thread only.
  ProfileSlot* slotFor(const char* name) {
    size_t index = (reinterpret_cast<uintptr_t>(name) >> 3) * 0x9E3779B97F4A7C15ULL >> 52;
    for (size_t probe = 0; probe < 64; ++probe, index = (index + 1) & (kSlots - 1)) {
      ProfileSlot& slot = m_slots[index];
      const char* current = slot.m_name.load(std::memory_order_relaxed);
      if (current == name) return &slot;
      if (!current) {
        if (m_used >= kSlots * 3 / 4) break;
        ++m_used;
        // Release: a reader that sees the name sees the zeroed counters before it.
        slot.m_name.store(name, std::memory_order_release);
        return &slot;
      }
    }
    return &m_overflow;
  }

  static void add(ProfileSlot* slot, u64 ticks) {
    slot->m_steps.store(slot->m_steps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    slot->m_cpuTicks.store(slot->m_cpuTicks.load(std::memory_order_relaxed) + ticks,
                           std::memory_order_relaxed);
    if (ticks > slot->m_longestTicks.load(std::memory_order_relaxed))
      slot->m_longestTicks.store(ticks, std::memory_order_relaxed);
  }

  void reset(u64 now) {
    for (ProfileSlot& slot : m_slots) zero(slot);
    zero(m_overflow);
    m_sinceTick.store(now, std::memory_order_relaxed);
  }

  template <class F>
  void forEach(F f) const {
    for (const ProfileSlot& slot : m_slots) {
      if (slot.m_name.load(std::memory_order_acquire)) f(slot);
    }
    f(m_overflow);
  }

  std::atomic<u64> m_sinceTick{0};

 private:
  static void zero(ProfileSlot& slot) {
    slot.m_steps.store(0, std::memory_order_relaxed);
    slot.m_cpuTicks.store(0, std::memory_order_relaxed);
    slot.m_longestTicks.store(0, std::memory_order_relaxed);
  }

  ProfileSlot m_slots[kSlots];
  ProfileSlot m_overflow;
  size_t m_used = 0;  // dispatch thread only
};

ProfileTable* profileTable(AsyncTaskPriority priority) {
  static ProfileTable* s_tables = new ProfileTable[3];
  return &s_tables[priority];
}

// ---- configuration poll and dump signal

struct PollState {
  std::mutex m_mutex;
  bool m_started = false;
  int m_signal = 0;
  struct sigaction m_previous;
  bool m_profileKey = false;
  std::string m_traceKey;
  u32 m_requestKey = 0;
};

PollState& pollState() {
  static PollState* s_state = new PollState();
  return *s_state;
}

std::atomic<bool> s_dumpSignalled{false};
std::atomic<int> s_installedSignal{0};
std::atomic<u64> s_dumpCount{0};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void onDumpSignal(int) { s_dumpSignalled.store(true, std::memory_order_relaxed); }

// With the poll state's mutex held.
void installDumpSignal(PollState& state, int sig) {
  if (state.m_signal) {
    ::sigaction(state.m_signal, &state.m_previous, nullptr);
    state.m_signal = 0;
    s_installedSignal.store(0, std::memory_order_relaxed);
  }
  if (sig == 0) return;
  if (sig < 1 || sig > SIGRTMAX || sig == SIGKILL || sig == SIGSTOP) {
    ASYNC_LOG(LogModuleCommon, WarnLevel, 3)
        << "t_DumpSignal=" << sig << " is not a signal that can be caught: no dump signal" << std::endl;
    return;
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = &onDumpSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(sig, &action, &state.m_previous) != 0) {
    ASYNC_LOG(LogModuleCommon, WarnLevel, 3)
        << "t_DumpSignal=" << sig << ": the handler could not be installed" << std::endl;
    return;
  }
  state.m_signal = sig;
  s_installedSignal.store(sig, std::memory_order_relaxed);
}

void pollCallback(ITimer::Cookie) { AsyncTaskDiagnostics::poll(); }

void exitHook() {
  if (AsyncTaskDiagnostics::isTracing()) AsyncTaskDiagnostics::stopTrace();
}

const char* placeOf(AsyncTask* task) {
  switch (task->getQueue()) {
    case AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL:
      return "ready";
    case AsyncTaskQueue::ASYNC_TASK_Q_ID__SEM:
      return "parked on a semaphore";
    case AsyncTaskQueue::ASYNC_TASK_Q_ID__EVENT:
      return "parked on an event";
    case AsyncTaskQueue::ASYNC_TASK_Q_ID__RWLOCK:
      return "parked on a reader-writer lock";
    case AsyncTaskQueue::ASYNC_TASK_Q_ID__USER:
      return "parked on a user list";
    default:
      break;
  }
  switch (task->m_waitMark.load(std::memory_order_relaxed)) {
    case AsyncTaskDiagnostics::WAIT_MARK_SLEEP:
      return "sleeping";
    case AsyncTaskDiagnostics::WAIT_MARK_FUTURE:
      return "waiting for a future";
    default:
      return "parked elsewhere";
  }
}

// A frame name between quotes, on one line whatever it holds: a quote and a backslash are escaped
// with a backslash, a control byte is written as \xNN.
void appendQuoted(std::ostream& out, const char* text) {
  static const char kHex[] = "0123456789abcdef";
  out << '"';
  for (const char* p = text ? text : ""; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out << '\\' << *p;
    } else if (c < 0x20 || c == 0x7f) {
      out << "\\x" << kHex[c >> 4] << kHex[c & 0xf];
    } else {
      out << *p;
    }
  }
  out << '"';
}

// The running step of a class as one text, or empty when its dispatch thread runs none.
// From any thread; on the dispatch thread itself the frame may be read directly as a last resort.
// `frame`, when given, is a frame the step is running on its own thread: it is named instead of
// the frame the step started with.
std::string runningStepText(AsyncTaskPriority priority, const AsyncTaskDiagnostics::RunningStep& step,
                            const AsyncFrame* frame = nullptr) {
  AsyncTask* task = step.m_task.load(std::memory_order_relaxed);
  if (!task) return std::string();
  const u64 start = step.m_startTick.load(std::memory_order_relaxed);
  std::string name;
  int state = 0;
  AsyncTask* tracked = nullptr;
  const bool onOwnThread = AsyncTaskThread::isDispatchThreadOf(priority);
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(priority);
  if (frame) {
    name = frame->getNameText();
    state = frame->getState();
  } else if (!(control && control->getTracker()->getRunningStep(tracked, name, state) && tracked == task)) {
    name = "(unknown)";
    state = 0;
    if (onOwnThread && step.m_captured) {
      name = step.m_name;
      state = step.m_state;
    } else if (onOwnThread && task->getTopFrame()) {
      const AsyncFrame* last = task->m_stack->getLastFrame();
      name = last->getNameText();
      state = last->getState();
    }
  }
  const u64 now = nowTick();
  std::ostringstream out;
  out << "class=" << priority << " task=" << static_cast<const void*>(task) << " frame=";
  appendQuoted(out, name.c_str());
  out << " state=" << state << " running_ms=" << ticksToMs(now > start ? now - start : 0);
  return out.str();
}

void fatalAssertionContext() {
  const int priority = AsyncTaskThread::currentDispatchPriority();
  if (priority < Normal || priority > Lowest) return;
  const AsyncTaskPriority cls = static_cast<AsyncTaskPriority>(priority);
  const std::string text = runningStepText(cls, AsyncTaskDiagnostics::runningStep(cls));
  if (text.empty()) return;
  ASYNC_LOG(LogModuleCommon, ErrorLevel, 3) << "fatal assertion in a frame step: " << text << std::endl;
}

class StallListener : public IDlcListener {
 public:
  explicit StallListener(AsyncTaskPriority priority) : m_priority(priority) {}
  void onLeaseExpired(const std::string&, int tid, u64 stalledMs) override {
    const std::string text = runningStepText(m_priority, AsyncTaskDiagnostics::runningStep(m_priority));
    if (text.empty()) {
      ASYNC_LOG(LogModuleCommon, ErrorLevel, 3)
          << "stalled dispatch thread " << tid << " of class " << m_priority << " for " << stalledMs
          << " ms, outside any frame step" << std::endl;
    } else {
      ASYNC_LOG(LogModuleCommon, ErrorLevel, 3) << "stalled frame step: " << text << std::endl;
    }
  }

 private:
  const AsyncTaskPriority m_priority;
};

// ---- dump

struct TaskView {
  AsyncTask* m_task = nullptr;
  bool m_read = false;
  const char* m_place = "";
  struct Frame {
    std::string m_name;
    int m_state;
    const char* m_waitFile;  // a coroutine frame's co_await file (m_state is its line), else null
  };
  std::vector<Frame> m_frames;
  u32 m_lastStep = 0;
  u64 m_cpuTicks = 0;
};

// Called with the task's shard lock held (AsyncTaskTracker::forEachTask): the task is alive.
bool readTask(TaskView& view) {
  AsyncTask* task = view.m_task;
  if (!task->m_lock.tryGet()) return false;
  view.m_place = placeOf(task);
  view.m_frames.clear();
  const AsyncStack::FrameArray& frames = task->m_stack->m_frames;
  for (u32 i = 0; i < frames.m_size; ++i) {
    const AsyncFrame* frame = frames.m_data[i];
    view.m_frames.push_back(TaskView::Frame{frame->getNameText(), frame->getState(), frame->getWaitFile()});
  }
  task->m_lock.give();
  view.m_read = true;
  return true;
}

void dumpClass(AsyncTaskPriority priority, std::ostringstream& out, size_t& total) {
  AsyncTaskControl* control = AsyncTaskControlPriority::getControl(priority);
  AsyncTaskTracker* tracker = control->getTracker();
  std::vector<TaskView> views;
  tracker->forEachTask([&views](AsyncTask* task) {
    views.emplace_back();
    views.back().m_task = task;
  });
  std::sort(views.begin(), views.end(), [](const TaskView& a, const TaskView& b) {
    return std::less<const AsyncTask*>()(a.m_task, b.m_task);
  });
  // Asked for from inside a step of this class: the running task's lock is our own, never try it.
  const AsyncTask* self =
      AsyncTaskThread::isDispatchThreadOf(priority)
          ? AsyncTaskDiagnostics::runningStep(priority).m_task.load(std::memory_order_relaxed)
          : nullptr;
  std::unordered_map<const AsyncTask*, TaskView*> pending;
  pending.reserve(views.size());
  for (TaskView& view : views) pending.emplace(view.m_task, &view);
  for (int round = 0; round < kDumpRounds && !pending.empty(); ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kDumpPauseMs));
    std::unordered_map<const AsyncTask*, TaskView*> stillBusy;
    // A pending task that is no longer registered ended meanwhile.
    std::unordered_map<const AsyncTask*, TaskView*> unseen = pending;
    asynctask_internal::TaskLock::OtherHolderScope otherHolder;  // one barrier for the round
    tracker->forEachTask([&](AsyncTask* task) {
      auto it = pending.find(task);
      if (it == pending.end()) return;
      unseen.erase(task);
      TaskView& view = *it->second;
      view.m_lastStep = task->m_lastStepTime.load(std::memory_order_relaxed);
      view.m_cpuTicks = task->getCpuTickCount();
      if (task == self) return;
      if (!readTask(view)) stillBusy.emplace(task, &view);
    });
    for (auto& gone : unseen) gone.second->m_task = nullptr;
    pending.swap(stillBusy);
  }
  const u64 now = nowTick();
  const std::string running = runningStepText(priority, AsyncTaskDiagnostics::runningStep(priority));
  const AsyncTask* runningTask =
      AsyncTaskDiagnostics::runningStep(priority).m_task.load(std::memory_order_relaxed);
  for (const TaskView& view : views) {
    if (!view.m_task) continue;
    ++total;
    out << "task " << static_cast<const void*>(view.m_task) << " class=" << priority << " where=";
    if (view.m_read) {
      out << view.m_place;
    } else {
      out << (view.m_task == runningTask ? "running" : "busy");
    }
    out << " since_last_step_ms=";
    if (view.m_lastStep == 0) {
      out << "never";
    } else {
      const u32 units = static_cast<u32>(now >> AsyncTaskDiagnostics::kLastStepShift) - view.m_lastStep;
      out << ticksToMs(static_cast<u64>(units) << AsyncTaskDiagnostics::kLastStepShift);
    }
    out << " cpu_ms=" << ticksToMs(view.m_cpuTicks);
    if (view.m_read) {
      out << " frames=" << view.m_frames.size() << ":";
      for (size_t i = 0; i < view.m_frames.size(); ++i) {
        out << (i ? " > " : " ");
        const TaskView::Frame& frame = view.m_frames[i];
        appendQuoted(out, frame.m_name.c_str());
        if (frame.m_waitFile) {
          out << " at " << asyncSourceBasename(frame.m_waitFile) << ":" << frame.m_state;
        } else {
          out << " state " << frame.m_state;
        }
      }
    } else if (view.m_task == runningTask && !running.empty()) {
      out << " running step: " << running;
    } else {
      out << " (its lock was busy)";
    }
    out << "\n";
  }
}

void forEachLine(const std::string& text, void (*write)(const std::string&)) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    write(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

void logDumpLine(const std::string& line) { ASYNC_LOG(LogModuleCommon, WarnLevel, 3) << line << std::endl; }

}  // namespace

void AsyncTaskDiagnostics::start() {
  PollState& state = pollState();
  {
    std::lock_guard<std::mutex> lock(state.m_mutex);
    if (state.m_started) return;
    state.m_started = true;
    state.m_requestKey =
        Tweaks::instance()->uintVal("t_DumpRequest", DefaultTweakValue<unsigned int>(true, 0));
  }
  asyncSetFatalAssertionContext(&fatalAssertionContext);
  std::atexit(&exitHook);
  poll();
  Singleton<ITimer, Timer>::instance()->addTimer(&pollCallback, 0, kPollMs, false);
}

void AsyncTaskDiagnostics::poll() {
  // Off every frame's creation path: objects loaded since the last poll that can never be
  // unloaded become places whose names frames may borrow.
  asynctask_internal::refreshPermanentText();
  PollState& state = pollState();
  bool dump = false;
  {
    std::lock_guard<std::mutex> lock(state.m_mutex);
    Tweaks* tweaks = Tweaks::instance();
    const int sig = tweaks->intVal("t_DumpSignal", DefaultTweakValue<int>(true, 0));
    if (sig != state.m_signal) installDumpSignal(state, sig);
    // Edges only: a program that switches the profile or the trace from code is not overruled.
    const bool profile = tweaks->boolVal("t_FrameProfile", DefaultTweakValue<bool>(true, false));
    if (profile != state.m_profileKey) {
      state.m_profileKey = profile;
      setFrameProfile(profile);
    }
    const std::string trace = tweaks->stringVal("t_TraceFile", "");
    if (trace != state.m_traceKey) {
      if (!state.m_traceKey.empty() && isTracing()) stopTrace();
      state.m_traceKey = trace;
      if (!trace.empty()) startTrace(trace);
    }
    const u32 request = tweaks->uintVal("t_DumpRequest", DefaultTweakValue<unsigned int>(true, 0));
    if (request != state.m_requestKey) {
      state.m_requestKey = request;
      if (request) dump = true;
    }
  }
  if (s_dumpSignalled.exchange(false, std::memory_order_relaxed)) dump = true;
  if (dump) writeDump();
}

int AsyncTaskDiagnostics::installedDumpSignal() { return s_installedSignal.load(std::memory_order_relaxed); }

u64 AsyncTaskDiagnostics::dumpCount() { return s_dumpCount.load(std::memory_order_relaxed); }

std::string AsyncTaskDiagnostics::dumpText() {
  std::ostringstream body;
  body.precision(3);
  body << std::fixed;
  size_t total = 0;
  for (AsyncTaskPriority priority : kClasses) dumpClass(priority, body, total);
  std::ostringstream out;
  out << "task dump: " << total << " live tasks\n" << body.str() << "task dump end\n";
  return out.str();
}

void AsyncTaskDiagnostics::writeDump() {
  std::string text = dumpText();
  if (isFrameProfileOn()) text += frameProfileText();
  forEachLine(text, &logDumpLine);
  const std::string path = Tweaks::instance()->stringVal("t_DumpFile", "");
  if (!path.empty()) {
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (file) {
      std::fwrite(text.data(), 1, text.size(), file);
      std::fclose(file);
    } else {
      ASYNC_LOG(LogModuleCommon, WarnLevel, 3) << "t_DumpFile " << path << " cannot be opened" << std::endl;
    }
  }
  s_dumpCount.fetch_add(1, std::memory_order_relaxed);
}

// ---- frame profile

void AsyncTaskDiagnostics::setFrameProfile(bool on) {
  if (on == isFrameProfileOn()) return;
  if (on) {
    resetFrameProfile();
    s_features.fetch_or(FEATURE_PROFILE, std::memory_order_relaxed);
  } else {
    s_features.fetch_and(~static_cast<u32>(FEATURE_PROFILE), std::memory_order_relaxed);
  }
}

void AsyncTaskDiagnostics::resetFrameProfile() {
  const u64 now = nowTick();
  for (AsyncTaskPriority priority : kClasses) profileTable(priority)->reset(now);
}

std::vector<AsyncTaskDiagnostics::ProfileEntry> AsyncTaskDiagnostics::frameProfile(
    AsyncTaskPriority priority) {
  std::vector<ProfileEntry> entries;
  if (!AsyncTaskControlPriority::validatePriority(priority)) return entries;
  const ProfileTable* table = profileTable(priority);
  const u64 now = nowTick();
  const u64 since = table->m_sinceTick.load(std::memory_order_relaxed);
  const double window = static_cast<double>(now > since ? now - since : 1);
  table->forEach([&](const ProfileSlot& slot) {
    const u64 steps = slot.m_steps.load(std::memory_order_relaxed);
    if (steps == 0) return;
    ProfileEntry entry;
    entry.m_name = slot.m_name.load(std::memory_order_relaxed);
    entry.m_steps = steps;
    entry.m_cpuTicks = slot.m_cpuTicks.load(std::memory_order_relaxed);
    entry.m_longestTicks = slot.m_longestTicks.load(std::memory_order_relaxed);
    entry.m_share = static_cast<double>(entry.m_cpuTicks) / window;
    entries.push_back(std::move(entry));
  });
  std::sort(entries.begin(), entries.end(),
            [](const ProfileEntry& a, const ProfileEntry& b) { return a.m_cpuTicks > b.m_cpuTicks; });
  return entries;
}

std::string AsyncTaskDiagnostics::frameProfileText() {
  std::ostringstream out;
  out.precision(3);
  out << std::fixed;
  const u64 now = nowTick();
  for (AsyncTaskPriority priority : kClasses) {
    const std::vector<ProfileEntry> entries = frameProfile(priority);
    const u64 since = profileTable(priority)->m_sinceTick.load(std::memory_order_relaxed);
    out << "frame profile class=" << priority << " window_ms=" << ticksToMs(now > since ? now - since : 0)
        << " entries=" << entries.size() << "\n";
    for (const ProfileEntry& entry : entries) {
      out << "  share=" << entry.m_share * 100.0 << "% cpu_ms=" << ticksToMs(entry.m_cpuTicks)
          << " steps=" << entry.m_steps << " avg_us=" << ticksToMs(entry.m_cpuTicks) * 1000.0 / entry.m_steps
          << " longest_us=" << ticksToMs(entry.m_longestTicks) * 1000.0 << " frame=";
      appendQuoted(out, entry.m_name.c_str());
      out << "\n";
    }
  }
  return out.str();
}

// ---- step hooks

void AsyncTaskDiagnostics::stepBeginSlow(RunningStep& step, AsyncTask* task, const AsyncFrame* frame) {
  const u32 features = s_features.load(std::memory_order_relaxed);
  step.m_captured = true;
  step.m_name = keptName(frame);
  step.m_state = frame->getState();
  step.m_woken = nullptr;
  step.m_profileSlot = nullptr;
  if (features & FEATURE_PROFILE) {
    if (step.m_name != step.m_lastProfiledName) {
      step.m_lastProfileSlot = profileTable(task->m_priority)->slotFor(step.m_name);
      step.m_lastProfiledName = step.m_name;
    }
    step.m_profileSlot = step.m_lastProfileSlot;
  }
}

void AsyncTaskDiagnostics::stepEndSlow(RunningStep& step, AsyncTask* task, u64 startTick, u64 endTick) {
  step.m_captured = false;
  const char* name = step.m_name;
  step.m_name = nullptr;
  const u32 features = s_features.load(std::memory_order_relaxed);
  // The same measure the task's own CPU count adds, so the two agree.
  const u64 ticks = (endTick - startTick) & 0xFFFFFFFFULL;
  if (step.m_profileSlot && (features & FEATURE_PROFILE))
    ProfileTable::add(static_cast<ProfileSlot*>(step.m_profileSlot), ticks);
  if (features & FEATURE_TRACE)
    traceStep(task->m_priority, task, name, step.m_state, startTick, endTick, step.m_woken,
              step.m_wokenClass);
  step.m_woken = nullptr;
}

// ---- failures

void AsyncTaskDiagnostics::frameThrew(AsyncTask* task, const char* what) { frameThrew(task, what, nullptr); }

void AsyncTaskDiagnostics::frameThrew(AsyncTask* task, const char* what, const AsyncFrame* frame) {
  std::string text = runningStepText(task->m_priority, s_running[task->m_priority], frame);
  if (text.empty() && frame) {
    // No step runs: the frame's task is ending and destroying it.
    std::ostringstream out;
    out << "class=" << task->m_priority << " task=" << static_cast<const void*>(task) << " frame=";
    appendQuoted(out, frame->getNameText());
    out << " state=" << frame->getState();
    text = out.str();
  }
  ASYNC_LOG(LogModuleCommon, ErrorLevel, 3)
      << "exception escaped a frame function: what()=\"" << (what ? what : "(not a std::exception)") << "\" "
      << text << std::endl;
  Logger::instance()->flushAll();
  std::abort();
}

IDlcListener* AsyncTaskDiagnostics::stallListener(AsyncTaskPriority priority) {
  static StallListener* s_listeners[3] = {new StallListener(Normal), new StallListener(Low),
                                          new StallListener(Lowest)};
  if (!AsyncTaskControlPriority::validatePriority(priority)) return nullptr;
  return s_listeners[priority];
}
