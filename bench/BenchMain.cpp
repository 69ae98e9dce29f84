// Entry point of asynctask_bench: every benchmark of bench/*.cpp, in one binary so that peers are
// measured side by side on the same machine in the same run.
//
// Benchmarks are named "Scenario/Contender[/args...]", for example "TaskSwitch/asynctask/64" and
// "TaskSwitch/boost_fiber/64". Besides the usual console lines, the run ends with a summary that
// puts the contenders of each scenario (and argument set) next to each other:
//   - each contender's figure: items_per_second when the benchmark called SetItemsProcessed, else
//     its user counter "ops_per_s", else iterations per second of real time;
//   - the ratio of that figure to the best contender of the scenario (1.00 for the best);
//   - its other counters (for example bytes_per_task, p50_us, p99_us) beside.
// With --benchmark_repetitions the mean of the repetitions is used.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One line of the summary: a contender's figure in one scenario variant.
struct ContenderResult {
  std::string m_contender;
  std::string m_unit;   // what the figure counts per second
  double m_figure = 0;  // higher is better
  bool m_failed = false;
  std::string m_error;
  std::map<std::string, double> m_otherCounters;
  // Figures of the individual repetitions, when no mean aggregate is reported.
  std::vector<double> m_repetitionFigures;
  bool m_haveMean = false;
};

struct ScenarioResults {
  std::string m_title;  // "Scenario" or "Scenario/args"
  std::vector<ContenderResult> m_contenders;
};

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

// Console output as usual, and at the end the per-scenario comparison of the contenders.
class ContenderSummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit ContenderSummaryReporter(OutputOptions options) : benchmark::ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) record(run);
  }

  void Finalize() override {
    benchmark::ConsoleReporter::Finalize();
    printSummary(GetOutputStream());
  }

 private:
  void record(const Run& run) {
    if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") return;
    std::string scenario, contender, variant;
    splitName(run.run_name, scenario, contender, variant);
    const std::string title = variant.empty() ? scenario : scenario + "/" + variant;

    auto found = m_index.find(title);
    if (found == m_index.end()) {
      found = m_index.emplace(title, m_scenarios.size()).first;
      m_scenarios.push_back(ScenarioResults());
      m_scenarios.back().m_title = title;
    }
    ScenarioResults& scenarioResults = m_scenarios[found->second];
    ContenderResult* result = nullptr;
    for (ContenderResult& c : scenarioResults.m_contenders) {
      if (c.m_contender == contender) result = &c;
    }
    if (!result) {
      scenarioResults.m_contenders.push_back(ContenderResult());
      result = &scenarioResults.m_contenders.back();
      result->m_contender = contender;
    }

    if (run.error_occurred) {
      result->m_failed = true;
      result->m_error = run.error_message;
      return;
    }
    std::string unit;
    const double figure = figureOf(run, unit);
    result->m_unit = unit;
    result->m_otherCounters.clear();
    for (const auto& counter : run.counters) {
      if (counter.first == "items_per_second" || counter.first == "ops_per_s") continue;
      result->m_otherCounters[counter.first] = counter.second.value;
    }
    if (run.run_type == Run::RT_Aggregate) {
      result->m_figure = figure;
      result->m_haveMean = true;
    } else if (!result->m_haveMean) {
      result->m_repetitionFigures.push_back(figure);
      double sum = 0;
      for (double f : result->m_repetitionFigures) sum += f;
      result->m_figure = sum / static_cast<double>(result->m_repetitionFigures.size());
    }
  }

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

  // "Scenario/Contender/rest" of the registered name, plus the arguments and run options.
  static void splitName(const benchmark::BenchmarkName& name, std::string& scenario, std::string& contender,
                        std::string& variant) {
    const std::string& function = name.function_name;
    const std::size_t first = function.find('/');
    std::vector<std::string> parts;
    if (first == std::string::npos) {
      scenario = function;
      contender = "-";
    } else {
      scenario = function.substr(0, first);
      const std::size_t second = function.find('/', first + 1);
      contender =
          function.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
      if (second != std::string::npos) parts.push_back(function.substr(second + 1));
    }
    for (const std::string* part : {&name.args, &name.min_time, &name.min_warmup_time, &name.iterations,
                                    &name.repetitions, &name.time_type, &name.threads}) {
      if (!part->empty()) parts.push_back(*part);
    }
    variant.clear();
    for (const std::string& part : parts) {
      if (!variant.empty()) variant += "/";
      variant += part;
    }
  }

  void printSummary(std::ostream& out) const {
    if (m_scenarios.empty()) return;
    std::size_t width = 9;
    for (const ScenarioResults& s : m_scenarios) {
      for (const ContenderResult& c : s.m_contenders) width = std::max(width, c.m_contender.size());
    }
    out << "\nContenders by scenario (ratio = figure / best figure of the scenario; vs_fiber = figure / "
           "boost_fiber's figure, where it ran)\n";
    for (const ScenarioResults& s : m_scenarios) {
      double best = 0;
      double fiber = 0;
      for (const ContenderResult& c : s.m_contenders) {
        if (!c.m_failed) best = std::max(best, c.m_figure);
        if (!c.m_failed && c.m_contender == "boost_fiber") fiber = c.m_figure;
      }
      out << s.m_title << "\n";
      for (const ContenderResult& c : s.m_contenders) {
        out << "  " << std::left << std::setw(static_cast<int>(width)) << c.m_contender << std::right;
        if (c.m_failed) {
          out << "  failed: " << c.m_error << "\n";
          continue;
        }
        std::ostringstream figure;
        figure << formatRate(c.m_figure) << " " << c.m_unit;
        std::ostringstream ratio;
        ratio << std::fixed << std::setprecision(2) << (best > 0 ? c.m_figure / best : 0.0);
        out << "  " << std::setw(16) << figure.str() << "  " << std::setw(6) << ratio.str()
            << (best > 0 && c.m_figure == best ? " *" : "  ");
        if (fiber > 0) {
          std::ostringstream vsFiber;
          vsFiber << std::fixed << std::setprecision(2) << c.m_figure / fiber;
          out << "  vs_fiber=" << vsFiber.str();
        }
        for (const auto& counter : c.m_otherCounters) {
          out << "  " << counter.first << "=" << formatCounter(counter.second);
        }
        out << "\n";
      }
    }
    out << std::flush;
  }

  std::vector<ScenarioResults> m_scenarios;  // in the order their first run finished
  std::map<std::string, std::size_t> m_index;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const bool color = isatty(fileno(stdout)) != 0;
  ContenderSummaryReporter reporter(color ? benchmark::ConsoleReporter::OO_ColorTabular
                                          : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
