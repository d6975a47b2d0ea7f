// fsync and renameat of this program, defined here so that every call made by
// the code the test links reaches them first; each records the call while a
// recording runs and hands it on to the C library's own.
#include "SyncRecorder.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <mutex>

namespace emd::test::sync_recorder {
namespace {

std::mutex gLock;
bool gRecording = false;
std::vector<std::string> gCalls;

void record(const std::string& call) {
    const std::lock_guard<std::mutex> guard(gLock);
    if (gRecording) gCalls.push_back(call);
}

std::string pathOf(int fd) {
    char target[PATH_MAX] = {};
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : "?";
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void start() {
    const std::lock_guard<std::mutex> guard(gLock);
    gCalls.clear();
    gRecording = true;
}

std::vector<std::string> stop() {
    const std::lock_guard<std::mutex> guard(gLock);
    gRecording = false;
    return gCalls;
}

}  // namespace emd::test::sync_recorder

extern "C" int fsync(int fd) {
    using Fsync = int (*)(int);
    static const Fsync real = emd::test::sync_recorder::next<Fsync>("fsync");
    emd::test::sync_recorder::record("fsync " + emd::test::sync_recorder::pathOf(fd));
    return real(fd);
}

extern "C" int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
    using Renameat = int (*)(int, const char*, int, const char*);
    static const Renameat real = emd::test::sync_recorder::next<Renameat>("renameat");
    emd::test::sync_recorder::record(std::string("rename ") + from + " " + to);
    return real(fromDirectory, from, toDirectory, to);
}
