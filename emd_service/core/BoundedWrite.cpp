#include "BoundedWrite.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace emd {
namespace {

using Clock = std::chrono::steady_clock;

// Blocks SIGPIPE on this thread while it lives; a SIGPIPE raised meanwhile
// by a write to a pipe nobody reads any more is taken back before the mask
// is restored, so it never reaches the process.
class SigpipeBlocked {
  public:
    SigpipeBlocked() {
        sigemptyset(&mPipe);
        sigaddset(&mPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &mPipe, &mPrevious);
        mWasPending = isPending();
    }
    ~SigpipeBlocked() {
        if (!mWasPending && isPending()) {
            const timespec noWait{};
            while (sigtimedwait(&mPipe, nullptr, &noWait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &mPrevious, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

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

// One write that cannot block: a socket is sent to without waiting; a pipe
// that polled writable takes PIPE_BUF bytes without waiting.
ssize_t writeOnce(int fd, const char* data, size_t size) {
    const size_t chunk = std::min<size_t>(size, PIPE_BUF);
    const ssize_t sent = send(fd, data, chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0 || errno != ENOTSOCK) return sent;
    return write(fd, data, chunk);
}

}  // namespace

size_t writeWithin(int fd, const char* data, size_t size, std::chrono::milliseconds budget, std::string* why) {
    const SigpipeBlocked blocked;
    const Clock::time_point deadline = Clock::now() + budget;
    size_t done = 0;
    while (done < size) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd writable = {fd, POLLOUT, 0};
        const int polled = left.count() > 0 ? poll(&writable, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) {
            *why = std::string("poll failed: ") + strerror(errno);
            break;
        }
        if (polled == 0) {
            *why = "the reader stopped reading";
            break;
        }
        if ((writable.revents & POLLOUT) == 0) {
            *why = "the reader has gone";
            break;
        }
        const ssize_t written = writeOnce(fd, data + done, size - done);
        if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (written <= 0) {
            *why = written < 0 && errno == EPIPE ? "the reader has gone" : std::string("write failed: ") + strerror(errno);
            break;
        }
        done += static_cast<size_t>(written);
    }
    return done;
}

}  // namespace emd
