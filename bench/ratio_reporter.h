#pragma once

// Runs the registered benchmarks and, after the usual table, prints each benchmark's median real
// time per iteration divided by its baseline's from the same run. On a shared, noisy machine the
// ratio holds where the absolute figures drift.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

// Names as given to Benchmark::Name. One subject iteration does `units` times the work of one
// baseline iteration (a chain of round trips against a single one, say).
struct Comparison {
    std::string subject;
    std::string baseline;
    double units = 1;
};

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    explicit RatioReporter(std::vector<Comparison> comparisons)
        : benchmark::ConsoleReporter(OO_None), comparisons_(std::move(comparisons)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) {
                continue;
            }
            seconds_[run.run_name.function_name].push_back(
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit));
        }
    }

    void Finalize() override {
        benchmark::ConsoleReporter::Finalize();
        std::printf("\nRatios (median real time per unit of work, subject / baseline):\n");
        for (const Comparison& c : comparisons_) {
            const double subject = median(c.subject) / c.units;
            const double baseline = median(c.baseline);
            if (subject <= 0 || baseline <= 0) {
                std::printf("  %-28s / %-28s  (not run)\n", c.subject.c_str(), c.baseline.c_str());
                continue;
            }
            std::printf("  %-28s / %-28s  %6.2fx  (%.3g s / %.3g s)\n", c.subject.c_str(),
                        c.baseline.c_str(), subject / baseline, subject, baseline);
        }
        std::fflush(stdout);
    }

  private:
    double median(const std::string& name) {
        auto found = seconds_.find(name);
        if (found == seconds_.end() || found->second.empty()) return 0;
        std::vector<double>& v = found->second;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    std::vector<Comparison> comparisons_;
    std::map<std::string, std::vector<double>> seconds_;
};

// Like BENCHMARK_MAIN, with the ratio table at the end of console output. Another output format
// asked for on the command line gets the library's own reporter and no ratios.
inline int runWithRatios(int argc, char** argv, std::vector<Comparison> comparisons) {
    bool console = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        constexpr std::string_view format = "--benchmark_format=";
        if (arg.substr(0, format.size()) == format && arg.substr(format.size()) != "console") {
            console = false;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (console) {
        RatioReporter reporter(std::move(comparisons));
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
