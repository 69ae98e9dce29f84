// Frame names whose text can go away: literals of a library that is unloaded (a plugin built with
// these tests, loaded with dlopen and unloaded with dlclose), and text a frame only borrows. What
// frames borrow, and what the tracker's step record, the frame profile and the trace keep of a
// name after its frame is gone.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AsyncCallBack.h"
#include "AsyncFrame.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskDiagnostics.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskTracker.h"
#include "AsyncTestFixture.h"
#include "MemShield.h"
#include "OneStepFrame.h"
#include "Timer.h"
#include "Tweaks.h"

namespace {

const int kReportPeriodMs = 50;

// A fast tracker report, so that the timer thread's reports run while a test waits. Controls are
// built on first use, after this environment's SetUp.
class FastReportsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Tweaks::instance()->set("t_MemShieldCheckIntervalMs", std::to_string(kReportPeriodMs));
  }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new FastReportsEnvironment);

// The plugin of tests/plugin/FrameNamePlugin.cpp, loaded for the object's life or until close().
class Plugin {
 public:
  explicit Plugin(const char* path) : m_path(path) {
    m_handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) return;
    frameName = reinterpret_cast<const char* (*)()>(::dlsym(m_handle, "pluginFrameName"));
    createFrame = reinterpret_cast<AsyncFrame* (*)()>(::dlsym(m_handle, "pluginCreateFrame"));
    startTask = reinterpret_cast<void (*)(int, std::atomic<int>*)>(::dlsym(m_handle, "pluginStartTask"));
  }
  ~Plugin() { close(); }
  bool loaded() const { return m_handle && frameName && createFrame && startTask; }
  // Unloads the library; true when it is gone from the process.
  bool close() {
    if (!m_handle) return true;
    ::dlclose(m_handle);
    m_handle = nullptr;
    void* again = ::dlopen(m_path, RTLD_NOW | RTLD_NOLOAD);
    if (!again) return true;
    ::dlclose(again);
    return false;
  }

  const char* (*frameName)() = nullptr;
  AsyncFrame* (*createFrame)() = nullptr;
  void (*startTask)(int, std::atomic<int>*) = nullptr;

 private:
  const char* m_path;
  void* m_handle = nullptr;
};

// Text in a page of its own, which a test rewrites or unmaps once the frame named by it is gone.
class MappedText {
 public:
  explicit MappedText(const char* text, void* at = nullptr) {
    const long page = ::sysconf(_SC_PAGESIZE);
    m_size = static_cast<size_t>(page);
    void* base =
        at ? reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(at) & ~static_cast<uintptr_t>(page - 1))
           : nullptr;
    void* p = ::mmap(base, m_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | (at ? MAP_FIXED_NOREPLACE : 0), -1, 0);
    if (p == MAP_FAILED || (at && p != base)) {
      if (p != MAP_FAILED) ::munmap(p, m_size);
      return;
    }
    m_base = static_cast<char*>(p);
    m_text = at ? static_cast<char*>(at) : m_base;
    std::snprintf(m_text, m_size - static_cast<size_t>(m_text - m_base), "%s", text);
  }
  ~MappedText() { unmap(); }
  bool mapped() const { return m_base != nullptr; }
  const char* text() const { return m_text; }
  void rewrite(char c) { std::memset(m_text, c, std::strlen(m_text)); }
  void unmap() {
    if (m_base) ::munmap(m_base, m_size);
    m_base = nullptr;
  }

 private:
  size_t m_size = 0;
  char* m_base = nullptr;
  char* m_text = nullptr;
};

struct Obj {
  RcStatus f(AsyncTask*, AsyncFrame*) { return RC_SUCCESS; }
};

class OneStepWork {
 public:
  RcStatus run(AsyncTask* task, AsyncFrame* frame) { return runOneStep(task, frame, &m_done); }
  std::atomic<int> m_done{0};
};

// The start of the first read-only segment of the loaded object at path, or 0 when none is mapped.
uintptr_t readOnlyTextOf(const char* path) {
  struct Search {
    const char* m_path;
    uintptr_t m_begin;
  } search{path, 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        Search* s = static_cast<Search*>(data);
        if (!info->dlpi_name || std::strcmp(info->dlpi_name, s->m_path) != 0) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_memsz == 0) continue;
          s->m_begin = info->dlpi_addr + ph.p_vaddr;
          return 1;
        }
        return 1;
      },
      &search);
  return search.m_begin;
}

void onTimer(ITimer::Cookie cookie) { reinterpret_cast<std::promise<void>*>(cookie)->set_value(); }

class FrameNameLifetimeTest : public AsyncTestFixture {
 protected:
  void SetUp() override {
    AsyncTestFixture::SetUp();
    AsyncTaskControlPriority::getControl(Normal);
    m_tasksBefore = MemShield::instance()->liveCount("AsyncTask");
  }
  // Every task of the test has deleted itself: no plugin code runs on a dispatch thread any more.
  bool tasksGone() {
    return waitUntil([this] { return MemShield::instance()->liveCount("AsyncTask") <= m_tasksBefore; });
  }
  // Lets the timer thread run several tracker reports: waits, with a bound, for a timer that fires
  // after them.
  static bool letReportsRun(int periods) {
    std::promise<void> fired;
    std::future<void> done = fired.get_future();
    Singleton<ITimer, Timer>::instance()->addTimer(&onTimer, reinterpret_cast<ITimer::Cookie>(&fired),
                                                   static_cast<u32>(periods * kReportPeriodMs), true);
    return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }

  u64 m_tasksBefore = 0;
};

// A library's literal is copied: once the library is unloaded its addresses may hold anything, and
// text placed there later (here a writable page mapped over the literal's old address) is copied
// too, so a frame's name never changes under it.
TEST_F(FrameNameLifetimeTest, NamesOfAnUnloadableLibraryAreCopiedBeforeAndAfterItIsUnloaded) {
  Plugin plugin(ASYNCTASK_NAME_PLUGIN);
  ASSERT_TRUE(plugin.loaded()) << ::dlerror();
  const char* literal = plugin.frameName();
  const std::string expected = literal;
  AsyncFrame* frame = plugin.createFrame();
  EXPECT_EQ(frame->getName(), expected);
  EXPECT_NE(frame->getNameText(), literal) << "the plugin's literal was borrowed";
  EXPECT_FALSE(frame->isNamePermanent());
  ASYNC_DELETE(frame);
  ASSERT_TRUE(plugin.close()) << "the plugin stays loaded: nothing to test";

  MappedText overOldText("a name written where the unloaded library's literal was",
                         const_cast<char*>(literal));
  if (!overOldText.mapped()) GTEST_SKIP() << "the unloaded library's pages were taken by another mapping";
  Obj obj;
  AsyncFrame* named = AsyncFrameCallback<Obj>::create(nullptr, &obj, &Obj::f, overOldText.text());
  overOldText.rewrite('#');
  EXPECT_EQ(named->getName(), "a name written where the unloaded library's literal was");
  EXPECT_FALSE(named->isNamePermanent());
  ASYNC_DELETE(named);
}

// The plugin's frame is the last step of its class; the class then stays idle through several
// reports, made on the timer thread and here, after the plugin is gone.
TEST_F(FrameNameLifetimeTest, TrackerReportsAfterTheLastStepsLibraryIsUnloaded) {
  Plugin plugin(ASYNCTASK_NAME_PLUGIN);
  ASSERT_TRUE(plugin.loaded()) << ::dlerror();
  std::atomic<int> done{0};
  plugin.startTask(Lowest, &done);
  ASSERT_TRUE(waitUntil([&] { return done.load() == 1; }));
  ASSERT_TRUE(tasksGone());
  ASSERT_TRUE(plugin.close()) << "the plugin stays loaded: nothing to test";

  ScopedLogCapture capture(InfoLevel);
  AsyncTaskTracker* tracker = AsyncTaskControlPriority::getControl(Lowest)->getTracker();
  tracker->printCpuUsageString();
  tracker->printCpuUsageString();
  EXPECT_TRUE(letReportsRun(4));
  AsyncTask* task = nullptr;
  std::string name;
  int state = 0;
  EXPECT_FALSE(tracker->getRunningStep(task, name, state));
  for (const std::string& line : capture->textsAt(ErrorLevel)) {
    EXPECT_EQ(line.find("still working"), std::string::npos) << line;
  }
}

// A frame may borrow text its giver keeps only for the frame's life (FrameName::Literal on text
// that is not permanent). Once the frame is gone the text is rewritten, then unmapped: the profile,
// the trace and the tracker's step record must each have kept a copy, or nothing.
TEST_F(FrameNameLifetimeTest, DiagnosticsKeepBorrowedNamesOnlyAsCopies) {
  const char* const original = "RcStatus BorrowedName::run(AsyncTask*, AsyncFrame*) of a frame's life";
  MappedText text(original);
  ASSERT_TRUE(text.mapped());
  const std::string tracePath = "/tmp/asynctask_names_" + std::to_string(::getpid()) + ".json";
  AsyncTaskDiagnostics::setFrameProfile(true);
  ASSERT_EQ(AsyncTaskDiagnostics::startTrace(tracePath), RC_SUCCESS);

  OneStepWork work;
  AsyncFrame* frame = ASYNC_NEW(AsyncFrameCallback<OneStepWork>, "AsyncFrameCallback<T>", &work,
                                &OneStepWork::run, text.text(), FrameName::Literal());
  EXPECT_EQ(frame->getNameText(), text.text());
  EXPECT_TRUE(frame->isNameLiteral());
  EXPECT_FALSE(frame->isNamePermanent());
  AsyncTaskControlPriority::getControl(Lowest)->createAsyncTask(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
                                                                frame);
  ASSERT_TRUE(waitUntil([&] { return work.m_done.load() == 1; }));
  ASSERT_TRUE(tasksGone());
  text.rewrite('#');

  bool profiled = false;
  for (const auto& entry : AsyncTaskDiagnostics::frameProfile(Lowest)) {
    EXPECT_EQ(entry.m_name.find('#'), std::string::npos) << "the profile kept the borrowed text";
    if (entry.m_name == original) profiled = true;
  }
  EXPECT_TRUE(profiled) << AsyncTaskDiagnostics::frameProfileText();
  AsyncTaskDiagnostics::setFrameProfile(false);

  ASSERT_EQ(AsyncTaskDiagnostics::stopTrace(), RC_SUCCESS);
  std::ifstream in(tracePath);
  std::stringstream trace;
  trace << in.rdbuf();
  std::remove(tracePath.c_str());
  EXPECT_NE(trace.str().find(original), std::string::npos) << "the trace lost the name";
  EXPECT_EQ(trace.str().find("####"), std::string::npos) << "the trace kept the borrowed text";

  text.unmap();
  AsyncTaskTracker* tracker = AsyncTaskControlPriority::getControl(Lowest)->getTracker();
  tracker->printCpuUsageString();
  tracker->printCpuUsageString();
  EXPECT_TRUE(letReportsRun(3));
}

// The three dispatch threads intern the same generated names at once: each text gets one profile
// entry per class, holding every step of the frames so named.
TEST_F(FrameNameLifetimeTest, GeneratedNamesInternedFromThreeDispatchThreadsShareOneEntryEach) {
  const int kNames = 50;
  const int kTasksPerClass = 300;
  const AsyncTaskPriority classes[] = {Normal, Low, Lowest};
  AsyncTaskDiagnostics::setFrameProfile(true);
  OneStepWork work;
  for (int i = 0; i < kTasksPerClass; ++i) {
    for (AsyncTaskPriority priority : classes) {
      AsyncTaskControlPriority::getControl(priority)->createAsyncTask(
          AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
          AsyncFrameCallback<OneStepWork>::create(nullptr, &work, &OneStepWork::run,
                                                  "generated frame " + std::to_string(i % kNames)));
    }
  }
  ASSERT_TRUE(waitUntil([&] { return work.m_done.load() == 3 * kTasksPerClass; }, 30000));
  ASSERT_TRUE(tasksGone());
  for (AsyncTaskPriority priority : classes) {
    SCOPED_TRACE(priority);
    std::map<std::string, u64> steps;
    int entries = 0;
    for (const auto& entry : AsyncTaskDiagnostics::frameProfile(priority)) {
      if (entry.m_name.rfind("generated frame ", 0) != 0) continue;
      ++entries;
      steps[entry.m_name] += entry.m_steps;
    }
    EXPECT_EQ(entries, kNames) << "a text with more than one entry, or one missing";
    for (const auto& name : steps)
      EXPECT_EQ(name.second, static_cast<u64>(kTasksPerClass / kNames)) << name.first;
  }
  AsyncTaskDiagnostics::setFrameProfile(false);
}

// With the trace on, a task's creator interns its first frame's name: six creating threads and the
// three dispatch threads intern, at once, names they share and names of their own. Each text ends
// with one profile entry per class, and the trace shows every name whole.
TEST_F(FrameNameLifetimeTest, NamesInternedByCreatorsAndDispatchThreadsAtOnce) {
  const int kThreads = 6;
  const int kTasksPerThread = 150;
  const int kShared = 20;
  const AsyncTaskPriority classes[] = {Normal, Low, Lowest};
  const std::string tracePath = "/tmp/asynctask_interned_" + std::to_string(::getpid()) + ".json";
  AsyncTaskDiagnostics::setFrameProfile(true);
  ASSERT_EQ(AsyncTaskDiagnostics::startTrace(tracePath), RC_SUCCESS);
  OneStepWork work;
  std::vector<std::thread> creators;
  for (int t = 0; t < kThreads; ++t) {
    creators.emplace_back([t, &work, &classes] {
      for (int i = 0; i < kTasksPerThread; ++i) {
        const std::string name =
            (i % 2) ? "shared interned name " + std::to_string((i / 2) % kShared)
                    : "interned name " + std::to_string(i) + " of creator " + std::to_string(t);
        AsyncTaskControlPriority::getControl(classes[(t + i) % 3])
            ->createAsyncTask(
                AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
                AsyncFrameCallback<OneStepWork>::create(nullptr, &work, &OneStepWork::run, name));
      }
    });
  }
  for (std::thread& creator : creators) creator.join();
  ASSERT_TRUE(waitUntil([&] { return work.m_done.load() == kThreads * kTasksPerThread; }, 60000));
  ASSERT_TRUE(tasksGone());
  ASSERT_EQ(AsyncTaskDiagnostics::stopTrace(), RC_SUCCESS);
  for (AsyncTaskPriority priority : classes) {
    SCOPED_TRACE(priority);
    std::map<std::string, int> entries;
    for (const auto& entry : AsyncTaskDiagnostics::frameProfile(priority)) {
      if (entry.m_name.find("interned name ") != std::string::npos) ++entries[entry.m_name];
    }
    for (const auto& name : entries) EXPECT_EQ(name.second, 1) << name.first;
  }
  AsyncTaskDiagnostics::setFrameProfile(false);
  std::ifstream in(tracePath);
  std::stringstream trace;
  trace << in.rdbuf();
  std::remove(tracePath.c_str());
  for (int k = 0; k < kShared; ++k) {
    const std::string name = "\"shared interned name " + std::to_string(k) + "\"";
    EXPECT_NE(trace.str().find(name), std::string::npos) << name;
  }
  for (int t = 0; t < kThreads; ++t) {
    const std::string name = "\"interned name " + std::to_string(2 * (t % kTasksPerThread)) + " of creator " +
                             std::to_string(t) + "\"";
    EXPECT_NE(trace.str().find(name), std::string::npos) << name;
  }
}

// A generated name may hold any byte: the profile text still shows one entry a line, each name
// between quotes with its quotes, backslashes and control bytes escaped.
TEST_F(FrameNameLifetimeTest, OddBytesOfANameAreEscapedInTheProfileText) {
  const struct {
    const char* m_name;
    const char* m_shown;
  } kCases[] = {
      {"odd \"quoted\" name", "\"odd \\\"quoted\\\" name\""},
      {"odd back\\slash", "\"odd back\\\\slash\""},
      {"odd two\nlines", "\"odd two\\x0alines\""},
      {"odd \t\x01\x7f bytes", "\"odd \\x09\\x01\\x7f bytes\""},
      {"odd utf-8 \xc3\xa9", "\"odd utf-8 \xc3\xa9\""},
  };
  AsyncTaskDiagnostics::setFrameProfile(true);
  OneStepWork work;
  for (const auto& c : kCases) {
    AsyncTaskControlPriority::getControl(Lowest)->createAsyncTask(
        AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
        AsyncFrameCallback<OneStepWork>::create(nullptr, &work, &OneStepWork::run, std::string(c.m_name)));
  }
  const int kFrames = static_cast<int>(sizeof(kCases) / sizeof(kCases[0]));
  ASSERT_TRUE(waitUntil([&] { return work.m_done.load() == kFrames; }));
  ASSERT_TRUE(tasksGone());
  const std::string text = AsyncTaskDiagnostics::frameProfileText();
  AsyncTaskDiagnostics::setFrameProfile(false);
  for (const auto& c : kCases)
    EXPECT_NE(text.find(std::string(" frame=") + c.m_shown + "\n"), std::string::npos) << c.m_shown;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.rfind("frame profile ", 0) == 0 || line.rfind("  share=", 0) == 0) << line;
  }
}

// Generated names may be of any length, and each distinct one is kept for the process: long ones
// are kept only up to a mebibyte of text in all, past which they share the overflow entry.
TEST_F(FrameNameLifetimeTest, LongGeneratedNamesAreKeptWithinABoundOfBytes) {
  const size_t kNameBytes = 300 * 1024;
  const int kNames = 8;
  AsyncTaskDiagnostics::setFrameProfile(true);
  OneStepWork work;
  for (int i = 0; i < kNames; ++i) {
    std::string name(kNameBytes, static_cast<char>('a' + i));
    AsyncTaskControlPriority::getControl(Lowest)->createAsyncTask(
        AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
        AsyncFrameCallback<OneStepWork>::create(nullptr, &work, &OneStepWork::run, name));
  }
  ASSERT_TRUE(waitUntil([&] { return work.m_done.load() == kNames; }, 30000));
  ASSERT_TRUE(tasksGone());
  size_t keptBytes = 0;
  u64 overflowSteps = 0;
  for (const auto& entry : AsyncTaskDiagnostics::frameProfile(Lowest)) {
    if (entry.m_name.size() == kNameBytes) keptBytes += entry.m_name.size();
    if (entry.m_name == "(other frames with generated names)") overflowSteps += entry.m_steps;
  }
  AsyncTaskDiagnostics::setFrameProfile(false);
  EXPECT_LE(keptBytes, size_t(1) << 20);
  EXPECT_EQ(keptBytes / kNameBytes + overflowSteps, static_cast<u64>(kNames));
}

// A frame named by a char buffer decides to copy without the loader's lock, which the unwinder
// and dlopen take and which another thread holds here for as long as the test needs.
TEST_F(FrameNameLifetimeTest, CharBufferNameTakesNoLoaderLock) {
  static std::atomic<int> s_stage{0};
  s_stage = 0;
  std::thread holder([] {
    dl_iterate_phdr(
        [](dl_phdr_info*, size_t, void*) -> int {
          s_stage = 1;
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (s_stage.load() != 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
          return 1;
        },
        nullptr);
  });
  ASSERT_TRUE(waitUntil([] { return s_stage.load() == 1; }));
  std::future<std::string> named = std::async(std::launch::async, [] {
    Obj obj;
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "frame %d of a buffer", 7);
    AsyncFrame* frame = AsyncFrameCallback<Obj>::create(nullptr, &obj, &Obj::f, buffer);
    std::string name = frame->getName();
    ASYNC_DELETE(frame);
    return name;
  });
  const bool quick = named.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  s_stage = 2;
  holder.join();
  EXPECT_TRUE(quick) << "creating the frame waited for the loader's lock";
  EXPECT_EQ(named.get(), "frame 7 of a buffer");
}

// A library linked never to be unloaded keeps its text for the process's life: once the
// diagnostics poll has seen it, its literals are borrowed like the program's own.
TEST_F(FrameNameLifetimeTest, LibraryThatCannotBeUnloadedLendsItsLiteralsAfterThePoll) {
  Plugin plugin(ASYNCTASK_NAME_PLUGIN_NODELETE);
  ASSERT_TRUE(plugin.loaded()) << ::dlerror();
  AsyncTaskDiagnostics::poll();
  AsyncFrame* frame = plugin.createFrame();
  EXPECT_EQ(frame->getNameText(), plugin.frameName());
  EXPECT_TRUE(frame->isNamePermanent());
  ASYNC_DELETE(frame);
  EXPECT_FALSE(plugin.close()) << "a library linked with -z nodelete was unloaded";
}

// A library linked never to be unloaded is mapped by the loader before it is loaded: here the
// loader, looking for its dependency, opens a FIFO and waits. A poll that looks meanwhile must not
// take its text as permanent, for the load then fails and the loader unmaps it; text placed at its
// old address afterwards is anybody's.
TEST_F(FrameNameLifetimeTest, LibraryThatFailsToLoadLendsNothing) {
#if defined(__SANITIZE_THREAD__)
  // The loader writes an object's name and links it in under its own locks, which ThreadSanitizer
  // does not see: reading the list while a load is under way is reported as a race.
  GTEST_SKIP() << "reads the loader's list during a load, which ThreadSanitizer cannot follow";
#endif
  const std::string fifo = std::string(ASYNCTASK_NAME_FIFO_DIR) + "/" + ASYNCTASK_NAME_FIFO_FILE;
  ::mkdir(ASYNCTASK_NAME_FIFO_DIR, 0755);
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  // No thread can be started while the loader waits (starting one takes a loader lock): both are
  // started first and wait for their turn.
  std::promise<void> startPoll;
  std::future<void> pollTurn = startPoll.get_future();
  std::future<void> polled = std::async(std::launch::async, [&pollTurn] {
    pollTurn.wait();
    AsyncTaskDiagnostics::poll();
  });
  std::future<void*> opened = std::async(
      std::launch::async, [] { return ::dlopen(ASYNCTASK_NAME_PLUGIN_AWAITING, RTLD_NOW | RTLD_LOCAL); });
  uintptr_t text = 0;
  const bool mapped = waitUntil([&] { return (text = readOnlyTextOf(ASYNCTASK_NAME_PLUGIN_AWAITING)) != 0; });
  // The poll may wait for the loader to finish, which only writing the FIFO lets it do: it is
  // given a moment to look while the library is still mapped.
  startPoll.set_value();
  polled.wait_for(std::chrono::seconds(2));
  // Opened without blocking, once the loader has opened the FIFO to read, so that a loader that
  // never gets there cannot hold the test.
  int fd = -1;
  EXPECT_TRUE(waitUntil([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 30000));
  if (fd >= 0) {
    EXPECT_GT(::write(fd, "not a library", 13), 0);
    ::close(fd);
  }
  EXPECT_EQ(opened.get(), nullptr) << "the library loaded: nothing to test";
  EXPECT_EQ(polled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ::unlink(fifo.c_str());
  ASSERT_TRUE(mapped) << "the loader never mapped the library";
  ASSERT_EQ(readOnlyTextOf(ASYNCTASK_NAME_PLUGIN_AWAITING), 0u);

  MappedText overOldText("a name written where the library that failed to load was",
                         reinterpret_cast<void*>(text));
  if (!overOldText.mapped()) GTEST_SKIP() << "the library's pages were taken by another mapping";
  Obj obj;
  AsyncFrame* named = AsyncFrameCallback<Obj>::create(nullptr, &obj, &Obj::f, overOldText.text());
  EXPECT_FALSE(named->isNamePermanent()) << "text where a library failed to load was borrowed";
  overOldText.rewrite('#');
  EXPECT_EQ(named->getName(), "a name written where the library that failed to load was");
  ASYNC_DELETE(named);
}

}  // namespace
