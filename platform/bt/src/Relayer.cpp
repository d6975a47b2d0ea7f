// The relayer: one tester at a time on 127.0.0.1:port, its bytes passed
// unchanged to the controller link and the controller's back to it. A send
// to either peer waits no longer than the link's time-out (EMD_BT_TIMEOUT_MS)
// and is woken by the stop: a tester that stops reading is dropped, a
// controller that stops reading ends the relaying, and RELAYER_exit never
// waits behind either.
#define LOG_TAG "em_bt_host"

#include <bt_relayer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <log/log.h>

#include "BoundedWrite.h"
#include "Transport.h"

namespace emd::bt {
namespace {

constexpr int kMaxPort = 65535;
constexpr size_t kChunk = 4096;
constexpr int kAcceptRestMs = 250;

int listenOnLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class Relayer {
  public:
    bool start(int port, int speed) {
        std::lock_guard<std::mutex> guard(mLock);
        if (mThread.joinable()) return false;
        if (port < 1 || port > kMaxPort) return false;
        mListener = listenOnLoopback(port);
        if (mListener < 0) {
            ALOGE("relayer cannot listen on 127.0.0.1:%d: %s", port, strerror(errno));
            return false;
        }
        std::string error;
        mController = openTransport(configuredTransport(), speed, &error);
        if (mController < 0 || !makeNonBlocking(mController)) {
            ALOGE("relayer cannot open the controller link: %s", mController < 0 ? error.c_str() : strerror(errno));
            closeAll();
            return false;
        }
        mStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (mStopFd < 0) {
            ALOGE("relayer cannot make its stop signal: %s", strerror(errno));
            closeAll();
            return false;
        }
        try {
            mThread = std::thread([this]() { run(); });
        } catch (const std::system_error& failure) {
            ALOGE("relayer cannot start its thread: %s", failure.what());
            closeAll();
            return false;
        }
        return true;
    }

    void exit() {
        std::lock_guard<std::mutex> guard(mLock);
        if (!mThread.joinable()) return;
        const uint64_t one = 1;
        (void)!write(mStopFd, &one, sizeof(one));
        mThread.join();
        closeAll();
    }

  private:
    void run() {
        const int timeoutMs = linkTimeoutMs();
        int tester = -1;
        uint8_t chunk[kChunk];
        // After a failed accept (no descriptor left, say) the listener rests
        // for a while instead of waking the loop again at once.
        std::chrono::steady_clock::time_point listenAgain{};
        for (;;) {
            const int resting = restingMs(listenAgain);
            const int waiting = tester >= 0 ? tester : resting > 0 ? -1 : mListener;
            pollfd fds[3] = {{mStopFd, POLLIN, 0}, {mController, POLLIN, 0}, {waiting, POLLIN, 0}};
            if (poll(fds, 3, waiting < 0 ? resting : -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0) break;
            if (fds[1].revents != 0) {
                const ssize_t n = read(mController, chunk, sizeof(chunk));
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) {
                    ALOGE("relayer: the controller link ended");
                    break;
                }
                // Controller bytes with no tester connected are dropped.
                if (tester >= 0) {
                    const WriteResult sent = writeWithin(tester, chunk, static_cast<size_t>(n), mStopFd, timeoutMs);
                    if (isStop(sent)) break;
                    if (!sent.done()) {
                        ALOGE("relayer: dropped the tester, a send to it failed after %zu of %zd bytes (%s)", sent.sent, n,
                              sent.why(timeoutMs).c_str());
                        dropTester(&tester);
                    }
                }
            }
            // A tester dropped just now leaves its readiness behind: it says
            // nothing of the listener, whose accept would then wait.
            if (fds[2].revents == 0 || fds[2].fd != (tester >= 0 ? tester : mListener)) continue;
            if (tester < 0) {
                tester = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (tester < 0 && errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                    ALOGE("relayer cannot accept a tester: %s; listening again in %d ms", strerror(errno), kAcceptRestMs);
                    listenAgain = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptRestMs);
                }
                continue;
            }
            const ssize_t n = read(tester, chunk, sizeof(chunk));
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                dropTester(&tester);
                continue;
            }
            const WriteResult sent = writeWithin(mController, chunk, static_cast<size_t>(n), mStopFd, timeoutMs);
            if (isStop(sent)) break;
            if (!sent.done()) {
                ALOGE("relayer: relaying ends, a write to the controller link failed after %zu of %zd bytes (%s)", sent.sent,
                      n, sent.why(timeoutMs).c_str());
                break;
            }
        }
        if (tester >= 0) close(tester);
    }

    // The stop woke a send: the relaying ends at once.
    static bool isStop(const WriteResult& sent) { return sent.outcome == WriteResult::Outcome::kWoken; }

    // Milliseconds until the listener is watched again, 0 when it is.
    static int restingMs(std::chrono::steady_clock::time_point listenAgain) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(listenAgain - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

    void closeAll() {
        for (int* fd : {&mListener, &mController, &mStopFd}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }

    static void dropTester(int* tester) {
        close(*tester);
        *tester = -1;
    }

    std::mutex mLock;
    std::thread mThread;
    int mListener = -1;
    int mController = -1;
    int mStopFd = -1;
};

Relayer& relayer() {
    static Relayer instance;
    return instance;
}

}  // namespace
}  // namespace emd::bt

extern "C" {

// No exception crosses into C callers.
bool RELAYER_start(int port, int speed) {
    try {
        return emd::bt::relayer().start(port, speed);
    } catch (const std::exception& failure) {
        ALOGE("relayer cannot start: %s", failure.what());
        return false;
    }
}

void RELAYER_exit(void) {
    try {
        emd::bt::relayer().exit();
    } catch (const std::exception& failure) {
        ALOGE("relayer cannot stop: %s", failure.what());
    }
}

}  // extern "C"
