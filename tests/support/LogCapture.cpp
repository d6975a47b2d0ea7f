/*
 * Stores the process's log lines in one mutex-guarded vector, filled by a sink that liblog calls
 * and read back as copies. The vector and the hook are global, not per object. A second capture
 * therefore empties what the first recorded, and whichever ends first stops the recording for
 * both.
 */
#include "LogCapture.h"

#include <algorithm>
#include <mutex>
#include <ostream>

#include "LogHook.h"

namespace emd::test {
namespace {

std::mutex gLock;
std::vector<LogLine> gLines;

void record(int priority, const char* tag, const char* message) {
    std::lock_guard<std::mutex> guard(gLock);
    // A null tag or message becomes an empty string, because building a std::string from a null
    // pointer is undefined.
    gLines.push_back({priority, tag != nullptr ? tag : "", message != nullptr ? message : ""});
}

void discard(int, const char*, const char*) {}

}  // namespace

void discardLog() { installLogSink<discard>(); }

std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << "{" << line.priority << ", \"" << line.tag << "\", \"" << line.message << "\"}";
}

LogCapture::LogCapture() {
    clear();
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    installLogSink<record>();
}

LogCapture::~LogCapture() { restoreStderrLogger(); }

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> guard(gLock);
    return gLines;
}

std::vector<LogLine> LogCapture::lines(const std::string& tag) const {
    std::vector<LogLine> out;
    for (const LogLine& line : lines()) {
        if (line.tag == tag) out.push_back(line);
    }
    return out;
}

std::vector<std::string> LogCapture::messages(const std::string& tag) const {
    std::vector<std::string> out;
    for (const LogLine& line : lines(tag)) out.push_back(line.message);
    return out;
}

bool LogCapture::contains(const LogLine& line) const {
    // Both iterators must come from one vector, and two calls to lines() would give two separate
    // copies.
    const std::vector<LogLine> all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(gLock);
    gLines.clear();
}

}  // namespace emd::test
