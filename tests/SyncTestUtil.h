// Helpers for the tests of the synchronization primitives.
//  - WaitProbe: what one task saw when it ran one wait operation: the code the operation returned
//    (firstRc), the code its frame read when it went on (finalRc; equal to firstRc when it did
//    not park), how often it went on (resumes; a correct primitive makes it exactly 1), the order
//    in which tasks went on (resumeSeq), the dispatch thread's kernel id and the times.
//  - startProbe: starts a task that runs one wait operation and records it in a probe. With a
//    gate event the task then parks on the gate, so its AsyncTask* stays valid (for cancel) until
//    the test sets the gate. onResume runs inside the task at the moment it goes on.
//  - ProbeSet: stable storage for probes.
//  - kSlackMs: how late a timer pass may come on a loaded 2-core machine.
//  - TestSegmentItem: a segment lock item [offset, offset + length) with an event of its own.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "AsyncTaskSegmentLock.h"
#include "AsyncTaskSync.h"
#include "TaskTestUtil.h"
#include "Timer.h"

constexpr u64 kNever = ~0ULL;
constexpr u64 kTimerPeriodMs = 100;
constexpr u64 kSlackMs = 1500;

class TestSegmentItem : public ISegmentLockItem {
 public:
  TestSegmentItem(u64 offset, u32 length, AsyncTaskPriority priority = Normal)
      : m_event(priority), m_offset(offset), m_length(length) {}
  AsyncTaskEvent* getEvent() override { return &m_event; }
  u64 getOffset() const override { return m_offset; }
  u32 getLength() const override { return m_length; }

 private:
  AsyncTaskEvent m_event;
  u64 m_offset;
  u32 m_length;
};

inline u64 nowMs() { return Singleton<ITimer, Timer>::instance()->getTimestampMs(); }
inline int currentTid() { return static_cast<int>(::syscall(SYS_gettid)); }

inline std::atomic<u64>& resumeSequence() {
  static std::atomic<u64> s_seq{0};
  return s_seq;
}

struct WaitProbe {
  std::atomic<int> firstRc{-1};
  std::atomic<int> finalRc{-1};
  std::atomic<int> resumes{0};
  std::atomic<u64> resumeSeq{0};
  std::atomic<AsyncTask*> task{nullptr};
  std::atomic<int> tid{0};
  std::atomic<int> dispatchPriority{-2};
  std::atomic<u64> startMs{0};
  std::atomic<u64> endMs{0};

  bool parked() const { return firstRc.load() == RC_WAIT && resumes.load() == 0; }
  bool done() const { return resumes.load() > 0; }
  u64 elapsedMs() const { return endMs.load() - startMs.load(); }
};

typedef std::function<RcStatus(AsyncTask*)> WaitOp;

class ProbeSet {
 public:
  WaitProbe* add() {
    m_probes.emplace_back();
    return &m_probes.back();
  }
  size_t size() const { return m_probes.size(); }
  WaitProbe& operator[](size_t i) { return m_probes[i]; }
  bool waitAllDone(int timeoutMs = 20000) {
    return waitUntil(
        [this] {
          for (auto& p : m_probes)
            if (!p.done()) return false;
          return true;
        },
        timeoutMs);
  }

 private:
  std::deque<WaitProbe> m_probes;
};

// onResume, if given, runs in the task when it goes on, with the code it went on with.
inline void startProbe(TaskHarness& harness, AsyncTaskPriority priority, WaitProbe* probe, WaitOp op,
                       AsyncTaskEvent* gate = nullptr, std::function<void(RcStatus)> onResume = nullptr) {
  harness.start(priority, [probe, op, gate, onResume](FrameGuard& guard, AsyncTask* task) {
    switch (guard.getState()) {
      case ASYNC_FRAME_STATE__INIT: {
        probe->task.store(task);
        probe->tid.store(currentTid());
        probe->dispatchPriority.store(AsyncTaskThread::currentDispatchPriority());
        probe->startMs.store(nowMs());
        const RcStatus rc = op(task);
        probe->firstRc.store(rc);
        guard.setState(1);
        guard.execute(rc);
        break;
      }
      case 1:
        probe->endMs.store(nowMs());
        if (onResume) onResume(guard.getRc());
        probe->finalRc.store(guard.getRc());
        probe->resumeSeq.store(resumeSequence().fetch_add(1) + 1);
        probe->resumes.fetch_add(1);
        if (gate) {
          guard.setState(2);
          guard.execute(gate->waitFor(task, AsyncTaskEvent::EVENT_WAIT_PARK, kNever));
        } else {
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(RC_SUCCESS);
        }
        break;
      case 2:
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(RC_SUCCESS);
        break;
      default:
        break;
    }
  });
}

// The probe started first among those that went on; the order tasks were readied in.
inline std::vector<size_t> resumeOrder(ProbeSet& probes, const std::vector<size_t>& which) {
  std::vector<size_t> order(which);
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return probes[a].resumeSeq.load() < probes[b].resumeSeq.load(); });
  return order;
}

// Whole-text match of a soft-assertion line " <file> <line>: <rest>", the line number left open.
// (Plain comparison: std::regex trips a false maybe-uninitialized warning of g++ 12 under ASan.)
inline bool matchesSoftAssert(const std::string& text, const std::string& file, const std::string& rest) {
  const std::string head = " " + file + " ";
  if (text.compare(0, head.size(), head) != 0) return false;
  size_t pos = head.size();
  const size_t digits = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  if (pos == digits) return false;
  return text.compare(pos, std::string::npos, ": " + rest) == 0;
}

inline size_t countSoftAsserts(LogCaptureSink& sink, const std::string& file, const std::string& rest) {
  size_t n = 0;
  for (const auto& t : sink.textsAt(AssertLevel))
    if (matchesSoftAssert(t, file, rest)) ++n;
  return n;
}
