/*
 * Plays a Bluetooth controller for one link at a time, from a background thread that sits in a
 * poll loop. Test threads leave scripts and injected bytes under mLock, and the loop moves the
 * injected ones into a queue of its own, ordered by due time. What the link sends is cut into
 * commands, recorded, and answered through that same queue. One eventfd wakes the loop for
 * injected bytes, the other ends it.
 */
#include "ScriptedController.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <hci/HciConstants.h>

namespace emd::test {
namespace {

constexpr uint8_t kOneCommandAllowed = 0x01;

uint8_t low(uint16_t value) { return static_cast<uint8_t>(value & 0xff); }
uint8_t high(uint16_t value) { return static_cast<uint8_t>(value >> 8); }

}  // namespace

ScriptedController::ScriptedController() : mPath(mDir.path() + "/controller") {
    mListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", mPath.c_str());
    if (mListener < 0 || bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(mListener, 4) != 0) {
        throw std::runtime_error("scripted controller cannot listen on " + mPath);
    }
    // Non-blocking, so that neither a write from a test thread nor the read in run() can stall on
    // the counter.
    mStop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because run() reads the listener and both eventfds without a lock and needs
    // their final values.
    mThread = std::thread([this]() { run(); });
}

ScriptedController::~ScriptedController() {
    // Nothing reads mStop back, so it stays readable and run() returns after its next poll. The
    // descriptors are closed after the join, as the thread uses them until then.
    const uint64_t one = 1;
    (void)!write(mStop, &one, sizeof(one));
    mThread.join();
    for (int fd : {mLink, mListener, mStop, mWake}) {
        if (fd >= 0) close(fd);
    }
}

void ScriptedController::answer(uint16_t opcode, std::vector<Piece> pieces) {
    std::lock_guard<std::mutex> guard(mLock);
    // Replaces an earlier script for the opcode. An empty list is a script too: the command is
    // recorded and gets no answer.
    mScript[opcode] = std::move(pieces);
}

void ScriptedController::inject(const Bytes& bytes) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mInjected.push_back(bytes);
        // Counted before the wake, so idle() is already false when inject() returns, unless the
        // bytes have gone out by then.
        ++mPending;
    }
    const uint64_t one = 1;
    (void)!write(mWake, &one, sizeof(one));
}

std::vector<ScriptedController::Bytes> ScriptedController::commands() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mCommands;
}

ScriptedController::Bytes ScriptedController::commandComplete(uint16_t opcode) {
    Bytes event(hci::kEventHeaderSize + hci::kCompleteFixedParameters);
    event[0] = hci::kEventPacket;
    event[hci::kEventCodeIndex] = hci::kCommandCompleteEvent;
    event[hci::kEventLengthIndex] = hci::kCompleteFixedParameters;
    event[hci::kCompleteNumCommandsIndex] = kOneCommandAllowed;
    // The opcode goes out low byte first: 0x0c03 becomes 03 0c.
    event[hci::kCompleteOpcodeIndex] = low(opcode);
    event[hci::kCompleteOpcodeIndex + 1] = high(opcode);
    event[hci::kCompleteStatusIndex] = hci::kSuccess;
    return event;
}

ScriptedController::Bytes ScriptedController::commandStatus(uint16_t opcode) {
    Bytes event(hci::kEventHeaderSize + hci::kStatusParameters);
    event[0] = hci::kEventPacket;
    event[hci::kEventCodeIndex] = hci::kCommandStatusEvent;
    event[hci::kEventLengthIndex] = hci::kStatusParameters;
    event[hci::kStatusStatusIndex] = hci::kSuccess;
    event[hci::kStatusNumCommandsIndex] = kOneCommandAllowed;
    event[hci::kStatusOpcodeIndex] = low(opcode);
    event[hci::kStatusOpcodeIndex + 1] = high(opcode);
    return event;
}

void ScriptedController::sendToLink(const Bytes& bytes) {
    // With MSG_NOSIGNAL a peer that has gone makes send() fail instead of killing the test process
    // with SIGPIPE. The closed link is then noticed by the read in run().
    if (mLink >= 0) (void)!send(mLink, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Cuts whole commands out of what the link sent and schedules their answers.
void ScriptedController::takeCommands(Bytes& partial, const uint8_t* data, size_t size, std::vector<Timed>& outgoing) {
    // A stream keeps no packet borders, so the start of a command may be left over from an earlier
    // read, and one read may bring several commands.
    partial.insert(partial.end(), data, data + size);
    // The first test guards the look at the length byte. With a length of 2, the command is cut
    // once the header and two more bytes are there.
    while (partial.size() >= hci::kCommandHeaderSize &&
           partial.size() >= hci::kCommandHeaderSize + partial[hci::kCommandLengthIndex]) {
        const size_t size = hci::kCommandHeaderSize + partial[hci::kCommandLengthIndex];
        const Bytes command(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(size));
        partial.erase(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(size));
        if (command[0] != hci::kCommandPacket) continue;
        const uint16_t opcode =
            static_cast<uint16_t>(command[hci::kCommandOpcodeIndex] | (command[hci::kCommandOpcodeIndex + 1] << 8));
        // Held until the answers are counted, so a test that finds the command in commands()
        // cannot see idle() true before its pieces have gone out.
        std::lock_guard<std::mutex> guard(mLock);
        mCommands.push_back(command);
        const auto found = mScript.find(opcode);
        const std::vector<Piece> pieces = found != mScript.end() ? found->second : std::vector<Piece>{{commandComplete(opcode)}};
        auto at = std::chrono::steady_clock::now();
        for (const Piece& piece : pieces) {
            // Delays add up: pieces with 0, 50 and 20 ms are due 0, 50 and 70 ms after the command
            // was cut out.
            at += piece.after;
            outgoing.push_back({at, piece.bytes});
            ++mPending;
        }
    }
}

void ScriptedController::run() {
    std::vector<Timed> outgoing;
    Bytes partial;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mLock);
            // Stamped before `now` is taken below, so injected bytes are due in this same pass if
            // a link is connected.
            for (Bytes& bytes : mInjected) outgoing.insert(outgoing.begin(), {std::chrono::steady_clock::now(), std::move(bytes)});
            mInjected.clear();
        }
        const auto now = std::chrono::steady_clock::now();
        // The loop and the timeout below look at the front alone, so the earliest entry must be
        // there. A stable sort keeps pieces with equal times in scripted order.
        std::stable_sort(outgoing.begin(), outgoing.end(), [](const Timed& a, const Timed& b) { return a.at < b.at; });
        // Without a link, entries stay queued and counted, and go to the next one that connects.
        while (!outgoing.empty() && outgoing.front().at <= now && mLink >= 0) {
            sendToLink(outgoing.front().bytes);
            outgoing.erase(outgoing.begin());
            --mPending;
        }
        int timeout = -1;
        if (!outgoing.empty() && mLink >= 0) {
            // Rounded up, as 0.4 ms cut down to 0 would make poll() return at once and the loop
            // spin until the piece is due.
            timeout = static_cast<int>(std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(outgoing.front().at - now).count()));
        }
        // The listener is watched while there is no link, so a second client waits in the backlog
        // until the first one is gone.
        pollfd fds[3] = {{mStop, POLLIN, 0}, {mWake, POLLIN, 0}, {mLink >= 0 ? mLink : mListener, POLLIN, 0}};
        if (poll(fds, 3, timeout) < 0) continue;
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0) {
            uint64_t count = 0;
            (void)!read(mWake, &count, sizeof(count));
        }
        if (fds[2].revents == 0) continue;
        if (mLink < 0) {
            mLink = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
            // Half a command from the previous link must not be joined to the first bytes of this
            // one.
            partial.clear();
            continue;
        }
        uint8_t chunk[1024];
        const ssize_t n = read(mLink, chunk, sizeof(chunk));
        if (n <= 0) {
            close(mLink);
            mLink = -1;
            continue;
        }
        takeCommands(partial, chunk, static_cast<size_t>(n), outgoing);
    }
}

}  // namespace emd::test
