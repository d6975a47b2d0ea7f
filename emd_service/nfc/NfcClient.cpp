// Log and print texts are fixed, typos included; tests pin them.
#define LOG_TAG "EM/HIDL/NFC"

#include "NfcClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <cutils/properties.h>
#include <log/log.h>

#include <emd_base/BoundedWrite.h>
#include <emd_base/DevicePath.h>

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {
namespace {

constexpr size_t kPathBound = 107;  // at most 106 characters and the terminator
constexpr int kWaitMs = 1000;
constexpr short kReadable = POLLIN | POLLHUP | POLLERR;

}  // namespace

NfcClient::NfcClient(std::chrono::milliseconds connectPause, std::chrono::milliseconds drainWait)
    : mConnectPause(connectPause), mDrainWait(drainWait) {}

NfcClient::~NfcClient() {
    // The owner disconnects first; a receive thread still here is stopped and
    // joined all the same.
    if (mThread.joinable()) {
        mConnected = false;
        mWake.wake();
        reap(std::move(mThread));
    }
    mResponse = nullptr;
}

void NfcClient::setEnabled(bool enabled) { property_set(kEnableProperty, enabled ? "1" : "0"); }

void NfcClient::replaceSocket(int socket) {
    std::unique_lock<std::shared_mutex> exclusive(mSocketUse);
    mSocket.reset(socket);
}

NfcClient::LifecycleClaim NfcClient::claimLifecycle(bool forConnect) {
    LifecycleClaim claim;
    std::lock_guard<std::mutex> lifecycle(mLifecycle);
    if (mLifecycleBusy) return claim;
    // A delivery handler in this process runs on the receive thread itself,
    // which cannot join itself: its disconnect only clears the flag (the loop
    // ends when the delivery returns, and whoever comes next joins it), and
    // its connect finds the connection still there.
    const bool onReceiveThread = mThread.isCurrent();
    if (forConnect) {
        if (mConnected || onReceiveThread) return claim;
    } else {
        claim.wasConnected = mConnected.exchange(false);
        if (!mThread.joinable() || onReceiveThread) return claim;
    }
    claim.previous = std::move(mThread);
    claim.claimed = true;
    mLifecycleBusy = true;
    return claim;
}

void NfcClient::releaseLifecycle() {
    std::lock_guard<std::mutex> lifecycle(mLifecycle);
    mLifecycleBusy = false;
}

void NfcClient::reap(::emd::PosixThread thread) {
    if (!thread.joinable()) return;
    thread.join();
    replaceSocket(-1);
}

int NfcClient::openConnection() {
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    ::emd::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    if (fd.get() < 0) {
        setEnabled(false);
        ALOGE("[NfcClient] ERROR opening socket");
        noteError("cannot open a socket");
        return -1;
    }
    address.sun_family = AF_UNIX;
    const std::string path = ::emd::devicePath(kSocketPath);
    const int formatted = snprintf(address.sun_path, kPathBound, "%s", path.c_str());
    if (formatted < 0 || static_cast<size_t>(formatted) >= kPathBound) {
        ALOGE("[NfcClient] ERROR write data");
        fd.reset();
        setEnabled(false);
        return -1;
    }
    if (fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) {
        ALOGE("[NfcClient] ERROR fcntl");
        fd.reset();
        setEnabled(false);
        return -1;
    }
    std::this_thread::sleep_for(mConnectPause);
    ALOGI("connecting(%s)...", path.c_str());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        fd.reset();
        setEnabled(false);
        ALOGE("socket connect error=%d(%s)!!!\n", error, strerror(error));
        noteError("cannot connect to the NFC stack", error);
        return -1;
    }
    return fd.release();
}

bool NfcClient::startReceiver(int socket) {
    replaceSocket(socket);
    mWake.drain();
    // The flag, the thread and the end of the claim change together, so a
    // disconnect either finds the connection whole or finds the claim held.
    std::lock_guard<std::mutex> lifecycle(mLifecycle);
    mConnected = true;
    if (!mThread.start(receiveThreadEntry, this)) {
        ALOGE("thread constructor failed");
        noteError("cannot start the receive thread");
        mConnected = false;
        replaceSocket(-1);
        setEnabled(false);
    }
    mLifecycleBusy = false;
    return mThread.joinable();
}

bool NfcClient::connect(const ::android::sp<IEmNfcResponse>& response) {
    LifecycleClaim claim = claimLifecycle(true);
    if (!claim.claimed) return false;
    reap(std::move(claim.previous));  // a loop that ended by itself
    if (!mWake.valid()) {
        ALOGE("[NfcClient] ERROR eventfd");
        releaseLifecycle();
        return false;
    }
    mResponse = response;  // no receive thread runs while the claim is held
    setEnabled(true);
    const int socket = openConnection();
    if (socket < 0) {
        releaseLifecycle();
        return false;
    }
    return startReceiver(socket);
}

void NfcClient::runMainThread(void* client) { static_cast<NfcClient*>(client)->receiving(); }

void* NfcClient::receiveThreadEntry(void* client) {
    runMainThread(client);
    return nullptr;
}

int NfcClient::waitForInput(bool* socketReady) {
    pollfd watched[] = {{mSocket.get(), POLLIN, 0}, {mWake.get(), POLLIN, 0}};
    const int result = poll(watched, sizeof(watched) / sizeof(watched[0]), kWaitMs);
    *socketReady = result > 0 && (watched[0].revents & kReadable) != 0;
    return result;
}

bool NfcClient::receiveChunk(uint8_t* buffer) {
    const ssize_t got = read(mSocket.get(), buffer, kReadSize);
    ALOGD("read size: %d", static_cast<int>(got));
    if (got == 0) return false;  // the stack closed its end
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    mBytesReceived.fetch_add(static_cast<uint64_t>(got));
    if (mResponse == nullptr) return true;  // nobody to hand it to: dropped
    ::android::hardware::hidl_vec<uint8_t> chunk(buffer, buffer + got);
    const ::android::hardware::Return<void> delivered = mResponse->deliverNfcResponse(chunk);
    if (!delivered.isOk()) {
        mConnected = false;
        ALOGE("Cannot callback to client");
        noteError("cannot deliver a response to the client");
    } else {
        mResponsesDelivered.fetch_add(1);
    }
    return true;
}

void NfcClient::receiving() {
    uint8_t buffer[kReadSize];
    mReceiving = true;
    bool running = mConnected;
    while (running) {
        memset(buffer, 0, sizeof(buffer));
        bool socketReady = false;
        const int ready = waitForInput(&socketReady);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (ready > 0 && !mConnected)) break;
        if (socketReady && !receiveChunk(buffer)) break;
        running = mConnected;
    }
    // Whoever sees the property at "0" or the closing line finds the client
    // disconnected already.
    mConnected = false;
    // The peer sees the end now; the descriptor itself is closed when the
    // thread is joined, so a racing request never writes to a reused number.
    shutdown(mSocket.get(), SHUT_RDWR);
    setEnabled(false);
    mReceiving = false;
    ALOGD("socket closed");
}

size_t NfcClient::sendWhole(const uint8_t* data, size_t length, const char** why) {
    using Stop = ::emd::WriteOutcome::Stop;
    const ::emd::WriteBound bound{mDrainWait, ::emd::WriteBound::Measure::kEachStall, mWake.get()};
    const ::emd::WriteOutcome outcome = ::emd::writeBounded(mSocket.get(), data, length, bound);
    switch (outcome.stop) {
        case Stop::kSent: break;
        case Stop::kTimedOut: *why = "the NFC stack took no more bytes in time"; break;
        case Stop::kWoken: *why = "disconnected"; break;
        case Stop::kTookNothing: *why = "the socket took nothing"; break;
        case Stop::kPollFailed: *why = strerror(outcome.error); break;
        // The receive loop ended by itself and shut the socket down.
        case Stop::kWriteFailed: *why = mConnected ? strerror(outcome.error) : "disconnected"; break;
    }
    return outcome.sent;
}

void NfcClient::request(int32_t /*ins*/, const uint8_t* data, int32_t length) {
    const std::lock_guard<std::mutex> turn(mRequestTurn);
    std::shared_lock<std::shared_mutex> shared(mSocketUse);
    if (!mConnected) {
        ALOGE("No connection available");
        noteError("request without a connection");
        return;
    }
    if (length <= 0) {
        ALOGE("No data write successfully");
        noteError("request not written: no bytes");
        return;
    }
    const char* why = "";
    const size_t sent = sendWhole(data, static_cast<size_t>(length), &why);
    if (sent < static_cast<size_t>(length)) {
        ALOGE("No data write successfully");
        ALOGE("[NfcClient] request cut short: %zu of %d bytes sent (%s)", sent, length, why);
        noteError(std::string("request cut short: ") + why);
        return;
    }
    mRequestsSent.fetch_add(1);
}

void NfcClient::noteError(const char* what, int error) {
    noteError(error != 0 ? std::string(what) + ": " + strerror(error) : std::string(what));
}

void NfcClient::noteError(std::string text) {
    std::lock_guard<std::mutex> guard(mErrorLock);
    mLastError = std::move(text);
}

NfcClient::Status NfcClient::status() {
    Status status;
    {
        std::unique_lock<std::mutex> lifecycle(mLifecycle, std::try_to_lock);
        status.busy = !lifecycle.owns_lock() || mLifecycleBusy;
    }
    status.connected = mConnected;
    status.receiving = mReceiving;
    status.requestsSent = mRequestsSent.load();
    status.bytesReceived = mBytesReceived.load();
    status.responsesDelivered = mResponsesDelivered.load();
    {
        std::lock_guard<std::mutex> guard(mErrorLock);
        status.lastError = mLastError;
    }
    return status;
}

void NfcClient::disconnect() {
    LifecycleClaim claim = claimLifecycle(false);
    if (!claim.claimed) return;
    if (claim.wasConnected) mWake.wake();
    reap(std::move(claim.previous));  // a loop that ended by itself is joined quietly
    releaseLifecycle();
}

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation
