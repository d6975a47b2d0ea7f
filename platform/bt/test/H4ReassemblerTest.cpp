// The H4 reassembler fed recorded streams in every possible split.
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "H4Reassembler.h"

namespace emd::bt {
namespace {

using Bytes = std::vector<uint8_t>;

// Command Status, Command Complete with parameters, an ACL packet (2-byte
// length), a zero-length event and an ISO packet (14-bit length).
const std::vector<Bytes> kPackets = {
    {0x04, 0x0f, 0x04, 0x00, 0x01, 0x0d, 0xfc},
    {0x04, 0x0e, 0x0c, 0x01, 0x03, 0x10, 0x00, 0xff, 0xff, 0x8f, 0xfe, 0xdb, 0xff, 0x5b, 0x87},
    {0x02, 0x01, 0x20, 0x03, 0x00, 0xaa, 0xbb, 0xcc},
    {0x04, 0x05, 0x00},
    {0x05, 0x01, 0x00, 0x02, 0xc0, 0x11, 0x22},
    {0x01, 0x03, 0x0c, 0x00},
};

Bytes stream() {
    Bytes all;
    for (const Bytes& p : kPackets) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<Bytes> drain(H4Reassembler& r) {
    std::vector<Bytes> out;
    while (r.hasPacket()) out.push_back(r.takePackets(1));  // capacity 1: one (cut) packet at a time
    return out;
}

TEST(AnH4Reassembler, GivesTheSamePacketsWhereverTheStreamIsSplit) {
    const Bytes all = stream();
    for (size_t split = 0; split <= all.size(); ++split) {
        H4Reassembler r;
        ASSERT_TRUE(r.consume(all.data(), split));
        ASSERT_TRUE(r.consume(all.data() + split, all.size() - split));
        std::vector<Bytes> packets;
        while (r.hasPacket()) {
            Bytes next = r.takePackets(512);
            packets.push_back(next);
        }
        Bytes joined;
        for (const Bytes& p : packets) joined.insert(joined.end(), p.begin(), p.end());
        EXPECT_EQ(joined, all) << "split at " << split;
    }
}

TEST(AnH4Reassembler, CompletesAPacketOnlyWithItsLastByte) {
    const Bytes all = stream();
    H4Reassembler r;
    size_t completed = 0;
    size_t offset = 0;
    for (const Bytes& packet : kPackets) {
        for (size_t i = 0; i < packet.size(); ++i) {
            EXPECT_EQ(r.hasPacket(), false);
            EXPECT_GE(r.bytesRequested(), 1u);
            ASSERT_TRUE(r.consume(&all[offset + i], 1));
        }
        offset += packet.size();
        ASSERT_TRUE(r.hasPacket());
        EXPECT_EQ(r.takePackets(512), packet);
        ++completed;
    }
    EXPECT_EQ(completed, kPackets.size());
}

TEST(AnH4Reassembler, CountsTheBytesStillNeeded) {
    H4Reassembler r;
    EXPECT_EQ(r.bytesRequested(), 1u);
    const Bytes acl = kPackets[2];
    r.consume(acl.data(), 1);
    EXPECT_EQ(r.bytesRequested(), 4u);  // the ACL header
    r.consume(acl.data() + 1, 4);
    EXPECT_EQ(r.bytesRequested(), 3u);  // its payload
}

TEST(AnH4Reassembler, ReturnsWaitingPacketsThatFitTheCapacityTogether) {
    H4Reassembler r;
    const Bytes all = stream();
    r.consume(all.data(), all.size());
    const size_t firstTwo = kPackets[0].size() + kPackets[1].size();
    Bytes together = r.takePackets(firstTwo + 1);  // the third does not fit
    EXPECT_EQ(together.size(), firstTwo);
    EXPECT_EQ(r.takePackets(3), Bytes(kPackets[2].begin(), kPackets[2].begin() + 3)) << "an oversize packet is cut";
    EXPECT_EQ(r.takePackets(512).front(), 0x04);
}

TEST(AnH4Reassembler, ResetsOnAByteThatCannotStartAPacket) {
    H4Reassembler r;
    const Bytes junk = {0x04, 0x0e, 0x01, 0x00, 0x7f};
    EXPECT_FALSE(r.consume(junk.data(), junk.size()));
    EXPECT_FALSE(r.hasPacket());
    EXPECT_EQ(r.bytesRequested(), 1u);
    EXPECT_TRUE(r.consume(kPackets[0].data(), kPackets[0].size()));
    EXPECT_EQ(drain(r).size(), 1u);
}

}  // namespace
}  // namespace emd::bt
