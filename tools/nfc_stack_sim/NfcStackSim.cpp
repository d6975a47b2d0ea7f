/*
 * serve() takes one client at a time: it accepts, hands the connection to serveClient() until that
 * ends, and only then accepts again, while later clients wait in the listen backlog. listen() must
 * have succeeded first. The waits for a client, for a request and for the read pause also poll
 * mStop, which nothing here drains, so one stop() ends the inner loop and then the outer one.
 * mLock guards the request log and the connection count, so both can be read while serve() runs.
 */
#include "NfcStackSim.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <emd_base/BoundedWrite.h>

namespace emd::tools {
namespace {

constexpr int kBacklog = 4;
constexpr size_t kReadSize = 4096;
// A client that takes no byte of an answer for this long is let go, so that
// the next one can be served.
constexpr std::chrono::seconds kClientStallWait{30};

}  // namespace

NfcStackSim::NfcStackSim(std::string socketPath, SimOptions options)
    : mPath(std::move(socketPath)), mOptions(std::move(options)) {}

NfcStackSim::~NfcStackSim() {
    // A failed listen() leaves mListener empty, so only an object that bound the path removes it
    // here.
    if (mListener.get() >= 0) unlink(mPath.c_str());
}

bool NfcStackSim::listen() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating null must fit too, so a path exactly as long as sun_path is already refused.
    if (mPath.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(address.sun_path, mPath.c_str(), mPath.size() + 1);
    // An error here can be dropped: if the directory is missing, bind() fails and sets errno.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(mPath).parent_path(), ignored);
    // bind() refuses a path that exists, even when no process listens on it any more.
    unlink(mPath.c_str());
    mListener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (mListener.get() < 0) return false;
    if (bind(mListener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(mListener.get(), kBacklog) != 0) {
        // Closing the socket may change errno, which the caller reports.
        const int error = errno;
        mListener.reset();
        errno = error;
        return false;
    }
    return true;
}

void NfcStackSim::stop() { mStop.wake(); }

bool NfcStackSim::waitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {mStop.get(), POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Stop wins when both are ready. A hangup or error on fd also returns true, and the read()
        // that follows then ends the client.
        return (fds[1].revents & POLLIN) == 0;
    }
}

bool NfcStackSim::sendAll(int client, const uint8_t* data, size_t size) {
    const WriteBound bound{kClientStallWait, WriteBound::Measure::kEachStall, mStop.get()};
    return writeBounded(client, data, size, bound).done();
}

bool NfcStackSim::pauseBeforeRead() {
    if (mOptions.readPause.count() == 0) return true;
    pollfd stop = {mStop.get(), POLLIN, 0};
    // Zero means the whole pause passed without a stop.
    return poll(&stop, 1, static_cast<int>(mOptions.readPause.count())) == 0;
}

void NfcStackSim::serve() {
    if (mListener.get() < 0) return;
    while (waitReadable(mListener.get())) {
        const UniqueFd client(accept4(mListener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() < 0) continue;
        {
            std::lock_guard<std::mutex> guard(mLock);
            ++mConnections;
        }
        fprintf(stderr, "nfc_stack_sim: client connected\n");
        serveClient(client.get());
        fprintf(stderr, "nfc_stack_sim: client gone\n");
    }
}

void NfcStackSim::serveClient(int client) {
    std::vector<uint8_t> burst(mOptions.burstBytes);
    // The pattern repeats every 256 bytes, so a burst of 300 ends with the value 43.
    for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i);
    if (!sendAll(client, burst.data(), burst.size())) return;
    size_t served = 0;
    uint8_t buffer[kReadSize];
    while (pauseBeforeRead() && waitReadable(client)) {
        // The stream has no framing here: whatever one read returns counts as one request. A 5000
        // byte message takes at least two reads, and so gets two log entries and two answers.
        const ssize_t n = read(client, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        const std::vector<uint8_t> request(buffer, buffer + n);
        {
            std::lock_guard<std::mutex> guard(mLock);
            mRequests.push_back(request);
        }
        const std::vector<uint8_t>& answer = mOptions.reply ? *mOptions.reply : request;
        if (!sendAll(client, answer.data(), answer.size())) return;
        // The answer is sent before counting, so with a limit of 2 the client still gets its
        // second answer.
        if (mOptions.closeAfterRequests != 0 && ++served >= mOptions.closeAfterRequests) return;
    }
}

std::vector<std::vector<uint8_t>> NfcStackSim::requests() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mRequests;
}

size_t NfcStackSim::connections() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mConnections;
}

}  // namespace emd::tools
