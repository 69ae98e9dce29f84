// asynctask-copy: copies a file or a directory tree with asynctask tasks, verifying every copy.
// Without arguments it copies a generated sample tree in a temporary directory and reports.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "AsyncTaskDiagnostics.h"
#include "Checksum.h"
#include "CopyEngine.h"
#include "CopyTree.h"
#include "MemShield.h"
#include "Timer.h"
#include "Tweaks.h"

namespace {

const char* const kUsage =
    "usage: asynctask-copy [--files N] [--segment SIZE] [--inflight SIZE] [--retries N] [--retry-wait MS]\n"
    "                      [--threads N] [--fail-rate P] [--json] [--quiet] [--trace FILE] SRC DST\n"
    "       asynctask-copy                       (copies a generated sample tree and removes it)\n"
    "       asynctask-copy --generate DIR [--gen-files N] [--gen-min SIZE] [--gen-max SIZE] [--gen-bytes "
    "SIZE]\n";

struct Arguments {
  CopyOptions m_copy;
  std::vector<std::string> m_paths;
  bool m_json = false;
  bool m_quiet = false;
  int m_retryWaitMs = -1;
  u32 m_threads = 0;
  std::string m_generate;
  std::string m_trace;
  SampleShape m_sample;
};

int usage(const std::string& message) {
  std::cerr << "asynctask-copy: " << message << "\n" << kUsage;
  return 2;
}

// A size with an optional K, M or G suffix (powers of 1024).
bool parseSize(const std::string& text, u64& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno || end == text.c_str() || text[0] == '-') return false;
  u64 scale = 1;
  const std::string suffix(end);
  if (suffix == "K" || suffix == "k")
    scale = 1ULL << 10;
  else if (suffix == "M" || suffix == "m")
    scale = 1ULL << 20;
  else if (suffix == "G" || suffix == "g")
    scale = 1ULL << 30;
  else if (!suffix.empty())
    return false;
  if (value > ~0ULL / scale) return false;
  out = value * scale;
  return true;
}

bool parseCount(const std::string& text, u32& out, u32 max) {
  u64 value = 0;
  if (!parseSize(text, value) || value > max) return false;
  out = u32(value);
  return true;
}

// Returns -1 when the arguments are fine, else the exit status after the usage line.
int parseArguments(int argc, char** argv, Arguments& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    u64 size = 0;
    if (arg == "--json") {
      args.m_json = true;
    } else if (arg == "--quiet") {
      args.m_quiet = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--files") {
      if (!value(v) || !parseCount(v, args.m_copy.m_files, 1u << 20) || args.m_copy.m_files == 0)
        return usage("--files needs a count from 1 to 1048576");
    } else if (arg == "--segment") {
      if (!value(v) || !parseSize(v, size) || size < 4096 || size > (256ULL << 20))
        return usage("--segment needs a size from 4K to 256M");
      args.m_copy.m_segment = size;
    } else if (arg == "--inflight") {
      if (!value(v) || !parseSize(v, size) || size == 0 || size > (64ULL << 30))
        return usage("--inflight needs a size from 1 to 64G");
      args.m_copy.m_inflight = size;
    } else if (arg == "--retries") {
      if (!value(v) || !parseCount(v, args.m_copy.m_retries, 1000))
        return usage("--retries needs a count from 0 to 1000");
    } else if (arg == "--retry-wait") {
      u32 ms = 0;
      if (!value(v) || !parseCount(v, ms, 600000))
        return usage("--retry-wait needs milliseconds from 0 to 600000");
      args.m_retryWaitMs = int(ms);
    } else if (arg == "--threads") {
      if (!value(v) || !parseCount(v, args.m_threads, 256) || args.m_threads == 0)
        return usage("--threads needs a count from 1 to 256");
    } else if (arg == "--fail-rate") {
      char* end = nullptr;
      if (!value(v)) return usage("--fail-rate needs a fraction from 0 to 1");
      const double rate = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end || !(rate >= 0 && rate <= 1))
        return usage("--fail-rate needs a fraction from 0 to 1");
      args.m_copy.m_failRate = rate;
    } else if (arg == "--inject-unreadable" || arg == "--inject-no-space" || arg == "--inject-change") {
      if (!value(v)) return usage(arg + " needs a path relative to SRC");
      (arg == "--inject-unreadable" ? args.m_copy.m_unreadable
       : arg == "--inject-no-space" ? args.m_copy.m_noSpace
                                    : args.m_copy.m_change)
          .push_back(v);
    } else if (arg == "--trace") {
      if (!value(v) || v.empty()) return usage("--trace needs a file name");
      args.m_trace = v;
    } else if (arg == "--generate") {
      if (!value(v)) return usage("--generate needs a directory");
      args.m_generate = v;
    } else if (arg == "--gen-files") {
      if (!value(v) || !parseCount(v, args.m_sample.m_files, 10000000))
        return usage("--gen-files needs a count");
    } else if (arg == "--gen-min" || arg == "--gen-max" || arg == "--gen-bytes") {
      if (!value(v) || !parseSize(v, size)) return usage(arg + " needs a size");
      (arg == "--gen-min"   ? args.m_sample.m_minSize
       : arg == "--gen-max" ? args.m_sample.m_maxSize
                            : args.m_sample.m_totalBytes) = size;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage("unknown option '" + arg + "'");
    } else {
      args.m_paths.push_back(arg);
    }
  }
  if (!args.m_generate.empty()) {
    if (!args.m_paths.empty()) return usage("--generate takes no SRC DST");
    if (args.m_sample.m_minSize == 0 || args.m_sample.m_minSize > args.m_sample.m_maxSize)
      return usage("--gen-min must be from 1 to --gen-max");
    return -1;
  }
  if (args.m_paths.size() != 2)
    return usage(args.m_paths.empty() ? "missing SRC and DST" : "needs exactly SRC and DST");
  return -1;
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

u64 trackedBytes() {
  u64 bytes = 0;
  for (const auto& entry : MemShield::instance()->snapshot()) bytes += entry.second.m_liveBytes;
  return bytes;
}

std::string mib(u64 bytes) {
  char text[32];
  if (bytes < (1 << 20))
    std::snprintf(text, sizeof text, "%.1f KiB", double(bytes) / 1024.0);
  else
    std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / double(1 << 20));
  return text;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Progress on standard error: one rewritten line on a terminal, a plain line every few seconds
// otherwise.
class Progress {
 public:
  Progress(bool quiet, u64 files, u64 bytes)
      : m_quiet(quiet),
        m_tty(::isatty(2)),
        m_files(files),
        m_bytes(bytes),
        m_start(nowSeconds()),
        m_lastPrint(m_start) {}

  void update(const CopyEngine& engine, bool last) {
    if (m_quiet) return;
    const double now = nowSeconds();
    if (!last && now - m_lastPrint < (m_tty ? 0.2 : 2.0)) return;
    m_lastPrint = now;
    const double elapsed = std::max(1e-6, now - m_start);
    const u64 bytes = engine.bytesDone();
    const double rate = double(bytes) / elapsed;
    const double eta = rate > 0 && m_bytes > bytes ? double(m_bytes - bytes) / rate : 0;
    char line[256];
    std::snprintf(line, sizeof line, "files %llu/%llu  %.1f/%.1f MiB  %.1f MiB/s  ETA %.0f s  retries %llu",
                  (unsigned long long)engine.filesDone(), (unsigned long long)m_files,
                  double(bytes) / 1048576.0, double(m_bytes) / 1048576.0, rate / 1048576.0, eta,
                  (unsigned long long)engine.retries());
    if (m_tty) {
      std::fprintf(stderr, "\r\033[K%s%s", line, last ? "\n" : "");
    } else {
      std::fprintf(stderr, "progress: %s\n", line);
    }
    std::fflush(stderr);
  }

 private:
  bool m_quiet;
  bool m_tty;
  u64 m_files;
  u64 m_bytes;
  double m_start;
  double m_lastPrint;
};

struct Report {
  std::string m_src;
  std::string m_dst;
  u64 m_filesTotal = 0;
  CopyTotals m_totals;
  std::vector<CopyFailure> m_failures;
  double m_elapsed = 0;
  u64 m_trackedPeak = 0;
  u64 m_residentPeak = 0;
  std::vector<AsyncTaskDiagnostics::ProfileEntry> m_topFrames;  // of the Normal class
  std::string m_trace;
};

void printReport(const Report& r, bool json) {
  static const char* const kClasses[3] = {"Normal", "Low", "Lowest"};
  const double tick = 1000.0 / double(Timer::ticksPerSecond());
  const double rate = double(r.m_totals.m_bytes) / std::max(1e-6, r.m_elapsed) / 1048576.0;
  if (json) {
    std::ostringstream out;
    out << "{\n  \"source\": " << jsonString(r.m_src) << ",\n  \"destination\": " << jsonString(r.m_dst)
        << ",\n  \"files\": " << r.m_totals.m_files << ",\n  \"files_total\": " << r.m_filesTotal
        << ",\n  \"bytes\": " << r.m_totals.m_bytes << ",\n  \"elapsed_s\": " << r.m_elapsed
        << ",\n  \"throughput_mib_s\": " << rate << ",\n  \"retries\": " << r.m_totals.m_retries
        << ",\n  \"failures\": [";
    for (size_t i = 0; i < r.m_failures.size(); ++i) {
      out << (i ? ",\n" : "\n") << "    {\"file\": " << jsonString(r.m_failures[i].m_rel)
          << ", \"error\": " << jsonString(r.m_failures[i].m_error) << "}";
    }
    out << (r.m_failures.empty() ? "]" : "\n  ]") << ",\n  \"cpu_ms\": {";
    for (int c = 0; c < 3; ++c)
      out << (c ? ", " : "") << "\"" << kClasses[c] << "\": " << double(r.m_totals.m_cpuTicks[c]) * tick;
    out << "},\n  \"top_frames\": [";
    for (size_t i = 0; i < r.m_topFrames.size(); ++i) {
      const AsyncTaskDiagnostics::ProfileEntry& e = r.m_topFrames[i];
      out << (i ? ",\n" : "\n") << "    {\"frame\": " << jsonString(e.m_name) << ", \"steps\": " << e.m_steps
          << ", \"cpu_ms\": " << double(e.m_cpuTicks) * tick << ", \"share\": " << e.m_share << "}";
    }
    out << (r.m_topFrames.empty() ? "]" : "\n  ]");
    if (!r.m_trace.empty()) out << ",\n  \"trace\": " << jsonString(r.m_trace);
    out << ",\n  \"tracked_memory_peak_bytes\": " << r.m_trackedPeak
        << ",\n  \"resident_memory_peak_bytes\": " << r.m_residentPeak << "\n}\n";
    std::cout << out.str();
    return;
  }
  char line[256];
  std::cout << "asynctask-copy: " << r.m_src << " -> " << r.m_dst << "\n";
  std::cout << "  files       " << r.m_totals.m_files << " of " << r.m_filesTotal << " copied and verified ("
            << copytool::checksumName() << ")\n";
  std::cout << "  bytes       " << r.m_totals.m_bytes << " (" << mib(r.m_totals.m_bytes) << ")\n";
  std::snprintf(line, sizeof line, "  elapsed     %.3f s\n  throughput  %.1f MiB/s\n", r.m_elapsed, rate);
  std::cout << line;
  std::cout << "  retries     " << r.m_totals.m_retries << "\n";
  std::cout << "  failures    " << r.m_failures.size() << "\n";
  for (const CopyFailure& failure : r.m_failures)
    std::cout << "    " << failure.m_rel << ": " << failure.m_error << "\n";
  std::snprintf(line, sizeof line, "  task CPU    Normal %.1f ms, Low %.1f ms, Lowest %.1f ms\n",
                double(r.m_totals.m_cpuTicks[0]) * tick, double(r.m_totals.m_cpuTicks[1]) * tick,
                double(r.m_totals.m_cpuTicks[2]) * tick);
  std::cout << line;
  if (!r.m_topFrames.empty())
    std::cout << "  top frames by CPU (Normal class: steps, CPU, share of the dispatch thread)\n";
  for (const AsyncTaskDiagnostics::ProfileEntry& e : r.m_topFrames) {
    std::snprintf(line, sizeof line, "    %9llu steps %9.1f ms %5.1f%%  ", (unsigned long long)e.m_steps,
                  double(e.m_cpuTicks) * tick, e.m_share * 100.0);
    std::cout << line << e.m_name << "\n";
  }
  if (!r.m_trace.empty()) std::cout << "  trace       " << r.m_trace << " (open it in Perfetto UI)\n";
  std::cout << "  tracked memory peak   " << mib(r.m_trackedPeak) << "\n";
  std::cout << "  resident memory peak  " << mib(r.m_residentPeak) << "\n";
}

int copyTree(const Arguments& args, const std::string& src, const std::string& dst) {
  std::string dstRoot, error;
  if (!resolvePaths(src, dst, dstRoot, error)) return usage(error);
  if (!args.m_trace.empty() && AsyncTaskDiagnostics::startTrace(args.m_trace) != RC_SUCCESS)
    return usage("cannot write the trace to '" + args.m_trace + "'");
  Report report;
  report.m_src = src;
  report.m_dst = dstRoot;
  const double start = nowSeconds();
  CopyPlan plan;
  if (!scanTree(src, dstRoot, plan, error)) return usage(error);
  makeDirectories(plan);
  makeLinks(plan);

  AsyncTaskDiagnostics::resetFrameProfile();
  AsyncTaskDiagnostics::setFrameProfile(true);
  CopyEngine engine(args.m_copy);
  Progress progress(args.m_quiet, plan.m_files.size(), plan.m_bytes);
  engine.start(plan.m_files);
  report.m_trackedPeak = trackedBytes();
  while (!engine.waitDone(100)) {
    report.m_trackedPeak = std::max(report.m_trackedPeak, trackedBytes());
    progress.update(engine, false);
  }
  progress.update(engine, true);
  AsyncTaskDiagnostics::setFrameProfile(false);
  report.m_topFrames = AsyncTaskDiagnostics::frameProfile(Normal);
  if (report.m_topFrames.size() > 5) report.m_topFrames.resize(5);
  if (!args.m_trace.empty()) {
    if (AsyncTaskDiagnostics::stopTrace() == RC_SUCCESS)
      report.m_trace = args.m_trace;
    else
      std::cerr << "asynctask-copy: writing the trace to '" << args.m_trace << "' failed\n";
  }
  report.m_totals = engine.totals();
  makeHardLinks(plan, report.m_totals.m_failures);
  finishDirectories(plan);
  report.m_elapsed = nowSeconds() - start;
  report.m_filesTotal = plan.m_files.size();
  report.m_failures = plan.m_failures;
  report.m_failures.insert(report.m_failures.end(), report.m_totals.m_failures.begin(),
                           report.m_totals.m_failures.end());
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  report.m_residentPeak = u64(usage.ru_maxrss) * 1024;
  printReport(report, args.m_json);
  return report.m_failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  const bool demo = argc == 1;
  if (!demo) {
    const int bad = parseArguments(argc, argv, args);
    if (bad >= 0) return bad;
  }

  // Configuration before the first use of the library's singletons reads it.
  Tweaks* tweaks = Tweaks::instance();
  std::string configured;
  if (args.m_threads) {
    tweaks->set("t_NumThreadsForAsyncOverThread", std::to_string(args.m_threads));
  } else if (!tweaks->lookup("t_NumThreadsForAsyncOverThread", configured)) {
    // Measured on 15 cores: 8 workers copy both the 512 MiB tree and 100,000 small files
    // fastest; more of them contend on the file system's locks (directories, journal).
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    tweaks->set("t_NumThreadsForAsyncOverThread", std::to_string(std::min(8L, std::max(4L, cores))));
  }
  if (args.m_retryWaitMs >= 0)
    tweaks->set("t_executorWithRetriesErrorWaitMs", std::to_string(args.m_retryWaitMs));

  if (!args.m_generate.empty()) {
    std::string error;
    const u64 bytes = generateSample(args.m_generate, args.m_sample, error);
    if (!error.empty()) {
      std::cerr << "asynctask-copy: " << error << "\n";
      return 1;
    }
    std::cout << "generated " << args.m_sample.m_files << " files, " << bytes << " bytes in "
              << args.m_generate << "\n";
    return 0;
  }
  if (!demo) return copyTree(args, args.m_paths[0], args.m_paths[1]);

  // The embedded demo: a sample tree in a temporary directory, copied with injected read faults.
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/asynctask-copy.XXXXXX";
  if (!::mkdtemp(&root[0])) {
    std::cerr << "asynctask-copy: cannot create a temporary directory: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::string error;
  std::cerr << "asynctask-copy: generating a sample tree of " << args.m_sample.m_files << " files ("
            << mib(args.m_sample.m_totalBytes) << ") in " << root << "/src\n";
  generateSample(root + "/src", args.m_sample, error);
  int status = 1;
  if (!error.empty()) {
    std::cerr << "asynctask-copy: " << error << "\n";
  } else {
    std::cerr << "asynctask-copy: copying it to " << root << "/dst with --fail-rate 0.001\n";
    args.m_copy.m_failRate = 0.001;
    status = copyTree(args, root + "/src", root + "/dst");
  }
  removeTree(root);
  return status;
}
