// Cuts a byte stream into whole H4 packets; owns no descriptor.
#ifndef PLATFORM_BT_H4_REASSEMBLER_H
#define PLATFORM_BT_H4_REASSEMBLER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace emd::bt {

// Bytes the reassembler let go, with the reason, for its owner to log.
struct Discard {
    enum class Reason {
        kNoise,     // a run of bytes that cannot start a packet, skipped
        kStale,     // a whole packet dropped by dropWaiting (or completed after it)
        kOverflow,  // the oldest waiting packet, dropped to keep the queue bounded
        kCut,       // the bytes of a packet that never completed, dropped by dropPartial
    };
    Reason reason;
    std::vector<uint8_t> bytes;
};

class H4Reassembler {
  public:
    // Bound on the bytes of whole packets waiting to be taken.
    static constexpr size_t kDefaultQueueLimit = 64 * 1024;

    explicit H4Reassembler(size_t queueLimit = kDefaultQueueLimit) : mQueueLimit(queueLimit) {}

    // Adds received bytes. A byte that cannot start a packet is skipped and
    // the packets already completed stay; a run of such bytes becomes one
    // kNoise discard when the next packet starts (or at flushNoise).
    void consume(const uint8_t* data, size_t size);
    // Bytes still needed to finish the packet under way (1 at a packet start).
    size_t bytesRequested() const;
    bool hasPacket() const { return !mPackets.empty(); }
    // Moves out whole packets, oldest first, while they fit in capacity; at
    // least one (cut to capacity) when any is waiting.
    std::vector<uint8_t> takePackets(size_t capacity);
    // Drops every whole packet waiting; a packet under way is dropped when it
    // completes. Each becomes a kStale discard.
    void dropWaiting();
    // Drops the packet under way, if any, as a kCut discard: the next byte
    // starts a packet afresh. A packet that stopped short (a UART that lost
    // bytes, a header promising more than comes) costs only itself.
    void dropPartial();
    // Ends the current run of skipped bytes, if any, as a kNoise discard.
    void flushNoise();
    // Moves out what was let go since the last call, oldest first.
    std::vector<Discard> takeDiscards();
    void reset();

  private:
    void complete();

    size_t mQueueLimit;
    std::deque<std::vector<uint8_t>> mPackets;
    size_t mQueuedBytes = 0;
    std::vector<uint8_t> mPartial;
    std::vector<uint8_t> mNoise;
    bool mDropPartial = false;
    std::vector<Discard> mDiscards;
};

}  // namespace emd::bt

#endif  // PLATFORM_BT_H4_REASSEMBLER_H
