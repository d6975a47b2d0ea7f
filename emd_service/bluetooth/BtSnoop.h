// HCI trace of the Bluetooth test engine in btsnoop format (version 1,
// datalink 1002: H4 framing, each packet with its type byte), readable by
// `btmon -r FILE` and Wireshark.
#ifndef EMD_SERVICE_BLUETOOTH_BT_SNOOP_H
#define EMD_SERVICE_BLUETOOTH_BT_SNOOP_H

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <emd_base/UniqueFd.h>

namespace bt_engine::snoop {

// Host to controller, or controller to host.
enum class Direction { kSent, kReceived };

constexpr size_t kFileHeaderSize = 16;    // "btsnoop\0", version, datalink
constexpr size_t kRecordHeaderSize = 24;  // lengths, flags, drops, timestamp
constexpr uint32_t kVersion = 1;
constexpr uint32_t kDatalinkH4 = 1002;
// Microseconds from 0 AD (the btsnoop epoch) to 1970-01-01.
constexpr int64_t kEpochOffsetMicros = 0x00dcddb30f2f8000LL;
// The file is rotated once it would pass this size; one predecessor is kept.
constexpr size_t kDefaultSizeLimit = 16 * 1024 * 1024;
constexpr char kPredecessorSuffix[] = ".last";

// The file header.
std::vector<uint8_t> fileHeader();
// One record: the packet (H4 type byte first) sent or received at unixMicros.
std::vector<uint8_t> record(Direction direction, const uint8_t* packet, size_t size, int64_t unixMicros);
// Cuts the bytes of one read into its H4 packets (offset, size); bytes that
// do not frame as a whole packet end up as one last piece.
std::vector<std::pair<size_t, size_t>> splitPackets(const uint8_t* bytes, size_t size);

// Appends records to a trace file; any thread may record.
class Writer {
  public:
    // A file already at path becomes the predecessor when the first record comes.
    explicit Writer(std::string path, size_t sizeLimit = kDefaultSizeLimit);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void record(Direction direction, const uint8_t* packet, size_t size);

    const std::string& path() const { return mPath; }
    // Whether tracing stopped for good after a file could not be started or written.
    bool stopped() const { return mFailed.load(); }

  private:
    bool startFile();
    void closeFile();

    const std::string mPath;
    const size_t mSizeLimit;
    std::mutex mLock;
    ::emd::UniqueFd mFd;
    size_t mSize = 0;
    std::atomic<bool> mFailed{false};
};

// Where the engine's trace goes: empty when tracing is off. The device reads
// a vendor property, the host an environment variable.
std::string configuredPath();

}  // namespace bt_engine::snoop

#endif  // EMD_SERVICE_BLUETOOTH_BT_SNOOP_H
