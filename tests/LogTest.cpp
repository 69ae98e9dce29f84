// Tests of infra/Log.h: one record per flush with the exact text, the leftover text of a LogItem,
// per-sink levels and the ASYNC_LOG gate, task and thread attribution, the line format, the
// file sink, concurrent writers, sinks that log or change the sinks from inside write(), and a
// Logger built from configuration in a fresh process.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Assert.h"
#include "AsyncTestFixture.h"
#include "Log.h"
#include "Tweaks.h"

namespace {

int kernelTid() { return static_cast<int>(::syscall(SYS_gettid)); }

std::string tempPath(const std::string& stem) {
  return "/tmp/asynctask_" + stem + "_" + std::to_string(::getpid()) + ".log";
}

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

class LogTest : public AsyncTestFixture {};

TEST_F(LogTest, EachFlushIsOneRecordWithTheExactText) {
  ScopedLogCapture capture(DebugLevel);
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "count=" << 42 << " name=" << std::string("x") << std::endl;
  const std::vector<LogRecord> records = capture->records();
  ASSERT_EQ(1u, records.size());
  const LogRecord& r = records[0];
  EXPECT_EQ("count=42 name=x", r.m_text);
  EXPECT_EQ(LogModuleCommon, r.m_module);
  EXPECT_EQ(InfoLevel, r.m_level);
  EXPECT_EQ(3, r.m_option);
  EXPECT_EQ(kernelTid(), r.m_tid);
  EXPECT_EQ(nullptr, r.m_task);
  EXPECT_FALSE(r.m_taskThread);
  EXPECT_NE(std::string::npos, r.m_function.find("TestBody")) << r.m_function;
  EXPECT_GT(r.m_timeNs, 1500000000ULL * 1000000000ULL);  // after 2017: a realtime stamp
}

TEST_F(LogTest, TextPiecesBecomeRecordsAtEveryFlushAndAtTheEnd) {
  struct Case {
    const char* name;
    void (*write)(LogItem&);
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"two flushes",
       [](LogItem& item) { item << "first" << std::endl
                                << "second" << std::endl; },
       {"first", "second"}},
      {"leftover without flush", [](LogItem& item) { item << "no newline"; }, {"no newline"}},
      {"flush then leftover", [](LogItem& item) { item << "a" << std::endl
                                                       << "b"; }, {"a", "b"}},
      {"flush with nothing written", [](LogItem& item) { item << std::flush; }, {}},
      {"empty line", [](LogItem& item) { item << std::endl; }, {""}},
      {"inner newline kept", [](LogItem& item) { item << "one\ntwo" << std::endl; }, {"one\ntwo"}},
      {"only the last newline dropped", [](LogItem& item) { item << "x\n\n"
                                                                 << std::flush; }, {"x\n"}},
      {"manipulators",
       [](LogItem& item) { item << std::hex << 255 << " " << std::dec << 7 << std::endl; },
       {"ff 7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture capture(DebugLevel);
    {
      LogItem item(LogModuleQel, InfoLevel, "f", 0);
      c.write(item);
    }
    EXPECT_EQ(c.expected, capture->texts());
  }
}

TEST_F(LogTest, SinksReceiveRecordsAtOrBelowTheirLevel) {
  ScopedLogCapture warn(WarnLevel);
  ScopedLogCapture debug(DebugLevel);
  const LogLevel levels[] = {AssertLevel, FatalLevel, ErrorLevel, WarnLevel, InfoLevel, DebugLevel, CtrLevel};
  for (LogLevel level : levels) {
    LogItem(LogModuleCommon, level, "f", 3) << logLevelName(level) << std::endl;
  }
  EXPECT_EQ((std::vector<std::string>{"ASSERT", "FATAL", "ERROR", "WARN"}), warn->texts());
  EXPECT_EQ((std::vector<std::string>{"ASSERT", "FATAL", "ERROR", "WARN", "INFO", "DEBUG"}), debug->texts());
  EXPECT_EQ((std::vector<std::string>{"ERROR"}), debug->textsAt(ErrorLevel));
}

int g_evaluations = 0;
int countEvaluation() { return ++g_evaluations; }

TEST_F(LogTest, GateFollowsTheHighestSinkLevelAndSkipsTheStream) {
  Logger* logger = Logger::instance();
  const LogLevel stderrLevel = logger->getStderrLevel();
  // Assumes no other sink is installed at a higher level than standard error (the default setup).
  ASSERT_LT(stderrLevel, CtrLevel);
  EXPECT_FALSE(Logger::isLevelEnabled(CtrLevel));
  g_evaluations = 0;
  ASYNC_LOG(LogModuleCommon, CtrLevel, 3) << countEvaluation() << std::endl;
  EXPECT_EQ(0, g_evaluations) << "a disabled ASYNC_LOG must not evaluate its stream";
  {
    ScopedLogCapture capture(CtrLevel);
    EXPECT_TRUE(Logger::isLevelEnabled(CtrLevel));
    ASYNC_LOG(LogModuleCommon, CtrLevel, 3) << countEvaluation() << std::endl;
    EXPECT_EQ(1, g_evaluations);
    EXPECT_EQ((std::vector<std::string>{"1"}), capture->texts());
  }
  EXPECT_FALSE(Logger::isLevelEnabled(CtrLevel)) << "removing the sink lowers the gate again";

  auto sink = std::make_shared<LogCaptureSink>();
  logger->addSink(sink, InfoLevel);
  logger->setSinkLevel(sink, LongTermInfoLevel);
  EXPECT_TRUE(Logger::isLevelEnabled(LongTermInfoLevel));
  logger->setSinkLevel(sink, InfoLevel);
  EXPECT_FALSE(Logger::isLevelEnabled(CtrLevel));
  logger->removeSink(sink);

  logger->setStderrLevel(DebugLevel);
  EXPECT_EQ(DebugLevel, logger->getStderrLevel());
  EXPECT_TRUE(Logger::isLevelEnabled(DebugLevel));
  logger->setStderrLevel(stderrLevel);
  EXPECT_FALSE(Logger::isLevelEnabled(CtrLevel));
}

TEST_F(LogTest, RecordsAreAttributedToTheCurrentTaskOfTheirThread) {
  ScopedLogCapture capture(DebugLevel);
  AsyncTask* const task = reinterpret_cast<AsyncTask*>(uintptr_t{0x1230});
  Logger::setCurAsyncTask(task);
  EXPECT_EQ(task, Logger::getCurAsyncTask());
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "inside" << std::endl;
  std::thread other([] {
    EXPECT_EQ(nullptr, Logger::getCurAsyncTask());
    ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "other thread" << std::endl;
  });
  other.join();
  Logger::setCurAsyncTask(nullptr);
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "after" << std::endl;

  const std::vector<LogRecord> records = capture->records();
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ(task, records[0].m_task);
  EXPECT_EQ(nullptr, records[1].m_task);
  EXPECT_NE(records[0].m_tid, records[1].m_tid);
  EXPECT_EQ(nullptr, records[2].m_task);
}

TEST_F(LogTest, TaskThreadMarkIsPerThread) {
  ScopedLogCapture capture(DebugLevel);
  std::thread dispatch([] {
    EXPECT_FALSE(Logger::isAsyncTaskThread());
    Logger::AddAsyncTaskThread();
    EXPECT_TRUE(Logger::isAsyncTaskThread());
    ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "from dispatch" << std::endl;
  });
  dispatch.join();
  EXPECT_FALSE(Logger::isAsyncTaskThread());
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "from test" << std::endl;
  const std::vector<LogRecord> records = capture->records();
  ASSERT_EQ(2u, records.size());
  EXPECT_TRUE(records[0].m_taskThread);
  EXPECT_FALSE(records[1].m_taskThread);
}

TEST(LogFormatTest, LineCarriesTimeThreadModuleLevelTaskFunctionAndText) {
  LogRecord r;
  r.m_timeNs = 1700000000ULL * 1000000000ULL + 123456789ULL;
  r.m_tid = 4321;
  r.m_module = LogModuleKaf;
  r.m_level = ErrorLevel;
  r.m_function = "void Foo::bar()";
  r.m_text = "the text";
  const std::string line = formatLogRecord(r);
  // "YYYY-MM-DD HH:MM:SS." in local time, then the fixed part.
  const std::string shape = "dddd-dd-dd dd:dd:dd.";
  ASSERT_GT(line.size(), shape.size());
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
    } else {
      EXPECT_EQ(shape[i], line[i]) << line;
    }
  }
  EXPECT_EQ("123456 4321 Kaf ERROR void Foo::bar(): the text", line.substr(shape.size()));
  r.m_task = reinterpret_cast<const AsyncTask*>(uintptr_t{0xabc0});
  EXPECT_NE(std::string::npos, formatLogRecord(r).find(" Kaf ERROR [task 0xabc0] void Foo::bar(): the text"))
      << formatLogRecord(r);
}

TEST(LogFormatTest, LevelAndModuleNames) {
  const std::pair<int, const char*> levels[] = {
      {AssertLevel, "ASSERT"},  {FatalLevel, "FATAL"}, {ErrorLevel, "ERROR"}, {WarnLevel, "WARN"},
      {InfoLevel, "INFO"},      {DebugLevel, "DEBUG"}, {CtrLevel, "CTR"},     {LongTermInfoLevel, "LONGTERM"},
      {LevelsCount, "UNKNOWN"}, {-1, "UNKNOWN"}};
  for (const auto& l : levels) EXPECT_STREQ(l.second, logLevelName(l.first)) << l.first;
  const std::pair<int, const char*> modules[] = {{LogModuleInvalid, "Invalid"}, {LogModuleQel, "Qel"},
                                                 {LogModuleKaf, "Kaf"},         {LogModuleCommon, "Common"},
                                                 {LogModulesCount, "Unknown"},  {-7, "Unknown"}};
  for (const auto& m : modules) EXPECT_STREQ(m.second, logModuleName(m.first)) << m.first;
}

TEST_F(LogTest, FileSinkAppendsFormattedLines) {
  const std::string path = tempPath("filesink");
  std::remove(path.c_str());
  auto file = std::make_shared<FileLogSink>(path);
  ASSERT_TRUE(file->isOpen());
  Logger::instance()->addSink(file, InfoLevel);
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "to the file" << std::endl;
  ASYNC_LOG(LogModuleCommon, DebugLevel, 3) << "too verbose" << std::endl;
  Logger::instance()->flushAll();
  Logger::instance()->removeSink(file);
  const std::vector<std::string> lines = readLines(path);
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(" Common INFO ")) << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find("TestBody"));
  EXPECT_EQ(": to the file", lines[0].substr(lines[0].size() - 13)) << lines[0];
  std::remove(path.c_str());
  EXPECT_FALSE(FileLogSink("/nonexistent-dir/x.log").isOpen());
}

TEST_F(LogTest, ConcurrentWritersNeverMixRecords) {
  ScopedLogCapture capture(DebugLevel);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "writer " << t << " line " << i << " end" << std::endl;
      }
    });
  }
  for (std::thread& w : writers) w.join();
  const std::vector<std::string> texts = capture->texts();
  ASSERT_EQ(static_cast<size_t>(kThreads * kLines), texts.size());
  std::vector<int> next(kThreads, 0);
  for (const std::string& text : texts) {
    int t = -1, i = -1, end = 0;
    ASSERT_EQ(2, std::sscanf(text.c_str(), "writer %d line %d end%n", &t, &i, &end)) << text;
    ASSERT_EQ(text.size(), static_cast<size_t>(end)) << text;
    ASSERT_TRUE(t >= 0 && t < kThreads) << text;
    EXPECT_EQ(next[t]++, i) << "one writer's lines keep their order";
  }
}

// A sink that, on the record "trigger", does something that logs or touches the Logger again
// from inside its write(): the nested work must neither deadlock nor be lost.
class ReentrantSink : public ILogSink {
 public:
  explicit ReentrantSink(std::function<void()> onTrigger) : m_onTrigger(std::move(onTrigger)) {}
  void write(const LogRecord& record) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_texts.push_back(record.m_text);
    }
    if (record.m_text == "trigger") m_onTrigger();
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_texts;
  }

 private:
  std::function<void()> m_onTrigger;
  std::mutex m_mutex;
  std::vector<std::string> m_texts;
};

// Runs body on its own thread and waits for it with a bound: a deadlock fails the test instead
// of hanging it (the stuck thread is left behind, detached).
bool finishesInTime(std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([body, done] {
    body();
    done->store(true);
  });
  const bool ok = waitUntil([&] { return done->load(); }, 10000);
  if (ok) {
    t.join();
  } else {
    t.detach();
  }
  return ok;
}

TEST_F(LogTest, SinkMayLogReadConfigurationAndChangeSinksFromInsideWrite) {
  std::shared_ptr<LogCaptureSink> extra = std::make_shared<LogCaptureSink>();
  struct Case {
    const char* name;
    std::function<void()> onTrigger;
    std::vector<std::string> expected;  // what the re-entrant sink itself receives, in order
  };
  const Case cases[] = {
      {"logs a line",
       [] { ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "from the sink" << std::endl; },
       {"trigger", "from the sink", "after"}},
      {"logs two lines, one of them nested twice",
       [] {
         ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "trigger" << std::endl;
         ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "second" << std::endl;
       },
       // The nested "trigger" acts again (bounded below), after the records deferred before it.
       {"trigger", "trigger", "second", "trigger", "second", "after"}},
      {"reads a malformed configuration value",
       [] {
         Tweaks::instance()->set("t_LogTestMalformed", "12x");
         (void)Tweaks::instance()->intVal("t_LogTestMalformed", DefaultTweakValue<int>(true, 7));
         Tweaks::instance()->clear("t_LogTestMalformed");
       },
       {"trigger", "bad value \"12x\" for key \"t_LogTestMalformed\": using the default 7", "after"}},
      {"adds and removes a sink",
       [extra] {
         Logger::instance()->addSink(extra, InfoLevel);
         Logger::instance()->removeSink(extra);
       },
       {"trigger", "after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The nested "trigger" of the second case would recurse for ever without a bound.
    std::atomic<int> depth{0};
    auto sink = std::make_shared<ReentrantSink>([&] {
      if (depth.fetch_add(1) < 2) c.onTrigger();
    });
    Logger::instance()->addSink(sink, InfoLevel);
    EXPECT_TRUE(finishesInTime([] {
      ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "trigger" << std::endl;
      ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "after" << std::endl;
    }));
    Logger::instance()->removeSink(sink);
    EXPECT_EQ(c.expected, sink->texts());
  }
}

// A fatal assertion inside a sink still writes its line and stops the process, instead of
// waiting for the delivery the same thread is in.
TEST(LogSinkDeathTest, FatalAssertionInsideASinkIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Logger::instance()->addSink(std::make_shared<ReentrantSink>([] { ASYNC_FATAL_ASSERT(1 == 2); }),
                                    InfoLevel);
        ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "trigger" << std::endl;
      },
      "Assertion \\(1 == 2\\) failed LogTest.cpp");
}

// A sink that writes a record from its flush(): the record reaches every sink, the flushing one
// included, exactly once, before flushAll returns.
class LoggingFlushSink : public LogCaptureSink {
 public:
  void flush() override {
    if (m_flushes.fetch_add(1) == 0) {
      ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "from flush" << std::endl;
    }
  }
  std::atomic<int> m_flushes{0};
};

TEST_F(LogTest, RecordWrittenByASinkFlushIsDelivered) {
  ScopedLogCapture capture(InfoLevel);
  auto sink = std::make_shared<LoggingFlushSink>();
  Logger::instance()->addSink(sink, InfoLevel);
  EXPECT_TRUE(finishesInTime([] { Logger::instance()->flushAll(); }));
  Logger::instance()->removeSink(sink);
  EXPECT_EQ(1u, capture->count("from flush"));
  EXPECT_EQ(std::vector<std::string>{"from flush"}, sink->texts());
  // The delivered record is flushed too.
  EXPECT_EQ(2, sink->m_flushes.load());
}

// A sink that holds its own lock while it handles a record, as a capture sink does, and hits a
// fatal assertion there: on "trip" in write(), or on the first flush() after it has seen "trip".
class TrippingSink : public ILogSink {
 public:
  explicit TrippingSink(bool inFlush) : m_inFlush(inFlush) {}
  void write(const LogRecord& record) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tripped = m_tripped || record.m_text == "trip";
    ASYNC_FATAL_ASSERT(m_inFlush || !m_tripped);
  }
  void flush() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ASYNC_FATAL_ASSERT(!m_inFlush || !m_tripped);
  }

 private:
  const bool m_inFlush;
  std::mutex m_mutex;
  bool m_tripped = false;
};

// However the sink is stuck, the process stops with SIGABRT and the assertion line on standard
// error, after the records written before it. (A hang would end with the alarm's SIGALRM.)
TEST(LogSinkDeathTest, FatalAssertionInsideASinkHoldingItsLockStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool inFlush;
    const char* line;
  };
  const Case cases[] = {
      {"in write()", false, "before\n.*Assertion \\(m_inFlush \\|\\| !m_tripped\\) failed LogTest.cpp"},
      {"in flush()", true, "before\n.*Assertion \\(!m_inFlush \\|\\| !m_tripped\\) failed LogTest.cpp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::alarm(20);
          // Capture sinks on both sides of the stuck one: neither may keep the line from coming out.
          Logger::instance()->addSink(std::make_shared<LogCaptureSink>(), InfoLevel);
          Logger::instance()->addSink(std::make_shared<TrippingSink>(c.inFlush), InfoLevel);
          Logger::instance()->addSink(std::make_shared<LogCaptureSink>(), InfoLevel);
          Logger::instance()->setStderrLevel(InfoLevel);
          ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "before" << std::endl;
          ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "trip" << std::endl;
          Logger::instance()->flushAll();
          std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), c.line);
  }
}

// A sink that throws from write() or flush(), as a sink whose disk is full may.
class ThrowingSink : public ILogSink {
 public:
  ThrowingSink(bool inWrite, bool inFlush) : m_inWrite(inWrite), m_inFlush(inFlush) {}
  void write(const LogRecord&) override {
    if (m_inWrite) throw std::runtime_error("sink write");
  }
  void flush() override {
    if (m_inFlush) throw std::runtime_error("sink flush");
  }

 private:
  const bool m_inWrite;
  const bool m_inFlush;
};

// A sink that throws loses its own record only: the sinks after it still get every record, the
// ones logged from inside a sink included, in order and at once, and flushAll goes on to them.
TEST_F(LogTest, SinkThatThrowsKeepsNoRecordFromTheOtherSinks) {
  auto logging = std::make_shared<ReentrantSink>(
      [] { ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "from the sink" << std::endl; });
  auto thrower = std::make_shared<ThrowingSink>(true, true);
  auto flushes = std::make_shared<LoggingFlushSink>();
  Logger::instance()->addSink(logging, InfoLevel);
  Logger::instance()->addSink(thrower, InfoLevel);
  ScopedLogCapture capture(InfoLevel);
  Logger::instance()->addSink(flushes, InfoLevel);
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "trigger" << std::endl;
  EXPECT_EQ((std::vector<std::string>{"trigger", "from the sink"}), capture->texts());
  EXPECT_NO_THROW(Logger::instance()->flushAll());
  Logger::instance()->removeSink(flushes);
  Logger::instance()->removeSink(thrower);
  Logger::instance()->removeSink(logging);
  EXPECT_EQ((std::vector<std::string>{"trigger", "from the sink", "from flush"}), capture->texts());
  EXPECT_EQ(2, flushes->m_flushes.load());
}

// Whatever a sink throws, a fatal assertion stops the process with its line on standard error: the
// exception must not carry the caller past the assertion (the try below would catch it and exit
// with 0), nor keep the sinks after the thrower from being flushed.
TEST(LogSinkDeathTest, FatalAssertionStopsTheProcessWhenASinkThrows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool inWrite;
    bool inFlush;
    bool fromSink;  // the assertion fails inside another sink's write()
  };
  const Case cases[] = {
      {"a sink throws from flush()", false, true, false},
      {"a sink throws from write() and flush()", true, true, false},
      {"a sink throws from flush() while the assertion fails inside a sink", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::alarm(20);
          Logger::instance()->addSink(std::make_shared<ThrowingSink>(c.inWrite, c.inFlush), InfoLevel);
          if (c.fromSink) {
            Logger::instance()->addSink(std::make_shared<ReentrantSink>([] { ASYNC_FATAL_ASSERT(1 == 2); }),
                                        InfoLevel);
          }
          try {
            if (c.fromSink) {
              ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "trigger" << std::endl;
            }
            ASYNC_FATAL_ASSERT(1 == 2);
          } catch (...) {
            std::exit(0);
          }
          std::exit(1);
        },
        ::testing::KilledBySignal(SIGABRT), "Assertion \\(1 == 2\\) failed LogTest.cpp");
  }
}

// A sink blocked on another thread, here on a lock the asserting thread holds, keeps the
// delivery lock: the assertion line goes to standard error without it and the process stops.
TEST(LogSinkDeathTest, FatalAssertionStopsTheProcessWhileAnotherThreadIsStuckInASink) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(30);
        static std::mutex held;
        static std::atomic<bool> entered{false};
        Logger::instance()->addSink(std::make_shared<ReentrantSink>([] {
                                      entered.store(true);
                                      std::lock_guard<std::mutex> lock(held);
                                    }),
                                    InfoLevel);
        held.lock();
        std::thread stuck([] { ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "trigger" << std::endl; });
        stuck.detach();
        while (!entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASYNC_FATAL_ASSERT(1 == 2);
      },
      ::testing::KilledBySignal(SIGABRT), "Assertion \\(1 == 2\\) failed LogTest.cpp");
}

// Threads that keep logging while one of them fails a fatal assertion neither keep the process
// from stopping nor hide the assertion line.
TEST(LogSinkDeathTest, FatalAssertionStopsTheProcessWhileManyThreadsLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(30);
        Logger::instance()->addSink(std::make_shared<LogCaptureSink>(), InfoLevel);
        Logger::instance()->addSink(std::make_shared<LoggingFlushSink>(), InfoLevel);
        static std::atomic<int> logging{0};
        for (int i = 0; i < 6; ++i) {
          std::thread([] {
            logging.fetch_add(1);
            for (u64 n = 0;; ++n) ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "busy " << n << std::endl;
          }).detach();
        }
        while (logging.load() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASYNC_FATAL_ASSERT(1 == 2);
      },
      ::testing::KilledBySignal(SIGABRT), "Assertion \\(1 == 2\\) failed LogTest.cpp");
}

TEST_F(LogTest, CaptureSinkQueries) {
  ScopedLogCapture capture(InfoLevel);
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "same" << std::endl;
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "same" << std::endl;
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "other" << std::endl;
  EXPECT_EQ(2u, capture->count("same"));
  EXPECT_TRUE(capture->contains("other"));
  EXPECT_FALSE(capture->contains("sam"));
  capture->clear();
  EXPECT_TRUE(capture->texts().empty());
}

// The Logger is built once per process, so configuration of it is checked in a fresh process
// (the "threadsafe" death-test style re-executes the binary and runs only this test there).
TEST(LogConfigDeathTest, LoggerIsBuiltFromConfiguration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child re-runs this body with its own pid; the path comes from the parent's environment.
  ::setenv("ASYNCTASK_TEST_LOG_PATH", tempPath("configured").c_str(), 0);
  const std::string path = std::getenv("ASYNCTASK_TEST_LOG_PATH");
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        Tweaks::instance()->set("T_LOGLEVEL", "1");
        Tweaks::instance()->set("t_logfile", path);
        Tweaks::instance()->set("t_LogFileLevel", "5");
        if (Logger::peekInstance()) std::exit(10);
        ASYNC_LOG(LogModuleCommon, DebugLevel, 3) << "debug to the file" << std::endl;
        ASYNC_LOG(LogModuleCommon, ErrorLevel, 3) << "error to the file only" << std::endl;
        ASYNC_LOG(LogModuleCommon, FatalLevel, 3) << "fatal everywhere" << std::endl;
        Logger::instance()->flushAll();
        if (Logger::instance()->getStderrLevel() != FatalLevel) std::exit(11);
        if (!Logger::isLevelEnabled(DebugLevel) || Logger::isLevelEnabled(CtrLevel)) std::exit(12);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "fatal everywhere");
  ::unsetenv("ASYNCTASK_TEST_LOG_PATH");
  const std::vector<std::string> lines = readLines(path);
  ASSERT_EQ(3u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(": debug to the file"));
  EXPECT_NE(std::string::npos, lines[1].find(": error to the file only"));
  std::remove(path.c_str());
}

// A bad level in the configuration is reported straight to standard error while the Logger is
// being built: going through the Logger from there would re-enter its creation and hang.
TEST(LogConfigDeathTest, BadConfiguredLevelWarnsWithoutReenteringTheLogger) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Tweaks::instance()->set("t_LogLevel", "loud");
        Tweaks::instance()->set("t_BadNumber", "12x");
        // Before any Logger exists: the typed getter warns on standard error.
        if (Tweaks::instance()->intVal("t_BadNumber", DefaultTweakValue<int>(true, 9)) != 9) std::exit(10);
        ASYNC_LOG(LogModuleCommon, ErrorLevel, 3) << "logger still works" << std::endl;
        if (Logger::instance()->getStderrLevel() != WarnLevel) std::exit(11);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "bad value \"12x\" for key \"t_BadNumber\": using the default 9(.|\n)*bad value \"loud\" for key "
      "\"t_LogLevel\": using the default 3(.|\n)*logger still works");
}

}  // namespace
