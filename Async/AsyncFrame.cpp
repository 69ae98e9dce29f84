#include "AsyncFrame.h"

#include <link.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "Assert.h"
#include "AsyncCallBack.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "TrackedAlloc.h"

namespace {

// The read-only segments of every loaded program and library, sorted by address. A snapshot is
// never changed once published and never freed (a reader may still hold an older one); a new
// one is made only when the loader reports objects added or removed since the last.
struct ReadOnlyRanges {
  struct Range {
    uintptr_t m_begin;
    uintptr_t m_end;
  };
  std::vector<Range> m_ranges;
  unsigned long long m_adds = 0;
  unsigned long long m_subs = 0;
};

std::atomic<const ReadOnlyRanges*> g_readOnlyRanges{nullptr};
std::mutex g_readOnlyRangesMutex;

int collectReadOnly(dl_phdr_info* info, size_t, void* data) {
  ReadOnlyRanges* out = static_cast<ReadOnlyRanges*>(data);
  out->m_adds = info->dlpi_adds;
  out->m_subs = info->dlpi_subs;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_memsz == 0) continue;
    const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    out->m_ranges.push_back(ReadOnlyRanges::Range{begin, begin + ph.p_memsz});
  }
  return 0;
}

int readLoaderCounts(dl_phdr_info* info, size_t, void* data) {
  ReadOnlyRanges* out = static_cast<ReadOnlyRanges*>(data);
  out->m_adds = info->dlpi_adds;
  out->m_subs = info->dlpi_subs;
  return 1;  // the counters are the same in every entry: the first is enough
}

bool inRanges(const ReadOnlyRanges* ranges, uintptr_t begin, uintptr_t end) {
  if (!ranges) return false;
  const auto& v = ranges->m_ranges;
  auto it = std::upper_bound(v.begin(), v.end(), begin,
                             [](uintptr_t addr, const ReadOnlyRanges::Range& r) { return addr < r.m_begin; });
  if (it == v.begin()) return false;
  --it;
  return begin >= it->m_begin && end <= it->m_end;
}

}  // namespace

namespace asynctask_internal {

bool isStaticReadOnlyText(const char* text, std::size_t size) {
  if (!text) return false;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(text);
  const uintptr_t end = begin + size;
  if (end < begin) return false;
  if (inRanges(g_readOnlyRanges.load(std::memory_order_acquire), begin, end)) return true;
  // Not in the snapshot: a stack or heap buffer (the usual case), or text of a library loaded
  // since. Rebuild only if the loader's counts moved.
  std::lock_guard<std::mutex> lock(g_readOnlyRangesMutex);
  const ReadOnlyRanges* current = g_readOnlyRanges.load(std::memory_order_relaxed);
  if (current) {
    ReadOnlyRanges counts;
    dl_iterate_phdr(&readLoaderCounts, &counts);
    if (counts.m_adds == current->m_adds && counts.m_subs == current->m_subs) return false;
  }
  ReadOnlyRanges* fresh = new ReadOnlyRanges();
  dl_iterate_phdr(&collectReadOnly, fresh);
  std::sort(
      fresh->m_ranges.begin(), fresh->m_ranges.end(),
      [](const ReadOnlyRanges::Range& a, const ReadOnlyRanges::Range& b) { return a.m_begin < b.m_begin; });
  g_readOnlyRanges.store(fresh, std::memory_order_release);
  return inRanges(fresh, begin, end);
}

}  // namespace asynctask_internal

AsyncFrame::AsyncFrame(std::string name)
    : m_state(ASYNC_FRAME_STATE__INIT), m_frameLocals(nullptr), m_name(name) {}

AsyncFrame::AsyncFrame(const char* literalName, FrameName::Literal tag)
    : m_state(ASYNC_FRAME_STATE__INIT), m_frameLocals(nullptr), m_name(literalName, tag) {}

AsyncFrame::AsyncFrame(const char* name, FrameName::Copy tag)
    : m_state(ASYNC_FRAME_STATE__INIT), m_frameLocals(nullptr), m_name(name, tag) {}

AsyncFrame::~AsyncFrame() {
  if (m_frameLocals) ASYNC_DELETE(m_frameLocals);
}

void AsyncFrame::discard() { ASYNC_DELETE(this); }

FrameGuard::FrameGuard(AsyncTask* task, AsyncFrame* frame) : m_task(task), m_frame(frame) {
  ASYNC_FATAL_ASSERT(m_task);
  ASYNC_FATAL_ASSERT(m_frame);
  m_rc = m_task->getReturnCode();
  m_task->pushFrame(m_frame);
  m_bExit = false;
}

FrameGuard::~FrameGuard() {
  if (m_rc == RC_WAIT) return;
  m_task->popFrame();
  ASYNC_DELETE(m_frame);
}

void FrameGuard::setTaskReturnCode(RcStatus rc) { m_task->setReturnCode(rc); }

void FrameGuard::yield(RcStatus rc) {
  AsyncTaskControlPriority::getControl(m_task->m_priority)
      ->enqueueToReadyQueue(m_task, AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL, rc);
  execute(RC_WAIT);
}

void FrameGuard::exit() { m_bExit = true; }

void FrameGuard::exit(RcStatus rc) {
  execute(rc);
  m_bExit = true;
}
