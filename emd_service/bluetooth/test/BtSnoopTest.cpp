// The HCI trace: btsnoop bytes, one record per packet of a read, and a file
// that never grows past its bound.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BtSnoop.h"
#include "TestSupport.h"

namespace emd::test {
namespace {

namespace snoop = bt_engine::snoop;
using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::Pair;

// Going through uint8_t lets header and packet bytes be compared as unsigned values, even where
// char is signed.
Bytes fileBytes(const std::string& path) {
    const std::string text = readFile(path);
    return Bytes(text.begin(), text.end());
}

// Gives -1 when stat fails, so a missing file differs from an empty one, whose size is 0.
off_t sizeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

TEST(TheTraceFormat, WritesTheBtsnoopHeaderForH4) {
    EXPECT_EQ(snoop::fileHeader(), (Bytes{'b', 't', 's', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 1, 0, 0, 0x03, 0xea}));
}

TEST(TheTraceFormat, RecordsLengthsDirectionKindAndMicrosecondsSinceYearZero) {
    const Bytes reset = {0x01, 0x03, 0x0c, 0x00};
    const Bytes acl = {0x02, 0x01, 0x20, 0x01, 0x00, 0xaa};
    // 1970-01-01 plus 1 s in btsnoop time: 0x00dcddb30f2f8000 + 1000000.
    const Bytes time = {0x00, 0xdc, 0xdd, 0xb3, 0x0f, 0x3e, 0xc2, 0x40};
    // Four big-endian words come before the time: original length 4, stored length 4, flags 2, and
    // drops 0. In the flags, bit 0 means received and bit 1 means command or event, so a sent
    // command gives 2.
    Bytes expected = {0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0x02, 0, 0, 0, 0};
    expected.insert(expected.end(), time.begin(), time.end());
    expected.insert(expected.end(), reset.begin(), reset.end());
    EXPECT_EQ(snoop::record(snoop::Direction::kSent, reset.data(), reset.size(), 1000000), expected);
    const Bytes received = snoop::record(snoop::Direction::kReceived, acl.data(), acl.size(), 1000000);
    // Byte 11 is the low byte of the flags word: received ACL data gives 1, and the received event
    // below gives 3.
    EXPECT_EQ(received[11], 0x01) << "received data: no command/event flag";
    const Bytes event = {0x04, 0x0e, 0x00};
    EXPECT_EQ(snoop::record(snoop::Direction::kReceived, event.data(), event.size(), 0)[11], 0x03);
}

TEST(TheTraceFormat, CutsAReadIntoItsPacketsAndKeepsAnUnframedTailWhole) {
    const Bytes twoEvents = {0x04, 0x0f, 0x04, 0x00, 0x01, 0x0d, 0xfc, 0x04, 0x0e, 0x04, 0x01, 0x0d, 0xfc, 0x00};
    // Each pair is an offset and a length. An event takes 3 bytes plus the count in its third
    // byte, here 3 + 4 = 7.
    EXPECT_THAT(snoop::splitPackets(twoEvents.data(), twoEvents.size()), ElementsAre(Pair(0, 7), Pair(7, 7)));
    // Ten bytes leave only 3 of the second event's 7, and they stay one piece at offset 7.
    EXPECT_THAT(snoop::splitPackets(twoEvents.data(), 10), ElementsAre(Pair(0, 7), Pair(7, 3)));
    // 0x00 is no H4 packet type, so the whole read stays one piece, although 0x04 0x0e inside it
    // could begin an event.
    const Bytes junk = {0x00, 0x04, 0x0e};
    EXPECT_THAT(snoop::splitPackets(junk.data(), junk.size()), ElementsAre(Pair(0, 3)));
    EXPECT_THAT(snoop::splitPackets(junk.data(), 0), ::testing::IsEmpty());
}

TEST(TheTraceWriter, KeepsTheFileUnderItsBoundWithOnePredecessor) {
    TempDir dir;
    const std::string path = dir.path() + "/em.log";
    writeFile(path, "an older trace");
    const Bytes event = {0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00};
    const size_t recordSize = snoop::kRecordHeaderSize + event.size();
    // With a 16-byte file header and 24-byte record headers, this is 16 + 3 * 31 = 109 bytes.
    const size_t limit = snoop::kFileHeaderSize + 3 * recordSize;
    {
        snoop::Writer writer(path, limit);
        writer.record(snoop::Direction::kReceived, event.data(), event.size());
        EXPECT_EQ(readFile(path + ".last"), "an older trace") << "the file found at the start is kept once";
        for (int i = 0; i < 2; ++i) writer.record(snoop::Direction::kReceived, event.data(), event.size());
        // Reaching the bound exactly moves nothing: the sizes are read while the writer is still
        // open.
        EXPECT_EQ(sizeOf(path), static_cast<off_t>(limit));
        writer.record(snoop::Direction::kSent, event.data(), event.size());  // would pass the bound
        // The full trace has taken the place of the older one, and the fourth record starts a new
        // file of 16 + 31 = 47 bytes.
        EXPECT_EQ(sizeOf(path + ".last"), static_cast<off_t>(limit));
        EXPECT_EQ(sizeOf(path), static_cast<off_t>(snoop::kFileHeaderSize + recordSize));
    }
    const Bytes current = fileBytes(path);
    EXPECT_EQ(Bytes(current.begin(), current.begin() + snoop::kFileHeaderSize), snoop::fileHeader());
    EXPECT_EQ(Bytes(current.end() - static_cast<std::ptrdiff_t>(event.size()), current.end()), event);
}

TEST(TheTraceWriter, StopsQuietlyWhenItsFileCannotBeMade) {
    snoop::Writer writer("/nonexistent-directory/em.log");
    const Bytes event = {0x04, 0x0e, 0x00};
    writer.record(snoop::Direction::kReceived, event.data(), event.size());
    // A second record shows that the writer can still be called after the first had no file to go
    // to.
    writer.record(snoop::Direction::kReceived, event.data(), event.size());
    EXPECT_EQ(sizeOf("/nonexistent-directory/em.log"), -1);
}

}  // namespace
}  // namespace emd::test
