// Wall time of one run of each command-line tool against spawning /bin/true.
// Prints the ratios at the end (goal: <= 1.5). The floor of a tool that logs
// is an empty program linked with liblog as the tool is: the start its
// logging costs on this host.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchTable.h"
#include "TestSupport.h"

extern char** environ;

namespace {

// Runs argv with its output discarded, as a factory script would; a run that
// cannot start or does not exit with 0 aborts the benchmark, so a broken tool
// never looks fast.
void spawnAndWait(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int status = -1;
    const bool started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
    if (started) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (started && WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    fprintf(stderr, "tools_bench: %s did not run to a clean exit\n", argv[0].c_str());
    abort();
}

void BM_Spawn(benchmark::State& state, std::vector<std::string> argv) {
    for (auto _ : state) spawnAndWait(argv);
}

}  // namespace

int main(int argc, char** argv) {
    emd::bench::initializeInterleaved(argc, argv);
    emd::test::ScopedRoot root;  // a fresh record for pvx_product_info
    const std::string bin = emd::test::binDir();
    spawnAndWait({bin + "/pvx_product_info", "readNLog", "0", "16"});  // creates the record
    benchmark::RegisterBenchmark("true", BM_Spawn, std::vector<std::string>{"/bin/true"})->UseRealTime();
    benchmark::RegisterBenchmark("logging_tool_start", BM_Spawn,
                                 std::vector<std::string>{bin + "/emd_bench_logging_tool_start"})->UseRealTime();
    benchmark::RegisterBenchmark("pvx_product_info_readNLog", BM_Spawn,
                                 std::vector<std::string>{bin + "/pvx_product_info", "readNLog", "0", "16"})->UseRealTime();
    benchmark::RegisterBenchmark("nfc_factory_test_0", BM_Spawn, std::vector<std::string>{bin + "/nfc_factory_test", "0"})
        ->UseRealTime();
    emd::bench::Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double reference = reporter.time("true/real_time");
    const double loggingStart = reporter.time("logging_tool_start/real_time");
    // floor: the start of a program linked as the tool is, when it logs.
    const struct {
        const char *name, *command;
        bool logs;
    } tools[] = {{"pvx_product_info_readNLog", "pvx_product_info readNLog 0 16", true},
                 {"nfc_factory_test_0", "nfc_factory_test 0", false}};
    for (const auto& tool : tools) {
        const double mine = reporter.time(std::string(tool.name) + "/real_time");
        const std::string operation = std::string("one run of ") + tool.command;
        const std::string referenceText = "/bin/true " + emd::bench::micros(reference / 1e3);
        if (!tool.logs) {
            emd::bench::row(operation, emd::bench::micros(mine / 1e3), referenceText, mine / reference, "<= 1.5");
            continue;
        }
        emd::bench::rowWithFloor(operation, emd::bench::micros(mine / 1e3), referenceText, mine / reference,
                                 emd::bench::micros(loggingStart / 1e3) + ": an empty program linked with liblog",
                                 mine / loggingStart, "<= 1.5; floor <= 1.2");
    }
    return 0;
}
