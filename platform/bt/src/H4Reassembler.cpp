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

bool H4Reassembler::consume(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        HeaderLayout layout{};
        if (mPartial.empty() && !layoutFor(data[i], &layout)) {
            reset();
            return false;
        }
        mPartial.push_back(data[i]);
        layoutFor(mPartial.front(), &layout);
        const size_t whole = packetSize(mPartial, layout);
        if (whole != 0 && mPartial.size() == whole) {
            mPackets.push_back(std::move(mPartial));
            mPartial.clear();
        }
    }
    return true;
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
            mPackets.pop_front();
            break;
        }
        if (out.size() + next.size() > capacity) break;
        out.insert(out.end(), next.begin(), next.end());
        mPackets.pop_front();
    }
    return out;
}

void H4Reassembler::reset() {
    mPackets.clear();
    mPartial.clear();
}

}  // namespace emd::bt
