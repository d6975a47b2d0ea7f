/*
 * Gives tests scratch directories, a bounded wait, file helpers and child processes. runCommand
 * and BackgroundProcess both start their program through spawn, which reports the new process
 * group to the reaper; the group is withdrawn once the program has been waited for. Scratch
 * directories are reported and withdrawn in the same way. PrivateBus builds on BackgroundProcess
 * and waitUntil. ScopedRoot and PrivateBus change this process's own environment, which spawn
 * copies at each start, so a child sees only what was set before it started.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Reaper.h"
#include <emd_base/UniqueFd.h>

extern char** environ;

namespace emd::test {
namespace {

constexpr std::chrono::milliseconds kPollStep(5);

// Merging through a map leaves one entry per name, with extra winning over the inherited value.
// The split is at the first '=', so "A=b=c" becomes name A with value "b=c"; an entry without '='
// is dropped.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const size_t eq = text.find('=');
        if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : extra) merged[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
    return out;
}

// The result points into the strings' own buffers, so the vector passed in must stay alive and
// unchanged while the pointers are in use. The closing null marks the end of the list for the
// spawn call.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Ends the test program with the reason: what follows cannot run without it.
[[noreturn]] void fatal(const std::string& reason) {
    fprintf(stderr, "test support: %s\n", reason.c_str());
    abort();
}

// The child's pid, or -1 with the reason in error.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& workDir, posix_spawn_file_actions_t* actions, std::string* error) {
    std::vector<std::string> args = argv;
    std::vector<std::string> envStrings = environmentWith(env);
    std::vector<char*> argp = pointers(args);
    std::vector<char*> envp = pointers(envStrings);
    if (!workDir.empty()) {
#if defined(__ANDROID__) && __ANDROID_API__ < 34
        // bionic gains posix_spawn_file_actions_addchdir_np in Android 14; the
        // device tests start their programs in the test's own directory.
        *error = "cannot start " + argv[0] + " in " + workDir + ": no work directory before Android 14";
        return -1;
#else
        // File actions run in the order they were added, so the caller's redirections come first
        // and a relative log path is resolved against this process's directory, not workDir.
        posix_spawn_file_actions_addchdir_np(actions, workDir.c_str());
#endif
    }
    // Each program leads a process group of its own, which the reaper kills
    // with whatever the program started should this process die first.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 gives the child a group numbered like its own pid, which is why pid can be passed to
    // the reaper as the group.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    // The error number is the return value, so the check below uses status and not errno.
    const int status = posix_spawnp(&pid, argp[0], actions, &attributes, argp.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (status != 0) {
        *error = "cannot start " + argv[0] + ": " + strerror(status);
        return -1;
    }
    reaper::watchProcessGroup(pid);
    return pid;
}

// Waits for the end of a program spawn started; its wait status.
int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Withdrawn only after the wait: should this process die while waiting, the reaper still has
    // the group listed.
    reaper::forgetProcessGroup(pid);
    return status;
}

// A normal exit with code 3 gives 3; an end by signal gives -1.
int decodeStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Where temporary directories go without TMPDIR: a device has no /tmp.
#ifdef __ANDROID__
constexpr char kDefaultTempBase[] = "/data/local/tmp";
#else
constexpr char kDefaultTempBase[] = "/tmp";
#endif

}  // namespace

std::string binDir() { return EMD_TEST_BIN_DIR; }

bool builtWithSanitizer(const char* name) {
    const std::string sanitizers = EMD_TEST_SANITIZERS;  // e.g. "address,undefined"
    if (name == nullptr) return !sanitizers.empty();
    // The added commas make only whole names match: in ",address,undefined," the search for
    // ",address," succeeds and the one for ",addr," fails.
    return ("," + sanitizers + ",").find("," + std::string(name) + ",") != std::string::npos;
}

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(base != nullptr && *base ? base : kDefaultTempBase) + "/emd-test-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) fatal("cannot make " + pattern + ": " + strerror(errno));
    mPath = pattern;
    reaper::watchDirectory(mPath);
}

TempDir::~TempDir() {
    // Removal comes before the withdrawal, so a death halfway through leaves the rest to the
    // reaper.
    reaper::removeTree(mPath);
    reaper::forgetDirectory(mPath);
}

ScopedRoot::ScopedRoot() {
    const char* previous = getenv("EMD_ROOT");
    mHadPrevious = previous != nullptr;
    // Copied before setenv, which may invalidate the pointer from getenv.
    if (mHadPrevious) mPrevious = previous;
    setenv("EMD_ROOT", mDir.path().c_str(), 1);
}

ScopedRoot::~ScopedRoot() {
    // This body runs before mDir is destroyed, so EMD_ROOT stops naming the directory before it is
    // removed. An earlier empty value is restored as empty, not unset.
    if (mHadPrevious) setenv("EMD_ROOT", mPrevious.c_str(), 1);
    else unsetenv("EMD_ROOT");
}

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate()) return true;
        // One last check catches a condition that came true since the previous one, so a zero
        // timeout may call the predicate twice.
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(kPollStep);
    }
}

bool acceptsConnections(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Room is needed for the terminating null: with Linux's 108-byte sun_path, the longest usable
    // path is 107 bytes.
    if (path.size() >= sizeof(address.sun_path)) return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return probe.get() >= 0 && connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so a caller may poll a file that does
    // not exist yet.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

CommandResult runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& input, std::chrono::milliseconds timeout, const std::string& workDir) {
    CommandResult result;
    // The -1 values let the failure branch close only the descriptors that were really made.
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    // Close-on-exec keeps these originals out of the program, which gets only the dup2 copies.
    // With a copy of inPipe[1] of its own, it would never see the end of its input.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        result.err = std::string("cannot make a pipe: ") + strerror(errno);
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            if (fd >= 0) close(fd);
        }
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    const pid_t pid = spawn(argv, env, workDir, &actions, &result.err);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends; while it held a write end, the reads
    // below would never reach end of file.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }

    // The input is small; a child that does not read it just sees it closed.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(inPipe[1], input.data(), input.size());
    // Marks the end of input for a program that reads until then.
    close(inPipe[1]);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool timedOut = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast truncates, so less than a millisecond left already counts as timed out. It also
        // keeps a negative value from poll, which would wait without limit.
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe keeps its slot and index i
                // still matches sinks.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    // reap has no deadline, so a program past its time must be killed first.
    if (timedOut) kill(pid, SIGKILL);
    const int status = reap(pid);
    // A timeout gives -1 even if the program managed to exit by itself just before the kill.
    result.exitStatus = timedOut ? -1 : decodeStatus(status);
    return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env, const std::string& workDir,
                                     const std::string& logPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string log = logPath.empty() ? "/dev/null" : logPath;
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    mPid = spawn(argv, env, workDir, &actions, &mError);
    posix_spawn_file_actions_destroy(&actions);
    if (mPid < 0) {
        // With no child to wait for, this makes running() return false and keeps the destructor
        // from calling stop.
        mReaped = true;
        ADD_FAILURE() << mError;
    }
}

BackgroundProcess::~BackgroundProcess() {
    if (!mReaped) stop(SIGKILL);
}

bool BackgroundProcess::running() {
    if (mReaped) return false;
    int status = 0;
    // WNOHANG returns 0 while the program runs. Once it is reaped here its number may be reused,
    // so the status is kept and mReaped stops later calls from signalling or waiting for that pid.
    if (waitpid(mPid, &status, WNOHANG) == mPid) {
        mReaped = true;
        mStatus = status;
        reaper::forgetProcessGroup(mPid);
        return false;
    }
    return true;
}

int BackgroundProcess::stop(int signal) {
    if (mPid < 0) return -1;
    if (!mReaped) {
        kill(mPid, signal);
        // Waits without limit, so a signal that the program ignores blocks here until it ends some
        // other way.
        mStatus = reap(mPid);
        mReaped = true;
    }
    // A repeated call returns the stored status without sending anything.
    return decodeStatus(mStatus);
}

PrivateBus::PrivateBus(const std::string& directory) {
    const std::string socket = directory + "/dbus.sock";
    mAddress = "unix:path=" + socket;
    // With --nofork the daemon stays the direct child, so the pid that stop signals is the
    // daemon's own.
    mDaemon = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + mAddress});
    if (!waitUntil([&]() { return acceptsConnections(socket); })) {
        ADD_FAILURE() << "dbus-daemon did not start: " << (mDaemon->error().empty() ? "no socket at " + socket
                                                                                    : mDaemon->error());
        return;
    }
    // Set only once the socket accepts connections, so programs started later find a working bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", mAddress.c_str(), 1);
}

PrivateBus::~PrivateBus() { kill(); }

void PrivateBus::kill() {
    // May run twice, once explicitly and once from the destructor; the second stop finds the
    // daemon already reaped.
    if (mDaemon) mDaemon->stop(SIGTERM);
}

}  // namespace emd::test
