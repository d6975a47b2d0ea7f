// What the runtime adds to a plain client, a process that exports nothing
// and registers no service: its calls go on each calling thread's own
// connection, as a bare sd-bus client makes them, and it has no call pool
// (no threads, no descriptors of the pool's). Each case runs in a child
// forked from this process, which never uses the runtime itself, so that the
// child's first call is its process's first use of the runtime.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <hidl/DBusTransport.h>

#include "TestSupport.h"

namespace emd::test {
namespace {

constexpr int kChildTimeoutMs = 10000;
constexpr char kAbsentService[] = "emd.test.plain.Absent";

long entriesOf(const char* directory) {
    long count = 0;
    if (DIR* dir = opendir(directory)) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

// What a thread's first call adds to its process.
struct Added {
    long descriptors = 0;
    long threads = 0;
};

Added addedByAFirstCall() {
    const long descriptors = entriesOf("/proc/self/fd");
    const long threads = entriesOf("/proc/self/task");
    ::android::hardware::details::isServiceRegistered(kAbsentService);
    return {entriesOf("/proc/self/fd") - descriptors, entriesOf("/proc/self/task") - threads};
}

// Forks a plain client that makes its first call on its main thread, then
// one on another thread, and reports what each added; false when it did not
// report in time.
bool measurePlainClient(Added* first, Added* another) {
    int report[2];
    if (pipe(report) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        Added added[2];
        added[0] = addedByAFirstCall();
        std::thread([&added]() { added[1] = addedByAFirstCall(); }).join();
        _exit(write(report[1], added, sizeof(added)) == static_cast<ssize_t>(sizeof(added)) ? 0 : 1);
    }
    close(report[1]);
    Added added[2];
    pollfd wait = {report[0], POLLIN, 0};
    const bool reported = pid > 0 && poll(&wait, 1, kChildTimeoutMs) == 1 &&
                          read(report[0], added, sizeof(added)) == static_cast<ssize_t>(sizeof(added));
    close(report[0]);
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    *first = added[0];
    *another = added[1];
    return reported;
}

class APlainClient : public ::testing::Test {
  protected:
    TempDir mDir;
    PrivateBus mBus{mDir.path()};
};

TEST_F(APlainClient, HasForItsFirstCallOnlyWhatAnyThreadsFirstCallOpens) {
    Added first;
    Added another;
    ASSERT_TRUE(measurePlainClient(&first, &another));
    EXPECT_GT(another.descriptors, 0) << "the thread's own connection";
    EXPECT_EQ(first.descriptors, another.descriptors) << "the process's first call opened more than its connection";
    EXPECT_EQ(first.threads, 0);
    EXPECT_EQ(another.threads, 0);
}

}  // namespace
}  // namespace emd::test
