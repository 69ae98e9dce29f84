// Logging service: LogItem collects one record's text, Logger fans records out to its sinks.
// Locks: Logger::m_deliveryMutex is held while a record is written, so sinks see one record at a
// time; Logger::m_sinksMutex only guards the pointer to the current (immutable) sink list, and is
// never held while a sink runs, so a sink may log or change the sinks. A record written from
// inside a sink is deferred (per thread) and delivered right after the outer one. LogCaptureSink
// has its own leaf lock for its readers.
// The Logger is never destroyed, so threads still logging while the process exits are safe.
#include "Log.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Assert.h"
#include "Tweaks.h"

template class Singleton<Logger, Logger>;

namespace {

__attribute__((tls_model("initial-exec"))) thread_local AsyncTask* t_curAsyncTask = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_asyncTaskThread = false;
__attribute__((tls_model("initial-exec"))) thread_local int t_logTid = 0;

int logThreadId() {
  if (t_logTid == 0) t_logTid = static_cast<int>(::syscall(SYS_gettid));
  return t_logTid;
}

u64 realtimeNs() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<u64>(ts.tv_sec) * 1000000000ULL + static_cast<u64>(ts.tv_nsec);
}

// Parses a level from configuration text without going through Tweaks' typed getters: those log
// a warning on bad text, and the Logger that would receive it is the one being built.
bool parseLevelText(const std::string& text, int& level) {
  const char* begin = text.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  if (!*begin) return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 0);
  if (errno != 0) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end) return false;
  if (value < AssertLevel || value >= LevelsCount) return false;
  level = static_cast<int>(value);
  return true;
}

LogLevel configuredLevel(Tweaks* tweaks, const char* key, LogLevel def) {
  std::string text;
  if (!tweaks->lookup(key, text)) return def;
  int level = def;
  if (!parseLevelText(text, level)) {
    std::fprintf(stderr, "asynctask: bad value \"%s\" for key \"%s\": using the default %d\n", text.c_str(),
                 key, static_cast<int>(def));
    return def;
  }
  return static_cast<LogLevel>(level);
}

}  // namespace

const char* logLevelName(int level) {
  static const char* const kNames[] = {"ASSERT", "FATAL", "ERROR", "WARN",
                                       "INFO",   "DEBUG", "CTR",   "LONGTERM"};
  if (level < 0 || level >= LevelsCount) return "UNKNOWN";
  return kNames[level];
}

const char* logModuleName(int module) {
  static const char* const kNames[] = {"Invalid", "Qel", "Kaf", "Common"};
  if (module < 0 || module >= LogModulesCount) return "Unknown";
  return kNames[module];
}

std::string formatLogRecord(const LogRecord& record) {
  const time_t secs = static_cast<time_t>(record.m_timeNs / 1000000000ULL);
  const unsigned micros = static_cast<unsigned>((record.m_timeNs % 1000000000ULL) / 1000ULL);
  tm parts;
  ::localtime_r(&secs, &parts);
  char head[96];
  std::snprintf(head, sizeof(head), "%04d-%02d-%02d %02d:%02d:%02d.%06u %d %s %s ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, micros,
                record.m_tid, logModuleName(record.m_module), logLevelName(record.m_level));
  std::string line(head);
  if (record.m_task) {
    char task[40];
    std::snprintf(task, sizeof(task), "[task %p] ", static_cast<const void*>(record.m_task));
    line += task;
  }
  line += record.m_function;
  line += ": ";
  line += record.m_text;
  return line;
}

// ---------------------------------------------------------------------------------------------
// Sinks

void StderrLogSink::write(const LogRecord& record) {
  std::string line = formatLogRecord(record);
  line += '\n';
  // One fwrite per record: stderr is unbuffered, so the line reaches the terminal whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void StderrLogSink::flush() { std::fflush(stderr); }

struct FileLogSink::Impl {
  std::FILE* m_file = nullptr;
};

FileLogSink::FileLogSink(const std::string& path) : m_impl(new Impl()) {
  m_impl->m_file = std::fopen(path.c_str(), "a");
}

FileLogSink::~FileLogSink() {
  if (m_impl->m_file) std::fclose(m_impl->m_file);
}

bool FileLogSink::isOpen() const { return m_impl->m_file != nullptr; }

void FileLogSink::write(const LogRecord& record) {
  if (!m_impl->m_file) return;
  std::string line = formatLogRecord(record);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), m_impl->m_file);
}

void FileLogSink::flush() {
  if (m_impl->m_file) std::fflush(m_impl->m_file);
}

void LogCaptureSink::write(const LogRecord& record) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_records.push_back(record);
}

std::vector<LogRecord> LogCaptureSink::records() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_records;
}

std::vector<std::string> LogCaptureSink::texts() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> out;
  out.reserve(m_records.size());
  for (const LogRecord& r : m_records) out.push_back(r.m_text);
  return out;
}

std::vector<std::string> LogCaptureSink::textsAt(LogLevel level) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> out;
  for (const LogRecord& r : m_records) {
    if (r.m_level == level) out.push_back(r.m_text);
  }
  return out;
}

bool LogCaptureSink::contains(const std::string& text) const { return count(text) != 0; }

size_t LogCaptureSink::count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t n = 0;
  for (const LogRecord& r : m_records) {
    if (r.m_text == text) ++n;
  }
  return n;
}

void LogCaptureSink::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_records.clear();
}

// ---------------------------------------------------------------------------------------------
// Logger

// Until the Logger exists every level passes the gate, so the first record creates the Logger,
// which then sets the gate from its sinks.
std::atomic<int> Logger::s_maxEnabledLevel{LevelsCount - 1};

Logger::Logger() : m_stderrSink(std::make_shared<StderrLogSink>()) {
  // Only Tweaks::lookup here: anything that logs would call Logger::instance() again on this
  // thread while the singleton's creation lock is held.
  Tweaks* tweaks = Tweaks::instance();
  const LogLevel stderrLevel = configuredLevel(tweaks, "t_LogLevel", WarnLevel);
  SinkList sinks;
  sinks.push_back(SinkEntry{m_stderrSink, stderrLevel});
  std::string path;
  if (tweaks->lookup("t_LogFile", path) && !path.empty()) {
    const LogLevel fileLevel = configuredLevel(tweaks, "t_LogFileLevel", InfoLevel);
    auto file = std::make_shared<FileLogSink>(path);
    if (file->isOpen()) {
      sinks.push_back(SinkEntry{file, fileLevel});
    } else {
      std::fprintf(stderr, "asynctask: cannot open log file \"%s\": %s\n", path.c_str(),
                   std::strerror(errno));
    }
  }
  std::lock_guard<std::mutex> lock(m_sinksMutex);
  publishLocked(std::move(sinks));
}

void Logger::setCurAsyncTask(AsyncTask* task) { t_curAsyncTask = task; }
AsyncTask* Logger::getCurAsyncTask() { return t_curAsyncTask; }
void Logger::AddAsyncTaskThread() { t_asyncTaskThread = true; }
bool Logger::isAsyncTaskThread() { return t_asyncTaskThread; }

void Logger::publishLocked(SinkList sinks) {
  m_sinks = std::make_shared<const SinkList>(std::move(sinks));
  recomputeGateLocked();
}

std::shared_ptr<const Logger::SinkList> Logger::snapshot() const {
  std::lock_guard<std::mutex> lock(m_sinksMutex);
  return m_sinks;
}

void Logger::addSink(const std::shared_ptr<ILogSink>& sink, LogLevel level) {
  if (!sink) return;
  std::lock_guard<std::mutex> lock(m_sinksMutex);
  SinkList sinks(*m_sinks);
  for (SinkEntry& entry : sinks) {
    if (entry.m_sink == sink) {
      entry.m_level = level;
      publishLocked(std::move(sinks));
      return;
    }
  }
  sinks.push_back(SinkEntry{sink, level});
  publishLocked(std::move(sinks));
}

void Logger::removeSink(const std::shared_ptr<ILogSink>& sink) {
  std::lock_guard<std::mutex> lock(m_sinksMutex);
  SinkList sinks(*m_sinks);
  sinks.erase(std::remove_if(sinks.begin(), sinks.end(),
                             [&](const SinkEntry& entry) { return entry.m_sink == sink; }),
              sinks.end());
  publishLocked(std::move(sinks));
}

void Logger::setSinkLevel(const std::shared_ptr<ILogSink>& sink, LogLevel level) {
  std::lock_guard<std::mutex> lock(m_sinksMutex);
  SinkList sinks(*m_sinks);
  for (SinkEntry& entry : sinks) {
    if (entry.m_sink == sink) entry.m_level = level;
  }
  publishLocked(std::move(sinks));
}

void Logger::setStderrLevel(LogLevel level) { setSinkLevel(m_stderrSink, level); }

LogLevel Logger::getStderrLevel() const {
  const std::shared_ptr<const SinkList> sinks = snapshot();
  for (const SinkEntry& entry : *sinks) {
    if (entry.m_sink == m_stderrSink) return entry.m_level;
  }
  return AssertLevel;
}

void Logger::recomputeGateLocked() {
  int maxLevel = -1;
  for (const SinkEntry& entry : *m_sinks) maxLevel = std::max(maxLevel, static_cast<int>(entry.m_level));
  // Relaxed: the gate is a hint read by ASYNC_LOG; write() checks each sink's level again.
  s_maxEnabledLevel.store(maxLevel, std::memory_order_relaxed);
}

namespace {
// True while this thread is inside a sink's write() or flush(): a record written then waits in
// t_deferredRecords instead of re-entering the delivery lock this thread holds.
__attribute__((tls_model("initial-exec"))) thread_local bool t_delivering = false;
thread_local std::vector<LogRecord> t_deferredRecords;

// The sinks whose write() or flush() is on this thread's stack, innermost first. Such a sink may
// hold its own lock, so nothing on this thread calls it again until it has returned.
struct SinkCall {
  const ILogSink* m_sink;
  const SinkCall* m_outer;
};
__attribute__((tls_model("initial-exec"))) thread_local const SinkCall* t_sinkCalls = nullptr;

class SinkCallScope {
 public:
  explicit SinkCallScope(const ILogSink* sink) : m_call{sink, t_sinkCalls} { t_sinkCalls = &m_call; }
  ~SinkCallScope() { t_sinkCalls = m_call.m_outer; }
  SinkCallScope(const SinkCallScope&) = delete;
  SinkCallScope& operator=(const SinkCallScope&) = delete;

 private:
  SinkCall m_call;
};

bool isInsideSink(const ILogSink* sink) {
  for (const SinkCall* call = t_sinkCalls; call; call = call->m_outer) {
    if (call->m_sink == sink) return true;
  }
  return false;
}

// A sink that throws loses that one call: what it throws is dropped, so that the sinks after it
// still get the record (or the flush), the records deferred meanwhile are still delivered, and
// nothing a sink throws carries a fatal assertion's caller past it.
void writeToSink(ILogSink& sink, const LogRecord& record) {
  SinkCallScope call(&sink);
  try {
    sink.write(record);
  } catch (...) {
  }
}

void flushSink(ILogSink& sink) {
  SinkCallScope call(&sink);
  try {
    sink.flush();
  } catch (...) {
  }
}

// Marks this thread as delivering for a scope; a sink that throws leaves no stale mark.
class DeliveryScope {
 public:
  DeliveryScope() { t_delivering = true; }
  ~DeliveryScope() {
    t_delivering = false;
    t_deferredRecords.clear();
  }
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;
};

// Set on a thread once it has failed a fatal assertion. From then on it waits for the delivery
// lock at most kStopDeliveryWait: a sink stuck on another thread (perhaps on a lock this thread
// holds) must not keep the process from stopping.
__attribute__((tls_model("initial-exec"))) thread_local bool t_stopping = false;
constexpr std::chrono::seconds kStopDeliveryWait{2};

// The last resort of a process about to stop: one fwrite per record, without any sink.
void writeRecordToStderr(const LogRecord& record) {
  std::string line = formatLogRecord(record);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Takes the delivery lock for a thread that is stopping the process, or gives up after
// kStopDeliveryWait. It queues for the lock like lock() does (the many threads that may be logging
// meanwhile do not starve it, as polling with try_lock would let them). pthread_mutex_timedlock
// rather than a std::timed_mutex, whose clock-based wait ThreadSanitizer does not follow.
bool lockForStop(std::unique_lock<std::mutex>& lock) {
  timespec deadline{};
  ::clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += kStopDeliveryWait.count();
  if (::pthread_mutex_timedlock(lock.mutex()->native_handle(), &deadline) != 0) return false;
  lock = std::unique_lock<std::mutex>(*lock.mutex(), std::adopt_lock);
  return true;
}

void writeDeferredToStderr() {
  for (const LogRecord& record : t_deferredRecords) writeRecordToStderr(record);
  t_deferredRecords.clear();
}

}  // namespace

void Logger::deliverLocked(const SinkList& sinks, const LogRecord& record) {
  for (const SinkEntry& entry : sinks) {
    if (record.m_level <= entry.m_level) writeToSink(*entry.m_sink, record);
  }
  drainDeferredLocked();
}

void Logger::drainDeferredLocked() {
  // By index: a sink may defer more records while these are delivered.
  for (size_t i = 0; i < t_deferredRecords.size(); ++i) {
    const LogRecord nested = std::move(t_deferredRecords[i]);
    const std::shared_ptr<const SinkList> current = snapshot();
    for (const SinkEntry& entry : *current) {
      if (nested.m_level <= entry.m_level) writeToSink(*entry.m_sink, nested);
    }
  }
  t_deferredRecords.clear();
}

void Logger::flushIdleSinks(const SinkList& sinks) {
  for (const SinkEntry& entry : sinks) {
    if (!isInsideSink(entry.m_sink.get())) flushSink(*entry.m_sink);
  }
}

void Logger::flushRoundsLocked() {
  // A sink's flush() may log: those records are delivered and flushed too. One more round only,
  // so a sink that logs from every flush cannot keep this going.
  for (int round = 0; round < 2; ++round) {
    const std::shared_ptr<const SinkList> sinks = snapshot();
    for (const SinkEntry& entry : *sinks) flushSink(*entry.m_sink);
    if (t_deferredRecords.empty()) break;
    drainDeferredLocked();
  }
}

void Logger::write(LogRecord&& record) {
  if (t_delivering) {
    t_deferredRecords.push_back(std::move(record));
    return;
  }
  const std::shared_ptr<const SinkList> sinks = snapshot();
  std::unique_lock<std::mutex> lock(m_deliveryMutex, std::defer_lock);
  if (!t_stopping) {
    lock.lock();
  } else if (!lockForStop(lock)) {
    writeRecordToStderr(record);
    return;
  }
  DeliveryScope scope;
  deliverLocked(*sinks, record);
}

void Logger::flushAll() {
  if (t_delivering) {
    // Called from inside a sink: what that sink's caller deferred is delivered once the sink
    // returns, and a sink on this thread's stack is not entered again.
    flushIdleSinks(*snapshot());
    return;
  }
  std::lock_guard<std::mutex> lock(m_deliveryMutex);
  DeliveryScope scope;
  flushRoundsLocked();
}

void Logger::flushBeforeStop() {
  if (!t_delivering) {
    // A sink stuck on another thread holds the delivery lock: the records are on standard error
    // already (the stopping thread's own writes do not wait for it either).
    std::unique_lock<std::mutex> lock(m_deliveryMutex, std::defer_lock);
    if (lockForStop(lock)) {
      DeliveryScope scope;
      flushRoundsLocked();
    }
    std::fflush(stderr);
    return;
  }
  // Inside a sink (a fatal assertion there): this thread holds the delivery lock and a sink on
  // its stack may hold its own. The deferred records, the assertion line among them, go straight
  // to standard error; then only sinks that are not delivering are flushed.
  writeDeferredToStderr();
  flushIdleSinks(*snapshot());
  writeDeferredToStderr();
  std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------------
// LogItem

namespace logging_internal {

LogItemBuf::LogItemBuf(LogModule module, LogLevel level, const char* function, int option)
    : m_module(module), m_level(level), m_function(function ? function : ""), m_option(option) {}

LogItemBuf::~LogItemBuf() {
  if (m_text.empty()) return;
  try {
    emit();
  } catch (...) {
    // A record lost to an allocation failure is not worth stopping the process for.
  }
}

void LogItemBuf::emit() {
  if (m_text.empty()) return;
  LogRecord record;
  record.m_timeNs = realtimeNs();
  record.m_tid = logThreadId();
  record.m_taskThread = t_asyncTaskThread;
  record.m_module = m_module;
  record.m_level = m_level;
  record.m_option = m_option;
  record.m_function = m_function;
  record.m_task = t_curAsyncTask;
  if (m_text.back() == '\n') m_text.pop_back();
  record.m_text.swap(m_text);
  m_text.clear();
  Logger::instance()->write(std::move(record));
}

LogItemBuf::int_type LogItemBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  m_text.push_back(traits_type::to_char_type(ch));
  return ch;
}

std::streamsize LogItemBuf::xsputn(const char* s, std::streamsize n) {
  m_text.append(s, static_cast<size_t>(n));
  return n;
}

int LogItemBuf::sync() {
  emit();
  return 0;
}

}  // namespace logging_internal

LogItem::LogItem(LogModule module, LogLevel level, const char* function, int option)
    : logging_internal::LogItemBuf(module, level, function, option),
      std::basic_ostream<char>(static_cast<logging_internal::LogItemBuf*>(this)) {}

LogItem::~LogItem() {}

// ---------------------------------------------------------------------------------------------
// Fatal assertion

namespace {
std::atomic<AsyncFatalAssertionContext> s_fatalAssertionContext{nullptr};
__attribute__((tls_model("initial-exec"))) thread_local bool t_inFatalAssertionContext = false;
__attribute__((tls_model("initial-exec"))) thread_local bool t_flushingBeforeStop = false;
}  // namespace

void asyncSetFatalAssertionContext(AsyncFatalAssertionContext writer) {
  s_fatalAssertionContext.store(writer, std::memory_order_release);
}

void asyncFatalAssertionFailed(const char* condition, const char* file, int line, const char* function) {
  if (t_flushingBeforeStop) {
    // A sink's flush() failed while an earlier fatal assertion flushed the sinks: the sinks are
    // not trusted any more.
    std::fprintf(stderr, "Assertion (%s) failed %s %d\n", condition, file, line);
    std::abort();
  }
  t_stopping = true;
  // Nothing a sink or the context writer throws may carry the caller past this assertion.
  try {
    LogItem item(LogModuleCommon, ErrorLevel, function, 3);
    item << "Assertion (" << condition << ") failed " << file << " " << line << std::endl;
  } catch (...) {
    std::fprintf(stderr, "Assertion (%s) failed %s %d\n", condition, file, line);
  }
  // A fatal assertion inside the context writer must not call it again.
  AsyncFatalAssertionContext context = s_fatalAssertionContext.load(std::memory_order_acquire);
  if (context && !t_inFatalAssertionContext) {
    t_inFatalAssertionContext = true;
    try {
      context();
    } catch (...) {
    }
  }
  t_flushingBeforeStop = true;
  try {
    Logger::instance()->flushBeforeStop();
  } catch (...) {
  }
  std::abort();
}
