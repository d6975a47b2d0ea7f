// emd_test_reaper: cleans up after a test process, whatever way it ends.
// Reads lines from standard input until the test process (the one that
// started it) has ended, or the input's end, which comes no later unless a
// copy of the test forked before it died outlives it: "group PID" /
// "ungroup PID" for a process group the test
// started and has reaped, "dir PATH" / "undir PATH" for a scratch folder it
// made and has removed. At the end it kills every group still listed, waits
// for their leaders to go (bounded), and removes every folder still listed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "Reaper.h"

namespace {

constexpr auto kLeaderWait = std::chrono::seconds(5);
constexpr auto kLeaderPoll = std::chrono::milliseconds(10);

void waitForEnd(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kLeaderWait;
    while (!emd::test::reaper::processEnded(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kLeaderPoll);
}

// Leaves the test's process tree and group: whatever ends them (ctest's
// time-out kills the test's descendants) must not end the reaper first.
bool leaveTheTest() {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child > 0) _exit(0);
    setsid();
    return true;
}

// A descriptor that becomes readable when the test process ends; -1 where
// the kernel has none, and then the input's end alone tells. Taken while the
// test waits for this first process, so the number is still the test's.
int watchTheTest() { return static_cast<int>(syscall(SYS_pidfd_open, getppid(), 0)); }

// Waits for input or the test's end; false once the test has ended.
bool testRunsOn(int test) {
    if (test < 0) return true;
    pollfd watched[] = {{STDIN_FILENO, POLLIN, 0}, {test, POLLIN, 0}};
    while (poll(watched, 2, -1) < 0 && errno == EINTR) {
    }
    return (watched[1].revents & POLLIN) == 0 || (watched[0].revents & (POLLIN | POLLHUP)) != 0;
}

}  // namespace

int main() {
    const int test = watchTheTest();
    if (!leaveTheTest()) return 1;
    std::set<pid_t> groups;
    std::set<std::string> directories;
    std::string pending;
    char buffer[4096];
    bool testEnded = false;
    for (;;) {
        // Once the test has ended, what it sent before is still queued: read
        // that without waiting for a copy of the test that outlives it.
        if (!testEnded && !testRunsOn(test)) {
            testEnded = true;
            fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
        }
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            const size_t space = line.find(' ');
            if (space == std::string::npos) continue;
            const std::string verb = line.substr(0, space);
            const std::string argument = line.substr(space + 1);
            if (verb == "group") groups.insert(static_cast<pid_t>(atol(argument.c_str())));
            if (verb == "ungroup") groups.erase(static_cast<pid_t>(atol(argument.c_str())));
            if (verb == "dir") directories.insert(argument);
            if (verb == "undir") directories.erase(argument);
        }
    }
    for (const pid_t group : groups) {
        if (group > 1) kill(-group, SIGKILL);
    }
    for (const pid_t group : groups) {
        if (group > 1) waitForEnd(group);
    }
    for (const std::string& directory : directories) emd::test::reaper::removeTree(directory);
    return 0;
}
