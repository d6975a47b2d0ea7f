// Helpers shared by the tests: temporary roots, waiting with a deadline,
// child processes and a private D-Bus bus.
#ifndef TESTS_SUPPORT_TEST_SUPPORT_H
#define TESTS_SUPPORT_TEST_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace emd::test {

// Directory of the built programs.
std::string binDir();

// Whether the test program is built with the named sanitizer ("address",
// "undefined" or "thread"; any of them when null). Their runtimes keep
// memory and descriptors of their own, which a few checks of growth and
// limits must leave out. Read from the build's setting, not from the
// compiler's macros, which g++ and clang name differently.
bool builtWithSanitizer(const char* name = nullptr);

// A fresh directory, removed with its contents at the end. Without one the
// test program ends with the reason.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return mPath; }

  private:
    std::string mPath;
};

// Sets EMD_ROOT to a fresh directory for the test's lifetime.
class ScopedRoot {
  public:
    ScopedRoot();
    ~ScopedRoot();
    const std::string& path() const { return mDir.path(); }

  private:
    TempDir mDir;
    std::string mPrevious;
    bool mHadPrevious;
};

// Polls predicate until it holds or the deadline passes; returns its last value.
bool waitUntil(const std::function<bool()>& predicate,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Whether a connection to the Unix socket at path is taken. A server makes
// the socket's file (bind) before it takes connections on it (listen): until
// then a client is refused, though the file is there.
bool acceptsConnections(const std::string& path);

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

struct CommandResult {
    int exitStatus = -1;  // -1 when it could not start, was killed by a signal or timed out
    std::string out;
    std::string err;      // what the program wrote to stderr, or why it could not start
};

// Runs a program to its end (killed after the timeout) with extra environment variables.
CommandResult runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         const std::string& input = {},
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(20000),
                         const std::string& workDir = {});

// A program running in the background; killed and reaped when destroyed. A
// program that cannot start fails the current test; pid() is then -1 and
// error() says why.
class BackgroundProcess {
  public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                      const std::string& workDir = {}, const std::string& logPath = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return mPid; }
    const std::string& error() const { return mError; }
    bool running();
    // Sends signal and waits for the end; returns the exit status (-1 for a signal).
    int stop(int signal);

  private:
    pid_t mPid = -1;
    int mStatus = 0;
    bool mReaped = false;
    std::string mError;
};

// A private dbus-daemon; DBUS_SESSION_BUS_ADDRESS points at it while it lives.
// A daemon that does not start fails the current test.
class PrivateBus {
  public:
    explicit PrivateBus(const std::string& directory);
    ~PrivateBus();
    const std::string& address() const { return mAddress; }
    void kill();

  private:
    std::string mAddress;
    std::unique_ptr<BackgroundProcess> mDaemon;
};

}  // namespace emd::test

#endif  // TESTS_SUPPORT_TEST_SUPPORT_H
