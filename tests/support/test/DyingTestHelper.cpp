// dying_test_helper abort|crash|hang|abort-beside-a-fork: makes a scratch
// folder and starts a program, as a test does, prints "started PID FOLDER",
// then dies the chosen way once FOLDER/die exists (hang: until it is killed,
// as ctest's time-out does). abort-beside-a-fork first forks a copy of itself
// that outlives it, as a test's helper serving in a process of its own does,
// and prints "forked PID".
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TestSupport.h"

int main(int argc, char** argv) {
    const std::string how = argc == 2 ? argv[1] : "";
    if (how != "abort" && how != "crash" && how != "hang" && how != "abort-beside-a-fork") {
        fprintf(stderr, "usage: dying_test_helper abort|crash|hang|abort-beside-a-fork\n");
        return 2;
    }
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    emd::test::TempDir scratch;
    emd::test::writeFile(scratch.path() + "/data/file", "left behind?");
    emd::test::BackgroundProcess started({"sleep", "600"});
    printf("started %d %s\n", static_cast<int>(started.pid()), scratch.path().c_str());
    fflush(stdout);
    if (how == "abort-beside-a-fork") {
        const pid_t copy = fork();
        if (copy == 0) {
            for (;;) pause();
        }
        printf("forked %d\n", static_cast<int>(copy));
        fflush(stdout);
    }
    // The test looks at what was left so far, then lets it die.
    if (!emd::test::waitUntil([&]() { return access((scratch.path() + "/die").c_str(), F_OK) == 0; },
                              std::chrono::seconds(20))) {
        return 3;
    }
    if (how == "abort" || how == "abort-beside-a-fork") abort();
    if (how == "crash") raise(SIGSEGV);
    for (;;) pause();
}
