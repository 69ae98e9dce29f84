// Tests of headers/AsyncTaskDiagnostics.h: the task dump, the frame profile, the trace file and
// the failure lines that name the running frame.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "AsyncCallBack.h"
#include "AsyncTask.h"
#include "AsyncTaskControl.h"
#include "AsyncTaskDiagnostics.h"
#include "AsyncTaskPriority.h"
#include "AsyncTaskSync.h"
#include "AsyncTaskWaiter.h"
#include "AsyncTestFixture.h"
#include "ThreadWrapper.h"
#include "Tweaks.h"

#ifdef ASYNCTASK_HAVE_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif

namespace {

AsyncTaskControl* control(AsyncTaskPriority priority) {
  return AsyncTaskControlPriority::getControl(priority);
}

std::string addressOf(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

std::string tempPath(const std::string& name) {
  return "/tmp/asynctask_diag_" + std::to_string(::getpid()) + "_" + name;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Spins for about us microseconds of the calling thread's time.
void burn(int us) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  while (std::chrono::steady_clock::now() < end) {
  }
}

// Ends after a number of yields; the task's result slot counts them.
class Churner {
 public:
  explicit Churner(int yields) : m_yields(yields) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<Churner>::create(frame, this, &Churner::run,
                                                "RcStatus Churner::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      if (guard.getState() == ASYNC_FRAME_STATE__END) break;
      if (task->getResult() < static_cast<u64>(m_yields)) {
        task->setResult(task->getResult() + 1);
        guard.setState(1);
        guard.yield(RC_SUCCESS);
      } else {
        m_done.fetch_add(1);
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(RC_SUCCESS);
      }
    }
    return guard.getRc();
  }
  void spawn(AsyncTaskPriority priority, int count) {
    for (int i = 0; i < count; ++i) {
      control(priority)->createAsyncTask(
          AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
          AsyncFrameCallback<Churner>::create(nullptr, this, &Churner::run,
                                              "RcStatus Churner::run(AsyncTask*, AsyncFrame*)"));
    }
  }
  const int m_yields;
  std::atomic<int> m_done{0};
};

// ---- the dump

enum ParkKind { PARK_SEM, PARK_EVENT, PARK_RW, PARK_USER_LIST, PARK_SLEEP, PARK_FUTURE };

// An outer frame that calls an inner frame, which parks its task in one kind of wait.
class ParkedPair {
 public:
  ParkedPair(ParkKind kind, AsyncTaskSem* sem, AsyncTaskEvent* event, AsyncTaskRW* rw,
             AsyncTaskControl::ListType* list, Mutex* listLock, FutureStatus future)
      : m_kind(kind),
        m_sem(sem),
        m_event(event),
        m_rw(rw),
        m_list(list),
        m_listLock(listLock),
        m_future(future) {}

  RcStatus outer(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<ParkedPair>::create(frame, this, &ParkedPair::outer,
                                                   "RcStatus ParkedPair::outer(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          guard.setState(7);
          guard.execute(inner(task, nullptr));
          break;
        case 7:
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(RC_SUCCESS);
          break;
        default:
          break;
      }
    }
    if (guard.getRc() != RC_WAIT) m_ended.store(true);
    return guard.getRc();
  }

  RcStatus inner(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<ParkedPair>::create(frame, this, &ParkedPair::inner,
                                                   "RcStatus ParkedPair::inner(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          guard.setState(3);
          m_task.store(task);
          park(task, guard);
          break;
        case 3:
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(RC_SUCCESS);
          break;
        default:
          break;
      }
    }
    return guard.getRc();
  }

  void park(AsyncTask* task, FrameGuard& guard) {
    switch (m_kind) {
      case PARK_SEM:
        guard.execute(m_sem->decrement(task, ITimer::NEVER));
        break;
      case PARK_EVENT:
        guard.execute(m_event->waitFor(task, AsyncTaskEvent::EVENT_WAIT_PARK, ITimer::NEVER));
        break;
      case PARK_RW:
        guard.execute(m_rw->acquire(AsyncTaskRW::RW_FLAG_EXCLUSIVE, task));
        break;
      case PARK_USER_LIST: {
        Guard lock(*m_listLock);
        control(Normal)->enqueue(task, m_list, AsyncTaskQueue::ASYNC_TASK_Q_ID__USER);
        guard.execute(RC_WAIT);
        break;
      }
      case PARK_SLEEP:
        guard.execute(AsyncTaskWaiter::instance()->wait(task, 4000, RC_SUCCESS));
        break;
      case PARK_FUTURE:
        guard.executeFuture(m_future, ITimer::NEVER);
        break;
    }
  }

  const ParkKind m_kind;
  AsyncTaskSem* m_sem;
  AsyncTaskEvent* m_event;
  AsyncTaskRW* m_rw;
  AsyncTaskControl::ListType* m_list;
  Mutex* m_listLock;
  FutureStatus m_future;
  std::atomic<AsyncTask*> m_task{nullptr};
  std::atomic<bool> m_ended{false};
};

// Holds the reader-writer lock exclusively and ends.
class RwHolder {
 public:
  explicit RwHolder(AsyncTaskRW* rw) : m_rw(rw) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<RwHolder>::create(frame, this, &RwHolder::run,
                                                 "RcStatus RwHolder::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      if (guard.getState() == ASYNC_FRAME_STATE__END) break;
      guard.setState(ASYNC_FRAME_STATE__END);
      guard.execute(m_rw->acquire(AsyncTaskRW::RW_FLAG_EXCLUSIVE, task));
      m_held.store(true);
    }
    return guard.getRc();
  }
  AsyncTaskRW* m_rw;
  std::atomic<bool> m_held{false};
};

// Runs one long step until released.
class BusyStep {
 public:
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<BusyStep>::create(frame, this, &BusyStep::run,
                                                 "RcStatus BusyStep::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      if (guard.getState() == ASYNC_FRAME_STATE__END) break;
      m_task.store(task);
      while (!m_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      guard.setState(ASYNC_FRAME_STATE__END);
      guard.execute(RC_SUCCESS);
    }
    m_ended.store(true);
    return guard.getRc();
  }
  std::atomic<AsyncTask*> m_task{nullptr};
  std::atomic<bool> m_release{false};
  std::atomic<bool> m_ended{false};
};

std::string dumpLineOf(const std::string& dump, const AsyncTask* task) {
  const std::string prefix = "task " + addressOf(task) + " ";
  std::istringstream lines(dump);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line;
  }
  return std::string();
}

class AsyncTaskDiagnosticsTest : public AsyncTestFixture {};

TEST_F(AsyncTaskDiagnosticsTest, DumpShowsEachKindOfWaitWithWholeStackWhileOthersRun) {
  AsyncTaskSem sem(Normal, 0);
  AsyncTaskEvent event(Normal);
  AsyncTaskRW rw(Normal);
  AsyncTaskControl::ListType list("DiagnosticsUserList");
  Mutex listLock;
  FutureStatus future;
  auto listSize = [&] {
    Guard lock(listLock);
    return list.size();
  };

  RwHolder holder(&rw);
  control(Normal)->createAsyncTask(
      AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
      AsyncFrameCallback<RwHolder>::create(nullptr, &holder, &RwHolder::run,
                                           "RcStatus RwHolder::run(AsyncTask*, AsyncFrame*)"));
  ASSERT_TRUE(waitUntil([&] { return holder.m_held.load(); }));

  struct Case {
    ParkKind kind;
    const char* where;
  };
  const Case cases[] = {{PARK_SEM, "parked on a semaphore"},
                        {PARK_EVENT, "parked on an event"},
                        {PARK_RW, "parked on a reader-writer lock"},
                        {PARK_USER_LIST, "parked on a user list"},
                        {PARK_SLEEP, "sleeping"},
                        {PARK_FUTURE, "waiting for a future"}};
  std::vector<std::unique_ptr<ParkedPair>> pairs;
  for (const Case& c : cases) {
    pairs.emplace_back(new ParkedPair(c.kind, &sem, &event, &rw, &list, &listLock, future));
    ParkedPair* pair = pairs.back().get();
    control(Normal)->createAsyncTask(
        AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
        AsyncFrameCallback<ParkedPair>::create(nullptr, pair, &ParkedPair::outer,
                                               "RcStatus ParkedPair::outer(AsyncTask*, AsyncFrame*)"));
  }
  ASSERT_TRUE(waitUntil([&] {
    return sem.getWaitersCount() == 1 && event.getWaitersCount() == 1 && rw.getWaitersCount() == 1 &&
           listSize() == 1;
  }));
  for (auto& pair : pairs) ASSERT_TRUE(waitUntil([&] { return pair->m_task.load() != nullptr; }));

  // Other tasks run and end on all three dispatch threads while the dumps are taken.
  Churner churn(50);
  const AsyncTaskPriority classes[] = {Normal, Low, Lowest};
  for (AsyncTaskPriority p : classes) churn.spawn(p, 100);
  std::string dump;
  for (int i = 0; i < 3; ++i) dump = AsyncTaskDiagnostics::dumpText();
  ASSERT_TRUE(waitUntil([&] { return churn.m_done.load() == 300; }));
  // A last dump once the parked tasks have certainly finished their parking step.
  dump = AsyncTaskDiagnostics::dumpText();

  EXPECT_EQ(dump.compare(0, 10, "task dump:"), 0) << dump;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::string line = dumpLineOf(dump, pairs[i]->m_task.load());
    SCOPED_TRACE(cases[i].where);
    ASSERT_FALSE(line.empty()) << dump;
    EXPECT_NE(line.find(" class=Normal where=" + std::string(cases[i].where) + " since_last_step_ms="),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(" cpu_ms="), std::string::npos) << line;
    EXPECT_NE(line.find(" frames=2: \"RcStatus ParkedPair::outer(AsyncTask*, AsyncFrame*)\" state 7 > "
                        "\"RcStatus ParkedPair::inner(AsyncTask*, AsyncFrame*)\" state 3"),
              std::string::npos)
        << line;
  }

  u32 prev = 0;
  sem.increment(1, &prev);
  event.set(1);
  rw.release();
  {
    Guard lock(listLock);
    control(Normal)->dispatchWaiters(&list);
  }
  future.set(RC_SUCCESS);
  for (auto& pair : pairs) EXPECT_TRUE(waitUntil([&] { return pair->m_ended.load(); }));
  rw.release();
}

TEST_F(AsyncTaskDiagnosticsTest, DumpDoesNotWaitForATaskBusyInALongStep) {
  BusyStep busy;
  control(Low)->createAsyncTask(
      AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
      AsyncFrameCallback<BusyStep>::create(nullptr, &busy, &BusyStep::run,
                                           "RcStatus BusyStep::run(AsyncTask*, AsyncFrame*)"));
  ASSERT_TRUE(waitUntil([&] { return busy.m_task.load() != nullptr; }));
  const std::string dump = AsyncTaskDiagnostics::dumpText();
  busy.m_release.store(true);
  const std::string line = dumpLineOf(dump, busy.m_task.load());
  ASSERT_FALSE(line.empty()) << dump;
  const std::string task = addressOf(busy.m_task.load());
  const std::string head = "task " + task + " class=Low where=running since_last_step_ms=never cpu_ms=";
  EXPECT_EQ(line.compare(0, head.size(), head), 0) << line;
  EXPECT_NE(line.find(" running step: class=Low task=" + task +
                      " frame=\"RcStatus BusyStep::run(AsyncTask*, AsyncFrame*)\" state=0 running_ms="),
            std::string::npos)
      << line;
  EXPECT_TRUE(waitUntil([&] { return busy.m_ended.load(); }));
}

// Takes a dump from inside its own step.
class SelfDumper {
 public:
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<SelfDumper>::create(frame, this, &SelfDumper::run,
                                                   "RcStatus SelfDumper::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      if (guard.getState() == ASYNC_FRAME_STATE__END) break;
      m_line = dumpLineOf(AsyncTaskDiagnostics::dumpText(), task);
      guard.setState(ASYNC_FRAME_STATE__END);
      guard.execute(RC_SUCCESS);
    }
    m_ended.store(true);
    return guard.getRc();
  }
  std::string m_line;
  std::atomic<bool> m_ended{false};
};

TEST_F(AsyncTaskDiagnosticsTest, DumpFromInsideAStepShowsItsOwnTaskRunning) {
  SelfDumper dumper;
  control(Lowest)->createAsyncTask(
      AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
      AsyncFrameCallback<SelfDumper>::create(nullptr, &dumper, &SelfDumper::run,
                                             "RcStatus SelfDumper::run(AsyncTask*, AsyncFrame*)"));
  ASSERT_TRUE(waitUntil([&] { return dumper.m_ended.load(); }));
  EXPECT_NE(dumper.m_line.find(" class=Lowest where=running "), std::string::npos) << dumper.m_line;
  EXPECT_NE(dumper.m_line.find(" frame=\"RcStatus SelfDumper::run(AsyncTask*, AsyncFrame*)\" state=0"),
            std::string::npos)
      << dumper.m_line;
}

// Both outside triggers end in one written dump: a configuration key and the dump signal.
TEST_F(AsyncTaskDiagnosticsTest, DumpIsWrittenOnRequestKeyAndOnSignal) {
  control(Normal);
  const std::string path = tempPath("dump.txt");
  std::remove(path.c_str());
  Tweaks::instance()->set("t_DumpFile", path);
  ScopedLogCapture capture(WarnLevel);

  // The profile switched on by its key is written with the dump.
  Tweaks::instance()->set("t_FrameProfile", "true");
  ASSERT_TRUE(waitUntil([] { return AsyncTaskDiagnostics::isFrameProfileOn(); }));
  const u64 before = AsyncTaskDiagnostics::dumpCount();
  Tweaks::instance()->set("t_DumpRequest", "1");
  ASSERT_TRUE(waitUntil([&] { return AsyncTaskDiagnostics::dumpCount() == before + 1; }));

  Tweaks::instance()->set("t_DumpSignal", std::to_string(SIGUSR2));
  ASSERT_TRUE(waitUntil([] { return AsyncTaskDiagnostics::installedDumpSignal() == SIGUSR2; }));
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  ASSERT_TRUE(waitUntil([&] { return AsyncTaskDiagnostics::dumpCount() == before + 2; }));

  Tweaks::instance()->clear("t_DumpSignal");
  Tweaks::instance()->clear("t_DumpRequest");
  Tweaks::instance()->clear("t_DumpFile");
  Tweaks::instance()->clear("t_FrameProfile");
  EXPECT_TRUE(waitUntil([] { return AsyncTaskDiagnostics::installedDumpSignal() == 0; }));
  EXPECT_TRUE(waitUntil([] { return !AsyncTaskDiagnostics::isFrameProfileOn(); }));

  const std::string file = readFile(path);
  size_t dumps = 0;
  for (size_t at = file.find("task dump: "); at != std::string::npos; at = file.find("task dump: ", at + 1))
    ++dumps;
  EXPECT_EQ(dumps, 2u) << file;
  EXPECT_NE(file.find("task dump end\nframe profile class=Normal window_ms="), std::string::npos) << file;
  EXPECT_EQ(capture->count("task dump end"), 2u);
  std::remove(path.c_str());
}

// ---- the frame profile

// Steps of two costs under two frame names; parks on an event at the end so that the tasks (and
// their CPU counts) are still there to compare.
class ProfiledWork {
 public:
  explicit ProfiledWork(AsyncTaskEvent* event) : m_event(event) {}
  RcStatus heavy(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<ProfiledWork>::create(frame, this, &ProfiledWork::heavy,
                                                     "RcStatus ProfiledWork::heavy(AsyncTask*, AsyncFrame*)");
    return body(task, frame, 200);
  }
  RcStatus light(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<ProfiledWork>::create(frame, this, &ProfiledWork::light,
                                                     "RcStatus ProfiledWork::light(AsyncTask*, AsyncFrame*)");
    return body(task, frame, 20);
  }
  RcStatus body(AsyncTask* task, AsyncFrame* frame, int us) {
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          m_tasks[m_count.fetch_add(1)].store(task);
          [[fallthrough]];
        case 1:
          burn(us);
          if (task->getResult() < kYields) {
            task->setResult(task->getResult() + 1);
            guard.setState(1);
            guard.yield(RC_SUCCESS);
          } else {
            guard.setState(2);
            guard.execute(m_event->waitFor(task, AsyncTaskEvent::EVENT_WAIT_PARK, ITimer::NEVER));
          }
          break;
        case 2:
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(RC_SUCCESS);
          m_ended.fetch_add(1);
          break;
        default:
          break;
      }
    }
    return guard.getRc();
  }
  static const u64 kYields = 20;
  static const int kTasksPerName = 4;
  AsyncTaskEvent* m_event;
  std::atomic<AsyncTask*> m_tasks[2 * kTasksPerName];
  std::atomic<int> m_count{0};
  std::atomic<int> m_ended{0};
};

TEST_F(AsyncTaskDiagnosticsTest, ProfileTotalsMatchTheTasksCpuAndListHeaviestFirst) {
  AsyncTaskEvent event(Normal);
  ProfiledWork work(&event);
  AsyncTaskDiagnostics::setFrameProfile(true);
  AsyncTaskDiagnostics::resetFrameProfile();
  for (int i = 0; i < ProfiledWork::kTasksPerName; ++i) {
    control(Normal)->createAsyncTask(
        AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
        AsyncFrameCallback<ProfiledWork>::create(nullptr, &work, &ProfiledWork::heavy,
                                                 "RcStatus ProfiledWork::heavy(AsyncTask*, AsyncFrame*)"));
    control(Normal)->createAsyncTask(
        AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
        AsyncFrameCallback<ProfiledWork>::create(nullptr, &work, &ProfiledWork::light,
                                                 "RcStatus ProfiledWork::light(AsyncTask*, AsyncFrame*)"));
  }
  const u64 stepsPerName = ProfiledWork::kTasksPerName * (ProfiledWork::kYields + 1);
  auto entryOf = [](const std::string& name) {
    for (const auto& entry : AsyncTaskDiagnostics::frameProfile(Normal)) {
      if (entry.m_name == name) return entry;
    }
    return AsyncTaskDiagnostics::ProfileEntry{name, 0, 0, 0, 0.0};
  };
  const std::string heavyName = "RcStatus ProfiledWork::heavy(AsyncTask*, AsyncFrame*)";
  const std::string lightName = "RcStatus ProfiledWork::light(AsyncTask*, AsyncFrame*)";
  ASSERT_TRUE(waitUntil([&] {
    return event.getWaitersCount() == 2 * ProfiledWork::kTasksPerName &&
           entryOf(heavyName).m_steps == stepsPerName && entryOf(lightName).m_steps == stepsPerName;
  }));
  AsyncTaskDiagnostics::setFrameProfile(false);

  // Both the task's CPU count and the profile add the very same measure of each step, so the
  // tolerance is zero: every step of these tasks ran with the profile on.
  u64 taskTicks = 0;
  for (auto& task : work.m_tasks) taskTicks += task.load()->getCpuTickCount();
  const auto heavy = entryOf(heavyName);
  const auto light = entryOf(lightName);
  EXPECT_EQ(heavy.m_cpuTicks + light.m_cpuTicks, taskTicks);
  EXPECT_GT(heavy.m_cpuTicks, light.m_cpuTicks);
  EXPECT_GE(heavy.m_longestTicks * heavy.m_steps, heavy.m_cpuTicks);
  EXPECT_GT(heavy.m_share, 0.0);
  EXPECT_LE(heavy.m_share + light.m_share, 1.0);

  const std::string text = AsyncTaskDiagnostics::frameProfileText();
  const size_t heavyAt = text.find("frame=\"" + heavyName + "\"");
  const size_t lightAt = text.find("frame=\"" + lightName + "\"");
  ASSERT_NE(heavyAt, std::string::npos) << text;
  ASSERT_NE(lightAt, std::string::npos) << text;
  EXPECT_LT(heavyAt, lightAt) << text;
  EXPECT_NE(text.find("frame profile class=Normal window_ms="), std::string::npos) << text;

  event.set(2 * ProfiledWork::kTasksPerName);
  EXPECT_TRUE(waitUntil([&] { return work.m_ended.load() == 2 * ProfiledWork::kTasksPerName; }));
}

// ---- the trace

// On the "trace started" line, makes a task run once: creates one, or wakes the one parked on its
// event. The task's first trace event then comes from the thread that called startTrace, inside
// its log line.
class TaskMakingSink : public ILogSink {
 public:
  TaskMakingSink(Churner* churn, AsyncTaskEvent* event) : m_churn(churn), m_event(event) {}
  void write(const LogRecord& record) override {
    if (record.m_text.compare(0, 14, "trace started:") != 0 || m_done.exchange(true)) return;
    if (m_event) {
      m_event->set(1);
    } else {
      m_churn->spawn(Normal, 1);
    }
  }

 private:
  Churner* m_churn;
  AsyncTaskEvent* m_event;
  std::atomic<bool> m_done{false};
};

// In a child process, so that a hung startTrace fails the test after a bounded wait instead of
// hanging it: exits 0 when startTrace returned and the sink's task ran.
void startTraceWithTaskMakingSink(bool wake) {
  static Churner churn(0);
  static AsyncTaskEvent event(Normal);
  static ParkedPair parked(PARK_EVENT, nullptr, &event, nullptr, nullptr, nullptr, FutureStatus());
  if (wake) {
    control(Normal)->createAsyncTask(
        AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
        AsyncFrameCallback<ParkedPair>::create(nullptr, &parked, &ParkedPair::outer,
                                               "RcStatus ParkedPair::outer(AsyncTask*, AsyncFrame*)"));
    if (!waitUntil([] { return event.getWaitersCount() == 1; })) _exit(2);
  }
  Logger::instance()->addSink(std::make_shared<TaskMakingSink>(&churn, wake ? &event : nullptr), InfoLevel);
  // A thread of its own, which has recorded nothing yet.
  std::future<RcStatus> started = std::async(std::launch::async, [] {
    return AsyncTaskDiagnostics::startTrace("/tmp/asynctask_diag_" + std::to_string(::getpid()) +
                                            "_sink.json");
  });
  if (started.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "startTrace did not return\n");
    _exit(3);
  }
  if (started.get() != RC_SUCCESS) _exit(4);
  if (!waitUntil([wake] { return wake ? parked.m_ended.load() : churn.m_done.load() == 1; })) _exit(5);
  if (AsyncTaskDiagnostics::stopTrace() != RC_SUCCESS) _exit(6);
  std::remove(("/tmp/asynctask_diag_" + std::to_string(::getpid()) + "_sink.json").c_str());
  _exit(0);
}

TEST(AsyncTaskDiagnosticsTraceStartTest, ReturnsWhenALogSinkCreatesOrWakesATask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool wake;
  };
  const Case cases[] = {{"sink creates a task", false}, {"sink wakes a task", true}};
  for (const Case& c : cases) {
    EXPECT_EXIT(startTraceWithTaskMakingSink(c.wake), ::testing::ExitedWithCode(0), "") << c.name;
  }
}

// Starts the trace again on each "trace written" line and stops it on each "trace started" line,
// a few times over, from inside the log call of the line before.
class TraceTogglingSink : public ILogSink {
 public:
  explicit TraceTogglingSink(std::string path) : m_path(std::move(path)) {}
  void write(const LogRecord& record) override {
    if (record.m_text.compare(0, 14, "trace started:") == 0) {
      m_stops += AsyncTaskDiagnostics::stopTrace() == RC_SUCCESS;
    } else if (record.m_text.compare(0, 14, "trace written:") == 0 && m_starts.load() < 5) {
      m_starts += AsyncTaskDiagnostics::startTrace(m_path) == RC_SUCCESS;
    }
  }
  const std::string m_path;
  std::atomic<int> m_starts{0}, m_stops{0};
};

void toggleTraceFromASink() {
  const std::string path = "/tmp/asynctask_diag_" + std::to_string(::getpid()) + "_toggle.json";
  auto sink = std::make_shared<TraceTogglingSink>(path);
  Logger::instance()->addSink(sink, InfoLevel);
  std::future<RcStatus> started =
      std::async(std::launch::async, [&] { return AsyncTaskDiagnostics::startTrace(path); });
  if (started.wait_for(std::chrono::seconds(30)) != std::future_status::ready) _exit(3);
  if (started.get() != RC_SUCCESS) _exit(4);
  if (!waitUntil([&] { return sink->m_stops.load() == 6; })) {
    std::fprintf(stderr, "starts %d stops %d tracing %d\n", sink->m_starts.load(), sink->m_stops.load(),
                 AsyncTaskDiagnostics::isTracing());
    _exit(5);
  }
  if (AsyncTaskDiagnostics::isTracing()) _exit(6);
  std::remove(path.c_str());
  _exit(0);
}

TEST(AsyncTaskDiagnosticsTraceStartTest, ALogSinkMayStartAndStopTheTraceFromItsLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(toggleTraceFromASink(), ::testing::ExitedWithCode(0), "");
}

#ifdef ASYNCTASK_HAVE_NLOHMANN_JSON
using nlohmann::json;

json readTrace(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// Slices of one thread either nest or are disjoint.
void expectNested(const json& events) {
  std::map<long, std::vector<std::pair<double, double>>> byThread;
  for (const json& e : events) {
    if (e["ph"] == "X")
      byThread[e["tid"].get<long>()].emplace_back(e["ts"].get<double>(), e["dur"].get<double>());
  }
  for (auto& entry : byThread) {
    auto& slices = entry.second;
    std::sort(slices.begin(), slices.end(),
              [](const std::pair<double, double>& a, const std::pair<double, double>& b) {
                return a.first < b.first || (a.first == b.first && a.second > b.second);
              });
    std::vector<double> openEnds;
    for (const auto& slice : slices) {
      while (!openEnds.empty() && openEnds.back() <= slice.first) openEnds.pop_back();
      const double end = slice.first + slice.second;
      if (!openEnds.empty()) {
        EXPECT_LE(end, openEnds.back() + 0.0005) << "tid " << entry.first << " slice at " << slice.first;
      }
      openEnds.push_back(end);
    }
  }
}

// Chain of tasks that wake each other through events from other threads, plus yields and a sleep.
class WakeChain {
 public:
  explicit WakeChain(AsyncTaskEvent* event) : m_event(event) {}
  RcStatus run(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<WakeChain>::create(frame, this, &WakeChain::run,
                                                  "RcStatus WakeChain::run(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          guard.setState(1);
          guard.yield(RC_SUCCESS);
          break;
        case 1:
          guard.setState(2);
          guard.execute(m_event->waitFor(task, AsyncTaskEvent::EVENT_WAIT_PARK, ITimer::NEVER));
          break;
        case 2:
          guard.setState(3);
          guard.execute(AsyncTaskWaiter::instance()->wait(task, 5, RC_SUCCESS));
          break;
        case 3:
          guard.setState(ASYNC_FRAME_STATE__END);
          guard.execute(RC_SUCCESS);
          m_ended.fetch_add(1);
          break;
        default:
          break;
      }
    }
    return guard.getRc();
  }
  AsyncTaskEvent* m_event;
  std::atomic<int> m_ended{0};
};

TEST_F(AsyncTaskDiagnosticsTest, TraceFileParsesStepsNestAndEveryFlowJoinsAWakeToTheNextStep) {
  const std::string path = tempPath("trace.json");
  ASSERT_EQ(AsyncTaskDiagnostics::startTrace(path), RC_SUCCESS);
  EXPECT_EQ(AsyncTaskDiagnostics::startTrace(path), RC_ERROR);
  AsyncTaskEvent events[2] = {AsyncTaskEvent(Normal), AsyncTaskEvent(Low)};
  WakeChain chains[2] = {WakeChain(&events[0]), WakeChain(&events[1])};
  const AsyncTaskPriority classes[] = {Normal, Low};
  const int kTasks = 10;
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kTasks; ++i) {
      control(classes[c])
          ->createAsyncTask(
              AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
              AsyncFrameCallback<WakeChain>::create(nullptr, &chains[c], &WakeChain::run,
                                                    "RcStatus WakeChain::run(AsyncTask*, AsyncFrame*)"));
    }
  }
  for (int c = 0; c < 2; ++c) ASSERT_TRUE(waitUntil([&] { return events[c].getWaitersCount() == kTasks; }));
  std::thread waker([&] {
    for (int c = 0; c < 2; ++c) events[c].set(kTasks);
  });
  waker.join();
  for (int c = 0; c < 2; ++c) ASSERT_TRUE(waitUntil([&] { return chains[c].m_ended.load() == kTasks; }));
  // m_ended counts inside the last step, which is recorded when it returns, before its task ends.
  for (int c = 0; c < 2; ++c)
    ASSERT_TRUE(waitUntil([&] { return control(classes[c])->getTracker()->taskCount() == 0; }));
  ASSERT_EQ(AsyncTaskDiagnostics::stopTrace(), RC_SUCCESS);
  EXPECT_EQ(AsyncTaskDiagnostics::stopTrace(), RC_ERROR);

  const json trace = readTrace(path);
  const json& events_ = trace["traceEvents"];
  EXPECT_EQ(trace["otherData"]["droppedEvents"], 0);
  expectNested(events_);

  // Steps by thread and start, and every step of each task in order.
  std::map<std::string, std::vector<std::pair<double, long>>> stepsOfTask;
  size_t chainSteps = 0, created = 0, ended = 0;
  for (const json& e : events_) {
    if (e["ph"] == "X" && e.contains("args") && e["args"].contains("state")) {
      stepsOfTask[e["args"]["task"].get<std::string>()].emplace_back(e["ts"].get<double>(),
                                                                     e["tid"].get<long>());
      if (e["name"] == "RcStatus WakeChain::run(AsyncTask*, AsyncFrame*)") ++chainSteps;
    }
    if (e["ph"] == "i" && e["name"] == "task created") ++created;
    if (e["ph"] == "i" && e["name"] == "task ended") ++ended;
  }
  EXPECT_EQ(chainSteps, 2u * kTasks * 4);
  EXPECT_GE(created, 2u * kTasks);
  EXPECT_GE(ended, 2u * kTasks);
  for (auto& entry : stepsOfTask) std::sort(entry.second.begin(), entry.second.end());

  std::map<long, json> starts, finishes;
  for (const json& e : events_) {
    if (e["ph"] == "s") starts[e["id"].get<long>()] = e;
    if (e["ph"] == "f") finishes[e["id"].get<long>()] = e;
  }
  // Per task: a creation, a yield, an event set from another thread and a sleep's timer.
  EXPECT_GE(starts.size(), 2u * kTasks * 4);
  EXPECT_EQ(starts.size(), finishes.size());
  for (const auto& entry : starts) {
    const json& s = entry.second;
    ASSERT_TRUE(finishes.count(entry.first)) << s.dump();
    const json& f = finishes[entry.first];
    EXPECT_EQ(f["bp"], "e");
    const std::string task = s["args"]["task"].get<std::string>();
    const auto& steps = stepsOfTask[task];
    // The flow ends at the first step of the woken task that starts after the wake-up.
    const double wakeTs = s["ts"].get<double>();
    auto next =
        std::upper_bound(steps.begin(), steps.end(), wakeTs,
                         [](double ts, const std::pair<double, long>& step) { return ts < step.first; });
    ASSERT_NE(next, steps.end()) << s.dump();
    EXPECT_DOUBLE_EQ(next->first, f["ts"].get<double>()) << s.dump() << f.dump();
    EXPECT_EQ(next->second, f["tid"].get<long>());
  }
  std::remove(path.c_str());
}

TEST_F(AsyncTaskDiagnosticsTest, FullTraceRingDropsTheOldestAndSaysHowMany) {
  const std::string path = tempPath("ring.json");
  const int kCapacity = 1000;
  Tweaks::instance()->set("t_TraceBufferEvents", std::to_string(kCapacity));
  ASSERT_EQ(AsyncTaskDiagnostics::startTrace(path), RC_SUCCESS);
  Tweaks::instance()->clear("t_TraceBufferEvents");
  const int kTasks = 20, kYields = 100;
  Churner churn(kYields);
  churn.spawn(Lowest, kTasks);
  ASSERT_TRUE(waitUntil([&] { return churn.m_done.load() == kTasks; }));
  ASSERT_TRUE(waitUntil([] { return control(Lowest)->getTracker()->taskCount() == 0; }));
  ASSERT_EQ(AsyncTaskDiagnostics::stopTrace(), RC_SUCCESS);

  const json trace = readTrace(path);
  // On the dispatch thread: a step per run (a yield's wake-up travels with its step) and an end
  // per task.
  const long recorded = kTasks * (kYields + 1) + kTasks;
  long dispatchTid = -1;
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] == "M" && e["args"]["name"] == "asynctask Lowest dispatch")
      dispatchTid = e["tid"].get<long>();
  }
  ASSERT_NE(dispatchTid, -1);
  long droppedOnDispatch = -1, kept = 0, steps = 0;
  std::string lastKind;
  for (const json& e : trace["traceEvents"]) {
    if (e["tid"].get<long>() != dispatchTid) continue;
    if (e["ph"] == "i" && e["args"].contains("dropped")) {
      droppedOnDispatch = e["args"]["dropped"].get<long>();
      EXPECT_EQ(e["name"], "ring full: " + std::to_string(recorded - kCapacity) + " older events dropped");
      continue;
    }
    if (e["ph"] == "X") ++steps;
    if (e["ph"] == "X" || (e["ph"] == "i" && e["name"] == "task ended")) ++kept;
  }
  EXPECT_EQ(droppedOnDispatch, recorded - kCapacity);
  EXPECT_GE(trace["otherData"]["droppedEvents"].get<long>(), recorded - kCapacity);
  // The newest events are the ones kept: the last tasks' ends are there.
  EXPECT_GT(steps, 0);
  EXPECT_LE(kept, kCapacity);
  std::remove(path.c_str());
}

// Creations recorded on threads that are not dispatch threads, by thread id.
std::map<long, long> creationsOffDispatch(const json& trace) {
  std::set<long> dispatch;
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] == "M" && e["args"]["name"].get<std::string>().compare(0, 10, "asynctask ") == 0)
      dispatch.insert(e["tid"].get<long>());
  }
  std::map<long, long> created;
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] == "i" && e["name"] == "task created" && !dispatch.count(e["tid"].get<long>()))
      ++created[e["tid"].get<long>()];
  }
  return created;
}

u64 ringRecords(const asynctask_internal::TraceRingStats& stats) {
  return stats.m_liveRings + stats.m_retiredRings + stats.m_freeRings;
}

// 200 short-lived threads each record one event (a task's creation), 20 alive at a time. Each ring
// holds a small first chunk, not a full ring; the rings of the exited threads keep their events
// until the trace is written, and then serve the threads of the next trace or are deleted, so a
// second trace leaves no more ring records behind than the first.
TEST_F(AsyncTaskDiagnosticsTest, ShortLivedThreadsCostASmallChunkEachAndAllTheirEventsAreWritten) {
  using asynctask_internal::traceRingStats;
  const int kBatches = 10, kThreadsPerBatch = 20, kThreads = kBatches * kThreadsPerBatch;
  control(Lowest);
  u64 recordsAfterFirst = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first trace" : "second trace");
    Churner churn(0);
    const std::string path = tempPath("threads.json");
    ASSERT_EQ(AsyncTaskDiagnostics::startTrace(path), RC_SUCCESS);
    for (int b = 0; b < kBatches; ++b) {
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreadsPerBatch; ++i) threads.emplace_back([&churn] { churn.spawn(Lowest, 1); });
      for (std::thread& t : threads) t.join();
    }
    ASSERT_TRUE(waitUntil([&] { return churn.m_done.load() == kThreads; }));
    const asynctask_internal::TraceRingStats during = traceRingStats();
    EXPECT_GE(during.m_retiredRings, static_cast<u64>(kThreads));
    // A full ring per thread (1,000,000 events of 48 bytes) would be 9.6 GB.
    EXPECT_LT(during.m_eventBytes, 4u << 20);
    ASSERT_EQ(AsyncTaskDiagnostics::stopTrace(), RC_SUCCESS);
    const asynctask_internal::TraceRingStats after = traceRingStats();
    EXPECT_EQ(after.m_eventBytes, 0u);
    EXPECT_EQ(after.m_retiredRings, 0u);
    EXPECT_LE(after.m_freeRings, 64u);
    if (round == 0) {
      recordsAfterFirst = ringRecords(after);
    } else {
      // A new pool or timer thread may have recorded in the second trace.
      EXPECT_LE(ringRecords(after), recordsAfterFirst + 8);
    }

    const json trace = readTrace(path);
    EXPECT_EQ(trace["otherData"]["droppedEvents"], 0);
    long created = 0;
    for (const auto& entry : creationsOffDispatch(trace)) created += entry.second;
    EXPECT_EQ(created, kThreads);
    ASSERT_TRUE(waitUntil([] { return control(Lowest)->getTracker()->taskCount() == 0; }));
    std::remove(path.c_str());
  }
}

// Every event lost to a failed chunk allocation counts as dropped: with no chunk at all the thread
// loses them all; with its first chunk (64 events) the ring wraps there and keeps the newest.
TEST_F(AsyncTaskDiagnosticsTest, EventsLostToAFailedChunkAllocationCountAsDropped) {
  struct Case {
    const char* name;
    int successes;  // chunk allocations that succeed before they fail
    long kept;
  };
  const Case cases[] = {{"first chunk fails", 0, 0}, {"second chunk fails", 1, 64}};
  const int kEvents = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Churner churn(0);
    const std::string path = tempPath("nomem.json");
    ASSERT_EQ(AsyncTaskDiagnostics::startTrace(path), RC_SUCCESS);
    int tid = 0;
    std::thread creator([&] {
      tid = ThreadWrapper::currentTid();
      asynctask_internal::failTraceChunkAllocationsAfter(c.successes);
      churn.spawn(Lowest, kEvents);
    });
    creator.join();
    ASSERT_TRUE(waitUntil([&] { return churn.m_done.load() == kEvents; }));
    ASSERT_EQ(AsyncTaskDiagnostics::stopTrace(), RC_SUCCESS);

    const json trace = readTrace(path);
    EXPECT_EQ(trace["otherData"]["droppedEvents"].get<long>(), kEvents - c.kept);
    const std::map<long, long> created = creationsOffDispatch(trace);
    EXPECT_EQ(created.count(tid) ? created.at(tid) : 0, c.kept);
    long ringFull = 0;
    for (const json& e : trace["traceEvents"]) {
      if (e["tid"].get<long>() == tid && e["ph"] == "i" && e["args"].contains("dropped"))
        ringFull = e["args"]["dropped"].get<long>();
    }
    EXPECT_EQ(ringFull, c.kept ? kEvents - c.kept : 0);
    ASSERT_TRUE(waitUntil([] { return control(Lowest)->getTracker()->taskCount() == 0; }));
    std::remove(path.c_str());
  }
}

// Tasks created while a thread exits. A thread_local object's destructor runs before the ring is
// handed back, so its creation is written; a thread-specific key's destructor that runs in a later
// round comes after the hand-back, has no ring to go to, and counts as dropped. A thread whose first
// event comes from a key's destructor still hands its ring back: it is retired with its event, not
// left among the rings of running threads.
TEST_F(AsyncTaskDiagnosticsTest, EventsOfAnExitingThreadAreWrittenUntilItsRingIsHandedBack) {
  static Churner churn(0);
  struct LateCreator {
    ~LateCreator() { churn.spawn(Lowest, 1); }
  };
  static pthread_key_t key;
  // Asks for a second round of key destructors, then creates a task in it.
  static const auto inSecondRound = [](void* value) {
    if (value == &key) {
      ::pthread_setspecific(key, &churn);
    } else {
      churn.spawn(Lowest, 1);
    }
  };
  struct Case {
    const char* name;
    void (*body)();
    int created;  // tasks created by the thread
    long kept;
    long dropped;
  };
  const Case cases[] = {
      {"a thread_local built before the first event creates a task",
       [] {
         // Built before the thread's ring is taken, so destroyed after any thread_local built then.
         static thread_local LateCreator late;
         (void)&late;
         churn.spawn(Lowest, 1);
       },
       2, 2, 0},
      {"a key's destructor in a later round creates a task",
       [] {
         churn.spawn(Lowest, 1);
         ::pthread_setspecific(key, &key);
       },
       2, 1, 1},
      {"the thread's only event comes from a key's destructor", [] { ::pthread_setspecific(key, &churn); }, 1,
       1, 0},
  };
  ASSERT_EQ(0, ::pthread_key_create(&key, inSecondRound));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    churn.m_done.store(0);
    const std::string path = tempPath("late.json");
    ASSERT_EQ(AsyncTaskDiagnostics::startTrace(path), RC_SUCCESS);
    const u64 retiredBefore = asynctask_internal::traceRingStats().m_retiredRings;
    std::thread creator(c.body);
    creator.join();
    ASSERT_TRUE(waitUntil([&] { return churn.m_done.load() == c.created; }));
    EXPECT_GE(asynctask_internal::traceRingStats().m_retiredRings, retiredBefore + 1);
    ASSERT_EQ(AsyncTaskDiagnostics::stopTrace(), RC_SUCCESS);
    const json trace = readTrace(path);
    EXPECT_EQ(trace["otherData"]["droppedEvents"], c.dropped);
    long created = 0;
    for (const auto& entry : creationsOffDispatch(trace)) created += entry.second;
    EXPECT_EQ(created, c.kept);
    ASSERT_TRUE(waitUntil([] { return control(Lowest)->getTracker()->taskCount() == 0; }));
    std::remove(path.c_str());
  }
  ::pthread_key_delete(key);
}

// A thread records `events` task creations into a ring of `capacity` events, the last `capacity`
// (or all) of them named "newest": the file keeps exactly those, oldest first, and marks the
// others as dropped, whichever chunk the ring wraps in. A capacity of 0 holds one event.
TEST_F(AsyncTaskDiagnosticsTest, WrappedRingKeepsTheNewestEventsInOrderAtEveryChunkBoundary) {
  struct Case {
    long long capacity;
    int events;
  };
  // Chunks of 64, 128, 256 ... events: fills and wraps just before, at and after their ends.
  const Case cases[] = {{1, 1},      {1, 5},       {63, 63},   {63, 64},           {64, 64},
                        {64, 65},    {64, 200},    {65, 64},   {65, 65},           {65, 66},
                        {65, 300},   {192, 191},   {192, 192}, {192, 193},         {192, 500},
                        {193, 1000}, {1000, 2500}, {0, 3},     {4294967295LL, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", events " + std::to_string(c.events));
    const int kept = static_cast<int>(std::min<long long>(std::max(c.capacity, 1LL), c.events));
    Churner churn(0);
    const std::string path = tempPath("wrap.json");
    Tweaks::instance()->set("t_TraceBufferEvents", std::to_string(c.capacity));
    ASSERT_EQ(AsyncTaskDiagnostics::startTrace(path), RC_SUCCESS);
    Tweaks::instance()->clear("t_TraceBufferEvents");
    int tid = 0;
    std::thread creator([&] {
      tid = ThreadWrapper::currentTid();
      for (int i = 0; i < c.events; ++i) {
        control(Lowest)->createAsyncTask(
            AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
            AsyncFrameCallback<Churner>::create(nullptr, &churn, &Churner::run,
                                                i < c.events - kept ? "older" : "newest"));
      }
    });
    creator.join();
    ASSERT_TRUE(waitUntil([&] { return churn.m_done.load() == c.events; }));
    ASSERT_EQ(AsyncTaskDiagnostics::stopTrace(), RC_SUCCESS);

    const json trace = readTrace(path);
    long newest = 0, older = 0, ringFull = 0;
    double lastTs = -1;
    for (const json& e : trace["traceEvents"]) {
      if (e["tid"].get<long>() != tid || e["ph"] != "i") continue;
      if (e["args"].contains("dropped")) {
        ringFull = e["args"]["dropped"].get<long>();
        continue;
      }
      if (e["name"] != "task created") continue;
      EXPECT_GE(e["ts"].get<double>(), lastTs);
      lastTs = e["ts"].get<double>();
      ++(e["args"]["frame"] == "newest" ? newest : older);
    }
    EXPECT_EQ(newest, kept);
    EXPECT_EQ(older, 0);
    EXPECT_EQ(ringFull, c.events - kept);
    EXPECT_GE(trace["otherData"]["droppedEvents"].get<long>(), c.events - kept);
    ASSERT_TRUE(waitUntil([] { return control(Lowest)->getTracker()->taskCount() == 0; }));
    std::remove(path.c_str());
  }
}

// Traces started and stopped back to back, some with rings small enough to wrap, while long-lived
// threads, threads that live for a few events and the dispatch threads record: every file parses,
// and no chunk outlives its trace.
TEST_F(AsyncTaskDiagnosticsTest, TracesStartedAndStoppedWhileThreadsComeAndGoAreAlwaysWhole) {
  const int kTraces = 16, kLongLived = 4;
  std::atomic<bool> stop{false};
  Churner churn(2);
  std::atomic<int> spawned{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kLongLived; ++i) {
    threads.emplace_back([&, i] {
      const AsyncTaskPriority cls = i % 2 ? Normal : Low;
      while (!stop.load()) {
        churn.spawn(cls, 1);
        spawned.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      std::vector<std::thread> shortLived;
      for (int i = 0; i < 4; ++i) {
        shortLived.emplace_back([&] {
          churn.spawn(Lowest, 2);
          spawned.fetch_add(2);
        });
      }
      for (std::thread& t : shortLived) t.join();
    }
  });
  for (int round = 0; round < kTraces; ++round) {
    SCOPED_TRACE("trace " + std::to_string(round));
    const std::string path = tempPath("comego.json");
    if (round % 2) Tweaks::instance()->set("t_TraceBufferEvents", "100");
    ASSERT_EQ(AsyncTaskDiagnostics::startTrace(path), RC_SUCCESS);
    Tweaks::instance()->clear("t_TraceBufferEvents");
    const int until = spawned.load() + 200;
    ASSERT_TRUE(waitUntil([&] { return spawned.load() >= until; }));
    ASSERT_EQ(AsyncTaskDiagnostics::stopTrace(), RC_SUCCESS);
    EXPECT_EQ(asynctask_internal::traceRingStats().m_eventBytes, 0u);
    json trace;
    ASSERT_NO_THROW(trace = readTrace(path));
    long kept = 0, ringFull = 0;
    for (const json& e : trace["traceEvents"]) {
      if (e["ph"] == "i" && e["args"].contains("dropped")) ringFull += e["args"]["dropped"].get<long>();
      if (e["ph"] != "M") ++kept;
    }
    EXPECT_GT(kept, 0);
    EXPECT_GE(trace["otherData"]["droppedEvents"].get<long>(), ringFull);
    std::remove(path.c_str());
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(waitUntil([&] { return churn.m_done.load() == spawned.load(); }, 30000));
  for (AsyncTaskPriority cls : {Normal, Low, Lowest})
    ASSERT_TRUE(waitUntil([cls] { return control(cls)->getTracker()->taskCount() == 0; }));
}

// Threads that recorded in one trace and exit after it was written leave empty rings behind: once
// the next trace is written, no more than 64 of them are kept.
TEST_F(AsyncTaskDiagnosticsTest, EmptyRingsOfThreadsThatExitedAreTrimmedOnceATraceIsWritten) {
  const int kThreads = 100;
  Churner churn(0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> recorded{0};
  const std::string path = tempPath("trim.json");
  ASSERT_EQ(AsyncTaskDiagnostics::startTrace(path), RC_SUCCESS);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      churn.spawn(Lowest, 1);
      recorded.fetch_add(1);
      released.wait();
    });
  }
  ASSERT_TRUE(waitUntil([&] { return recorded.load() == kThreads; }));
  ASSERT_EQ(AsyncTaskDiagnostics::stopTrace(), RC_SUCCESS);
  release.set_value();
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(AsyncTaskDiagnostics::startTrace(path), RC_SUCCESS);
  ASSERT_EQ(AsyncTaskDiagnostics::stopTrace(), RC_SUCCESS);
  EXPECT_LE(asynctask_internal::traceRingStats().m_freeRings, 64u);
  ASSERT_TRUE(waitUntil([&] { return churn.m_done.load() == kThreads; }));
  ASSERT_TRUE(waitUntil([] { return control(Lowest)->getTracker()->taskCount() == 0; }));
  std::remove(path.c_str());
}

TEST(AsyncTaskDiagnosticsExitTest, TraceFileKeyTracesFromTheStartAndIsWrittenAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = tempPath("exit.json");
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        // A fresh process (the test's child): the key is read when the controls come up.
        Tweaks::instance()->set("t_TraceFile",
                                "/tmp/asynctask_diag_" + std::to_string(::getppid()) + "_exit.json");
        static Churner churn(10);
        churn.spawn(Normal, 5);
        waitUntil([] { return churn.m_done.load() == 5; });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const json trace = readTrace(path);
  size_t steps = 0;
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] == "X" && e["name"] == "RcStatus Churner::run(AsyncTask*, AsyncFrame*)") ++steps;
  }
  EXPECT_EQ(steps, 5u * 11);
  std::remove(path.c_str());
}
#else
TEST_F(AsyncTaskDiagnosticsTest, TraceFileTests) {
  GTEST_SKIP() << "nlohmann-json not found: trace tests skipped";
}
#endif

// ---- failures that name their frame

class Failing {
 public:
  RcStatus throwing(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<Failing>::create(frame, this, &Failing::throwing,
                                                "RcStatus Failing::throwing(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      guard.setState(ASYNC_FRAME_STATE__END);
      throw std::runtime_error("disk on fire");
    }
    return guard.getRc();
  }
  RcStatus asserting(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<Failing>::create(frame, this, &Failing::asserting,
                                                "RcStatus Failing::asserting(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      if (guard.getState() == ASYNC_FRAME_STATE__INIT) {
        guard.setState(4);
        guard.yield(RC_SUCCESS);
      } else {
        const int value = guard.getState();
        ASYNC_FATAL_ASSERT(value == 5);
      }
    }
    return guard.getRc();
  }
  RcStatus stalling(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<Failing>::create(frame, this, &Failing::stalling,
                                                "RcStatus Failing::stalling(AsyncTask*, AsyncFrame*)");
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      if (guard.getState() == ASYNC_FRAME_STATE__END) break;
      std::this_thread::sleep_for(std::chrono::seconds(5));
      guard.setState(ASYNC_FRAME_STATE__END);
      guard.execute(RC_SUCCESS);
    }
    return guard.getRc();
  }
};

void runFailing(AsyncTaskPriority priority, RcStatus (Failing::*f)(AsyncTask*, AsyncFrame*),
                const char* name) {
  static Failing failing;
  control(priority)->createAsyncTask(
      AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
      AsyncFrameCallback<Failing>::create(nullptr, &failing, f, std::string(name)));
  std::this_thread::sleep_for(std::chrono::seconds(30));
}

TEST(AsyncTaskDiagnosticsDeathTest, EscapingExceptionNamesClassTaskFrameAndWhat) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      runFailing(Normal, &Failing::throwing, "RcStatus Failing::throwing(AsyncTask*, AsyncFrame*)"),
      "exception escaped a frame function: what\\(\\)=\"disk on fire\" class=Normal task=0x[0-9a-f]+ "
      "frame=\"RcStatus Failing::throwing\\(AsyncTask\\*, AsyncFrame\\*\\)\" state=0 running_ms=[0-9.]+");
}

TEST(AsyncTaskDiagnosticsDeathTest, FatalAssertionInAStepNamesTheRunningStep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      runFailing(Low, &Failing::asserting, "RcStatus Failing::asserting(AsyncTask*, AsyncFrame*)"),
      "Assertion \\(value == 5\\) failed AsyncTaskDiagnosticsTest.cpp [0-9]+\n.*fatal assertion in a frame "
      "step: class=Low task=0x[0-9a-f]+ frame=\"RcStatus Failing::asserting\\(AsyncTask\\*, "
      "AsyncFrame\\*\\)\" state=4 running_ms=[0-9.]+");
}

TEST(AsyncTaskDiagnosticsDeathTest, WatchdogStallLineNamesTheRunningStep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A fresh process: the watchdog reads its timeout when the first dispatch thread starts.
        Tweaks::instance()->set("t_DlcLeaseTimeoutMs", "300");
        ScopedLogCapture capture(ErrorLevel);
        static Failing failing;
        control(Lowest)->createAsyncTask(
            AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
            AsyncFrameCallback<Failing>::create(nullptr, &failing, &Failing::stalling,
                                                "RcStatus Failing::stalling(AsyncTask*, AsyncFrame*)"));
        waitUntil([&] {
          for (const std::string& text : capture->texts()) {
            if (text.compare(0, 20, "stalled frame step: ") == 0) return true;
          }
          return false;
        });
        Logger::instance()->flushAll();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "stalled frame step: class=Lowest task=0x[0-9a-f]+ frame=\"RcStatus Failing::stalling\\(AsyncTask\\*, "
      "AsyncFrame\\*\\)\" state=0 running_ms=[0-9.]+");
}

}  // namespace
