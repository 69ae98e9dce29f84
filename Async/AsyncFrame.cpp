#include "AsyncFrame.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Assert.h"
#include "AsyncCallBack.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskPriority.h"
#include "TrackedAlloc.h"

namespace {

// Read-only text that stays mapped, unchanged, for the rest of the process: the read-only
// segments of the program and the libraries it needs (which the loader never unloads), and of
// objects loaded later that are marked never to be unloaded. Text anywhere else (a stack, the heap, a library
// that dlclose may unmap, after which a heap block or a writable mapping can take its addresses) is not
// permanent.
//
// The start-up set is built once, by the library's constructor, and never changes or goes away.
// An object outside it that the program could unload only costs a copy of its frames' names.
// Objects added later are appended by refreshPermanentText (a timer thread, under
// g_laterObjectsMutex) to a fixed array that only grows: a reader loads the count (acquire) and
// scans the entries below it, so a look-up takes no lock, writes nothing shared and never meets
// freed memory; nothing is ever retired, since every entry stays true for the process's life.
struct Range {
  uintptr_t m_begin;
  uintptr_t m_end;
};

struct StartupObjects {
  std::vector<Range> m_ranges;  // sorted by m_begin
};

std::atomic<const StartupObjects*> g_startupObjects{nullptr};

const size_t kLaterRanges = 256;
struct LaterRange {
  std::atomic<uintptr_t> m_begin{0};
  std::atomic<uintptr_t> m_end{0};
};
LaterRange g_laterRanges[kLaterRanges];
std::atomic<size_t> g_laterCount{0};
std::mutex g_laterObjectsMutex;
unsigned long long g_seenAdds = 0;  // the loader's counts at the last refresh; under the mutex
unsigned long long g_seenSubs = 0;

template <class F>
void forEachReadOnlySegment(const dl_phdr_info* info, F f) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_memsz == 0) continue;
    const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    f(Range{begin, begin + ph.p_memsz});
  }
}

// True when the object was linked never to be unloaded (-z nodelete). An object opened with
// RTLD_NODELETE carries no such mark where a program can read it: its names are copied.
bool isMarkedNoDelete(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    const ElfW(Dyn)* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    for (; dyn->d_tag != DT_NULL; ++dyn) {
      if (dyn->d_tag == DT_FLAGS_1) return (dyn->d_un.d_val & DF_1_NODELETE) != 0;
    }
  }
  return false;
}

// What the start-up set is built from: each loaded object's name as other objects ask for it
// (its DT_SONAME, else the file name), the names it asks for (DT_NEEDED) and its read-only
// segments.
struct LoadedObject {
  std::string m_name;
  std::vector<std::string> m_needed;
  std::vector<Range> m_ranges;
  bool m_isProgram = false;
  bool m_holdsThisLibrary = false;
};

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int collectLoaded(dl_phdr_info* info, size_t, void* data) {
  std::vector<LoadedObject>* out = static_cast<std::vector<LoadedObject>*>(data);
  g_seenAdds = info->dlpi_adds;
  g_seenSubs = info->dlpi_subs;
  out->emplace_back();
  LoadedObject& object = out->back();
  // The program comes first, under an empty name.
  object.m_isProgram = out->size() == 1;
  const uintptr_t self = reinterpret_cast<uintptr_t>(&collectLoaded);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && self >= begin && self < begin + ph.p_memsz) object.m_holdsThisLibrary = true;
    if (ph.p_type != PT_DYNAMIC) continue;
    const ElfW(Dyn)* dyn = reinterpret_cast<const ElfW(Dyn)*>(begin);
    uintptr_t strtab = 0;
    for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
    }
    if (!strtab) continue;
    // The loader rewrites the table's address as an absolute one where the dynamic section is
    // writable; a read-only one (the vDSO's) keeps the offset from the load address.
    if (strtab < info->dlpi_addr) strtab += info->dlpi_addr;
    for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
      const char* text = reinterpret_cast<const char*>(strtab + d->d_un.d_val);
      if (d->d_tag == DT_NEEDED) object.m_needed.emplace_back(text);
      if (d->d_tag == DT_SONAME) object.m_name = text;
    }
  }
  if (object.m_name.empty() && info->dlpi_name) object.m_name = baseName(info->dlpi_name);
  forEachReadOnlySegment(info, [&object](Range r) { object.m_ranges.push_back(r); });
  return 0;
}

// The objects the loader never unloads: the program and, transitively, every library it needs
// (all mapped before any library's constructor runs). Added to them: the object holding this
// library, whose text lasts as long as anything that could read a name through it. A library
// preloaded or opened with dlopen is not among them, nor anything only it needs.
StartupObjects* startupObjects(const std::vector<LoadedObject>& loaded) {
  std::vector<bool> kept(loaded.size(), false);
  std::vector<size_t> pending;
  for (size_t i = 0; i < loaded.size(); ++i) {
    if (loaded[i].m_isProgram) {
      kept[i] = true;
      pending.push_back(i);
    }
  }
  while (!pending.empty()) {
    const LoadedObject& object = loaded[pending.back()];
    pending.pop_back();
    // The loader lists objects in the order it loaded them: the first of a name is the one loaded
    // for the program. A later one under the same name (a file of that DT_SONAME loaded by path,
    // an object of another namespace) is an ordinary object that may be unloaded.
    for (const std::string& needed : object.m_needed) {
      for (size_t j = 0; j < loaded.size(); ++j) {
        if (loaded[j].m_name != baseName(needed.c_str())) continue;
        if (!kept[j]) {
          kept[j] = true;
          pending.push_back(j);
        }
        break;
      }
    }
  }
  StartupObjects* objects = new StartupObjects();
  for (size_t i = 0; i < loaded.size(); ++i) {
    if (!kept[i] && !loaded[i].m_holdsThisLibrary) continue;
    objects->m_ranges.insert(objects->m_ranges.end(), loaded[i].m_ranges.begin(), loaded[i].m_ranges.end());
  }
  std::sort(objects->m_ranges.begin(), objects->m_ranges.end(),
            [](const Range& a, const Range& b) { return a.m_begin < b.m_begin; });
  return objects;
}

bool inStartupObjects(uintptr_t begin, uintptr_t end) {
  const StartupObjects* objects = g_startupObjects.load(std::memory_order_acquire);
  if (!objects) return false;
  const auto& v = objects->m_ranges;
  auto it = std::upper_bound(v.begin(), v.end(), begin,
                             [](uintptr_t addr, const Range& r) { return addr < r.m_begin; });
  if (it == v.begin()) return false;
  --it;
  return begin >= it->m_begin && end <= it->m_end;
}

bool inLaterObjects(uintptr_t begin, uintptr_t end) {
  const size_t count = g_laterCount.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    const LaterRange& r = g_laterRanges[i];
    if (begin >= r.m_begin.load(std::memory_order_relaxed) && end <= r.m_end.load(std::memory_order_relaxed))
      return true;
  }
  return false;
}

int readLoaderCounts(dl_phdr_info* info, size_t, void* data) {
  unsigned long long* counts = static_cast<unsigned long long*>(data);
  counts[0] = info->dlpi_adds;
  counts[1] = info->dlpi_subs;
  return 1;  // the counts are the same in every entry: the first is enough
}

// An object marked never to be unloaded, not yet among the permanent ranges, as the loader lists it.
struct NoDeleteCandidate {
  std::string m_path;
  uintptr_t m_loadAddress;
  std::vector<Range> m_ranges;
};

int collectLaterNoDelete(dl_phdr_info* info, size_t, void* data) {
  g_seenAdds = info->dlpi_adds;
  g_seenSubs = info->dlpi_subs;
  if (!info->dlpi_name || !*info->dlpi_name || !isMarkedNoDelete(info)) return 0;
  NoDeleteCandidate candidate{info->dlpi_name, info->dlpi_addr, {}};
  forEachReadOnlySegment(info, [&candidate](Range r) {
    if (!inStartupObjects(r.m_begin, r.m_end) && !inLaterObjects(r.m_begin, r.m_end))
      candidate.m_ranges.push_back(r);
  });
  if (!candidate.m_ranges.empty())
    static_cast<std::vector<NoDeleteCandidate>*>(data)->push_back(std::move(candidate));
  return 0;
}

// True when the loader has finished loading the object: the loader lists an object as soon as it
// has mapped it, and unmaps it, mark or not, if its load then fails (a dependency missing, a symbol
// unresolved). dlopen with RTLD_NOLOAD waits for a load in progress on another thread and finds the
// object only if it stayed; the address tells it from one loaded again from the same file since.
bool loadFinished(const NoDeleteCandidate& candidate) {
  void* handle = ::dlopen(candidate.m_path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) return false;
  link_map* map = nullptr;
  const bool same =
      ::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_addr == candidate.m_loadAddress;
  ::dlclose(handle);
  return same;
}

void appendLaterRange(Range r) {
  const size_t count = g_laterCount.load(std::memory_order_relaxed);
  if (count == kLaterRanges) return;  // full: names there are copied, which is only slower
  g_laterRanges[count].m_begin.store(r.m_begin, std::memory_order_relaxed);
  g_laterRanges[count].m_end.store(r.m_end, std::memory_order_relaxed);
  g_laterCount.store(count + 1, std::memory_order_release);
}

// Runs while the library is loaded, before any code of the program can create a frame through it.
__attribute__((constructor)) void snapshotStartupObjects() {
  std::lock_guard<std::mutex> lock(g_laterObjectsMutex);
  std::vector<LoadedObject> loaded;
  dl_iterate_phdr(&collectLoaded, &loaded);
  g_startupObjects.store(startupObjects(loaded), std::memory_order_release);
}

}  // namespace

namespace asynctask_internal {

bool isPermanentText(const char* text, std::size_t size) {
  if (!text) return false;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(text);
  const uintptr_t end = begin + size;
  if (end < begin) return false;
  return inStartupObjects(begin, end) || inLaterObjects(begin, end);
}

void refreshPermanentText() {
  std::lock_guard<std::mutex> lock(g_laterObjectsMutex);
  unsigned long long counts[2] = {0, 0};
  dl_iterate_phdr(&readLoaderCounts, counts);
  if (counts[0] == g_seenAdds && counts[1] == g_seenSubs) return;
  std::vector<NoDeleteCandidate> candidates;
  dl_iterate_phdr(&collectLaterNoDelete, &candidates);
  // Outside the iteration, which holds a loader lock that a load in progress waits for.
  for (const NoDeleteCandidate& candidate : candidates) {
    if (!loadFinished(candidate)) continue;
    for (const Range& r : candidate.m_ranges) appendLaterRange(r);
  }
}

}  // namespace asynctask_internal

AsyncFrame::AsyncFrame(std::string name)
    : m_state(ASYNC_FRAME_STATE__INIT), m_frameLocals(nullptr), m_name(name) {}

AsyncFrame::AsyncFrame(const char* literalName, FrameName::Literal tag)
    : m_state(ASYNC_FRAME_STATE__INIT), m_frameLocals(nullptr), m_name(literalName, tag) {}

AsyncFrame::AsyncFrame(const char* name, FrameName::Copy tag)
    : m_state(ASYNC_FRAME_STATE__INIT), m_frameLocals(nullptr), m_name(name, tag) {}

AsyncFrame::AsyncFrame(const char* permanentName, FrameName::Permanent tag)
    : m_state(ASYNC_FRAME_STATE__INIT), m_frameLocals(nullptr), m_name(permanentName, tag) {}

AsyncFrame::AsyncFrame(const char* name, bool permanent, FrameName::Checked tag)
    : m_state(ASYNC_FRAME_STATE__INIT), m_frameLocals(nullptr), m_name(name, permanent, tag) {}

AsyncFrame::~AsyncFrame() {
  if (m_frameLocals) ASYNC_DELETE(m_frameLocals);
}

void AsyncFrame::discard(AsyncTask*) { ASYNC_DELETE(this); }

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
