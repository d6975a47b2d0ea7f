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

// Rounds of every benchmark a program registers, run interleaved in random
// order, so that load from elsewhere on the machine falls on every side
// rather than on whichever ran in a busy moment.
constexpr int kInterleavedRounds = 5;

// Initializes the library with interleaved rounds ahead of the caller's flags
// (which still win). argv's strings outlive the run, as main's do.
inline void initializeInterleaved(int argc, char** argv) {
    static std::string repetitions = "--benchmark_repetitions=" + std::to_string(kInterleavedRounds);
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    static std::vector<char*> args;
    args = {argv[0], interleaving, repetitions.data()};
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
}

// Keeps each benchmark's best round: its least real time (in the run's time
// unit) and its highest items per second, for the ratios a program prints
// after its runs. Aggregates over rounds carry names of their own.
class Reporter : public benchmark::ConsoleReporter {
  public:
    Reporter() : ConsoleReporter(OO_Tabular) {}  // no colour codes in the rows
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            const double time = run.GetAdjustedRealTime();
            if (mTime.count(name) == 0 || time < mTime[name]) mTime[name] = time;
            auto items = run.counters.find("items_per_second");
            if (items != run.counters.end() && (mRate.count(name) == 0 || items->second > mRate[name])) {
                mRate[name] = items->second;
            }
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
