// A test process that dies (abort, crash, killed as by ctest's time-out)
// leaves nothing behind: the programs it started end and its scratch folders go.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Reaper.h"
#include "TestSupport.h"

namespace emd::test {
namespace {

struct Death {
    const char* how;
    bool killedFromOutside;
};

void PrintTo(const Death& death, std::ostream* out) { *out << death.how; }

class ATestThatDies : public ::testing::TestWithParam<Death> {};

TEST_P(ATestThatDies, LeavesNoProgramAndNoScratchFolderBehind) {
    TempDir here;
    const std::string output = here.path() + "/helper.out";
    BackgroundProcess helper({binDir() + "/dying_test_helper", GetParam().how}, {}, "", output);
    pid_t started = -1;
    std::string scratch;
    ASSERT_TRUE(waitUntil([&]() {
        const std::string text = readFile(output);
        const size_t at = text.find("started ");
        std::istringstream line(at == std::string::npos ? "" : text.substr(at + strlen("started ")));
        return static_cast<bool>(line >> started >> scratch);
    })) << readFile(output);
    ASSERT_GT(started, 1);
    ASSERT_EQ(access((scratch + "/data/file").c_str(), F_OK), 0);
    ASSERT_FALSE(reaper::processEnded(started));
    writeFile(scratch + "/die", "");
    if (GetParam().killedFromOutside) {
        helper.stop(SIGKILL);
    } else {
        ASSERT_TRUE(waitUntil([&]() { return !helper.running(); }));
    }
    const bool startedEnded = waitUntil([&]() { return reaper::processEnded(started); });
    if (!startedEnded) kill(started, SIGKILL);
    EXPECT_TRUE(startedEnded) << "the program the dead test started runs on";
    EXPECT_TRUE(waitUntil([&]() { return access(scratch.c_str(), F_OK) != 0; })) << scratch << " is left";
    // A copy of the test forked before it died outlives it (a helper serving
    // in a process of its own): it must not hold the clean-up off.
    const size_t forkedAt = readFile(output).find("forked ");
    if (forkedAt != std::string::npos) kill(atoi(readFile(output).c_str() + forkedAt + strlen("forked ")), SIGKILL);
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

INSTANTIATE_TEST_SUITE_P(Deaths, ATestThatDies,
                         ::testing::Values(Death{"abort", false}, Death{"crash", false}, Death{"hang", true},
                                           Death{"abort-beside-a-fork", false}),
                         [](const auto& info) {
                             std::string name = info.param.how;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace emd::test
