// dying_test_helper abort|crash|hang: makes a scratch folder and starts a
// program, as a test does, prints "started PID FOLDER", then dies the chosen way
// once FOLDER/die exists (hang: until it is killed, as ctest's time-out does).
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
    if (how != "abort" && how != "crash" && how != "hang") {
        fprintf(stderr, "usage: dying_test_helper abort|crash|hang\n");
        return 2;
    }
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    emd::test::TempDir scratch;
    emd::test::writeFile(scratch.path() + "/data/file", "left behind?");
    emd::test::BackgroundProcess started({"sleep", "600"});
    printf("started %d %s\n", static_cast<int>(started.pid()), scratch.path().c_str());
    fflush(stdout);
    // The test looks at what was left so far, then lets it die.
    if (!emd::test::waitUntil([&]() { return access((scratch.path() + "/die").c_str(), F_OK) == 0; },
                              std::chrono::seconds(20))) {
        return 3;
    }
    if (how == "abort") abort();
    if (how == "crash") raise(SIGSEGV);
    for (;;) pause();
}
