// The H4 reassembler fed valid packets built from the input, with stray bytes
// (ones that cannot start a packet) between them, in random pieces, taken out
// at random moments: every packet comes back byte for byte, in order and
// whole, and every stray byte is reported as skipped. Then a packet cut
// short and dropped (as at a read time-out) comes back as that cut, and the
// next packet is framed afresh.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <deque>

#include "H4Reassembler.h"

namespace {

using Bytes = std::vector<uint8_t>;

// H4 type byte, header size after it, and the width and limit of its length
// field (Core Vol 4, Part A, 2 and Part E, 5.4).
struct Kind {
    uint8_t type;
    size_t headerBytes;  // before the length field
    size_t lengthBytes;
    size_t maxLength;  // kept small: the fuzzer wants many packets, not big ones
};
constexpr Kind kKinds[] = {{0x01, 2, 1, 255}, {0x02, 2, 2, 1100}, {0x03, 2, 1, 255}, {0x04, 1, 1, 255}, {0x05, 2, 2, 1100}};

Bytes buildPacket(FuzzedDataProvider& input) {
    const Kind& kind = kKinds[input.ConsumeIntegralInRange<size_t>(0, std::size(kKinds) - 1)];
    Bytes packet{kind.type};
    for (size_t i = 0; i < kind.headerBytes; ++i) packet.push_back(input.ConsumeIntegral<uint8_t>());
    const size_t length = input.ConsumeIntegralInRange<size_t>(0, kind.maxLength);
    packet.push_back(static_cast<uint8_t>(length & 0xff));
    if (kind.lengthBytes == 2) packet.push_back(static_cast<uint8_t>(length >> 8));
    for (size_t i = 0; i < length; ++i) packet.push_back(input.remaining_bytes() > 0 ? input.ConsumeIntegral<uint8_t>() : 0);
    return packet;
}

// A byte that cannot start a packet: 0x00 or 0x06 to 0xff.
uint8_t strayByte(FuzzedDataProvider& input) {
    const uint8_t byte = input.ConsumeIntegral<uint8_t>();
    return byte >= 0x01 && byte <= 0x05 ? 0x00 : byte;
}

void require(bool holds) {
    if (!holds) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::deque<Bytes> expected;
    Bytes stream;
    Bytes stray;
    while (input.remaining_bytes() > 0 && stream.size() < 32 * 1024) {
        const size_t strays = input.ConsumeIntegralInRange<size_t>(0, 3);
        for (size_t i = 0; i < strays; ++i) {
            stray.push_back(strayByte(input));
            stream.push_back(stray.back());
        }
        expected.push_back(buildPacket(input));
        stream.insert(stream.end(), expected.back().begin(), expected.back().end());
    }

    // Fed in pieces whose sizes come from a generator seeded by the input.
    emd::bt::H4Reassembler reassembler;
    uint32_t seed = static_cast<uint32_t>(size * 2654435761u);
    Bytes skipped;
    for (size_t at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        const size_t piece = std::min<size_t>(stream.size() - at, 1 + (seed >> 16) % 64);
        reassembler.consume(stream.data() + at, piece);
        at += piece;
        if ((seed & 0x3) != 0) continue;
        while (reassembler.hasPacket()) {
            require(!expected.empty());
            require(reassembler.takePackets(expected.front().size()) == expected.front());
            expected.pop_front();
        }
    }
    while (reassembler.hasPacket()) {
        require(!expected.empty());
        require(reassembler.takePackets(expected.front().size()) == expected.front());
        expected.pop_front();
    }
    require(expected.empty());
    require(reassembler.bytesRequested() == 1);
    reassembler.flushNoise();
    for (const emd::bt::Discard& discard : reassembler.takeDiscards()) {
        require(discard.reason == emd::bt::Discard::Reason::kNoise);
        skipped.insert(skipped.end(), discard.bytes.begin(), discard.bytes.end());
    }
    require(skipped == stray);

    const Bytes next = buildPacket(input);
    const size_t cutAt = next.size() - 1;
    if (cutAt > 0) {
        reassembler.consume(next.data(), cutAt);
        require(!reassembler.hasPacket());
        reassembler.dropPartial();
        const std::vector<emd::bt::Discard> cut = reassembler.takeDiscards();
        require(cut.size() == 1 && cut[0].reason == emd::bt::Discard::Reason::kCut &&
                cut[0].bytes == Bytes(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(cutAt)));
    }
    reassembler.consume(next.data(), next.size());
    require(reassembler.takePackets(next.size()) == next);
    return 0;
}
