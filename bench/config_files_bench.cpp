// The modem configuration listing and the GNSS file read against their raw
// cost: readdir of the same entries plus opening and seeking the listed
// files; one read() of the file. The log goes to a discarding logger.
// Prints the ratios at the end (goal: <= 1.5).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "MnlConfigFile.h"
#include "ModuleMcfGetFileList.h"
#include "BenchTable.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

constexpr int kEntries = 10000;
constexpr int kListedEvery = 100;
constexpr size_t kConfigSize = 4u << 20;

std::string gListRoot;  // host path of the listed directory
std::string gConfigPath;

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
        benchmark::DoNotOptimize(listed);
    }
}

void BM_Listing(benchmark::State& state) {
    std::vector<char> list(ModuleMcfGetFileList::kListSize);
    for (auto _ : state) {
        list[0] = '\0';
        ModuleMcfGetFileList::searchdir("/list", list.data());
        benchmark::DoNotOptimize(list.data());
    }
}

void BM_RawRead(benchmark::State& state) {
    std::vector<uint8_t> buffer(kConfigSize);
    for (auto _ : state) {
        const int fd = open(gConfigPath.c_str(), O_RDONLY);
        benchmark::DoNotOptimize(read(fd, buffer.data(), buffer.size()));
        close(fd);
    }
}

void BM_ReadMnlConfig(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(emd::config_files::readMnlConfig({0}).size());
}

BENCHMARK(BM_RawListing);
BENCHMARK(BM_Listing);
BENCHMARK(BM_RawRead);
BENCHMARK(BM_ReadMnlConfig);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    emd::test::ScopedRoot root;
    gListRoot = root.path() + "/list";
    for (int i = 0; i < kEntries; ++i) {
        const bool listed = i % kListedEvery == 0;
        emd::test::writeFile(gListRoot + "/entry" + std::to_string(i) + (listed ? ".bin" : ".txt"), "x");
    }
    gConfigPath = root.path() + emd::config_files::kDataMnlConfig;
    emd::test::writeFile(gConfigPath, std::string(kConfigSize, 'c'));
    emd::test::discardLog();

    emd::bench::Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const struct {
        const char *mine, *raw, *operation, *reference;
    } pairs[] = {{"BM_Listing", "BM_RawListing", "modem listing, 10,000 entries", "readdir + open/seek of listed files"},
                 {"BM_ReadMnlConfig", "BM_RawRead", "readMnlConfigFile, 4 MiB", "one read()"}};
    for (const auto& p : pairs) {
        const double a = reporter.time(p.mine), b = reporter.time(p.raw);
        emd::bench::row(p.operation, emd::bench::micros(a / 1e3), std::string(p.reference) + " " + emd::bench::micros(b / 1e3),
                        a / b, "<= 1.5");
    }
    return 0;
}
