// AsyncTaskDiagnostics: looking inside a running program, beyond the tracker's periodic report.
//  - Task dump: every live task of every class with where it is (running, ready, parked on a
//    semaphore / event / reader-writer lock / user list, sleeping, waiting for a future), its
//    whole frame stack bottom to top, the time since its last step and its accumulated CPU.
//    From code (dumpText, writeDump), by configuration ("t_DumpRequest": each change to a new
//    non-zero value writes one dump) or by a signal ("t_DumpSignal": its number, 0 for none). The
//    signal handler only sets a flag; the dump is written by a timer thread to the log (WarnLevel)
//    and, when "t_DumpFile" names a file, appended to that file. A dump never waits for the lock
//    of a busy task: such a task is shown with the step it is running.
//  - Frame profile ("t_FrameProfile", default false, or setFrameProfile): every dispatch step adds
//    its CPU ticks to its frame name's entry (steps, total, longest step). frameProfileText lists
//    the entries of each class by total, highest first, with each entry's share of the class's
//    dispatch thread time since the profile was switched on; the dump includes it.
//  - Trace ("t_TraceFile" names a file, or startTrace/stopTrace): every step, task creation and
//    end, wake-up and control timer pass goes into a bounded ring per thread
//    ("t_TraceBufferEvents", default 1,000,000 events of 48 bytes). A ring grows in chunks as its
//    thread records (the first holds 64 events, 3 KiB), so a thread that records little costs
//    little; a full ring, or one whose next chunk cannot be allocated, drops its oldest events,
//    and the file says how many were dropped. A thread that exits hands its ring back: its events
//    are kept until the trace is written, then the ring serves a new thread. At stopTrace, when the
//    key is cleared, or at exit, the rings are written as Chrome trace-event JSON (open it in
//    Perfetto UI or chrome://tracing).
//  - Failures that name their frame: an exception escaping a frame function, a fatal assertion
//    inside a step and the keep-alive watchdog's stall report each add one ErrorLevel line naming
//    the class, the task, the frame name and state of the running step and how long it has run.
// Threads: every public operation may be called from any thread, a frame step included (a dump
// taken from a step shows its own task as running); a dump and writing a trace are slow, so keep
// them off dispatch threads where it matters. Lock order: a dump takes a tracker's m_mutex and
// only tries task locks under it. startTrace and stopTrace log only once their locks are released,
// so a log sink may create or wake tasks. The configuration keys are read at run time, by a poll on
// a timer thread every 100 ms.
// Cost: with the profile and the trace off, a step costs one relaxed load of the feature mask plus
// four relaxed stores (the running-step record set and cleared, and the task's last-step time,
// which the dump and the failure lines need at any moment); a wake-up, a task's creation and end and a timer
// pass cost one relaxed load each. A recorded step keeps its frame's name only as permanent text or
// as an interned copy: a frame's first recorded step looks its text up without a lock (the lock is
// taken only to add a name never seen), later steps reuse the copy the frame remembers. While
// tracing, each event costs a thread-local load, a sequentially consistent store and load and a
// 48-byte copy into the thread's ring, without a lock (a thread's first event takes the rings' leaf
// lock, and a new chunk an allocation); in the yield ring that is about 60 ns a step, much of it the
// kernel zeroing the ring's fresh pages. Nothing here ever deletes a task; no object of this family
// is reachable from a woken task.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "AsyncTask.h"
#include "Defs.h"

class AsyncFrame;
class IDlcListener;

namespace asynctask_internal {
// Internal to the task library, for its tests: the trace rings' event storage and records.
struct TraceRingStats {
  u64 m_eventBytes;    // chunks allocated by every ring
  u64 m_liveRings;     // owned by a running thread
  u64 m_retiredRings;  // their thread exited, their events not yet written
  u64 m_freeRings;     // waiting for a new thread
};
TraceRingStats traceRingStats();
// The calling thread's trace chunk allocations fail, as they would with no address space left, once
// `successes` more have succeeded; -1 lets all succeed again.
void failTraceChunkAllocationsAfter(int successes);
}  // namespace asynctask_internal

class AsyncTaskDiagnostics {
 public:
  // What a class's dispatch thread is running. m_task and m_startTick are read by other threads;
  // the rest belongs to the dispatch thread.
  struct alignas(64) RunningStep {
    std::atomic<AsyncTask*> m_task{nullptr};
    std::atomic<u64> m_startTick{0};
    bool m_captured = false;  // stepBeginSlow ran for this step
    const char* m_name = nullptr;
    int m_state = 0;
    void* m_profileSlot = nullptr;
    const char* m_lastProfiledName = nullptr;  // the slot of the previous step, reused for the same name
    void* m_lastProfileSlot = nullptr;
    const AsyncTask* m_woken = nullptr;  // the first task this step woke, recorded with the step
    int m_wokenClass = 0;                // and its class (it may be gone by the step's end)
  };
  enum Feature : u32 { FEATURE_PROFILE = 0x1, FEATURE_TRACE = 0x2 };
  // Where a task waits when no queue registry holds it; set before it parks, cleared when woken.
  enum WaitMark : uint8_t { WAIT_MARK_NONE = 0, WAIT_MARK_SLEEP = 1, WAIT_MARK_FUTURE = 2 };
  // The task's m_lastStepTime holds the step's end tick shifted right by this much.
  static const int kLastStepShift = 20;

  // Installs the configuration poll, the fatal-assertion context and the exit hook; called by the
  // priority registry once the controls exist. Idempotent.
  static void start();

  // ---- task dump
  // The dump as text, one line per task between a header and a footer line.
  static std::string dumpText();
  // Writes the dump (and the frame profile when it is on) to the log and to "t_DumpFile".
  static void writeDump();
  // The signal whose handler is installed, 0 for none.
  static int installedDumpSignal();
  // Reads the configuration keys and writes a requested dump now (the poll does this every 100 ms).
  static void poll();
  // Number of dumps written so far.
  static u64 dumpCount();

  // ---- frame profile
  struct ProfileEntry {
    std::string m_name;
    u64 m_steps;
    u64 m_cpuTicks;
    u64 m_longestTicks;
    double m_share;  // of the dispatch thread's time since the profile was switched on
  };
  static void setFrameProfile(bool on);
  static bool isFrameProfileOn() {
    return (s_features.load(std::memory_order_relaxed) & FEATURE_PROFILE) != 0;
  }
  // Forgets every entry and restarts the time base.
  static void resetFrameProfile();
  // The entries of one class, highest total first.
  static std::vector<ProfileEntry> frameProfile(AsyncTaskPriority priority);
  static std::string frameProfileText();

  // ---- trace
  // RC_ERROR if a trace is already running or the file cannot be created.
  static RcStatus startTrace(const std::string& path);
  // Stops recording and writes the file; RC_ERROR if no trace runs or the write failed.
  static RcStatus stopTrace();
  static bool isTracing() { return (s_features.load(std::memory_order_relaxed) & FEATURE_TRACE) != 0; }

  // ---- hooks of the task core (the dispatch step, wake-ups, task life, timer passes)
  // True while the profile or the trace records steps: a step's start is then read when the step
  // begins (its slice must not reach back over the dispatch loop's work before it). The step reads
  // it once and hands it to stepBegin.
  static bool recordingSteps() { return s_features.load(std::memory_order_relaxed) != 0; }
  static void stepBegin(AsyncTask* task, const AsyncFrame* frame, u64 startTick, bool recording) {
    RunningStep& step = s_running[task->m_priority];
    step.m_task.store(task, std::memory_order_relaxed);
    step.m_startTick.store(startTick, std::memory_order_relaxed);
    if (recording) stepBeginSlow(step, task, frame);
  }
  static void stepEnd(AsyncTask* task, u64 startTick, u64 endTick) {
    RunningStep& step = s_running[task->m_priority];
    step.m_task.store(nullptr, std::memory_order_relaxed);
    task->m_lastStepTime.store(static_cast<u32>(endTick >> kLastStepShift), std::memory_order_relaxed);
    if (step.m_captured) stepEndSlow(step, task, startTick, endTick);
  }
  static void taskWoken(const AsyncTask* task) {
    if (s_features.load(std::memory_order_relaxed) & FEATURE_TRACE) traceWake(task);
  }
  static void taskCreated(const AsyncTask* task) {
    if (s_features.load(std::memory_order_relaxed) & FEATURE_TRACE) traceTaskLife(task, true);
  }
  static void taskEnded(const AsyncTask* task) {
    if (s_features.load(std::memory_order_relaxed) & FEATURE_TRACE) traceTaskLife(task, false);
  }
  class TimerPassScope {
   public:
    explicit TimerPassScope(AsyncTaskPriority priority) : m_priority(priority), m_startTick(0) {
      if (s_features.load(std::memory_order_relaxed) & FEATURE_TRACE) m_startTick = traceNow();
    }
    ~TimerPassScope() {
      if (m_startTick) traceTimerPass(m_priority, m_startTick);
    }
    TimerPassScope(const TimerPassScope&) = delete;
    TimerPassScope& operator=(const TimerPassScope&) = delete;

   private:
    AsyncTaskPriority m_priority;
    u64 m_startTick;
  };
  // An exception escaped the frame function of the running step: writes the line and aborts.
  [[noreturn]] static void frameThrew(AsyncTask* task, const char* what);
  // The same for an exception that escaped `frame`, a frame the running step called (a coroutine
  // run by a hand-written frame, or one whose parent is not a coroutine): the line names it.
  [[noreturn]] static void frameThrew(AsyncTask* task, const char* what, const AsyncFrame* frame);
  // The keep-alive listener of a dispatch thread: adds the running step to a stall report.
  static IDlcListener* stallListener(AsyncTaskPriority priority);
  static void markWait(AsyncTask* task, WaitMark mark) {
    task->m_waitMark.store(mark, std::memory_order_relaxed);
  }
  // The running-step record of a class (for the failure lines and the dump).
  static const RunningStep& runningStep(AsyncTaskPriority priority) { return s_running[priority]; }

 private:
  // The frame's name as it may be kept after the frame is gone: permanent text as it is, any other
  // text interned (copied once for the process, the copy remembered by an owned name). Called by
  // the frame's owner (its creator before the task runs, then its dispatch thread).
  static const char* keptName(const AsyncFrame* frame);
  static void stepBeginSlow(RunningStep& step, AsyncTask* task, const AsyncFrame* frame);
  static void stepEndSlow(RunningStep& step, AsyncTask* task, u64 startTick, u64 endTick);
  static u64 traceNow();
  static void traceWake(const AsyncTask* task);
  static void traceTaskLife(const AsyncTask* task, bool created);
  static void traceTimerPass(AsyncTaskPriority priority, u64 startTick);
  static void traceStep(AsyncTaskPriority priority, const AsyncTask* task, const char* name, int state,
                        u64 startTick, u64 endTick, const AsyncTask* woken, int wokenClass);

  static std::atomic<u32> s_features;
  static RunningStep s_running[3];
};
