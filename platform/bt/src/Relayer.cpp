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
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <emd_base/BoundedWrite.h>
#include <emd_base/EventFd.h>
#include <emd_base/UniqueFd.h>
#include <log/log.h>

#include "Transport.h"

namespace emd::bt {
namespace {

constexpr int kMaxPort = 65535;
constexpr size_t kChunk = 4096;
constexpr int kAcceptRestMs = 250;

UniqueFd listenOnLoopback(int port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd.get(), 1) != 0) {
        fd.reset();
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
        if (mListener.get() < 0) {
            ALOGE("relayer cannot listen on 127.0.0.1:%d: %s", port, strerror(errno));
            return false;
        }
        std::string error;
        mController.reset(openTransport(configuredTransport(), speed, &error));
        if (mController.get() < 0 || !makeNonBlocking(mController.get())) {
            ALOGE("relayer cannot open the controller link: %s", mController.get() < 0 ? error.c_str() : strerror(errno));
            closeAll();
            return false;
        }
        mStop.emplace();
        if (!mStop->valid()) {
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
        mStop->wake();
        mThread.join();
        closeAll();
    }

  private:
    void run() {
        const int timeoutMs = linkTimeoutMs();
        const WriteBound bound{std::chrono::milliseconds(timeoutMs), WriteBound::Measure::kWhole, mStop->get()};
        UniqueFd tester;
        uint8_t chunk[kChunk];
        // After a failed accept (no descriptor left, say) the listener rests
        // for a while instead of waking the loop again at once.
        std::chrono::steady_clock::time_point listenAgain{};
        for (;;) {
            const int resting = restingMs(listenAgain);
            const int waiting = tester.get() >= 0 ? tester.get() : resting > 0 ? -1 : mListener.get();
            pollfd fds[3] = {{mStop->get(), POLLIN, 0}, {mController.get(), POLLIN, 0}, {waiting, POLLIN, 0}};
            if (poll(fds, 3, waiting < 0 ? resting : -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0) break;
            if (fds[1].revents != 0) {
                const ssize_t n = read(mController.get(), chunk, sizeof(chunk));
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) {
                    ALOGE("relayer: the controller link ended");
                    break;
                }
                // Controller bytes with no tester connected are dropped.
                if (tester.get() >= 0) {
                    const WriteOutcome sent = writeBounded(tester.get(), chunk, static_cast<size_t>(n), bound);
                    if (isStop(sent)) break;
                    if (!sent.done()) {
                        ALOGE("relayer: dropped the tester, a send to it failed after %zu of %zd bytes (%s)", sent.sent, n,
                              whyUnsent(sent, timeoutMs).c_str());
                        tester.reset();
                    }
                }
            }
            // A tester dropped just now leaves its readiness behind: it says
            // nothing of the listener, whose accept would then wait.
            if (fds[2].revents == 0 || fds[2].fd != (tester.get() >= 0 ? tester.get() : mListener.get())) continue;
            if (tester.get() < 0) {
                tester.reset(accept4(mListener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (tester.get() < 0 && errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                    ALOGE("relayer cannot accept a tester: %s; listening again in %d ms", strerror(errno), kAcceptRestMs);
                    listenAgain = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptRestMs);
                }
                continue;
            }
            const ssize_t n = read(tester.get(), chunk, sizeof(chunk));
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                tester.reset();
                continue;
            }
            const WriteOutcome sent = writeBounded(mController.get(), chunk, static_cast<size_t>(n), bound);
            if (isStop(sent)) break;
            if (!sent.done()) {
                ALOGE("relayer: relaying ends, a write to the controller link failed after %zu of %zd bytes (%s)", sent.sent,
                      n, whyUnsent(sent, timeoutMs).c_str());
                break;
            }
        }
    }

    // The stop woke a send: the relaying ends at once.
    static bool isStop(const WriteOutcome& sent) { return sent.stop == WriteOutcome::Stop::kWoken; }

    // Milliseconds until the listener is watched again, 0 when it is.
    static int restingMs(std::chrono::steady_clock::time_point listenAgain) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(listenAgain - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

    void closeAll() {
        mListener.reset();
        mController.reset();
        mStop.reset();
    }

    std::mutex mLock;
    std::thread mThread;
    UniqueFd mListener;
    UniqueFd mController;
    // Made by each start, so that a relayer never started holds no descriptor.
    std::optional<EventFd> mStop;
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
