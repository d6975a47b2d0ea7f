// What one log line costs through a log sink, for the floors of the service's
// operations: their log lines are part of their contract.
#ifndef BENCH_LOG_COST_H
#define BENCH_LOG_COST_H

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include <android/log.h>

#include <emd_base/UniqueFd.h>

namespace emd::bench {

constexpr int kLogLinesMeasured = 20000;

// While alive, this process's standard error goes to a file of its own, as
// the service's does under the test harness (the host's liblog writes each
// line to standard error).
class StderrToFile {
  public:
    explicit StderrToFile(const std::string& path)
        : mSaved(dup(STDERR_FILENO)), mFile(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
        if (mFile.get() >= 0) dup2(mFile.get(), STDERR_FILENO);
    }
    ~StderrToFile() {
        if (mSaved.get() >= 0) dup2(mSaved.get(), STDERR_FILENO);
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

  private:
    UniqueFd mSaved;
    UniqueFd mFile;
};

// Microseconds per line of payload bytes at priority under tag, through the
// logger and the minimum priority in force in this process (a line below
// that priority costs only its check); the best of three runs.
inline double logLineMicros(int priority, const char* tag, size_t payload) {
    const std::string text(payload, 'x');
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kLogLinesMeasured; ++i) __android_log_print(priority, tag, "%s", text.c_str());
        const double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, took / kLogLinesMeasured);
    }
    return best;
}

// The same through the service's sink: every priority shown (the service
// lowers liblog's minimum to debug at start), standard error sent to a file
// under dir.
inline double serviceLogLineMicros(const std::string& dir, int priority, const char* tag, size_t payload) {
    const int previous = __android_log_get_minimum_priority();
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
    double cost = 0;
    {
        const StderrToFile redirected(dir + "/log-cost.log");
        cost = logLineMicros(priority, tag, payload);
    }
    __android_log_set_minimum_priority(previous);
    return cost;
}

}  // namespace emd::bench

#endif  // BENCH_LOG_COST_H
