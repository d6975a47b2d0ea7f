#include "H4Reassembler.h"

#include <algorithm>

namespace emd::bt {
namespace {

// Header size after the type byte and where its length field lies (Core Vol 4,
// Part E, 5.4: command 2+1, ACL 2+2, SCO 2+1, event 1+1; Part E 5.4.5: ISO 2+2).
struct HeaderLayout {
    size_t size;
    size_t lengthOffset;
    size_t lengthBytes;
    uint16_t lengthMask;
};

bool layoutFor(uint8_t type, HeaderLayout* layout) {
    switch (static_cast<H4Type>(type)) {
        case H4Type::kCommand: *layout = {3, 2, 1, 0xff}; return true;
        case H4Type::kAcl: *layout = {4, 2, 2, 0xffff}; return true;
        case H4Type::kSco: *layout = {3, 2, 1, 0xff}; return true;
        case H4Type::kEvent: *layout = {2, 1, 1, 0xff}; return true;
        case H4Type::kIso: *layout = {4, 2, 2, 0x3fff}; return true;
    }
    return false;
}

// Whole size of the packet begun in partial, or 0 while its header is incomplete.
size_t packetSize(const std::vector<uint8_t>& partial, const HeaderLayout& layout) {
    if (partial.size() < 1 + layout.size) return 0;
    const uint8_t* field = partial.data() + 1 + layout.lengthOffset;
    uint16_t length = field[0];
    if (layout.lengthBytes == 2) length = static_cast<uint16_t>(field[0] | (field[1] << 8));
    return 1 + layout.size + (length & layout.lengthMask);
}

}  // namespace

void H4Reassembler::consume(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        HeaderLayout layout{};
        if (mPartial.empty()) {
            if (!layoutFor(data[i], &layout)) {
                mNoise.push_back(data[i]);
                continue;
            }
            flushNoise();
        }
        mPartial.push_back(data[i]);
        layoutFor(mPartial.front(), &layout);
        const size_t whole = packetSize(mPartial, layout);
        if (whole != 0 && mPartial.size() == whole) complete();
    }
}

void H4Reassembler::complete() {
    std::vector<uint8_t> packet = std::move(mPartial);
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
    HeaderLayout layout{};
    layoutFor(mPartial.front(), &layout);
    const size_t whole = packetSize(mPartial, layout);
    return whole != 0 ? whole - mPartial.size() : 1 + layout.size - mPartial.size();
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
    mDropPartial = !mPartial.empty();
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
