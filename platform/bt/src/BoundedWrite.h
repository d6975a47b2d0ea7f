// Writes to a peer that may stop taking bytes: every write has an end (a
// deadline) and a way to be woken (a wake-up descriptor), so that a close
// never waits behind it.
#ifndef PLATFORM_BT_BOUNDED_WRITE_H
#define PLATFORM_BT_BOUNDED_WRITE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace emd::bt {

struct WriteResult {
    enum class Outcome { kSent, kTimedOut, kWoken, kFailed };
    Outcome outcome;
    size_t sent;  // bytes that went out, also when the write did not complete
    int error;    // errno of a failed write, else 0

    bool done() const { return outcome == Outcome::kSent; }
    // Why the write did not complete, for a log line: "timed out after 2000 ms", ...
    std::string why(int timeoutMs) const;
};

// Sets O_NONBLOCK on fd, so that a write takes only what fits; false when it cannot.
bool makeNonBlocking(int fd);

// Writes size bytes to fd within timeoutMs, never raising SIGPIPE. A wake-up
// on wakeFd (-1: none) ends the wait at once. fd should be non-blocking: a
// blocking descriptor that is not a socket could otherwise hold a write past
// the deadline.
WriteResult writeWithin(int fd, const uint8_t* data, size_t size, int wakeFd, int timeoutMs);

}  // namespace emd::bt

#endif  // PLATFORM_BT_BOUNDED_WRITE_H
