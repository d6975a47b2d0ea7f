// Writing to a peer that may stop taking bytes: the write never blocks past
// its bound, can be woken, and never raises SIGPIPE. One loop for the
// Bluetooth link and relayer, the state report and the NFC requests; each
// caller words the outcome its own way.
#ifndef EMD_BASE_BOUNDED_WRITE_H
#define EMD_BASE_BOUNDED_WRITE_H

#include <chrono>
#include <cstddef>

namespace emd {

struct WriteBound {
    // What the wait measures: the whole write (a budget for all of it), or
    // each stall (the wait starts again whenever the peer takes bytes).
    enum class Measure { kWhole, kEachStall };

    std::chrono::milliseconds wait;
    Measure measure = Measure::kWhole;
    // A wake-up descriptor (an EventFd's) that ends the write as soon as it
    // is readable; -1 for none.
    int wakeFd = -1;
};

struct WriteOutcome {
    enum class Stop {
        kSent,         // every byte went out
        kTimedOut,     // the peer took nothing more within the bound
        kWoken,        // the wake-up descriptor became readable
        kPollFailed,   // error holds poll's errno
        kWriteFailed,  // error holds the write's errno (EPIPE: the reader has gone)
        kTookNothing,  // a write returned 0
    };

    Stop stop;
    size_t sent;  // bytes that went out, also when the write stopped early
    int error;    // errno for kPollFailed and kWriteFailed, else 0

    bool done() const { return stop == Stop::kSent; }
};

// Writes size bytes of data to fd (a socket, a pipe, a UART or a file).
// Waits for room with poll before each write; a socket is sent to with
// MSG_NOSIGNAL and without waiting, anything else is written at most PIPE_BUF
// bytes at a time with SIGPIPE held back on this thread. A pipe that polls
// writable takes that much without blocking; any other descriptor that may
// block (a UART above all) must be non-blocking (makeNonBlocking) for the
// bound to hold.
WriteOutcome writeBounded(int fd, const void* data, size_t size, const WriteBound& bound);

// Sets O_NONBLOCK on fd, so that a read or write takes only what is there;
// false (errno set) when it cannot.
bool makeNonBlocking(int fd);

}  // namespace emd

#endif  // EMD_BASE_BOUNDED_WRITE_H
