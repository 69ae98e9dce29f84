// Shared test helpers.
//  - AsyncTestFixture: after each test, waits (bounded) until every tracked allocation made during
//    the test is freed again, and fails the test naming each registration name still alive.
//    Tasks delete themselves on their dispatch threads, so the check polls for up to 10 s.
//    It also fails a test in which the dispatch step reported a task as not parked, unless the
//    test expects that (expectNotParkedReports).
//  - ScopedLogCapture: installs a LogCaptureSink at a level for the scope of a test.
//  - waitUntil(pred, ms): polls a condition with a bound.
//  - refuseThreadsBeyond(n): from then on this process may start only n more threads (root only;
//    for death-test children, since it cannot be undone).
//  - DeathCase, DeathCaseTest: one row of a table of fatal misuses (a body that must die with a
//    line matching a pattern); a test file derives its own suite from DeathCaseTest and runs
//    EXPECT_DEATH on each row, named by deathCaseName.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "MemShield.h"

inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Gives the process a user id of its own (distinct per process, so parallel tests do not share
// it) and a limit on that user's threads of those running now plus `more`. False when not root.
inline bool refuseThreadsBeyond(int more) {
  if (::geteuid() != 0) return false;
  int threads = 0;
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      status >> threads;
      break;
    }
  }
  if (threads <= 0) return false;
  const rlimit limit{static_cast<rlim_t>(threads + more), static_cast<rlim_t>(threads + more)};
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  const uid_t uid = static_cast<uid_t>(200000 + ::getpid() % 100000);
  return ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

struct DeathCase {
  const char* name;
  void (*body)();
  const char* message;
};
class DeathCaseTest : public ::testing::TestWithParam<DeathCase> {};
inline std::string deathCaseName(const ::testing::TestParamInfo<DeathCase>& info) { return info.param.name; }

class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(LogLevel level = DebugLevel) : m_sink(std::make_shared<LogCaptureSink>()) {
    Logger::instance()->addSink(m_sink, level);
  }
  ~ScopedLogCapture() { Logger::instance()->removeSink(m_sink); }
  LogCaptureSink& operator*() { return *m_sink; }
  LogCaptureSink* operator->() { return m_sink.get(); }

 private:
  std::shared_ptr<LogCaptureSink> m_sink;
};

// Keeps the "not parked" reports of the dispatch step: every way the library parks a task marks
// it, so a test that only parks through the library must see none.
class NotParkedReportSink : public ILogSink {
 public:
  void write(const LogRecord& record) override {
    if (record.m_text.compare(0, kPrefix.size(), kPrefix) != 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reports.push_back(record.m_text);
  }
  std::vector<std::string> reports() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
  }

 private:
  const std::string kPrefix = "frame returned RC_WAIT but its task is not parked:";
  mutable std::mutex m_mutex;
  std::vector<std::string> m_reports;
};

class AsyncTestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_before = MemShield::instance()->snapshot();
    Logger::instance()->addSink(m_notParked, ErrorLevel);
  }

  void TearDown() override {
    std::string leaks;
    waitUntil([&] {
      leaks = describeLeaks();
      return leaks.empty();
    });
    EXPECT_TRUE(leaks.empty()) << "tracked allocations left alive by the test:" << leaks;
    Logger::instance()->removeSink(m_notParked);
    if (!m_expectNotParkedReports) {
      EXPECT_EQ(m_notParked->reports(), std::vector<std::string>{})
          << "a task parked by the library was reported";
    }
  }

  // For a test that makes a frame return RC_WAIT without parking its task on purpose.
  void expectNotParkedReports() { m_expectNotParkedReports = true; }

  std::string describeLeaks() {
    std::ostringstream out;
    const auto now = MemShield::instance()->snapshot();
    // Built once per process and never freed.
    static const std::set<std::string> kProcessLifetime = {"AsyncTaskControl", "AsyncTaskQueue"};
    for (const auto& entry : now) {
      if (kProcessLifetime.count(entry.first)) continue;
      u64 before = 0;
      auto it = m_before.find(entry.first);
      if (it != m_before.end()) before = it->second.m_liveCount;
      if (entry.second.m_liveCount > before) {
        out << " " << entry.first << " x" << (entry.second.m_liveCount - before);
      }
    }
    return out.str();
  }

  std::map<std::string, MemShield::NameStats> m_before;
  std::shared_ptr<NotParkedReportSink> m_notParked = std::make_shared<NotParkedReportSink>();
  bool m_expectNotParkedReports = false;
};
