// Cuts a byte stream into whole H4 packets; owns no descriptor.
#ifndef PLATFORM_BT_H4_REASSEMBLER_H
#define PLATFORM_BT_H4_REASSEMBLER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace emd::bt {

// H4 packet types (Core Vol 4, Part A, 2: UART transport layer).
enum class H4Type : uint8_t { kCommand = 0x01, kAcl = 0x02, kSco = 0x03, kEvent = 0x04, kIso = 0x05 };

class H4Reassembler {
  public:
    // Adds received bytes; false when a byte that cannot start a packet was
    // met (the stream is out of step and the reassembler was reset).
    bool consume(const uint8_t* data, size_t size);
    // Bytes still needed to finish the packet under way (1 at a packet start).
    size_t bytesRequested() const;
    bool hasPacket() const { return !mPackets.empty(); }
    // Moves out whole packets, oldest first, while they fit in capacity; at
    // least one (cut to capacity) when any is waiting.
    std::vector<uint8_t> takePackets(size_t capacity);
    void reset();

  private:
    std::deque<std::vector<uint8_t>> mPackets;
    std::vector<uint8_t> mPartial;
};

}  // namespace emd::bt

#endif  // PLATFORM_BT_H4_REASSEMBLER_H
