#define LOG_TAG "EM/HIDL/NFC"

#include "NfcClient.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include <cutils/properties.h>
#include <log/log.h>

#include "DevicePath.h"

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {
namespace {

constexpr size_t kPathBound = 107;  // at most 106 characters and the terminator
constexpr time_t kWaitSeconds = 1;

}  // namespace

NfcClient::NfcClient(std::chrono::milliseconds connectPause)
    : mConnectPause(connectPause), mWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    LOG_ALWAYS_FATAL_IF(mWakeFd < 0, "eventfd: %s", strerror(errno));
}

NfcClient::~NfcClient() {
    mResponse = nullptr;
    close(mWakeFd);
}

void NfcClient::setEnabled(bool enabled) { property_set(kEnableProperty, enabled ? "1" : "0"); }

void NfcClient::wakeReceiver() {
    const uint64_t one = 1;
    (void)!write(mWakeFd, &one, sizeof(one));
}

void NfcClient::drainWakeups() {
    uint64_t count = 0;
    (void)!read(mWakeFd, &count, sizeof(count));
}

void NfcClient::closeSocket() {
    std::unique_lock<std::shared_mutex> exclusive(mSocketUse);
    if (mSocket >= 0) close(mSocket);
    mSocket = -1;
}

void NfcClient::reapThread() {
    if (mThread == nullptr) return;
    if (mThread->joinable()) mThread->join();
    delete mThread;
    mThread = nullptr;
    closeSocket();
}

bool NfcClient::connect(const ::android::sp<IEmNfcResponse>& response) {
    std::lock_guard<std::mutex> lifecycle(mLifecycle);
    if (mConnected) return false;
    reapThread();  // a loop that ended by itself
    mResponse = response;
    setEnabled(true);

    mSocket = -1;
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        setEnabled(false);
        ALOGE("[NfcClient] ERROR opening socket");
        return false;
    }
    mSocket = fd;
    address.sun_family = AF_UNIX;
    const std::string path = ::emd::devicePath(kSocketPath);
    const int formatted = snprintf(address.sun_path, kPathBound, "%s", path.c_str());
    if (formatted < 0 || static_cast<size_t>(formatted) >= kPathBound) {
        ALOGE("[NfcClient] ERROR write data");
        closeSocket();
        setEnabled(false);
        return false;
    }
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        ALOGE("[NfcClient] ERROR fcntl");
        closeSocket();
        setEnabled(false);
        return false;
    }
    std::this_thread::sleep_for(mConnectPause);
    ALOGI("connecting(%s)...", path.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        closeSocket();
        setEnabled(false);
        ALOGE("socket connect error=%d(%s)!!!\n", error, strerror(error));
        return false;
    }
    drainWakeups();
    mConnected = true;
    try {
        mThread = new std::thread(runMainThread, this);
    } catch (const std::system_error&) {
        ALOGE("thread constructor failed");
        mConnected = false;
        closeSocket();
        setEnabled(false);
        return false;
    }
    return true;
}

void NfcClient::runMainThread(void* client) { static_cast<NfcClient*>(client)->receiving(); }

int NfcClient::waitForInput(bool* socketReady) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(mSocket, &ready);
    FD_SET(mWakeFd, &ready);
    timeval timeout{kWaitSeconds, 0};
    const int result = select((mSocket > mWakeFd ? mSocket : mWakeFd) + 1, &ready, nullptr, nullptr, &timeout);
    *socketReady = result > 0 && FD_ISSET(mSocket, &ready);
    return result;
}

bool NfcClient::receiveChunk(uint8_t* buffer) {
    const ssize_t got = read(mSocket, buffer, kReadSize);
    ALOGD("read size: %d", static_cast<int>(got));
    if (got == 0) return false;  // the stack closed its end
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (mResponse == nullptr) return true;  // nobody to hand it to: dropped
    ::android::hardware::hidl_vec<uint8_t> chunk(buffer, buffer + got);
    const ::android::hardware::Return<void> delivered = mResponse->deliverNfcResponse(chunk);
    if (!delivered.isOk()) {
        mConnected = false;
        ALOGE("Cannot callback to client");
    }
    return true;
}

void NfcClient::receiving() {
    uint8_t buffer[kReadSize];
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
    // The peer sees the end now; the descriptor itself is closed when the
    // thread is joined, so a racing request never writes to a reused number.
    shutdown(mSocket, SHUT_RDWR);
    setEnabled(false);
    ALOGD("socket closed");
    mConnected = false;
}

void NfcClient::request(int32_t /*ins*/, const uint8_t* data, int32_t length) {
    std::shared_lock<std::shared_mutex> shared(mSocketUse);
    if (!mConnected) {
        ALOGE("No connection available");
        return;
    }
    const ssize_t written = length > 0 ? send(mSocket, data, static_cast<size_t>(length), MSG_NOSIGNAL) : 0;
    if (written <= 0) ALOGE("No data write successfully");
}

void NfcClient::disconnect() {
    std::lock_guard<std::mutex> lifecycle(mLifecycle);
    if (!mConnected.exchange(false)) {
        reapThread();  // a loop that ended by itself is joined quietly
        return;
    }
    wakeReceiver();
    reapThread();
}

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation
