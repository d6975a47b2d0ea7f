// The engineering-test link: one descriptor from EMD_BT_TRANSPORT, read
// through an H4 reassembler so that every read returns whole packets.
#define LOG_TAG "em_bt_host"

#include <em_bt.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <log/log.h>

#include "H4Reassembler.h"
#include "Transport.h"

namespace emd::bt {
namespace {

constexpr int kDefaultTimeoutMs = 2000;
constexpr size_t kChunk = 1024;

int readTimeoutMs() {
    const char* text = getenv("EMD_BT_TIMEOUT_MS");
    const int value = text != nullptr ? atoi(text) : 0;
    return value > 0 ? value : kDefaultTimeoutMs;
}

// Writes without ever raising SIGPIPE: sockets get MSG_NOSIGNAL.
ssize_t writeSome(int fd, const uint8_t* data, size_t size) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == ENOTSOCK) return write(fd, data, size);
    return sent;
}

class Link {
  public:
    bool init() {
        std::lock_guard<std::mutex> guard(mLock);
        if (mFd >= 0 && peerAlive()) return true;
        closeLink();
        std::string error;
        mFd = openTransport(configuredTransport(), 0, &error);
        if (mFd < 0) ALOGE("cannot open the test link: %s", error.c_str());
        return mFd >= 0;
    }

    void deinit() {
        std::lock_guard<std::mutex> guard(mLock);
        closeLink();
    }

    bool write(const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> guard(mLock);
        if (mFd < 0) return false;
        for (size_t done = 0; done < size;) {
            const ssize_t n = writeSome(mFd, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ALOGE("test link write failed: %s", strerror(errno));
                closeLink();
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    bool read(uint8_t* buffer, size_t capacity, unsigned int* length) {
        std::lock_guard<std::mutex> guard(mLock);
        if (mFd < 0 || length == nullptr || capacity == 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readTimeoutMs());
        while (!mReassembler.hasPacket()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !receive(static_cast<int>(left.count()))) return false;
        }
        // Whatever else has already arrived goes out with it, as on the device.
        while (receive(0)) {
        }
        const std::vector<uint8_t> packets = mReassembler.takePackets(capacity);
        memcpy(buffer, packets.data(), packets.size());
        *length = static_cast<unsigned int>(packets.size());
        return true;
    }

  private:
    // Takes in what arrives within timeoutMs; false when nothing did or the link failed.
    bool receive(int timeoutMs) {
        if (mFd < 0) return false;
        pollfd ready{mFd, POLLIN, 0};
        int polled = 0;
        while ((polled = poll(&ready, 1, timeoutMs)) < 0 && errno == EINTR) {
        }
        if (polled <= 0) return false;
        uint8_t chunk[kChunk];
        const ssize_t n = ::read(mFd, chunk, sizeof(chunk));
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
            ALOGE("test link closed by the controller");
            closeLink();
            return false;
        }
        if (!mReassembler.consume(chunk, static_cast<size_t>(n))) ALOGW("test link out of step: bytes dropped");
        return true;
    }

    // A socket whose peer has gone reads as end of stream without blocking.
    bool peerAlive() {
        uint8_t byte = 0;
        const ssize_t n = recv(mFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK));
    }

    void closeLink() {
        if (mFd >= 0) close(mFd);
        mFd = -1;
        mReassembler.reset();
    }

    std::mutex mLock;
    int mFd = -1;
    H4Reassembler mReassembler;
};

Link& link() {
    static Link instance;
    return instance;
}

}  // namespace
}  // namespace emd::bt

extern "C" {

bool EM_BT_init(void) { return emd::bt::link().init(); }
void EM_BT_deinit(void) { emd::bt::link().deinit(); }
bool EM_BT_write(unsigned char* buffer, unsigned int length) { return emd::bt::link().write(buffer, length); }
bool EM_BT_read(unsigned char* buffer, unsigned int capacity, unsigned int* length) {
    return emd::bt::link().read(buffer, capacity, length);
}
void EM_BT_polling_start(void) {}
void EM_BT_polling_stop(void) {}

}  // extern "C"
