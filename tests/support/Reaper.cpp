#include "Reaper.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "TestSupport.h"

extern char** environ;

namespace emd::test::reaper {
namespace {

// The test's end of the line to the reaper; -1 when there is no reaper. The
// reaper cleans up once this process has ended (it watches the process, and
// its input ends once the last copy of this end closes).
class Line {
  public:
    Line() {
        int ends[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        mFd = ends[0];
        if (!start(ends[1])) {
            close(mFd);
            mFd = -1;
        }
        close(ends[1]);
    }

    void send(const std::string& message) {
        if (mFd < 0) return;
        const std::string line = message + "\n";
        std::lock_guard<std::mutex> guard(mLock);
        size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::send(mFd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

  private:
    // Runs the reaper with its input on theirs; it leaves at once for a
    // process of its own, so the start is over when its first process ends.
    static bool start(int theirs) {
        const std::string program = binDir() + "/" + kProgram;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, theirs, STDIN_FILENO);
        // Nothing of the test's output stays open in it: whoever reads that
        // output sees its end when the test ends.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid_t pid = -1;
        const int status = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (status != 0) {
            fprintf(stderr, "test support: no %s (%s): nothing is cleaned up after a test that dies\n", program.c_str(),
                    strerror(status));
            return false;
        }
        int exitStatus = 0;
        while (waitpid(pid, &exitStatus, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0;
    }

    std::mutex mLock;
    int mFd = -1;
};

Line& line() {
    // Lives as long as the process: its descriptor closes only at the end.
    static Line* const theLine = new Line();
    return *theLine;
}

}  // namespace

void watchProcessGroup(pid_t group) { line().send("group " + std::to_string(group)); }
void forgetProcessGroup(pid_t group) { line().send("ungroup " + std::to_string(group)); }
void watchDirectory(const std::string& path) { line().send("dir " + path); }
void forgetDirectory(const std::string& path) { line().send("undir " + path); }

}  // namespace emd::test::reaper
