// One row of the benchmark table that `make bench` collects from every
// benchmark program: a Markdown row on standard output.
#ifndef BENCH_BENCH_TABLE_H
#define BENCH_BENCH_TABLE_H

#include <cstdio>
#include <string>

namespace emd::bench {

inline void row(const std::string& operation, const std::string& mine, const std::string& reference, double ratio,
                const std::string& goal) {
    printf("| %s | %s | %s | %.2f | %s |\n", operation.c_str(), mine.c_str(), reference.c_str(), ratio, goal.c_str());
    fflush(stdout);
}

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

}  // namespace emd::bench

#endif  // BENCH_BENCH_TABLE_H
