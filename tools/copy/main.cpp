// asynctask-copy: copies a file or a directory tree with asynctask tasks, verifying every copy.
// Without arguments it copies a generated sample tree in a temporary directory and reports.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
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
#include "Interrupt.h"
#include "MemShield.h"
#include "Timer.h"
#include "Tweaks.h"

namespace {

const char* const kUsage =
    "usage: asynctask-copy [options] [--] SRC DST\n"
    "       asynctask-copy                       (copies a generated sample tree and removes it)\n"
    "       asynctask-copy --generate DIR [--gen-files N] [--gen-min SIZE] [--gen-max SIZE] [--gen-bytes "
    "SIZE]\n";

const char* const kHelp =
    "Copies SRC to DST as `cp -a` does: into DST/NAME when DST is a directory, else as DST;\n"
    "SRC/. copies the contents of SRC into DST. Every file is verified and appears under its\n"
    "name only once complete.\n"
    "\n"
    "Options:\n"
    "  --files N           files in flight (default 64, fewer when descriptors are short)\n"
    "  --segment SIZE      bytes per read and write (default 1M, from 4K to 256M)\n"
    "  --inflight SIZE     bytes in flight over all files (default 64M, at least --segment)\n"
    "  --retries N         retries of a transient read or write error (default 3)\n"
    "  --retry-wait MS     pause before a retry\n"
    "  --threads N         worker threads for the blocking calls\n"
    "  --update            skip a file whose copy has the same size and modification time\n"
    "  --sync              fsync every file and directory before it counts as copied\n"
    "  --verify-from-disk  with --sync (implied), read every copy back from the device\n"
    "  --json              the report as JSON\n"
    "  --quiet             no progress on standard error\n"
    "  --trace FILE        write a trace of the copy (Perfetto UI)\n"
    "  --                  ends the options\n"
    "\n"
    "Testing options (the source is never touched):\n"
    "  --fail-rate P                 a fraction P of reads fails once with EIO\n"
    "  --inject-unreadable REL       REL cannot be opened\n"
    "  --inject-no-space REL         writes of REL's copy fail with ENOSPC\n"
    "  --inject-change REL           REL acts as if it changed while copied\n"
    "  --inject-pause-after-scan MS  pause MS ms between the scan and the copy\n"
    "  --inject-segment-delay MS     every segment read waits MS ms first\n"
    "\n"
    "Exit status: 0 all copied and verified, 1 an entry failed or was refused (or the copy could\n"
    "not start), 2 bad usage, 130/143/129 interrupted by SIGINT/SIGTERM/SIGHUP.\n";

// What parseArguments() fills in for main() and copyTree(). Two fields use a value that their
// option refuses to mean "not given": -1 in m_retryWaitMs and 0 in m_threads. main() then leaves
// the configured pause alone, and takes the configured thread count or works one out.
struct Arguments {
  CopyOptions m_copy;
  std::vector<std::string> m_paths;
  bool m_json = false;
  bool m_quiet = false;
  int m_retryWaitMs = -1;
  u32 m_threads = 0;
  std::string m_generate;
  std::string m_trace;
  u32 m_pauseAfterScanMs = 0;
  SampleShape m_sample;
};

// Declared ahead because usage() and runtimeError() escape their message, which may quote an
// argument or a path with a line break in it.
std::string textEscape(const std::string& text);

int usage(const std::string& message) {
  std::cerr << "asynctask-copy: " << textEscape(message) << "\n" << kUsage;
  return 2;
}

// A failure of the run itself (not of its arguments): one line, exit 1.
int runtimeError(const std::string& message) {
  std::cerr << "asynctask-copy: " << textEscape(message) << "\n";
  return 1;
}

// A size with an optional K, M or G suffix (powers of 1024).
bool parseSize(const std::string& text, u64& out) {
  char* end = nullptr;
  // strtoull() sets errno on overflow but does not clear it on success, so an older error would
  // otherwise refuse a good number. It also accepts "-1" and wraps it to a huge value, hence the
  // test for a leading minus.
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
  // Tested by division, before the product can wrap. With G the limit is 17179869183: 17179869183G
  // still fits in 64 bits, and 17179869184G would be exactly 2^64 and is refused.
  if (value > ~0ULL / scale) return false;
  out = value * scale;
  return true;
}

// A count goes through parseSize(), so "2K" is 2048 here too. The value is compared with max
// before it is narrowed to 32 bits, and out is left as it was on failure. Zero passes: options
// that need at least 1 test for it themselves.
bool parseCount(const std::string& text, u32& out, u32 max) {
  u64 value = 0;
  if (!parseSize(text, value) || value > max) return false;
  out = u32(value);
  return true;
}

// Returns -1 when the arguments are fine, else the exit status after the usage line.
int parseArguments(int argc, char** argv, Arguments& args) {
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" and an empty argument are paths, not options. After "--" everything is a path, so
    // `-- -x dst` copies an entry named "-x".
    if (!options || arg == "-" || arg.empty() || arg[0] != '-') {
      args.m_paths.push_back(arg);
      continue;
    }
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it as an option or path. It is taken whatever it looks like: `--trace --json` names a trace
    // file "--json". False when the option is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    u64 size = 0;
    if (arg == "--") {
      options = false;
    } else if (arg == "--json") {
      args.m_json = true;
    } else if (arg == "--update") {
      args.m_copy.m_update = true;
    } else if (arg == "--sync") {
      args.m_copy.m_sync = true;
    } else if (arg == "--verify-from-disk") {
      args.m_copy.m_sync = args.m_copy.m_verifyFromDisk = true;
    } else if (arg == "--inject-pause-after-scan" || arg == "--inject-segment-delay") {
      // Parsed into a local first, as one check serves both options; the conditional expression
      // after it selects the field to set.
      u32 ms = 0;
      if (!value(v) || !parseCount(v, ms, 600000)) return usage(arg + " needs milliseconds from 0 to 600000");
      (arg == "--inject-pause-after-scan" ? args.m_pauseAfterScanMs : args.m_copy.m_segmentDelayMs) = ms;
    } else if (arg == "--quiet") {
      args.m_quiet = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage << "\n" << kHelp;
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
      // Written as a negated range so that "nan", which strtod() accepts, is refused: both
      // comparisons are false for it. The test of *end refuses trailing text, as in "0.5x".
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
    } else {
      return usage("unknown option '" + arg + "'");
    }
  }
  // Checked after the loop, so the order of the two options does not matter. With the defaults the
  // help states, `--segment 128M` alone is refused, since 64M in flight could not hold one
  // segment; it needs `--inflight 128M` or more beside it.
  if (args.m_copy.m_inflight < args.m_copy.m_segment) return usage("--inflight must be at least --segment");
  if (!args.m_generate.empty()) {
    if (!args.m_paths.empty()) return usage("--generate takes no SRC DST");
    if (args.m_sample.m_minSize == 0 || args.m_sample.m_minSize > args.m_sample.m_maxSize)
      return usage("--gen-min must be from 1 to --gen-max");
    return -1;
  }
  // Options without a path, such as `--json` alone, end here as an error: main() runs the demo
  // only when there is no argument at all.
  if (args.m_paths.size() != 2)
    return usage(args.m_paths.empty() ? "missing SRC and DST" : "needs exactly SRC and DST");
  return -1;
}

// Seconds on the steady clock, which a change of the system time does not move. Its origin means
// nothing, so use differences between two calls only.
double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Adds up the live bytes of each entry in the MemShield snapshot at this moment. copyTree() calls
// it repeatedly and keeps the largest sum, so a peak between two samples does not show in the
// report.
u64 trackedBytes() {
  u64 bytes = 0;
  for (const auto& entry : MemShield::instance()->snapshot()) bytes += entry.second.m_liveBytes;
  return bytes;
}

// One decimal, in KiB below 1 MiB and in MiB from there on: 1536 gives "1.5 KiB" and 1572864 gives
// "1.5 MiB".
std::string mib(u64 bytes) {
  char text[32];
  if (bytes < (1 << 20))
    std::snprintf(text, sizeof text, "%.1f KiB", double(bytes) / 1024.0);
  else
    std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / double(1 << 20));
  return text;
}

// The length of the valid UTF-8 sequence at text[i], or 0 when the byte there starts none.
size_t utf8Sequence(const std::string& text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  size_t length;
  unsigned int min;
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 are left out: they could only start a two-byte form of a code point below 0x80,
  // which is not valid UTF-8.
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
    min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1f, 0x0f or 0x07 for a length of 2, 3
  // or 4. For c3 a9, 0xc3 gives 3, and the loop makes it (3 << 6) | 0x29 = 0xe9.
  unsigned int code = c & (0x3f >> (length - 1));
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xc0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3f);
  }
  // The right bit pattern is not enough. e0 80 80 decodes to 0, below the minimum for three bytes;
  // f4 90 80 80 gives 0x110000, past the last code point; and d800 to dfff are surrogates, which
  // UTF-8 does not encode.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

// A JSON string of any bytes: a byte that is not part of valid UTF-8 is written as the code point
// of the same value (\u00XX) and sets escaped.
std::string jsonString(const std::string& text, bool& escaped) {
  std::string out = "\"";
  char code[8];
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t length = utf8Sequence(text, i);
    if (length == 0) {
      std::snprintf(code, sizeof code, "\\u%04x", c);
      out += code;
      // A lone byte 0xe9 and the valid sequence c3 a9 read the same once the JSON is parsed. The
      // flag lets printReport() mark the object, so a reader knows that the name's bytes were
      // changed. It is set here and never cleared, so one flag can cover several strings.
      escaped = true;
      ++i;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(code, sizeof code, "\\u%04x", c);
      out += code;
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out + "\"";
}

// For strings whose escaping the report does not mark: the signal's name, frame names and the
// trace path.
std::string jsonString(const std::string& text) {
  bool escaped = false;
  return jsonString(text, escaped);
}

// A name or message for the text report: control characters and the backslash escaped as C does.
std::string textEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Read as unsigned char so that bytes from 0x80 up are not taken for control characters where
  // char is signed. They pass unchanged, which keeps UTF-8 names readable. Doubling the backslash
  // keeps a real line break apart from a name that contains a backslash and an n.
  for (const unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    } else {
      out += char(c);
    }
  }
  return out;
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

  // Meant to be called at every turn of the polling loop: it returns early until the interval
  // since the last line has passed, 0.2 s on a terminal and 2 s otherwise. With last set it prints
  // regardless, so the final counts are shown even for a copy shorter than the interval.
  void update(const CopyEngine& engine, bool last) {
    if (m_quiet) return;
    const double now = nowSeconds();
    if (!last && now - m_lastPrint < (m_tty ? 0.2 : 2.0)) return;
    m_lastPrint = now;
    // The floor avoids a division by zero when the copy ends within the clock's resolution.
    const double elapsed = std::max(1e-6, now - m_start);
    const u64 bytes = engine.bytesDone();
    const double rate = double(bytes) / elapsed;
    // Remaining bytes at the average rate so far: 100 of 400 MiB done in 2 s is 50 MiB/s and
    // leaves 6 s. The comparison also keeps the unsigned difference from wrapping once bytes
    // reaches the total.
    const double eta = rate > 0 && m_bytes > bytes ? double(m_bytes - bytes) / rate : 0;
    char line[256];
    std::snprintf(line, sizeof line, "files %llu/%llu  %.1f/%.1f MiB  %.1f MiB/s  ETA %.0f s  retries %llu",
                  (unsigned long long)engine.filesDone(), (unsigned long long)m_files,
                  double(bytes) / 1048576.0, double(m_bytes) / 1048576.0, rate / 1048576.0, eta,
                  (unsigned long long)engine.retries());
    if (m_tty) {
      // The carriage return and the erase sequence clear the old line first, so a shorter line
      // leaves no tail behind. The line break comes with the last update, so later output starts
      // on a line of its own.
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
  // Must stay declared before m_lastPrint, which the constructor initialises from it: members are
  // initialised in the order of their declaration.
  double m_start;
  double m_lastPrint;
};

// The results copyTree() gathers from the plan, the engine and the process, for printReport() to
// write in either format. m_failures joins the plan's failures and the engine's, and its being
// empty or not decides between exit status 0 and 1.
struct Report {
  std::string m_src;
  std::string m_dst;
  u64 m_filesTotal = 0;
  CopyTotals m_totals;
  std::vector<CopyFailure> m_failures;
  std::vector<std::string> m_sockets;
  bool m_update = false;
  int m_signal = 0;
  double m_elapsed = 0;
  u64 m_trackedPeak = 0;
  u64 m_residentPeak = 0;
  std::vector<AsyncTaskDiagnostics::ProfileEntry> m_topFrames;  // of the Normal class
  std::string m_trace;
};

void printReport(const Report& r, bool json) {
  static const char* const kClasses[3] = {"Normal", "Low", "Lowest"};
  // Milliseconds per timer tick, the factor that turns the CPU tick counts below into times.
  const double tick = 1000.0 / double(Timer::ticksPerSecond());
  const double rate = double(r.m_totals.m_bytes) / std::max(1e-6, r.m_elapsed) / 1048576.0;
  const char* const signal = interruptSignalName(r.m_signal);
  if (json) {
    std::ostringstream out;
    // One flag for both paths: it ends up true when either the source or the destination had a
    // byte escaped. Each failure below has its own flag, so that one odd name does not mark the
    // others.
    bool rootEscaped = false;
    out << "{\n  \"source\": " << jsonString(r.m_src, rootEscaped)
        << ",\n  \"destination\": " << jsonString(r.m_dst, rootEscaped);
    if (rootEscaped) out << ",\n  \"name_bytes_escaped\": true";
    out << ",\n  \"files\": " << r.m_totals.m_files << ",\n  \"files_total\": " << r.m_filesTotal
        << ",\n  \"bytes\": " << r.m_totals.m_bytes << ",\n  \"elapsed_s\": " << r.m_elapsed
        << ",\n  \"throughput_mib_s\": " << rate << ",\n  \"retries\": " << r.m_totals.m_retries
        << ",\n  \"skipped\": " << r.m_totals.m_skipped << ",\n  \"sockets_skipped\": " << r.m_sockets.size()
        << ",\n  \"interrupted\": " << (signal ? jsonString(signal) : std::string("null"))
        << ",\n  \"failures\": [";
    for (size_t i = 0; i < r.m_failures.size(); ++i) {
      bool escaped = false;
      out << (i ? ",\n" : "\n") << "    {\"file\": " << jsonString(r.m_failures[i].m_rel, escaped)
          << ", \"error\": " << jsonString(r.m_failures[i].m_error, escaped);
      // A statement of its own, so that escaped is read after both jsonString() calls above have
      // run.
      out << (escaped ? ", \"name_bytes_escaped\": true}" : "}");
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
  std::cout << "asynctask-copy: " << textEscape(r.m_src) << " -> " << textEscape(r.m_dst) << "\n";
  std::cout << "  files       " << r.m_totals.m_files << " of " << r.m_filesTotal << " copied and verified ("
            << copytool::checksumName() << ")\n";
  std::cout << "  bytes       " << r.m_totals.m_bytes << " (" << mib(r.m_totals.m_bytes) << ")\n";
  std::snprintf(line, sizeof line, "  elapsed     %.3f s\n  throughput  %.1f MiB/s\n", r.m_elapsed, rate);
  std::cout << line;
  std::cout << "  retries     " << r.m_totals.m_retries << "\n";
  std::cout << "  failures    " << r.m_failures.size() << "\n";
  for (const CopyFailure& failure : r.m_failures)
    std::cout << "    " << textEscape(failure.m_rel) << ": " << textEscape(failure.m_error) << "\n";
  if (r.m_update) std::cout << "  skipped     " << r.m_totals.m_skipped << " up to date\n";
  if (!r.m_sockets.empty()) std::cout << "  sockets     " << r.m_sockets.size() << " skipped\n";
  if (signal) std::cout << "  interrupted by " << signal << "\n";
  std::snprintf(line, sizeof line, "  task CPU    Normal %.1f ms, Low %.1f ms, Lowest %.1f ms\n",
                double(r.m_totals.m_cpuTicks[0]) * tick, double(r.m_totals.m_cpuTicks[1]) * tick,
                double(r.m_totals.m_cpuTicks[2]) * tick);
  std::cout << line;
  if (!r.m_topFrames.empty())
    std::cout << "  top frames by CPU (Normal class: steps, CPU, share of the dispatch thread)\n";
  for (const AsyncTaskDiagnostics::ProfileEntry& e : r.m_topFrames) {
    std::snprintf(line, sizeof line, "    %9llu steps %9.1f ms %5.1f%%  ", (unsigned long long)e.m_steps,
                  double(e.m_cpuTicks) * tick, e.m_share * 100.0);
    // The name is streamed rather than formatted into line, whose 256 bytes would cut a long one.
    std::cout << line << e.m_name << "\n";
  }
  if (!r.m_trace.empty())
    std::cout << "  trace       " << textEscape(r.m_trace) << " (open it in Perfetto UI)\n";
  std::cout << "  tracked memory peak   " << mib(r.m_trackedPeak) << "\n";
  std::cout << "  resident memory peak  " << mib(r.m_residentPeak) << "\n";
}

// Counts the entries of /proc/self/fd without "." and "..". The descriptor opendir() itself uses
// is among them, so the result is one higher than before the call. Where the directory cannot be
// opened, 16 stands in for the count.
size_t openDescriptors() {
  size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (struct dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
  }
  return 16;
}

// Descriptors: the soft limit raised to the hard one, then shared between the files in flight
// (two each: source and temporary) and the directory tables, with room kept for the library's
// own (threads, timers, the trace) and the standard streams.
void sizeDescriptors(CopyOptions& options, CopyPlan& plan) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    // Raising the soft limit may fail, so the limit is read again afterwards and the sums below
    // use what is really in force.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  // The source and destination descriptors from openTarget() are already open and so counted here.
  // For example, a limit of 1024 with 6 open gives a reserve of 38 and 986 usable; 64 files take
  // 128 of them, which leaves 858 for directories, 429 per table.
  const size_t reserve = openDescriptors() + 32;
  const size_t usable = limit.rlim_cur == RLIM_INFINITY ? size_t(1) << 20
                        : limit.rlim_cur > reserve + 8  ? size_t(limit.rlim_cur) - reserve
                                                        : 8;
  // At most a quarter of the usable descriptors, so at two per file they take no more than half,
  // and the subtraction below cannot wrap. As usable is at least 8, the quarter is never zero.
  options.m_files = u32(std::max<size_t>(1, std::min<size_t>(options.m_files, usable / 4)));
  const size_t dirs = std::min<size_t>(8192, std::max<size_t>(8, usable - 2 * size_t(options.m_files)));
  plan.m_srcDirs.setBudget(dirs / 2);
  plan.m_dstDirs.setBudget(dirs / 2);
}

// Runs one copy from paths to report and returns the exit status. The order matters: directories
// must exist before links and files go into them, hard links need to know which files are in
// place, and directory attributes come last, since adding an entry changes a directory's
// modification time. A failure before the directories are made returns early without a report.
int copyTree(const Arguments& args, const std::string& src, const std::string& dst) {
  CopyTarget target;
  std::string error;
  if (!openTarget(src, dst, target, error)) return runtimeError(error);
  if (!args.m_trace.empty() && AsyncTaskDiagnostics::startTrace(args.m_trace) != RC_SUCCESS)
    return usage("cannot write the trace to '" + args.m_trace + "'");
  Report report;
  report.m_src = src;
  report.m_dst = target.m_dstRoot;
  report.m_update = args.m_copy.m_update;
  // The clock covers the scan, any requested pause and the finishing of directories as well, so
  // the report's throughput is lower than the rate of the file copies alone.
  const double start = nowSeconds();
  CopyPlan plan;
  plan.m_sync = args.m_copy.m_sync;
  CopyOptions options = args.m_copy;
  sizeDescriptors(options, plan);
  // After sizeDescriptors(), which may have lowered m_files, and before the engine starts: the
  // slots are allocated once, and a later call would not enlarge them.
  TempRegistry::reserve(options.m_files + 1);
  if (!scanTree(target, plan, error)) return runtimeError(error);
  for (const std::string& socket : plan.m_sockets)
    std::cerr << "asynctask-copy: " << textEscape(socket) << ": socket skipped\n";
  if (args.m_pauseAfterScanMs) {
    std::cerr << "asynctask-copy: scan complete, pausing " << args.m_pauseAfterScanMs << " ms" << std::endl;
    // Sleeps in steps of 10 ms so that a signal ends the pause early.
    const double until = nowSeconds() + args.m_pauseAfterScanMs / 1000.0;
    while (!interruptSignal() && nowSeconds() < until) ::usleep(10000);
  }
  makeDirectories(target, plan);
  makeLinks(plan);
  // One flag per node, with the same index in both tables; pinAll() refuses a vector of another
  // length. Directories that were not made or merged are left out. The results can be ignored: on
  // false the table simply goes on taking its mutex in acquire() and release().
  std::vector<bool> ready(plan.m_dirs.size());
  for (size_t i = 0; i < ready.size(); ++i) ready[i] = plan.m_dirs[i].m_ready;
  plan.m_srcDirs.pinAll(ready);
  plan.m_dstDirs.pinAll(ready);

  AsyncTaskDiagnostics::resetFrameProfile();
  AsyncTaskDiagnostics::setFrameProfile(true);
  CopyEngine engine(options);
  Progress progress(args.m_quiet, plan.m_files.size(), plan.m_bytes);
  // Passes on a signal that came during the scan or the pause before any file is started.
  if (interruptSignal()) engine.stop();
  engine.start(plan.m_files, plan.m_srcDirs, plan.m_dstDirs);
  // A first sample right after the start, so that a copy finished before the loop's first turn
  // still reports a figure.
  report.m_trackedPeak = trackedBytes();
  // This thread only polls while the engine works: it passes on a signal, samples memory and
  // updates the progress line. After a signal stop() is called again on every turn, so it has to
  // tolerate repeated calls.
  while (!engine.waitDone(50)) {
    if (interruptSignal()) engine.stop();
    report.m_trackedPeak = std::max(report.m_trackedPeak, trackedBytes());
    progress.update(engine, false);
  }
  progress.update(engine, true);
  AsyncTaskDiagnostics::setFrameProfile(false);
  report.m_topFrames = AsyncTaskDiagnostics::frameProfile(Normal);
  if (report.m_topFrames.size() > 5) report.m_topFrames.resize(5);
  // m_trace in the report stays empty when the trace could not be written, so the report does not
  // point to an incomplete file.
  if (!args.m_trace.empty()) {
    if (AsyncTaskDiagnostics::stopTrace() == RC_SUCCESS)
      report.m_trace = args.m_trace;
    else
      std::cerr << "asynctask-copy: writing the trace to '" << args.m_trace << "' failed\n";
  }
  report.m_totals = engine.totals();
  // Needs the engine's final flags, and must come before finishDirectories() because a new link
  // changes its directory's times.
  makeHardLinks(plan, report.m_totals.m_done);
  finishDirectories(plan);
  // Read after the last step, so a signal that arrives during the hard links or the directories
  // still counts as an interruption.
  report.m_signal = interruptSignal();
  report.m_elapsed = nowSeconds() - start;
  report.m_filesTotal = plan.m_files.size();
  // Copied this late because makeHardLinks() adds to the plan's failures.
  report.m_failures = plan.m_failures;
  report.m_failures.insert(report.m_failures.end(), report.m_totals.m_failures.begin(),
                           report.m_totals.m_failures.end());
  report.m_sockets = plan.m_sockets;
  // Hides the usage() function for the rest of this scope.
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB.
  report.m_residentPeak = u64(usage.ru_maxrss) * 1024;
  printReport(report, args.m_json);
  // An interruption takes precedence over failures: SIGINT, signal 2, gives 130 even when entries
  // failed as well.
  if (report.m_signal) return 128 + report.m_signal;
  return report.m_failures.empty() ? 0 : 1;
}

// A standard descriptor closed by the caller (`2>&-`) would be the number the next open() takes:
// a copy opened as descriptor 2 would receive the progress lines. Each closed one is held by
// /dev/null opened read-only, so that writes to it still fail as they would have.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDONLY);
    // open() returns the lowest free number and the loop goes upwards, so held is normally fd
    // itself and has to stay open. The dup2() covers the case where a lower number was free.
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

// The report is the run's result: one that could not be written (a full disk, a closed or broken
// pipe) makes a successful run fail.
int reportWritten(int status) {
  // Buffered output can fail as late as this flush, so the stream is tested after it. errno is
  // saved before the message to standard error can change it, with EIO in place of a zero, and a
  // status that is already non-zero is kept.
  std::cout.flush();
  if (std::cout) return status;
  const int err = errno;
  std::cerr << "asynctask-copy: cannot write the report: " << std::strerror(err ? err : EIO) << "\n";
  return status == 0 ? 1 : status;
}

}  // namespace

// Picks one of three runs: generate a sample, copy SRC to DST, or the demo when there are no
// arguments. Standard descriptors are held first, before anything else can open a file and get one
// of their numbers.
int main(int argc, char** argv) {
  holdStandardDescriptors();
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
    // Reached only when neither --threads nor the configuration gives a count. The number of cores
    // is kept between 4 and 8: 2 cores give 4, 6 give 6 and 15 give 8. A sysconf() error, -1,
    // gives 4.
    tweaks->set("t_NumThreadsForAsyncOverThread", std::to_string(std::min(8L, std::max(4L, cores))));
  }
  if (args.m_retryWaitMs >= 0)
    tweaks->set("t_executorWithRetriesErrorWaitMs", std::to_string(args.m_retryWaitMs));

  // Handled before the handlers are installed, so a signal ends the generation with its default
  // action.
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
  // Installed before the demo creates its directory: a first signal is then only recorded, and the
  // run still gets to removeTree().
  installInterruptHandlers();
  if (!demo) return reportWritten(copyTree(args, args.m_paths[0], args.m_paths[1]));

  // The embedded demo: a sample tree in a temporary directory, copied with injected read faults.
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp() writes the unique name over the six X in place, so it is given the string's own
  // buffer and root holds the real path afterwards. An empty TMPDIR counts as unset.
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/asynctask-copy.XXXXXX";
  if (!::mkdtemp(&root[0])) {
    std::cerr << "asynctask-copy: cannot create a temporary directory: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::string error;
  std::cerr << "asynctask-copy: generating a sample tree of " << args.m_sample.m_files << " files ("
            << mib(args.m_sample.m_totalBytes) << ") in " << root << "/src\n";
  generateSample(root + "/src", args.m_sample, error);
  // Stands when the generation fails; otherwise copyTree() replaces it. Either way the temporary
  // tree is removed before the status is returned.
  int status = 1;
  if (!error.empty()) {
    std::cerr << "asynctask-copy: " << error << "\n";
  } else {
    std::cerr << "asynctask-copy: copying it to " << root << "/dst with --fail-rate 0.001\n";
    args.m_copy.m_failRate = 0.001;
    status = copyTree(args, root + "/src", root + "/dst");
  }
  removeTree(root);
  return reportWritten(status);
}
