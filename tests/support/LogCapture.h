// Captures the Android log in-process through liblog's logger hook.
#ifndef TESTS_SUPPORT_LOG_CAPTURE_H
#define TESTS_SUPPORT_LOG_CAPTURE_H

#include <string>
#include <vector>

#include <android/log.h>

namespace emd::test {

struct LogLine {
    int priority;
    std::string tag;
    std::string message;

    bool operator==(const LogLine& other) const {
        return priority == other.priority && tag == other.tag && message == other.message;
    }
};

std::ostream& operator<<(std::ostream& out, const LogLine& line);

// From now on the process's log lines go nowhere (fuzzers and benchmarks).
void discardLog();

// While alive, every log line of the process is recorded (and not printed).
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // The lines of one tag, in order.
    std::vector<LogLine> lines(const std::string& tag) const;
    // The messages of one tag, in order.
    std::vector<std::string> messages(const std::string& tag) const;
    bool contains(const LogLine& line) const;
    void clear();
};

}  // namespace emd::test

#endif  // TESTS_SUPPORT_LOG_CAPTURE_H
