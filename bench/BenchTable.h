// One row of the benchmark table that `make bench` collects from every
// benchmark program: a Markdown row on standard output.
#ifndef BENCH_BENCH_TABLE_H
#define BENCH_BENCH_TABLE_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace emd::bench {

// Columns: operation, this project, reference, ratio to it, the floor (what
// the operation's contract alone costs here, measured in the same run: the
// raw I/O, the bare calls it needs and the log lines it must write, through
// the same log sink), the ratio to the floor, the goal.
inline void row(const std::string& operation, const std::string& mine, const std::string& reference, double ratio,
                const std::string& goal) {
    printf("| %s | %s | %s | %.2f | - | - | %s |\n", operation.c_str(), mine.c_str(), reference.c_str(), ratio,
           goal.c_str());
    fflush(stdout);
}

inline void rowWithFloor(const std::string& operation, const std::string& mine, const std::string& reference,
                         double ratio, const std::string& floor, double floorRatio, const std::string& goal) {
    printf("| %s | %s | %s | %.2f | %s | %.2f | %s |\n", operation.c_str(), mine.c_str(), reference.c_str(), ratio,
           floor.c_str(), floorRatio, goal.c_str());
    fflush(stdout);
}

// The goal of every service operation against its floor.
constexpr char kFloorGoal[] = "floor <= 1.2";

inline std::string micros(double us) {
    char text[32];
    snprintf(text, sizeof(text), "%.1f us", us);
    return text;
}

inline std::string rate(double perSecond, const char* unit) {
    char text[32];
    snprintf(text, sizeof(text), "%.0f %s", perSecond, unit);
    return text;
}

// Keeps each run's real time (in the run's time unit) and its items per
// second, for the ratios a program prints after its runs.
class Reporter : public benchmark::ConsoleReporter {
  public:
    Reporter() : ConsoleReporter(OO_Tabular) {}  // no colour codes in the rows
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            mTime[run.benchmark_name()] = run.GetAdjustedRealTime();
            auto items = run.counters.find("items_per_second");
            if (items != run.counters.end()) mRate[run.benchmark_name()] = items->second;
        }
    }
    double time(const std::string& name) const { return mTime.at(name); }
    double rate(const std::string& name) const { return mRate.at(name); }

  private:
    std::map<std::string, double> mTime;
    std::map<std::string, double> mRate;
};

}  // namespace emd::bench

#endif  // BENCH_BENCH_TABLE_H
