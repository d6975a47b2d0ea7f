// The engineering-test link: one descriptor from EMD_BT_TRANSPORT, read
// through an H4 reassembler so that every read returns whole packets, and
// every read answers the command written last: whatever was waiting when a
// command goes out is dropped (and logged) first. A packet that never
// completes is dropped when a read times out on it, or at EM_BT_init, so it
// costs at most the operation it answered. A write waits for the controller
// no longer than a read does; one that cannot complete closes the link (the
// controller may hold part of a packet), so that the next EM_BT_init opens
// it afresh.
#define LOG_TAG "em_bt_host"

#include <em_bt.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <emd_base/BoundedWrite.h>
#include <emd_base/EmBtExtensions.h>
#include <emd_base/EventFd.h>
#include <emd_base/UniqueFd.h>
#include <log/log.h>

#include "H4Reassembler.h"
#include "Transport.h"

namespace emd::bt {
namespace {

constexpr size_t kChunk = 1024;
// What one call takes in of what has already arrived, in chunks: as much as
// the reassembler queues, so that a peer that never stops sending cannot
// hold a call (and the link's lock) for ever.
constexpr size_t kDrainChunks = H4Reassembler::kDefaultQueueLimit / kChunk;
constexpr size_t kLoggedBytesMax = 64;  // a dropped packet's log line shows this many bytes at most

std::atomic<EM_BT_dropped_packet_listener> gDroppedListener{nullptr};
// Packets (whole or cut short) and bytes let go, noise included in the bytes.
std::atomic<unsigned long long> gPacketsDropped{0};
std::atomic<unsigned long long> gBytesDropped{0};

std::string hexBytes(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    const size_t shown = std::min(bytes.size(), kLoggedBytesMax);
    for (size_t i = 0; i < shown; ++i) {
        if (i != 0) text += ' ';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    if (shown < bytes.size()) text += " ...";
    return text;
}

// How each kind of discard is logged, and whether the trace gets it (whole packets only).
struct DiscardReport {
    const char* what;
    int priority;
    bool traced;
};

DiscardReport reportFor(Discard::Reason reason) {
    switch (reason) {
        case Discard::Reason::kNoise:
            return {.what = "skipped bytes that cannot start a packet", .priority = ANDROID_LOG_DEBUG, .traced = false};
        case Discard::Reason::kStale:
            return {.what = "dropped a packet no command asked for", .priority = ANDROID_LOG_DEBUG, .traced = true};
        case Discard::Reason::kOverflow:
            return {.what = "queue full, dropped the oldest packet", .priority = ANDROID_LOG_WARN, .traced = true};
        case Discard::Reason::kCut:
            return {.what = "dropped a packet that never completed", .priority = ANDROID_LOG_WARN, .traced = false};
    }
    return {.what = "dropped bytes", .priority = ANDROID_LOG_WARN, .traced = false};
}

// Logs what the reassembler let go, and hands dropped whole packets to the
// listener; called with no lock held.
void report(const std::vector<Discard>& discards) {
    for (const Discard& discard : discards) {
        const DiscardReport how = reportFor(discard.reason);
        if (discard.reason != Discard::Reason::kNoise) gPacketsDropped.fetch_add(1);
        gBytesDropped.fetch_add(discard.bytes.size());
        LOG_PRI(how.priority, LOG_TAG, "test link %s (%zu bytes): %s", how.what, discard.bytes.size(), hexBytes(discard.bytes).c_str());
        const EM_BT_dropped_packet_listener listener = gDroppedListener.load();
        if (listener != nullptr && how.traced) {
            listener(discard.bytes.data(), static_cast<unsigned int>(discard.bytes.size()));
        }
    }
}

class Link {
  public:
    Link() {
        if (!mWake.valid()) ALOGE("test link: no wake-up descriptor (%s); a close waits for a read or write in progress", strerror(errno));
    }

    bool init() {
        std::vector<Discard> discards;
        const bool ready = initLocked(&discards);
        report(discards);
        return ready;
    }

    // A read or a write in progress fails at once rather than holding the close back.
    void deinit() {
        mWake.wake();
        std::lock_guard<std::mutex> guard(mLock);
        closeLink();
        mReassembler.reset();
        mWake.drain();
    }

    bool write(const uint8_t* data, size_t size) {
        std::vector<Discard> discards;
        const bool sent = writeLocked(data, size, &discards);
        report(discards);
        return sent;
    }

    bool read(uint8_t* buffer, size_t capacity, unsigned int* length) {
        std::vector<Discard> discards;
        const bool done = readLocked(buffer, capacity, length, &discards);
        report(discards);
        return done;
    }

  private:
    // A live link stays, but loses the packet under way: whatever framing
    // the stream had lost is found again at the next packet start. A link
    // whose peer has gone is opened afresh.
    bool initLocked(std::vector<Discard>* discards) {
        std::lock_guard<std::mutex> guard(mLock);
        drain();
        if (mFd.get() >= 0 && peerAlive()) {
            mReassembler.flushNoise();
            mReassembler.dropPartial();
            *discards = mReassembler.takeDiscards();
            return true;
        }
        closeLink();
        mReassembler.reset();
        std::string error;
        mFd.reset(openTransport(configuredTransport(), 0, &error));
        if (mFd.get() < 0) {
            ALOGE("cannot open the test link: %s", error.c_str());
            return false;
        }
        // Reads and writes then take only what is there: every wait is a poll
        // with an end and a wake-up.
        if (!makeNonBlocking(mFd.get())) {
            ALOGE("cannot make the test link non-blocking: %s", strerror(errno));
            closeLink();
            return false;
        }
        return true;
    }

    // Drops everything that arrived before the command, then sends it.
    bool writeLocked(const uint8_t* data, size_t size, std::vector<Discard>* discards) {
        std::lock_guard<std::mutex> guard(mLock);
        if (mFd.get() < 0) return false;
        drain();
        mReassembler.flushNoise();
        mReassembler.dropWaiting();
        *discards = mReassembler.takeDiscards();
        if (mFd.get() < 0) return false;
        const int timeoutMs = linkTimeoutMs();
        const WriteBound bound{std::chrono::milliseconds(timeoutMs), WriteBound::Measure::kWhole, mWake.get()};
        const WriteOutcome written = writeBounded(mFd.get(), data, size, bound);
        if (written.done()) return true;
        ALOGE("test link write failed after %zu of %zu bytes (%s); the link is closed until the next init",
              written.sent, size, whyUnsent(written, timeoutMs).c_str());
        closeLink();
        return false;
    }

    bool readLocked(uint8_t* buffer, size_t capacity, unsigned int* length, std::vector<Discard>* discards) {
        std::lock_guard<std::mutex> guard(mLock);
        if (mFd.get() < 0 || length == nullptr || capacity == 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(linkTimeoutMs());
        bool ready = true;
        while (!mReassembler.hasPacket()) {
            // Rounded up, so that a wait that ends empty ends past the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !receive(static_cast<int>(left.count()))) {
                ready = false;
                break;
            }
        }
        // Whatever else has already arrived goes out with it, as on the device.
        if (ready) drain();
        // A packet still short when the time is up will not be finished by
        // the next command's answer: dropped now, it costs only this read.
        if (!ready && std::chrono::steady_clock::now() >= deadline) mReassembler.dropPartial();
        mReassembler.flushNoise();
        *discards = mReassembler.takeDiscards();
        if (!ready) return false;
        const std::vector<uint8_t> packets = mReassembler.takePackets(capacity);
        if (packets.empty()) return false;
        memcpy(buffer, packets.data(), packets.size());
        *length = static_cast<unsigned int>(packets.size());
        return true;
    }

    // Takes in what has already arrived, up to kDrainChunks reads.
    void drain() {
        for (size_t chunks = 0; chunks < kDrainChunks && receive(0); ++chunks) {
        }
    }

    // Takes in what arrives within timeoutMs; false when nothing did, the
    // link failed or a close woke it.
    bool receive(int timeoutMs) {
        if (mFd.get() < 0) return false;
        pollfd ready[2] = {{mFd.get(), POLLIN, 0}, {mWake.get(), POLLIN, 0}};
        const nfds_t count = mWake.valid() ? 2 : 1;
        int polled = 0;
        while ((polled = poll(ready, count, timeoutMs)) < 0 && errno == EINTR) {
        }
        if (polled <= 0 || ready[1].revents != 0) return false;
        uint8_t chunk[kChunk];
        const ssize_t n = ::read(mFd.get(), chunk, sizeof(chunk));
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
            ALOGE("test link closed by the controller");
            closeLink();
            return false;
        }
        mReassembler.consume(chunk, static_cast<size_t>(n));
        return true;
    }

    // A socket whose peer has gone reads as end of stream without blocking.
    bool peerAlive() {
        uint8_t byte = 0;
        const ssize_t n = recv(mFd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK));
    }

    // Packets already whole stay: a controller that answers and then closes
    // the link still gets its answer read.
    void closeLink() { mFd.reset(); }

    std::mutex mLock;
    UniqueFd mFd;
    const EventFd mWake;
    H4Reassembler mReassembler;
};

Link& link() {
    static Link instance;
    return instance;
}

}  // namespace

template <typename Call>
bool guarded(const char* what, Call call) {
    try {
        return call();
    } catch (const std::exception& failure) {
        ALOGE("test link %s failed: %s", what, failure.what());
        return false;
    }
}

}  // namespace emd::bt

extern "C" {

// No exception crosses into C callers: a failure inside is a failed call.
void EM_BT_set_dropped_packet_listener(EM_BT_dropped_packet_listener listener) {
    emd::bt::gDroppedListener.store(listener);
}
unsigned int EM_BT_timeout_ms(void) { return static_cast<unsigned int>(emd::bt::linkTimeoutMs()); }
unsigned int EM_BT_get_transport(char* buffer, unsigned int capacity) {
    if (buffer == nullptr || capacity == 0) return 0;
    const int written = snprintf(buffer, capacity, "%s", emd::bt::configuredTransport().c_str());
    if (written < 0) return 0;
    return static_cast<unsigned int>(written) < capacity ? static_cast<unsigned int>(written) : capacity - 1;
}
void EM_BT_get_drop_counts(unsigned long long* packets, unsigned long long* bytes) {
    if (packets != nullptr) *packets = emd::bt::gPacketsDropped.load();
    if (bytes != nullptr) *bytes = emd::bt::gBytesDropped.load();
}
bool EM_BT_init(void) {
    return emd::bt::guarded("init", []() { return emd::bt::link().init(); });
}
void EM_BT_deinit(void) {
    emd::bt::guarded("deinit", []() {
        emd::bt::link().deinit();
        return true;
    });
}
bool EM_BT_write(unsigned char* buffer, unsigned int length) {
    return emd::bt::guarded("write", [&]() { return emd::bt::link().write(buffer, length); });
}
bool EM_BT_read(unsigned char* buffer, unsigned int capacity, unsigned int* length) {
    return emd::bt::guarded("read", [&]() { return emd::bt::link().read(buffer, capacity, length); });
}
void EM_BT_polling_start(void) {}
void EM_BT_polling_stop(void) {}

}  // extern "C"
