/*
 * Writes a buffer piece by piece until it is all sent, the deadline passes, a wake-up arrives or
 * the descriptor fails. Each round polls for room with the time still left, then writes what fits.
 * The result carries the bytes already sent in every case, so a caller can tell a partial write
 * from an untouched one.
 */
#include "BoundedWrite.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace emd::bt {
namespace {

// Sockets get MSG_NOSIGNAL (and MSG_DONTWAIT whatever the descriptor's
// mode); anything else (a UART) is written plainly.
ssize_t writeSome(int fd, const uint8_t* data, size_t size) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    // send() refuses a descriptor that is not a socket before any byte leaves, so write() can
    // start from the same data.
    if (sent < 0 && errno == ENOTSOCK) return write(fd, data, size);
    return sent;
}

// Milliseconds left until deadline, rounded up; 0 when it has passed.
int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    // Rounding down would turn the last 0.4 ms into a zero wait and time out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::string WriteResult::why(int timeoutMs) const {
    switch (outcome) {
        case Outcome::kSent: return "sent";
        case Outcome::kTimedOut: return "the peer took nothing more for " + std::to_string(timeoutMs) + " ms";
        case Outcome::kWoken: return "closed meanwhile";
        case Outcome::kFailed: return strerror(error);
    }
    return "unknown";
}

bool makeNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

WriteResult writeWithin(int fd, const uint8_t* data, size_t size, int wakeFd, int timeoutMs) {
    using Outcome = WriteResult::Outcome;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (done < size) {
        pollfd ready[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        const int polled = poll(ready, wakeFd >= 0 ? 2 : 1, millisecondsLeft(deadline));
        // The next round works out the wait from the fixed deadline, so repeated signals cannot
        // prolong it.
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return {Outcome::kFailed, done, errno};
        // Checked before writing, so a wake-up wins even when there is room. It is not consumed
        // here; the descriptor's owner has to clear it.
        if (wakeFd >= 0 && ready[1].revents != 0) return {Outcome::kWoken, done, 0};
        if (polled == 0) return {Outcome::kTimedOut, done, 0};
        // Writable, or an error or hang-up that the write itself reports.
        const ssize_t n = writeSome(fd, data + done, size - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // A write of zero bytes counts as a failure, as retrying it could loop without progress;
        // it sets no errno, so EPIPE stands in.
        if (n <= 0) return {Outcome::kFailed, done, n < 0 ? errno : EPIPE};
        done += static_cast<size_t>(n);
    }
    return {Outcome::kSent, done, 0};
}

}  // namespace emd::bt
