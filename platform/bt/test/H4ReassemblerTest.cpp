// The H4 reassembler fed recorded streams in every possible split.
#include <cctype>
#include <string>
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

Bytes join2(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The six packets back to back make 44 bytes (7 + 15 + 8 + 3 + 7 + 4), so a packet starts at the
// sum of the sizes before it.
Bytes stream() {
    Bytes all;
    for (const Bytes& p : kPackets) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(AnH4Reassembler, GivesTheSamePacketsWhereverTheStreamIsSplit) {
    const Bytes all = stream();
    // Runs up to and including all.size(), so the first and last rounds each feed one empty chunk,
    // which must change nothing.
    for (size_t split = 0; split <= all.size(); ++split) {
        H4Reassembler r;
        r.consume(all.data(), split);
        r.consume(all.data() + split, all.size() - split);
        std::vector<Bytes> packets;
        // One call may return several packets in one block, so the blocks are joined again and
        // compared as a single byte string. This checks content and order, not where one packet
        // ends and the next begins.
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
            // Checked before each byte, the last one included, so a packet reported one byte early
            // fails here. It holds for later packets only because the one before was taken at the
            // end of the outer loop.
            EXPECT_EQ(r.hasPacket(), false);
            EXPECT_GE(r.bytesRequested(), 1u);
            r.consume(&all[offset + i], 1);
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
    // With nothing under way only the type byte can be asked for, since it decides how long the
    // header is. For the ACL packet the three requests, 1 + 4 + 3, add up to its 8 bytes.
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
    // The first two take 7 + 15 = 22 bytes and the capacity is 23. The 8-byte ACL packet stays
    // queued rather than being split to fill the spare byte.
    Bytes together = r.takePackets(firstTwo + 1);  // the third does not fit
    EXPECT_EQ(together.size(), firstTwo);
    EXPECT_EQ(r.takePackets(3), Bytes(kPackets[2].begin(), kPackets[2].begin() + 3)) << "an oversize packet is cut";
    // The cut uses up the whole ACL packet. Had its remainder stayed queued, the next byte would
    // be 0x03 and not the 0x04 of the zero-length event.
    EXPECT_EQ(r.takePackets(512).front(), 0x04);
}

TEST(AnH4Reassembler, HandsOverPacketsThatExactlyFillTheCapacity) {
    const Bytes all = stream();
    const size_t first = kPackets[0].size(), second = kPackets[1].size();
    // The capacities are 7, 22 and 21: an exact fit counts as fitting, while one byte short of two
    // packets yields the first alone.
    const std::pair<size_t, Bytes> cases[] = {
        {first, kPackets[0]},
        {first + second, join2(kPackets[0], kPackets[1])},
        {first + second - 1, kPackets[0]},
    };
    for (const auto& [capacity, taken] : cases) {
        H4Reassembler r;
        r.consume(all.data(), all.size());
        EXPECT_EQ(r.takePackets(capacity), taken) << "capacity " << capacity;
    }
}

// Namespace-scope objects in one source file are initialised in order of definition, so this copy
// must stay below kPackets.
const Bytes kStatus = kPackets[0];
// The length byte 0x04 covers the last four of the seven bytes. Index 6 is the last parameter,
// which the queue limit test overwrites to number its events.
const Bytes kComplete = {0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00};

Bytes join(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<Bytes> noiseRuns(H4Reassembler& r) {
    // Noise at the end of the stream has no packet after it to close the run, so it is flushed
    // before the discards are taken.
    r.flushNoise();
    std::vector<Bytes> runs;
    for (Discard& d : r.takeDiscards()) {
        EXPECT_EQ(d.reason, Discard::Reason::kNoise);
        runs.push_back(d.bytes);
    }
    return runs;
}

// Noise on the line: bytes that cannot start a packet, where they can stand.
struct ResyncCase {
    const char* name;
    std::vector<Bytes> stream;       // concatenated and fed in every split
    std::vector<Bytes> packets;      // what comes out, in order
    std::vector<Bytes> skippedRuns;  // one entry per run of skipped bytes
};

// No noise byte is 0x01, 0x02, 0x04 or 0x05, the values that open the packets above. Such a byte
// would be taken for a packet start and swallow what follows, so new cases must avoid them in the
// noise.
const ResyncCase kResyncCases[] = {
    {"a stray byte before an event", {{0x00}, kComplete}, {kComplete}, {{0x00}}},
    {"a stray byte between two events", {kStatus, {0xff}, kComplete}, {kStatus, kComplete}, {{0xff}}},
    {"a stray byte after an event", {kComplete, {0x00}}, {kComplete}, {{0x00}}},
    {"a run of garbage between events", {kStatus, {0x00, 0xff, 0x7f, 0x06, 0x80}, kComplete}, {kStatus, kComplete},
     {{0x00, 0xff, 0x7f, 0x06, 0x80}}},
    {"two runs around an event", {{0xff, 0xff}, kStatus, {0x00}}, {kStatus}, {{0xff, 0xff}, {0x00}}},
    {"garbage only", {{0x00, 0x10, 0xfe}}, {}, {{0x00, 0x10, 0xfe}}},
};

class AnH4ReassemblerOnANoisyLine : public ::testing::TestWithParam<ResyncCase> {};

// Because second starts at first, the loops cover each way to cut the stream into three chunks,
// empty ones included: an 8-byte stream gives 45 pairs. A run of noise cut by a split must still
// come out as one entry.
TEST_P(AnH4ReassemblerOnANoisyLine, SkipsTheNoiseAndKeepsEveryPacketWhereverTheStreamIsSplit) {
    const ResyncCase& c = GetParam();
    const Bytes all = join(c.stream);
    for (size_t first = 0; first <= all.size(); ++first) {
        for (size_t second = first; second <= all.size(); ++second) {
            H4Reassembler r;
            r.consume(all.data(), first);
            r.consume(all.data() + first, second - first);
            r.consume(all.data() + second, all.size() - second);
            EXPECT_EQ(r.takePackets(512), join(c.packets)) << "split at " << first << ", " << second;
            EXPECT_EQ(noiseRuns(r), c.skippedRuns) << "split at " << first << ", " << second;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AnH4ReassemblerOnANoisyLine, ::testing::ValuesIn(kResyncCases),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             // GoogleTest takes no spaces in parameter names, so "garbage only"
                             // becomes "garbage_only". Case names must stay distinct after this
                             // replacement.
                             for (char& ch : name) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

TEST(AnH4Reassembler, DropsTheWaitingPacketsAndTheOneUnderWayWhenItCompletes) {
    H4Reassembler r;
    // Two whole events and the first 3 bytes of a third, so the drop meets both queued packets and
    // one still lacking 4 bytes.
    const Bytes waiting = join({kStatus, kComplete, Bytes(kComplete.begin(), kComplete.begin() + 3)});
    r.consume(waiting.data(), waiting.size());
    r.dropWaiting();
    EXPECT_FALSE(r.hasPacket());
    r.consume(kComplete.data() + 3, kComplete.size() - 3);  // the late rest of the third
    EXPECT_FALSE(r.hasPacket()) << "the packet under way at the drop is dropped too";
    r.consume(kStatus.data(), kStatus.size());
    EXPECT_EQ(r.takePackets(512), kStatus) << "the next packet is kept";
    std::vector<Bytes> stale;
    for (Discard& d : r.takeDiscards()) {
        EXPECT_EQ(d.reason, Discard::Reason::kStale);
        stale.push_back(d.bytes);
    }
    // The third is listed whole and last: its 3 early and 4 late bytes were put together before it
    // was discarded.
    EXPECT_EQ(stale, (std::vector<Bytes>{kStatus, kComplete, kComplete}));
}

TEST(AnH4Reassembler, DropsAPacketThatNeverCompletedAndFramesTheNextAfresh) {
    const Bytes loneAclHeader = {0x02, 0x01, 0x20, 0x05, 0x06};  // promises 1541 bytes
    // The cuts stop after a full ACL header (length 0x0605, low byte first), inside an event's
    // parameters, and after a lone type byte.
    for (const Bytes& cut : {loneAclHeader, Bytes(kComplete.begin(), kComplete.begin() + 5), Bytes{0x04}}) {
        H4Reassembler r;
        r.consume(kStatus.data(), kStatus.size());
        r.consume(cut.data(), cut.size());
        r.dropWaiting();  // a command went out: the one under way was to be dropped when it completes
        // This must also cancel the drop that dropWaiting() left pending for the packet under way.
        // Otherwise the complete event fed next would be discarded in its place.
        r.dropPartial();
        EXPECT_EQ(r.bytesRequested(), 1u);
        r.consume(kComplete.data(), kComplete.size());
        EXPECT_EQ(r.takePackets(512), kComplete) << "the next packet is whole and kept";
        const std::vector<Discard> discards = r.takeDiscards();
        ASSERT_EQ(discards.size(), 2u);
        EXPECT_EQ(discards[0].reason, Discard::Reason::kStale);
        EXPECT_EQ(discards[1].reason, Discard::Reason::kCut);
        EXPECT_EQ(discards[1].bytes, cut);
    }
    H4Reassembler idle;
    idle.dropPartial();
    EXPECT_TRUE(idle.takeDiscards().empty()) << "nothing under way, nothing dropped";
}

TEST(AnH4Reassembler, DropsTheOldestPacketsBeyondItsQueueLimit) {
    // The limit is 14 bytes, exactly two events. Events 0 to 4 arrive, and from the third on each
    // pushes out the oldest, leaving 3 and 4.
    H4Reassembler r(2 * kComplete.size());
    for (uint8_t i = 0; i < 5; ++i) {
        Bytes event = kComplete;
        event[6] = i;
        r.consume(event.data(), event.size());
    }
    const Bytes kept = r.takePackets(512);
    // Stops the test on a wrong size, since index 13 (7 + 6, the second event's last byte) is read
    // below.
    ASSERT_EQ(kept.size(), 2 * kComplete.size());
    EXPECT_EQ(kept[6], 3);
    EXPECT_EQ(kept[13], 4);
    std::vector<uint8_t> dropped;
    for (Discard& d : r.takeDiscards()) {
        EXPECT_EQ(d.reason, Discard::Reason::kOverflow);
        dropped.push_back(d.bytes[6]);
    }
    EXPECT_EQ(dropped, (std::vector<uint8_t>{0, 1, 2}));
}

TEST(AnH4Reassembler, KeepsTheNewestPacketEvenWhenItAloneExceedsTheLimit) {
    // The limit of 4 is less than the event's 7 bytes, so strict enforcement would leave nothing
    // to deliver.
    H4Reassembler r(4);
    r.consume(kComplete.data(), kComplete.size());
    EXPECT_EQ(r.takePackets(512), kComplete);
    EXPECT_TRUE(r.takeDiscards().empty());
}

}  // namespace
}  // namespace emd::bt
