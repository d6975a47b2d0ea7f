#include "LogCapture.h"

#include <algorithm>
#include <mutex>
#include <ostream>

namespace emd::test {
namespace {

std::mutex gLock;
std::vector<LogLine> gLines;

void record(const struct __android_logger_data* data, const char* message) {
    std::lock_guard<std::mutex> guard(gLock);
    gLines.push_back({data->priority, data->tag != nullptr ? data->tag : "", message != nullptr ? message : ""});
}

void discard(const struct __android_logger_data*, const char*) {}

}  // namespace

void discardLog() { __android_log_set_logger(discard); }

std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << "{" << line.priority << ", \"" << line.tag << "\", \"" << line.message << "\"}";
}

LogCapture::LogCapture() {
    clear();
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(record);
}

LogCapture::~LogCapture() { __android_log_set_logger(__android_log_stderr_logger); }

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
    const std::vector<LogLine> all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(gLock);
    gLines.clear();
}

}  // namespace emd::test
