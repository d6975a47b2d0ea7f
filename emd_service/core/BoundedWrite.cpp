/*
 * Runs the state report's write through writeBounded and puts an early stop into words; *why is
 * left untouched when everything was sent.
 */
#include "BoundedWrite.h"

#include <cerrno>
#include <cstring>

#include <emd_base/BoundedWrite.h>

namespace emd {
namespace {

// The state report's words for why a write stopped short.
std::string whyStopped(const WriteOutcome& outcome) {
    using Stop = WriteOutcome::Stop;
    switch (outcome.stop) {
        case Stop::kSent: return "";
        case Stop::kTimedOut: return "the reader stopped reading";
        case Stop::kPollFailed: return std::string("poll failed: ") + strerror(outcome.error);
        case Stop::kWriteFailed:
            // EPIPE means the reading end is closed, so it falls through to the words for a
            // departed reader; another error, such as EIO, is reported with its own text.
            if (outcome.error != EPIPE) return std::string("write failed: ") + strerror(outcome.error);
            [[fallthrough]];
        case Stop::kWoken:
        case Stop::kTookNothing: return "the reader has gone";
    }
    return "";
}

}  // namespace

size_t writeWithin(int fd, const char* data, size_t size, std::chrono::milliseconds budget, std::string* why) {
    const WriteOutcome outcome = writeBounded(fd, data, size, WriteBound{budget});
    if (!outcome.done()) *why = whyStopped(outcome);
    return outcome.sent;
}

}  // namespace emd
