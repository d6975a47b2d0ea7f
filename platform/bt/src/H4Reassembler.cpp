/*
 * Frames a received byte stream into packets. consume gathers bytes in mPartial until the size
 * given by the header is reached, complete moves the packet to the waiting queue, and takePackets
 * drains that queue. Skipped noise and stale, overflowing or cut packets end up in mDiscards until
 * takeDiscards collects them. mQueuedBytes has to equal the summed sizes of mPackets, so code that
 * changes the queue adjusts both. There is no lock here: callers must keep calls from overlapping.
 */
#include "H4Reassembler.h"

#include <algorithm>

#include <hci/HciConstants.h>

namespace emd::bt {
namespace {

// Whole size of the packet begun in partial, or 0 while its header is incomplete.
size_t packetSize(const std::vector<uint8_t>& partial, const hci::PacketHeader& header) {
    // The 1 counts the type byte in front of the header: with a 2-byte header the size is known
    // from the third byte on.
    if (partial.size() < 1 + header.size) return 0;
    return hci::packetSize(header, partial.data());
}

}  // namespace

void H4Reassembler::consume(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (mPartial.empty()) {
            if (hci::packetHeader(data[i]) == nullptr) {
                mNoise.push_back(data[i]);
                continue;
            }
            flushNoise();
        }
        mPartial.push_back(data[i]);
        // The lookup cannot give null: the first byte was checked before it entered mPartial.
        const size_t whole = packetSize(mPartial, *hci::packetHeader(mPartial.front()));
        if (whole != 0 && mPartial.size() == whole) complete();
    }
}

void H4Reassembler::complete() {
    std::vector<uint8_t> packet = std::move(mPartial);
    // A moved-from vector has unspecified content, and consume takes an empty mPartial as a packet
    // start.
    mPartial.clear();
    if (mDropPartial) {
        mDropPartial = false;
        mDiscards.push_back({Discard::Reason::kStale, std::move(packet)});
        return;
    }
    mQueuedBytes += packet.size();
    mPackets.push_back(std::move(packet));
    // The newest packet always stays, however large.
    while (mQueuedBytes > mQueueLimit && mPackets.size() > 1) {
        mQueuedBytes -= mPackets.front().size();
        mDiscards.push_back({Discard::Reason::kOverflow, std::move(mPackets.front())});
        mPackets.pop_front();
    }
}

size_t H4Reassembler::bytesRequested() const {
    if (mPartial.empty()) return 1;
    const hci::PacketHeader& header = *hci::packetHeader(mPartial.front());
    const size_t whole = packetSize(mPartial, header);
    // Does not ask past the packet's end: with 2 bytes of a 2-byte header's packet held, 1 + 2 - 2
    // = 1.
    return whole != 0 ? whole - mPartial.size() : 1 + header.size - mPartial.size();
}

std::vector<uint8_t> H4Reassembler::takePackets(size_t capacity) {
    std::vector<uint8_t> out;
    while (!mPackets.empty()) {
        const std::vector<uint8_t>& next = mPackets.front();
        if (out.empty() && next.size() > capacity) {
            out.assign(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(capacity));
        } else if (out.size() + next.size() > capacity) {
            break;
        } else {
            out.insert(out.end(), next.begin(), next.end());
        }
        mQueuedBytes -= next.size();
        mPackets.pop_front();
        if (out.size() == capacity) break;
    }
    return out;
}

void H4Reassembler::dropWaiting() {
    for (std::vector<uint8_t>& packet : mPackets) mDiscards.push_back({Discard::Reason::kStale, std::move(packet)});
    mPackets.clear();
    mQueuedBytes = 0;
    // The bytes held so far stay, so that the rest of this packet is still framed with them.
    mDropPartial = !mPartial.empty();
}

void H4Reassembler::dropPartial() {
    mDropPartial = false;
    if (mPartial.empty()) return;
    mDiscards.push_back({Discard::Reason::kCut, std::move(mPartial)});
    mPartial.clear();
}

void H4Reassembler::flushNoise() {
    if (mNoise.empty()) return;
    mDiscards.push_back({Discard::Reason::kNoise, std::move(mNoise)});
    mNoise.clear();
}

std::vector<Discard> H4Reassembler::takeDiscards() {
    std::vector<Discard> out = std::move(mDiscards);
    mDiscards.clear();
    return out;
}

void H4Reassembler::reset() {
    mPackets.clear();
    mQueuedBytes = 0;
    mPartial.clear();
    mNoise.clear();
    mDropPartial = false;
    mDiscards.clear();
}

}  // namespace emd::bt
