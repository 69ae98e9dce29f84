// Entry point of asynctask_bench: every benchmark of bench/*.cpp, in one binary so that peers are
// measured side by side on the same machine in the same run.
//
// Benchmarks are named "Scenario/Contender[/args...]", for example "Spawn/asynctask/2000000" and
// "Spawn/boost_fiber/2000000". The contenders of one scenario (and argument set) are run
// interleaved, A, B, C, A, B, C, ..., for --rounds=N rounds (default 5), so that a change of the
// machine's load weighs on all of them alike. After each round a line gives every contender's
// figure of that round and its ratio to the round's best; the run ends with a summary of the
// medians:
//   - each contender's figure: items_per_second when the benchmark called SetItemsProcessed, else
//     its user counter "ops_per_s", else iterations per second of real time;
//   - the ratio of that median to the best contender's median (1.00 for the best), and the
//     spread of the rounds (lowest..highest);
//   - the medians of its other counters (for example peak_rss_mib, p50_us, p99_us) beside.
// Scenarios that report the resident set (runner pool, parked tasks, sleepers) run each time in
// a process of their own (the binary started again with --child_figures), so that memory an
// earlier run left with the allocator is not counted for, or hidden from, the next.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One contender in one scenario variant: its figure and counters in every round.
struct ContenderResult {
  std::string m_contender;
  std::string m_unit;  // what the figure counts per second
  bool m_failed = false;
  std::string m_error;
  std::vector<double> m_figures;  // higher is better; one per round
  std::map<std::string, std::vector<double>> m_otherCounters;
};

struct ScenarioResults {
  std::string m_title;  // "Scenario" or "Scenario/args"
  std::vector<ContenderResult> m_contenders;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string formatRate(double value) {
  static const char* const kSuffixes[] = {"", "k", "M", "G", "T"};
  int suffix = 0;
  double scaled = value;
  while (std::fabs(scaled) >= 1000.0 && suffix < 4) {
    scaled /= 1000.0;
    ++suffix;
  }
  std::ostringstream out;
  out << std::fixed << std::setprecision(scaled < 10 ? 3 : (scaled < 100 ? 2 : 1)) << scaled
      << kSuffixes[suffix];
  return out.str();
}

std::string formatCounter(double value) {
  std::ostringstream out;
  if (std::fabs(value) >= 1e6) {
    return formatRate(value);
  }
  out << std::setprecision(4) << value;
  return out.str();
}

std::string formatRatio(double value) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(2) << value;
  return out.str();
}

// "Scenario/Contender/rest" of a benchmark's full name (arguments and run options included).
void splitName(const std::string& name, std::string& title, std::string& contender) {
  const std::size_t first = name.find('/');
  if (first == std::string::npos) {
    title = name;
    contender = "-";
    return;
  }
  const std::size_t second = name.find('/', first + 1);
  contender = name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  title = name.substr(0, first);
  if (second != std::string::npos) title += name.substr(second);
}

// Console output as usual; the rounds of each scenario and at the end the comparison of medians.
class ContenderSummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit ContenderSummaryReporter(OutputOptions options) : benchmark::ConsoleReporter(options) {}

  // The context (machine, load) once, not before every single run.
  bool ReportContext(const Context& context) override {
    if (m_contextShown) return true;
    m_contextShown = true;
    return benchmark::ConsoleReporter::ReportContext(context);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) record(run);
  }

  // Called once by main after the last round, instead of after every run.
  void Finalize() override {}
  void finish() {
    benchmark::ConsoleReporter::Finalize();
    printSummary(GetOutputStream());
  }

  // A run made in a child process (see runInFreshProcess).
  void recordExternal(const std::string& name, double figure, const std::string& unit,
                      const std::map<std::string, double>& counters, const std::string& error) {
    std::string title, contender;
    splitName(name, title, contender);
    ContenderResult& result = resultFor(title, contender);
    std::ostream& out = GetOutputStream();
    out << name << " (own process): ";
    if (!error.empty()) {
      result.m_failed = true;
      result.m_error = error;
      out << "failed: " << error << std::endl;
      return;
    }
    result.m_unit = unit;
    result.m_figures.push_back(figure);
    out << formatRate(figure) << " " << unit;
    for (const auto& counter : counters) {
      result.m_otherCounters[counter.first].push_back(counter.second);
      out << "  " << counter.first << "=" << formatCounter(counter.second);
    }
    out << std::endl;
  }

  // The figures of the latest round of one scenario, each with its ratio to the round's best.
  void printRound(const std::string& title, int round) {
    auto found = m_index.find(title);
    if (found == m_index.end()) return;
    const ScenarioResults& s = m_scenarios[found->second];
    double best = 0;
    for (const ContenderResult& c : s.m_contenders) {
      if (!c.m_failed && !c.m_figures.empty()) best = std::max(best, c.m_figures.back());
    }
    std::ostream& out = GetOutputStream();
    out << "round " << round << " of " << title << ":";
    for (const ContenderResult& c : s.m_contenders) {
      if (c.m_failed || c.m_figures.empty()) {
        out << "  " << c.m_contender << " failed";
        continue;
      }
      out << "  " << c.m_contender << " " << formatRate(c.m_figures.back()) << " ("
          << formatRatio(best > 0 ? c.m_figures.back() / best : 0.0) << ")";
    }
    out << std::endl;
  }

 private:
  ContenderResult& resultFor(const std::string& title, const std::string& contender) {
    auto found = m_index.find(title);
    if (found == m_index.end()) {
      found = m_index.emplace(title, m_scenarios.size()).first;
      m_scenarios.push_back(ScenarioResults());
      m_scenarios.back().m_title = title;
    }
    ScenarioResults& scenarioResults = m_scenarios[found->second];
    for (ContenderResult& c : scenarioResults.m_contenders) {
      if (c.m_contender == contender) return c;
    }
    scenarioResults.m_contenders.push_back(ContenderResult());
    scenarioResults.m_contenders.back().m_contender = contender;
    return scenarioResults.m_contenders.back();
  }

  void record(const Run& run) {
    if (run.run_type == Run::RT_Aggregate) return;
    std::string title, contender;
    splitName(run.benchmark_name(), title, contender);
    ContenderResult* result = &resultFor(title, contender);
    if (run.error_occurred) {
      result->m_failed = true;
      result->m_error = run.error_message;
      return;
    }
    result->m_figures.push_back(figureOf(run, result->m_unit));
    for (const auto& counter : run.counters) {
      if (counter.first == "items_per_second" || counter.first == "ops_per_s") continue;
      result->m_otherCounters[counter.first].push_back(counter.second.value);
    }
  }

 public:
  static double figureOf(const Run& run, std::string& unit) {
    auto items = run.counters.find("items_per_second");
    if (items != run.counters.end()) {
      unit = "items/s";
      return items->second.value;
    }
    auto ops = run.counters.find("ops_per_s");
    if (ops != run.counters.end()) {
      unit = "ops/s";
      return ops->second.value;
    }
    unit = "iter/s";
    if (run.real_accumulated_time <= 0) return 0;
    return static_cast<double>(run.iterations) / run.real_accumulated_time;
  }

 private:
  void printSummary(std::ostream& out) const {
    if (m_scenarios.empty()) return;
    std::size_t width = 9;
    for (const ScenarioResults& s : m_scenarios) {
      for (const ContenderResult& c : s.m_contenders) width = std::max(width, c.m_contender.size());
    }
    out << "\nContenders by scenario: median of the interleaved rounds (ratio = median / best median of "
           "the scenario; rounds = lowest..highest figure)\n";
    for (const ScenarioResults& s : m_scenarios) {
      double best = 0;
      for (const ContenderResult& c : s.m_contenders) {
        if (!c.m_failed) best = std::max(best, median(c.m_figures));
      }
      out << s.m_title << "\n";
      for (const ContenderResult& c : s.m_contenders) {
        out << "  " << std::left << std::setw(static_cast<int>(width)) << c.m_contender << std::right;
        if (c.m_failed) {
          out << "  failed: " << c.m_error << "\n";
          continue;
        }
        const double figure = median(c.m_figures);
        std::ostringstream text;
        text << formatRate(figure) << " " << c.m_unit;
        out << "  " << std::setw(16) << text.str() << "  " << std::setw(6)
            << formatRatio(best > 0 ? figure / best : 0.0) << (best > 0 && figure == best ? " *" : "  ");
        if (!c.m_figures.empty()) {
          out << "  rounds=" << c.m_figures.size() << " ["
              << formatRate(*std::min_element(c.m_figures.begin(), c.m_figures.end())) << ".."
              << formatRate(*std::max_element(c.m_figures.begin(), c.m_figures.end())) << "]";
        }
        for (const auto& counter : c.m_otherCounters) {
          out << "  " << counter.first << "=" << formatCounter(median(counter.second));
        }
        out << "\n";
      }
    }
    out << std::flush;
  }

  bool m_contextShown = false;
  std::vector<ScenarioResults> m_scenarios;  // in the order their first run finished
  std::map<std::string, std::size_t> m_index;
};

// Captures the names --benchmark_list_tests prints, instead of showing them.
class NameCollector : public benchmark::ConsoleReporter {
 public:
  NameCollector() { SetOutputStream(&m_names); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::istringstream in(m_names.str());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

 private:
  std::ostringstream m_names;
};

// In a child process (--child_figures): one line per run on standard output, for the parent.
//   "figure <value> <unit>", "counter <name> <value>", "error <message>", then "end".
class ChildFigureReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate) continue;
      if (run.error_occurred) {
        std::printf("error %s\n", run.error_message.c_str());
        continue;
      }
      std::string unit;
      const double figure = ContenderSummaryReporter::figureOf(run, unit);
      std::printf("figure %.17g %s\n", figure, unit.c_str());
      for (const auto& counter : run.counters) {
        if (counter.first == "items_per_second" || counter.first == "ops_per_s") continue;
        std::printf("counter %s %.17g\n", counter.first.c_str(), counter.second.value);
      }
    }
    std::printf("end\n");
    std::fflush(stdout);
  }
};

// Scenarios whose figures include the resident set: each run is made in a process of its own, so
// that memory one contender (or an earlier round) left with the allocator does not hide what
// the next one needs.
bool needsFreshProcess(const std::string& name) {
  for (const char* prefix : {"RunnerPool/", "ParkedEvent/", "ParkedScale/", "SleepWake/"}) {
    if (name.compare(0, std::strlen(prefix), prefix) == 0) return true;
  }
  return false;
}

std::string anchoredRegex(const std::string& name);

void runInFreshProcess(ContenderSummaryReporter& reporter, const std::string& name) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    reporter.recordExternal(name, 0, "", {}, "cannot find the benchmark executable");
    return;
  }
  self[n] = '\0';
  // Benchmark names hold no single quote, so single quotes protect them from the shell.
  const std::string command = std::string("'") + self +
                              "' --child_figures '--benchmark_filter=" + anchoredRegex(name) +
                              "' 2>/dev/null";
  FILE* child = ::popen(command.c_str(), "r");
  if (!child) {
    reporter.recordExternal(name, 0, "", {}, "cannot start a child process");
    return;
  }
  double figure = 0;
  std::string unit, error = "no figure from the child process";
  std::map<std::string, double> counters;
  char line[1024];
  while (std::fgets(line, sizeof(line), child)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "figure") {
      in >> figure >> unit;
      error.clear();
    } else if (kind == "counter") {
      std::string counter;
      double value = 0;
      in >> counter >> value;
      counters[counter] = value;
    } else if (kind == "error") {
      std::getline(in, error);
    }
  }
  ::pclose(child);
  reporter.recordExternal(name, figure, unit, counters, error);
}

std::string anchoredRegex(const std::string& name) {
  std::string out = "^";
  for (char c : name) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += c;
  }
  return out + "$";
}

// Sets a flag of the benchmark library as if it had been given on the command line.
void setBenchmarkFlag(const std::string& flag) {
  std::string program = "asynctask_bench";
  std::string arg = flag;
  char* argv[] = {&program[0], &arg[0], nullptr};
  int argc = 2;
  benchmark::Initialize(&argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  // --rounds=N is ours; everything else goes to the benchmark library.
  int rounds = 5;
  bool listOnly = false;
  bool childFigures = false;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--benchmark_list_tests", 22) == 0) listOnly = true;
    if (i > 0 && std::strcmp(argv[i], "--child_figures") == 0) {
      childFigures = true;
    } else if (i > 0 && std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restCount = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;

  if (childFigures) {
    ChildFigureReporter child;
    benchmark::RunSpecifiedBenchmarks(&child);
    benchmark::Shutdown();
    return 0;
  }

  // The benchmarks the filter selects, in registration order, grouped by scenario variant.
  const std::string filter = benchmark::GetBenchmarkFilter();
  std::vector<std::string> names;
  {
    NameCollector collector;
    setBenchmarkFlag("--benchmark_list_tests=true");
    benchmark::RunSpecifiedBenchmarks(&collector, filter);
    setBenchmarkFlag("--benchmark_list_tests=false");
    names = collector.names();
  }
  if (listOnly) {
    for (const std::string& name : names) std::printf("%s\n", name.c_str());
    return 0;
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const std::string& name : names) {
    std::string title, contender;
    splitName(name, title, contender);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == title; });
    if (it == groups.end()) {
      groups.emplace_back(title, std::vector<std::string>());
      it = groups.end() - 1;
    }
    it->second.push_back(name);
  }

  const bool color = isatty(fileno(stdout)) != 0;
  ContenderSummaryReporter reporter(color ? benchmark::ConsoleReporter::OO_ColorTabular
                                          : benchmark::ConsoleReporter::OO_Tabular);
  for (const auto& group : groups) {
    for (int round = 1; round <= rounds; ++round) {
      for (const std::string& name : group.second) {
        if (needsFreshProcess(name)) {
          runInFreshProcess(reporter, name);
        } else {
          benchmark::RunSpecifiedBenchmarks(&reporter, anchoredRegex(name));
        }
      }
      if (group.second.size() > 1) reporter.printRound(group.first, round);
    }
  }
  reporter.finish();
  benchmark::Shutdown();
  return 0;
}
