#include <emd_base/BoundedWrite.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace emd {
namespace {

using Clock = std::chrono::steady_clock;

// Blocks SIGPIPE on this thread while it lives; a SIGPIPE raised meanwhile
// by a write to a pipe nobody reads any more is taken back before the mask
// is restored, so it never reaches the process.
class SigpipeHeld {
  public:
    SigpipeHeld() {
        sigemptyset(&mPipe);
        sigaddset(&mPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &mPipe, &mPrevious);
        mWasPending = isPending();
    }
    ~SigpipeHeld() {
        if (!mWasPending && isPending()) {
            const timespec noWait{};
            while (sigtimedwait(&mPipe, nullptr, &noWait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &mPrevious, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

  private:
    static bool isPending() {
        sigset_t pending;
        sigemptyset(&pending);
        return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }

    sigset_t mPipe;
    sigset_t mPrevious;
    bool mWasPending = false;
};

// One write that cannot block once poll found room: a socket is sent to
// without waiting; anything else takes at most PIPE_BUF bytes (what a pipe
// that polled writable takes without waiting), with SIGPIPE held back from
// the first such write until the whole write ends.
ssize_t writeSome(int fd, const uint8_t* data, size_t size, std::optional<SigpipeHeld>* sigpipe) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0 || errno != ENOTSOCK) return sent;
    if (!sigpipe->has_value()) sigpipe->emplace();
    return write(fd, data, std::min<size_t>(size, PIPE_BUF));
}

// Milliseconds left until deadline, rounded up; 0 when it has passed.
int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

WriteOutcome writeBounded(int fd, const void* data, size_t size, const WriteBound& bound) {
    using Stop = WriteOutcome::Stop;
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::optional<SigpipeHeld> sigpipe;
    Clock::time_point deadline = Clock::now() + bound.wait;
    size_t done = 0;
    while (done < size) {
        pollfd ready[2] = {{fd, POLLOUT, 0}, {bound.wakeFd, POLLIN, 0}};
        const int polled = poll(ready, bound.wakeFd >= 0 ? 2 : 1, millisecondsLeft(deadline));
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return {Stop::kPollFailed, done, errno};
        if (bound.wakeFd >= 0 && ready[1].revents != 0) return {Stop::kWoken, done, 0};
        if (polled == 0) return {Stop::kTimedOut, done, 0};
        // Room, or an error or hang-up that the write itself reports.
        const ssize_t n = writeSome(fd, bytes + done, size - done, &sigpipe);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return {Stop::kWriteFailed, done, errno};
        if (n == 0) return {Stop::kTookNothing, done, 0};
        done += static_cast<size_t>(n);
        if (bound.measure == WriteBound::Measure::kEachStall) deadline = Clock::now() + bound.wait;
    }
    return {Stop::kSent, done, 0};
}

bool makeNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace emd
