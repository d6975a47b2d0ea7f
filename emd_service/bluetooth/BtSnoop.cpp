// Turns HCI packets into btsnoop records and appends them to a trace file that rotates at a size
// limit. The free functions only build or cut byte ranges, while Writer owns the descriptor and
// the running size. A record is built first; then, under the lock, a file that would grow too
// large is closed, a new one is started if none is open, and the bytes are appended. The first
// failed start or write sets a flag that makes later records return at once.
#define LOG_TAG "EM/HIDL/BT"

#include "BtSnoop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <hci/HciConstants.h>
#include <log/log.h>

namespace bt_engine::snoop {
namespace {

namespace hci = ::emd::hci;

constexpr char kMagic[] = "btsnoop";  // with its terminating zero: 8 bytes
constexpr uint32_t kFlagReceived = 0x01;
constexpr uint32_t kFlagCommandOrEvent = 0x02;
// Emits the low bytes of value, most significant first: 1002 in 4 bytes gives 00 00 03 EA.
void putBigEndian(std::vector<uint8_t>& out, uint64_t value, size_t bytes) {
    for (size_t i = bytes; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Whole size of the packet at bytes, or 0 when it does not frame within size.
size_t framedSize(const uint8_t* bytes, size_t size) {
    const hci::PacketHeader* header = hci::packetHeader(bytes[0]);
    // The indicator and header must be there before the packet's length can be read from them.
    if (header == nullptr || size < 1 + header->size) return 0;
    const size_t whole = hci::packetSize(*header, bytes);
    return whole <= size ? whole : 0;
}

int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero return counts as failure too, since retrying it could loop forever.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::vector<uint8_t> fileHeader() {
    std::vector<uint8_t> out(kMagic, kMagic + sizeof(kMagic));
    putBigEndian(out, kVersion, 4);
    putBigEndian(out, kDatalinkH4, 4);
    return out;
}

std::vector<uint8_t> record(Direction direction, const uint8_t* packet, size_t size, int64_t unixMicros) {
    std::vector<uint8_t> out;
    out.reserve(kRecordHeaderSize + size);
    uint32_t flags = direction == Direction::kReceived ? kFlagReceived : 0;
    // A received event gets 3, a sent command 2, received data 1 and sent data 0.
    if (size > 0 && (packet[0] == hci::kCommandPacket || packet[0] == hci::kEventPacket)) flags |= kFlagCommandOrEvent;
    putBigEndian(out, size, 4);  // original length
    putBigEndian(out, size, 4);  // included length
    putBigEndian(out, flags, 4);
    putBigEndian(out, 0, 4);  // cumulative drops
    putBigEndian(out, static_cast<uint64_t>(unixMicros + kEpochOffsetMicros), 8);
    out.insert(out.end(), packet, packet + size);
    return out;
}

std::vector<std::pair<size_t, size_t>> splitPackets(const uint8_t* bytes, size_t size) {
    std::vector<std::pair<size_t, size_t>> pieces;
    size_t at = 0;
    while (at < size) {
        const size_t whole = framedSize(bytes + at, size - at);
        // Without a frame length the next packet's start is unknown, so the rest stays together: a
        // 7-byte event plus 3 bytes of another give (0, 7) and (7, 3).
        if (whole == 0) {
            pieces.emplace_back(at, size - at);
            break;
        }
        pieces.emplace_back(at, whole);
        at += whole;
    }
    return pieces;
}

Writer::Writer(std::string path, size_t sizeLimit) : mPath(std::move(path)), mSizeLimit(sizeLimit) {}

Writer::~Writer() { closeFile(); }

void Writer::record(Direction direction, const uint8_t* packet, size_t size) {
    const std::vector<uint8_t> bytes = snoop::record(direction, packet, size, nowMicros());
    std::lock_guard<std::mutex> guard(mLock);
    if (mFailed) return;
    // Checked only with a file open, so a record larger than the limit still goes whole into a
    // fresh file.
    if (mFd.get() >= 0 && mSize + bytes.size() > mSizeLimit) closeFile();
    if (mFd.get() < 0 && !startFile()) return;
    if (!writeAll(mFd.get(), bytes)) {
        ALOGE("HCI trace %s: cannot write (%s); tracing stops", mPath.c_str(), strerror(errno));
        closeFile();
        mFailed = true;
        return;
    }
    mSize += bytes.size();
}

// Keeps the file there as the one predecessor and begins a new one.
bool Writer::startFile() {
    const std::string predecessor = mPath + kPredecessorSuffix;
    // ENOENT is the normal first start; after any other failure the open below still truncates the
    // old trace.
    if (rename(mPath.c_str(), predecessor.c_str()) != 0 && errno != ENOENT) {
        ALOGE("HCI trace %s: cannot keep it as %s (%s)", mPath.c_str(), predecessor.c_str(), strerror(errno));
    }
    mFd.reset(open(mPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
    if (mFd.get() < 0 || !writeAll(mFd.get(), fileHeader())) {
        ALOGE("HCI trace %s: cannot start it (%s); tracing stops", mPath.c_str(), strerror(errno));
        closeFile();
        mFailed = true;
        return false;
    }
    mSize = kFileHeaderSize;
    return true;
}

void Writer::closeFile() {
    mFd.reset();
    mSize = 0;
}

}  // namespace bt_engine::snoop
