// Logging service.
//  - LogItem: an output stream for one log record. Write the text, end it with a newline and a
//    flush (std::endl); the text becomes one record tagged with module, level, function, time,
//    thread and the current task of the writing thread.
//  - Logger: the process-wide service (Singleton<Logger, Logger>). It fans records out to sinks:
//    standard error, a file and in-memory captures (LogCaptureSink), each with its own level.
//  - ASYNC_LOG(module, level, option): the way to write a line. It tests the level first, so a
//    record below every sink's level costs one relaxed atomic load: no stream, no formatting,
//    no allocation.
// Configuration (read when the Logger is created; documented in docs/):
//    "t_LogLevel"      (int, default 3 = WarnLevel) level of the standard-error sink;
//    "t_LogFile"       (string, default empty) path of a file sink, written at "t_LogFileLevel";
//    "t_LogFileLevel"  (int, default 4 = InfoLevel).
// Every operation is safe to call from any thread at any time. Sinks are called one record at a
// time (lines never interleave), outside the lock that guards the sink list: a sink may log, read
// configuration (whose bad-value warning is logged) or add and remove sinks. A record written
// from inside a sink is delivered after the record that sink is handling, in order (from inside
// a flush(), before flushAll returns). What a sink throws is dropped: that sink misses the record
// (or the flush), the others do not. A fatal assertion inside a sink writes its line to
// standard error and stops the process without calling that sink again; one on a thread that
// finds another thread's sink busy for 2 s writes to standard error instead of waiting, and
// nothing a sink throws keeps it from stopping the process.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "Defs.h"
#include "Singleton.h"

class AsyncTask;

enum LogLevel {
  AssertLevel = 0,
  FatalLevel = 1,
  ErrorLevel = 2,
  WarnLevel = 3,
  InfoLevel = 4,
  DebugLevel = 5,
  CtrLevel = 6,
  LongTermInfoLevel = 7,
  LevelsCount = 8
};

enum LogModule {
  LogModuleInvalid = 0,
  LogModuleQel = 1,
  LogModuleKaf = 2,
  LogModuleCommon = 3,
  LogModulesCount = 4
};

const char* logLevelName(int level);
const char* logModuleName(int module);

struct LogRecord {
  u64 m_timeNs = 0;           // realtime clock, nanoseconds since the epoch
  int m_tid = 0;              // kernel thread id of the writer
  bool m_taskThread = false;  // the writer registered itself with AddAsyncTaskThread
  LogModule m_module = LogModuleInvalid;
  LogLevel m_level = InfoLevel;
  int m_option = 0;
  std::string m_function;             // full signature text of the writing function
  const AsyncTask* m_task = nullptr;  // task set by setCurAsyncTask on the writing thread
  std::string m_text;                 // the text exactly as written, without the closing newline
};

// A destination of records. write() and flush() are called by one thread at a time (the Logger's
// delivery lock); a sink removed while a record is in flight may still receive that record.
class ILogSink {
 public:
  virtual ~ILogSink() {}
  virtual void write(const LogRecord& record) = 0;
  virtual void flush() {}
};

// Formats a record as one text line: "2026-12-22 17:00:00.123456 12345 Common INFO [task 0x..] func: text".
std::string formatLogRecord(const LogRecord& record);

class StderrLogSink : public ILogSink {
 public:
  void write(const LogRecord& record) override;
  void flush() override;
};

class FileLogSink : public ILogSink {
 public:
  explicit FileLogSink(const std::string& path);
  ~FileLogSink() override;
  bool isOpen() const;
  void write(const LogRecord& record) override;
  void flush() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Keeps every record it receives; tests compare the exact texts.
class LogCaptureSink : public ILogSink {
 public:
  void write(const LogRecord& record) override;
  std::vector<LogRecord> records() const;
  std::vector<std::string> texts() const;
  // Texts of records at exactly this level.
  std::vector<std::string> textsAt(LogLevel level) const;
  bool contains(const std::string& text) const;
  size_t count(const std::string& text) const;
  void clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<LogRecord> m_records;
};

class Logger : public Singleton<Logger, Logger> {
 public:
  Logger();

  // True when a record of this level would reach at least one sink.
  static bool isLevelEnabled(LogLevel level) {
    return static_cast<int>(level) <= s_maxEnabledLevel.load(std::memory_order_relaxed);
  }

  // The task whose frame runs on this thread (null between frames); records written in between
  // are attributed to it.
  static void setCurAsyncTask(AsyncTask* task);
  static AsyncTask* getCurAsyncTask();
  // Marks the calling thread as a dispatch thread.
  static void AddAsyncTaskThread();
  static bool isAsyncTaskThread();

  // Sinks receive records whose level is at or below their own level.
  void addSink(const std::shared_ptr<ILogSink>& sink, LogLevel level);
  void removeSink(const std::shared_ptr<ILogSink>& sink);
  void setSinkLevel(const std::shared_ptr<ILogSink>& sink, LogLevel level);
  void setStderrLevel(LogLevel level);
  LogLevel getStderrLevel() const;

  // Delivers one record to the sinks (LogItem calls it).
  void write(LogRecord&& record);
  // Flushes every sink; records the sinks write while they flush are delivered too. From inside a
  // sink it flushes only the sinks that are not delivering on this thread.
  void flushAll();
  // What a fatal assertion calls before it stops the process. As flushAll, except that it waits
  // for a sink busy on another thread only briefly, and that from inside a sink the records not yet delivered
  // go straight to standard error and no sink that is delivering on this thread is called again (it may hold
  // its own lock).
  void flushBeforeStop();

 private:
  struct SinkEntry {
    std::shared_ptr<ILogSink> m_sink;
    LogLevel m_level;
  };
  typedef std::vector<SinkEntry> SinkList;
  void recomputeGateLocked();
  // Replaces m_sinks by a changed copy; the caller holds m_sinksMutex.
  void publishLocked(SinkList sinks);
  std::shared_ptr<const SinkList> snapshot() const;
  // Delivers one record, and then every record written meanwhile from inside a sink on this
  // thread; the caller holds m_deliveryMutex.
  void deliverLocked(const SinkList& sinks, const LogRecord& record);
  void drainDeferredLocked();
  // Flushes the sinks that are not inside a write() or flush() on this thread.
  void flushIdleSinks(const SinkList& sinks);
  // Flushes every sink, then delivers and flushes what they logged meanwhile; the caller holds
  // m_deliveryMutex.
  void flushRoundsLocked();

  static std::atomic<int> s_maxEnabledLevel;
  // Lock order: m_deliveryMutex, then m_sinksMutex (held only to copy or swap the list pointer).
  mutable std::mutex m_sinksMutex;
  // A thread stopping the process waits for it only so long (see flushBeforeStop).
  std::mutex m_deliveryMutex;
  // Never changed in place: a change publishes a new list, so a writer's snapshot stays valid
  // while it calls the sinks without m_sinksMutex.
  std::shared_ptr<const SinkList> m_sinks;
  std::shared_ptr<ILogSink> m_stderrSink;
};

extern template class Singleton<Logger, Logger>;

namespace logging_internal {
// Collects the text of one LogItem; each sync() (a flush) turns the text so far into a record.
class LogItemBuf : public std::streambuf {
 public:
  LogItemBuf(LogModule module, LogLevel level, const char* function, int option);
  ~LogItemBuf() override;
  void emit();

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  LogModule m_module;
  LogLevel m_level;
  const char* m_function;
  int m_option;
  std::string m_text;
};
}  // namespace logging_internal

class LogItem : private logging_internal::LogItemBuf, public std::basic_ostream<char> {
 public:
  LogItem(LogModule module, LogLevel level, const char* function, int option);
  ~LogItem() override;
};

// Writes one line: ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "text" << std::endl;
#define ASYNC_LOG(module, level, option)  \
  if (!::Logger::isLevelEnabled(level)) { \
  } else                                  \
    ::LogItem((module), (level), __PRETTY_FUNCTION__, (option))
