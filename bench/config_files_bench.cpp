// The modem configuration listing and the GNSS file read against their raw
// cost: readdir of the same entries plus opening and seeking the listed
// files; one read() of the file into a reused buffer. The log goes to a
// discarding logger. Prints the ratios at the end (goal: <= 1.5), and the
// ratio to each one's floor: the raw I/O its answer needs (for the read, into
// a new buffer, since the answer is a vector of its own) and the log lines the
// operation must write (counted once, each at the cost of a line through the
// same discarding logger).
// Every measured answer is checked: a wrong one aborts the run, so a broken
// path never looks fast.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "MnlConfigFile.h"
#include "ModuleMcfGetFileList.h"
#include "BenchTable.h"
#include "LogCost.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

constexpr int kEntries = 10000;
constexpr int kListedEvery = 100;
constexpr size_t kConfigSize = 4u << 20;

std::string gListRoot;  // host path of the listed directory
std::string gConfigPath;
size_t gListLength = 0;  // the listing's text length, from the entries made

void check(bool good, const char* what) {
    if (good) return;
    fprintf(stderr, "config_files_bench: wrong answer: %s\n", what);
    abort();
}

void BM_RawListing(benchmark::State& state) {
    for (auto _ : state) {
        DIR* directory = opendir(gListRoot.c_str());
        size_t listed = 0;
        while (const dirent* entry = readdir(directory)) {
            const size_t length = strlen(entry->d_name);
            if (entry->d_type == DT_REG && length > 3 && strcmp(entry->d_name + length - 3, "bin") == 0) {
                FILE* file = fopen((gListRoot + "/" + entry->d_name).c_str(), "r");
                fseek(file, 0, SEEK_END);
                listed += static_cast<size_t>(ftell(file));
                fclose(file);
            }
        }
        closedir(directory);
        check(listed == kEntries / kListedEvery, "raw listing size sum");
        benchmark::DoNotOptimize(listed);
    }
}

void BM_Listing(benchmark::State& state) {
    std::vector<char> list(ModuleMcfGetFileList::kListSize);
    for (auto _ : state) {
        list[0] = '\0';
        ModuleMcfGetFileList::searchdir("/list", list.data());
        check(strlen(list.data()) == gListLength, "listing text length");
        benchmark::DoNotOptimize(list.data());
    }
}

void BM_RawRead(benchmark::State& state) {
    std::vector<uint8_t> buffer(kConfigSize);
    for (auto _ : state) {
        const int fd = open(gConfigPath.c_str(), O_RDONLY);
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        close(fd);
        check(got == static_cast<ssize_t>(kConfigSize), "raw read size");
        benchmark::DoNotOptimize(got);
    }
}

// What the operation's answer needs at least: the file read whole into a new
// buffer of its size (the answer is a vector of its own).
void BM_RawReadIntoNewBuffer(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = open(gConfigPath.c_str(), O_RDONLY);
        const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kConfigSize]);
        const ssize_t got = read(fd, buffer.get(), kConfigSize);
        close(fd);
        check(got == static_cast<ssize_t>(kConfigSize), "raw read size");
        benchmark::DoNotOptimize(buffer.get());
    }
}

void BM_ReadMnlConfig(benchmark::State& state) {
    for (auto _ : state) {
        const emd::config_files::FileBytes content = emd::config_files::readMnlConfig({0});
        check(content.size() == kConfigSize && content.front() == 'c' && content.back() == 'c', "readMnlConfigFile content");
        benchmark::DoNotOptimize(content.data());
    }
}

BENCHMARK(BM_RawListing);
BENCHMARK(BM_Listing);
BENCHMARK(BM_RawRead);
BENCHMARK(BM_RawReadIntoNewBuffer);
BENCHMARK(BM_ReadMnlConfig);

// The log lines one call writes: their count and mean message length.
struct LogLoad {
    double lines;
    size_t payload;
};

LogLoad logLoad(const std::function<void()>& call) {
    emd::test::LogCapture capture;
    call();
    const std::vector<emd::test::LogLine> lines = capture.lines();
    size_t bytes = 0;
    for (const emd::test::LogLine& line : lines) bytes += line.message.size();
    return {static_cast<double>(lines.size()), lines.empty() ? 0 : bytes / lines.size()};
}

}  // namespace

int main(int argc, char** argv) {
    emd::bench::initializeInterleaved(argc, argv);
    emd::test::ScopedRoot root;
    gListRoot = root.path() + "/list";
    for (int i = 0; i < kEntries; ++i) {
        const bool listed = i % kListedEvery == 0;
        const std::string name = "entry" + std::to_string(i) + (listed ? ".bin" : ".txt");
        emd::test::writeFile(gListRoot + "/" + name, "x");
        if (listed) gListLength += ("/list/" + name + ":1;").size();
    }
    gConfigPath = root.path() + emd::config_files::kDataMnlConfig;
    emd::test::writeFile(gConfigPath, std::string(kConfigSize, 'c'));
    const LogLoad listingLog = logLoad([]() {
        std::vector<char> list(ModuleMcfGetFileList::kListSize);
        ModuleMcfGetFileList::searchdir("/list", list.data());
    });
    const LogLoad readLog = logLoad([]() { (void)emd::config_files::readMnlConfig({0}); });
    emd::test::discardLog();
    const double listingLineCost = emd::bench::logLineMicros(ANDROID_LOG_INFO, "EM/HIDL/McfConfig", listingLog.payload);
    const double readLineCost = emd::bench::logLineMicros(ANDROID_LOG_ERROR, "em_hidl", readLog.payload);

    emd::bench::Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // floorIo: the I/O the operation's answer needs (for the read, into a new
    // buffer: the answer is a vector of its own).
    const struct {
        const char *mine, *raw, *operation, *reference, *floorIo, *floorIoText;
        LogLoad log;
        double lineCost;
    } pairs[] = {{"BM_Listing", "BM_RawListing", "modem listing, 10,000 entries", "readdir + open/seek of listed files",
                  "BM_RawListing", "the raw I/O", listingLog, listingLineCost},
                 {"BM_ReadMnlConfig", "BM_RawRead", "readMnlConfigFile, 4 MiB", "one read() into a reused buffer",
                  "BM_RawReadIntoNewBuffer", "one read() into a new buffer", readLog, readLineCost}};
    for (const auto& p : pairs) {
        const double a = reporter.time(p.mine), b = reporter.time(p.raw);
        const double floor = reporter.time(p.floorIo) / 1e3 + p.log.lines * p.lineCost;
        char floorText[160];
        snprintf(floorText, sizeof(floorText), "%s: %s + %.0f log lines x %.3f us", emd::bench::micros(floor).c_str(),
                 p.floorIoText, p.log.lines, p.lineCost);
        emd::bench::rowWithFloor(p.operation, emd::bench::micros(a / 1e3),
                                 std::string(p.reference) + " " + emd::bench::micros(b / 1e3), a / b, floorText,
                                 a / 1e3 / floor, std::string(emd::bench::kFloorGoal) + "; reference <= 1.5");
    }
    return 0;
}
