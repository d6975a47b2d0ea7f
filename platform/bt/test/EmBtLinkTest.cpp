// The engineering-test link and the relayer over real transports: socket
// pairs, Unix and TCP listeners, a pseudo-terminal as the UART.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bt_relayer.h>
#include <em_bt.h>
#include <emd_base/EmBtExtensions.h>

#include "LogCapture.h"
#include "TestSupport.h"

namespace emd::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Packets used throughout the tests. In this command the last byte is the parameter length, 0, so
// the packet is 4 bytes long.
const Bytes kReset = {0x01, 0x03, 0x0c, 0x00};
// In the events the third byte counts what follows it: 04 means 4 more bytes, 7 in all.
const Bytes kStatus = {0x04, 0x0f, 0x04, 0x00, 0x01, 0x0d, 0xfc};
const Bytes kComplete = {0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00};

// The assertion demands that one write takes everything. Inside a helper it ends only the helper,
// and the test that called it runs on.
void sendBytes(int fd, const Bytes& bytes) { ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

// Blocks until count bytes have come or the stream ends or fails. The result is then shorter, so a
// comparison with the expected packet shows what was missing.
Bytes receiveBytes(int fd, size_t count) {
    Bytes out(count);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = read(fd, out.data() + done, count - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

// Takes the bytes by value, so the call gets a pointer into a private copy and the shared
// constants stay untouched.
bool writeLink(Bytes bytes) { return EM_BT_write(bytes.data(), static_cast<unsigned int>(bytes.size())); }

// Reads once from the link; nothing when the read fails.
std::optional<Bytes> readLink() {
    // 512 is the capacity the link sees in these tests; the test of a packet that exactly fills it
    // depends on this number.
    Bytes buffer(512);
    unsigned int length = 0;
    if (!EM_BT_read(buffer.data(), 512, &length)) return std::nullopt;
    buffer.resize(length);
    return buffer;
}

// Reads once with the given time-out.
std::optional<Bytes> readLinkWithin(const char* timeoutMs) {
    // Sets the variable for this one read and removes it afterwards, so a time-out the test had
    // set before is gone too.
    setenv("EMD_BT_TIMEOUT_MS", timeoutMs, 1);
    std::optional<Bytes> read = readLink();
    unsetenv("EMD_BT_TIMEOUT_MS");
    return read;
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

constexpr char kLinkTag[] = "em_bt_host";

// The link over one end of a socket pair; the test plays the controller at the other.
class ALinkOverASocketPair : public ::testing::Test {
  protected:
    // The transport "fd:N" makes the link duplicate ends[1]. The test therefore keeps two
    // descriptors of its own, one for each end, and has to close both.
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        mController = ends[0];
        mLinkEnd = ends[1];  // the link holds its own copy; this one shows what it has not read yet
        setenv("EMD_BT_TRANSPORT", ("fd:" + std::to_string(ends[1])).c_str(), 1);
        ASSERT_TRUE(EM_BT_init());
    }
    void TearDown() override {
        // Closes the link's copy first. The link is shared by the whole process, so one left open
        // would reach into the next test.
        EM_BT_deinit();
        if (mController >= 0) close(mController);
        close(mLinkEnd);
        unsetenv("EMD_BT_TRANSPORT");
        unsetenv("EMD_BT_TIMEOUT_MS");
    }
    // True once the link has taken in every byte sent to it.
    bool linkTookEverything() const {
        // Both descriptors of this end refer to one socket, so the count falls as the link reads.
        // Starting at -1 keeps an unset value from passing as 0.
        int unread = -1;
        return ioctl(mLinkEnd, FIONREAD, &unread) == 0 && unread == 0;
    }
    std::vector<std::string> linkLog() const { return mLog.messages(kLinkTag); }

    // Set back to -1 by a test that closes it, so that TearDown does not close the number a second
    // time.
    int mController = -1;
    int mLinkEnd = -1;
    LogCapture mLog;
};

TEST_F(ALinkOverASocketPair, WritesThePacketAsGiven) {
    ASSERT_TRUE(writeLink(kReset));
    EXPECT_EQ(receiveBytes(mController, kReset.size()), kReset);
}

TEST_F(ALinkOverASocketPair, ReturnsAPacketSentInPiecesWhole) {
    // The first 3 bytes include the length byte: the link can know that 4 more are to come, and
    // has to wait for them.
    sendBytes(mController, Bytes(kComplete.begin(), kComplete.begin() + 3));
    // A thread of its own sends the rest, because readLink blocks this one until the packet is
    // whole.
    std::thread rest([&]() {
        waitUntil([&]() { return linkTookEverything(); });  // the read has the first part and waits
        sendBytes(mController, Bytes(kComplete.begin() + 3, kComplete.end()));
    });
    EXPECT_EQ(readLink(), kComplete);
    rest.join();
}

TEST_F(ALinkOverASocketPair, ReturnsTwoEventsAlreadyWaitingInOneRead) {
    // Both events, 14 bytes together, are in the socket before the read begins.
    sendBytes(mController, concat(kStatus, kComplete));
    EXPECT_EQ(readLink(), concat(kStatus, kComplete));
}

TEST_F(ALinkOverASocketPair, ReturnsTheAnswerOfAControllerThatClosesRightAfterIt) {
    sendBytes(mController, concat(kStatus, kComplete));
    // Bytes sent before the close stay readable; the end of the stream comes after them.
    close(mController);
    mController = -1;
    EXPECT_EQ(readLink(), concat(kStatus, kComplete));
    EXPECT_EQ(readLink(), std::nullopt) << "and then the link is closed";
}

TEST_F(ALinkOverASocketPair, FailsAReadWithoutAWholePacketInTimeAndDropsThePartWithOneLine) {
    setenv("EMD_BT_TIMEOUT_MS", "150", 1);
    // 4 of the 7 bytes, so the packet stays 3 short and the read has to run into its time-out.
    sendBytes(mController, Bytes(kComplete.begin(), kComplete.begin() + 4));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(readLink(), std::nullopt);
    // 10 ms below the time-out, which leaves slack for rounding and clock granularity while still
    // proving that the read waited.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
    EXPECT_THAT(mLog.lines(), ::testing::Contains(LogLine{ANDROID_LOG_WARN, kLinkTag,
                                                          "test link dropped a packet that never completed (4 bytes): 04 0e 04 01"}));
    // Had the 4 old bytes been kept, the first 3 of these would have completed a false packet, 04
    // 0e 04 01 04 0e 04, and the real one would have lost its head.
    sendBytes(mController, kComplete);
    EXPECT_EQ(readLink(), kComplete) << "the next packet is framed afresh";
}

TEST_F(ALinkOverASocketPair, ReadsAPacketThatExactlyFillsTheCapacity) {
    // The length comes low byte first: fb 01 is 0x01fb, 507. With the type byte and 4 header bytes
    // that makes 512.
    Bytes acl = {0x02, 0x01, 0x20, 0xfb, 0x01};  // ACL data, 507 bytes: 512 in all
    acl.resize(512, 0x5a);
    sendBytes(mController, acl);
    EXPECT_EQ(readLink(), acl);
}

// The first operation is answered by a packet that never completes, or that
// arrives unasked; the next one still gets its own answer.
struct BrokenPacketCase {
    // Printed by PrintTo and turned into the test's name, so it has to differ between cases even
    // after the generator below has replaced its blanks.
    const char* name;
    Bytes bytes;
};
// GoogleTest finds this by argument type and prints the case's name instead of a dump of the
// structure.
void PrintTo(const BrokenPacketCase& c, std::ostream* out) { *out << c.name; }
// The cases hold 10 bytes of 15 (3 + 12) and 5 of 1546 (5 + 1541). If such a part were kept, the
// next answer would be swallowed: the first case would take 5 of the 7 bytes of kComplete as its
// own missing ones.
const BrokenPacketCase kBrokenPackets[] = {
    // A UART lost bytes: the length byte promises 12 parameter bytes, 7 arrive.
    {"a cut event", {0x04, 0x0e, 0x0c, 0x01, 0x01, 0x10, 0x00, 0x06, 0x00, 0x00}},
    // An ACL header whose length promises 1541 bytes, and nothing after it.
    {"a lone ACL header", {0x02, 0x01, 0x20, 0x05, 0x06}},
};

// The base fixture is not parameterised, so the parameter comes in through WithParamInterface
// beside it.
class ALinkAfterABrokenPacket : public ALinkOverASocketPair, public ::testing::WithParamInterface<BrokenPacketCase> {
  protected:
    // The next command goes out and is answered with its own event.
    void expectTheNextCommandAnswered() {
        ASSERT_TRUE(writeLink(kReset));
        EXPECT_EQ(receiveBytes(mController, kReset.size()), kReset);
        sendBytes(mController, kComplete);
        EXPECT_EQ(readLink(), kComplete);
    }
    // Rebuilds the log line expected for this case: the byte count, then two lower-case hex digits
    // for each byte with one blank between them.
    std::string droppedLine() const {
        std::string hex;
        for (uint8_t byte : GetParam().bytes) {
            // Room for the blank, two digits and the terminating NUL.
            char text[4];
            snprintf(text, sizeof(text), hex.empty() ? "%02x" : " %02x", byte);
            hex += text;
        }
        return "test link dropped a packet that never completed (" + std::to_string(GetParam().bytes.size()) + " bytes): " + hex;
    }
};

// The broken packet comes as the answer to a command. The read waiting for that answer fails, and
// a second command must then work normally.
TEST_P(ALinkAfterABrokenPacket, FailsOnlyTheReadItAnswered) {
    setenv("EMD_BT_TIMEOUT_MS", "150", 1);
    ASSERT_TRUE(writeLink(kReset));
    sendBytes(mController, GetParam().bytes);
    EXPECT_EQ(readLink(), std::nullopt);
    EXPECT_THAT(mLog.lines(), ::testing::Contains(LogLine{ANDROID_LOG_WARN, kLinkTag, droppedLine()}));
    // Takes the first command out of the socket, so that the helper's comparison sees just the
    // second one.
    receiveBytes(mController, kReset.size());
    expectTheNextCommandAnswered();
}

TEST_P(ALinkAfterABrokenPacket, IsClearedByInitOnTheLiveLink) {
    setenv("EMD_BT_TIMEOUT_MS", "300", 1);
    // Init itself has to find these bytes and drop them. If it left them, they would be framed
    // together with the answer to the next command.
    sendBytes(mController, GetParam().bytes);  // unasked: no read times out on it
    ASSERT_TRUE(EM_BT_init());
    EXPECT_THAT(mLog.lines(), ::testing::Contains(LogLine{ANDROID_LOG_WARN, kLinkTag, droppedLine()}));
    expectTheNextCommandAnswered();
}

// Test names may hold letters, digits and underscores, so other characters are replaced: "a cut
// event" becomes "a_cut_event".
INSTANTIATE_TEST_SUITE_P(Cases, ALinkAfterABrokenPacket, ::testing::ValuesIn(kBrokenPackets), [](const auto& info) {
    std::string name = info.param.name;
    // isalnum is undefined for a negative value, which a plain char can have; hence the cast.
    for (char& ch : name) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

// A controller that never stops sending: a device that is always readable
// stands in for it (/dev/zero sends bytes that start no packet, /dev/urandom
// also whole packets now and then).
class ALinkToAnEndlessSource : public ::testing::Test {
  protected:
    // Opened for writing too, as the link sends its commands to the same descriptor. The global
    // open needs its "::" because this method hides it.
    void open(const char* device) {
        mFd = ::open(device, O_RDWR | O_CLOEXEC);
        ASSERT_GE(mFd, 0) << device;
        setenv("EMD_BT_TRANSPORT", ("fd:" + std::to_string(mFd)).c_str(), 1);
        // Short against the 5 s that returnsInTime allows: 25 such time-outs fit in.
        setenv("EMD_BT_TIMEOUT_MS", "200", 1);
        ASSERT_TRUE(EM_BT_init());
    }
    void TearDown() override {
        EM_BT_deinit();
        if (mFd >= 0) close(mFd);
        unsetenv("EMD_BT_TRANSPORT");
        unsetenv("EMD_BT_TIMEOUT_MS");
    }
    // Whether call returns within a few read time-outs; one that does not is
    // ended by closing the link, which wakes it.
    static bool returnsInTime(const std::function<void()>& call) {
        // launch::async forces a new thread; a deferred call would not start until it is waited
        // for, and the limit would measure nothing.
        std::future<void> done = std::async(std::launch::async, call);
        const bool inTime = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        // Done before the wait below, which would otherwise hang together with the call.
        if (!inTime) EM_BT_deinit();
        done.wait();
        return inTime;
    }

    int mFd = -1;
    LogCapture mLog;
};

TEST_F(ALinkToAnEndlessSource, StillWrites) {
    // A write that first read its input until nothing was left would not get to send here, since
    // the device has no end.
    open("/dev/zero");
    EXPECT_TRUE(returnsInTime([]() { EXPECT_TRUE(writeLink(kReset)); }));
}

TEST_F(ALinkToAnEndlessSource, StillInitsTheLiveLink) {
    // The second init finds the link open and its input still flowing. It has to come to a
    // decision without waiting for silence.
    open("/dev/zero");
    EXPECT_TRUE(returnsInTime([]() { EXPECT_TRUE(EM_BT_init()); }));
}

TEST_F(ALinkToAnEndlessSource, StillReturnsTheFirstPacketsRead) {
    // Random bytes soon form a whole packet. The read must return with what it has then, and not
    // go on for as long as more is readable.
    open("/dev/urandom");
    EXPECT_TRUE(returnsInTime([]() { EXPECT_TRUE(readLink().has_value()); }));
}

TEST_F(ALinkOverASocketPair, ClosesTheLinkWhenAWriteFails) {
    // Shuts one direction only: the controller can still send, so the failing read below is due to
    // the closed link and not to a missing peer.
    ASSERT_EQ(shutdown(mController, SHUT_RD), 0);  // the controller takes nothing more: the write fails
    EXPECT_FALSE(writeLink(kReset));
    // Succeeds although the link has closed its own copy, because mLinkEnd still holds that end of
    // the pair open.
    sendBytes(mController, kComplete);
    EXPECT_EQ(readLink(), std::nullopt) << "the link was closed by the failed write";
    EXPECT_FALSE(writeLink(kReset)) << "and stays closed until the next init";
}

TEST_F(ALinkOverASocketPair, FailsWithoutASignalWhenTheControllerIsGoneUntilReopened) {
    // Here the peer is gone in both directions. A write to such a socket raises SIGPIPE unless it
    // is suppressed, and that would end the whole test program.
    close(mController);
    mController = -1;
    EXPECT_FALSE(writeLink(kReset)) << "and no SIGPIPE ended this process";
    EXPECT_FALSE(writeLink(kReset));
    EXPECT_EQ(readLink(), std::nullopt);
}

// Two events that answer nothing asked in these tests. Their length bytes 04 and 0a give 7 and 13
// bytes in all, the counts the log lines must show.
const Bytes kAntennaComplete = {0x04, 0x0e, 0x04, 0x01, 0x94, 0xfd, 0x00};
const Bytes kConnectionRequest = {0x04, 0x04, 0x0a, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x00, 0x00, 0x00, 0x01};

TEST_F(ALinkOverASocketPair, DropsThePacketsWaitingBeforeACommandAndLogsEachWithItsBytes) {
    // Both events are in the socket before the command is written, which is what makes them stale.
    sendBytes(mController, concat(kAntennaComplete, kConnectionRequest));
    ASSERT_TRUE(writeLink(kReset));
    EXPECT_EQ(receiveBytes(mController, kReset.size()), kReset);
    // Sent after the write, so this one has to be kept for the next read.
    sendBytes(mController, kComplete);
    EXPECT_EQ(readLink(), kComplete) << "the answer to Reset, not an older event";
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_DEBUG, kLinkTag,
                               "test link dropped a packet no command asked for (7 bytes): 04 0e 04 01 94 fd 00"}));
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_DEBUG, kLinkTag,
                               "test link dropped a packet no command asked for (13 bytes): "
                               "04 04 0a 11 22 33 44 55 66 00 00 00 01"}));
}

TEST_F(ALinkOverASocketPair, DropsAPacketHalfArrivedAtTheWriteWhenItCompletes) {
    // 4 of 7 bytes are there when the command is written. Discarding them at once would leave the
    // tail 94 fd 00 without its head, so the link has to wait for the end and drop the packet
    // whole.
    sendBytes(mController, Bytes(kAntennaComplete.begin(), kAntennaComplete.begin() + 4));
    ASSERT_TRUE(writeLink(kReset));
    sendBytes(mController, concat(Bytes(kAntennaComplete.begin() + 4, kAntennaComplete.end()), kComplete));
    EXPECT_EQ(readLink(), kComplete);
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_DEBUG, kLinkTag,
                               "test link dropped a packet no command asked for (7 bytes): 04 0e 04 01 94 fd 00"}));
}

TEST_F(ALinkOverASocketPair, KeepsEverythingTheCommandCausesAcrossReads) {
    ASSERT_TRUE(writeLink(kReset));
    sendBytes(mController, kStatus);
    EXPECT_EQ(readLink(), kStatus);
    // No command is written between the two reads, so nothing here may count as stale.
    sendBytes(mController, concat(kComplete, kStatus));
    EXPECT_EQ(readLink(), concat(kComplete, kStatus)) << "a late second event and more stay for the next read";
}

TEST_F(ALinkOverASocketPair, SkipsNoiseWithOneLineAndNeverLosesAnEvent) {
    ASSERT_TRUE(writeLink(kReset));
    // The stream is 00 ff, an event, 00 and another event: two runs of noise, one before each
    // event.
    sendBytes(mController, concat(Bytes{0x00, 0xff}, concat(kStatus, concat(Bytes{0x00}, kComplete))));
    EXPECT_EQ(readLink(), concat(kStatus, kComplete));
    const std::vector<std::string> log = linkLog();
    // A count of exactly 1 shows that the two neighbouring bytes share one line and that the line
    // is not repeated.
    EXPECT_EQ(std::count(log.begin(), log.end(), "test link skipped bytes that cannot start a packet (2 bytes): 00 ff"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "test link skipped bytes that cannot start a packet (1 bytes): 00"), 1);
}

TEST_F(ALinkOverASocketPair, NeverSucceedsWithNothingWhenOnlyNoiseArrives) {
    setenv("EMD_BT_TIMEOUT_MS", "150", 1);
    ASSERT_TRUE(writeLink(kReset));
    // None of these bytes starts a packet. The read has to end in its time-out and not report
    // success with a length of 0.
    sendBytes(mController, Bytes{0x00, 0xff, 0x00});
    EXPECT_EQ(readLink(), std::nullopt);
}

TEST_F(ALinkOverASocketPair, BoundsWhatWaitsWhenTheControllerStreams) {
    ASSERT_TRUE(writeLink(kReset));
    Bytes stream;
    // 71680 / 13 gives 5513 events, 71669 bytes, against a limit of 65536.
    constexpr size_t kEvents = 70 * 1024 / 13;  // more than the 64 KiB the link keeps
    for (size_t i = 0; i < kEvents; ++i) stream.insert(stream.end(), kConnectionRequest.begin(), kConnectionRequest.end());
    // The stream may be more than the socket holds, in which case its write blocks until the link
    // reads; hence a thread beside the reads.
    std::thread controller([&]() { sendBytes(mController, stream); });
    const std::optional<Bytes> first = readLink();
    controller.join();
    ASSERT_TRUE(first.has_value());
    size_t kept = first->size();
    // Reads on with a short time-out until a read finds nothing more, and sums up what was kept.
    for (std::optional<Bytes> next; (next = readLinkWithin("50")).has_value();) kept += next->size();
    // Less than was sent, so something must have been dropped.
    EXPECT_LT(kept, stream.size());
    // What the first read took has left the queue and made room, so it comes on top of the limit.
    EXPECT_LE(kept, 64u * 1024 + first->size());
    EXPECT_THAT(linkLog(), ::testing::Contains(::testing::StartsWith("test link queue full, dropped the oldest packet (13 bytes): 04 04 0a")));
}

// Global because the listener is a plain function, which cannot carry a reference to the test.
std::vector<Bytes> gDropped;
// Copies the bytes, so the check later does not depend on how long the pointer stays valid.
void recordDropped(const unsigned char* packet, unsigned int length) { gDropped.emplace_back(packet, packet + length); }

TEST_F(ALinkOverASocketPair, HandsTheDroppedPacketsToItsListener) {
    gDropped.clear();
    EM_BT_set_dropped_packet_listener(recordDropped);
    // One byte of noise and one whole packet, both waiting when the command is written.
    sendBytes(mController, concat(Bytes{0xff}, kAntennaComplete));
    ASSERT_TRUE(writeLink(kReset));
    // Unregistered before the check, so that packets dropped later in the program do not reach
    // this list.
    EM_BT_set_dropped_packet_listener(nullptr);
    EXPECT_EQ(gDropped, std::vector<Bytes>{kAntennaComplete}) << "whole packets only, not the noise";
}

TEST_F(ALinkOverASocketPair, FailsAReadInProgressAtOnceWhenClosed) {
    // A minute, so that a return within 10 s can only come from the close and not from the
    // time-out.
    setenv("EMD_BT_TIMEOUT_MS", "60000", 1);
    sendBytes(mController, Bytes(kComplete.begin(), kComplete.begin() + 3));
    // The outer optional tells whether the read returned at all, the inner one whether it brought
    // anything.
    std::optional<std::optional<Bytes>> result;
    std::thread reader([&]() { result = readLink(); });
    // Once the 3 bytes have left the socket the read is under way; closing earlier would test a
    // read that had not begun.
    ASSERT_TRUE(waitUntil([&]() { return linkTookEverything(); })) << "the read has begun and waits for the rest";
    const auto start = std::chrono::steady_clock::now();
    EM_BT_deinit();
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_FALSE(writeLink(kReset)) << "closed";
}

// The largest HCI command packet.
Bytes largestCommand() {
    // The last of these bytes, ff, promises 255 parameter bytes. With the type byte and 3 header
    // bytes that makes 259.
    Bytes command = {0x01, 0x01, 0xfc, 0xff};
    command.resize(259, 0xa5);
    return command;
}

// Fills the send buffer of a socket (any copy of it), so that the next write
// waits; returns how many bytes it took.
size_t fillSendBuffer(int fd) {
    const Bytes chunk(4096, 0x5a);
    size_t taken = 0;
    // MSG_DONTWAIT applies to this call alone. Setting O_NONBLOCK instead would change the open
    // file that the link shares, and its own writes would behave differently.
    for (ssize_t n; (n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;) taken += static_cast<size_t>(n);
    return taken;
}

// Whether thread tid of this process sleeps (in a wait on a peer, here).
bool threadSleeps(pid_t tid) {
    const std::string stat = readFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The thread's name stands in parentheses and may hold a ')' itself, so the last one is
    // searched for. In "42 (a) b) S" the state is two places after it.
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// Whether call returns within 5 s; one that does not is let go by unstick,
// then waited for.
bool returnsWithin5s(const std::function<void()>& call, const std::function<void()>& unstick) {
    std::future<void> done = std::async(std::launch::async, call);
    const bool inTime = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!inTime) unstick();
    // Waits in either case: the call uses variables of the caller by reference and must not
    // outlive them.
    done.wait();
    return inTime;
}

// Reads whatever is waiting on fd, without waiting.
void drainReceived(int fd) {
    uint8_t chunk[4096];
    while (recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT) > 0) {
    }
}

// Writes to a controller that does not read until the socket is full and one write has to wait.
// That write must fail at the time-out, and the link must be closed after it.
TEST_F(ALinkOverASocketPair, FailsAWriteTheControllerNeverTakesWithinTheTimeOutAndClosesTheLink) {
    setenv("EMD_BT_TIMEOUT_MS", "150", 1);
    std::chrono::steady_clock::duration failedAfter{};
    int accepted = 0;
    const bool inTime = returnsWithin5s(
        [&]() {
            for (;;) {  // the controller never reads: the socket fills, then a write waits
                // Taken afresh for each write, so failedAfter measures the failing one alone and
                // not the time spent filling the socket.
                const auto start = std::chrono::steady_clock::now();
                if (!writeLink(largestCommand())) {
                    failedAfter = std::chrono::steady_clock::now() - start;
                    return;
                }
                ++accepted;
            }
        },
        [&]() { shutdown(mController, SHUT_RD); });
    EXPECT_TRUE(inTime) << "a write waited past the time-out, after " << accepted << " packets";
    // The lower bound shows that the write waited for the controller and did not give up as soon
    // as the socket was full.
    EXPECT_GE(failedAfter, std::chrono::milliseconds(140));
    // With at least one packet taken, the failure comes from a full socket and not from a link
    // that was broken from the start.
    EXPECT_GT(accepted, 0);
    // How many bytes of the last packet still fitted depends on the socket's buffer, so only the
    // start and end of the line are compared.
    EXPECT_THAT(linkLog(), ::testing::Contains(::testing::AllOf(
                               ::testing::StartsWith("test link write failed after "),
                               ::testing::EndsWith(" of 259 bytes (the peer took nothing more for 150 ms); "
                                                   "the link is closed until the next init"))));
    EXPECT_FALSE(writeLink(kReset)) << "closed until the next init";
    EXPECT_EQ(readLink(), std::nullopt);
}

TEST_F(ALinkOverASocketPair, ClosesAtOnceWhileAWriteWaitsForTheController) {
    setenv("EMD_BT_TIMEOUT_MS", "60000", 1);
    // mLinkEnd and the link's copy are one socket with one send buffer, so filling it here leaves
    // the link no room.
    fillSendBuffer(mLinkEnd);  // the link's own socket: its next write waits
    // The writer's thread number, 0 until that thread runs. It is atomic because the test's thread
    // polls it.
    std::atomic<pid_t> writer{0};
    std::optional<bool> written;
    std::thread write([&]() {
        writer = static_cast<pid_t>(syscall(SYS_gettid));
        written = writeLink(largestCommand());
    });
    // The thread number alone would show no more than a started thread; its sleeping state shows
    // that it has come to a wait.
    ASSERT_TRUE(waitUntil([&]() { return writer.load() != 0 && threadSleeps(writer.load()); })) << "the write waits";
    const auto start = std::chrono::steady_clock::now();
    // If the close does not return in time, reading the controller's end empty makes room and lets
    // both threads finish.
    EXPECT_TRUE(returnsWithin5s([]() { EM_BT_deinit(); }, [&]() { drainReceived(mController); }))
        << "the close waited behind the write";
    write.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Compared with an optional, so a write that did not store a result fails here as well.
    EXPECT_EQ(written, false);
    // 0 of 259, since the buffer was full before the write began.
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_ERROR, kLinkTag,
                               "test link write failed after 0 of 259 bytes (closed meanwhile); the link is closed "
                               "until the next init"}));
}

TEST(ALinkBeforeItsInit, RefusesWritesAndReads) {
    // The link belongs to the process, and a test run earlier may have left it open.
    EM_BT_deinit();
    EXPECT_FALSE(writeLink(kReset));
    EXPECT_EQ(readLink(), std::nullopt);
}

TEST(ALinkTransport, RefusesAnUnknownOrUnreachableTransport) {
    // Covers different points of refusal: an unknown kind, a path that is missing, a tcp text
    // without a port, a device that is missing, a device that is no terminal, a baud outside the
    // table (refused before the device is opened), an index that is no number and a negative
    // descriptor.
    for (const char* transport : {"carrier-pigeon:1", "unix:/nonexistent/socket", "tcp:127.0.0.1", "serial:/nonexistent@115200",
                             "serial:/dev/null@115200", "serial:/dev/null@12345", "hci:notanumber", "fd:-3"}) {
        setenv("EMD_BT_TRANSPORT", transport, 1);
        EXPECT_FALSE(EM_BT_init()) << transport;
    }
    unsetenv("EMD_BT_TRANSPORT");
}

// A Unix listener playing a controller that may be restarted.
class AUnixController {
  public:
    explicit AUnixController(const std::string& path) : mPath(path) {
        mListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf ends the path with a NUL even if it has to cut it.
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(mListener, 4);
    }
    ~AUnixController() {
        close(mListener);
        // Closing a Unix listener leaves its file behind; it is removed so that the temporary
        // directory is empty again.
        unlink(mPath.c_str());
    }
    // The next connection, or -1 when none comes within 5 s.
    int accept() {
        // Polls first, so a connection that does not come gives -1 after 5 s where a bare accept
        // would block the test.
        pollfd ready = {mListener, POLLIN, 0};
        if (poll(&ready, 1, 5000) != 1) return -1;
        // The "::" reaches the system call, which this method's own name hides.
        return ::accept(mListener, nullptr, nullptr);
    }

  private:
    std::string mPath;
    int mListener;
};

TEST(ALinkToAUnixController, ReconnectsOnInitAfterTheControllerDropped) {
    TempDir dir;
    AUnixController controller(dir.path() + "/ctl");
    setenv("EMD_BT_TRANSPORT", ("unix:" + dir.path() + "/ctl").c_str(), 1);
    ASSERT_TRUE(EM_BT_init());
    // The connection was already made during init: the backlog completes a connect before it is
    // accepted.
    int first = controller.accept();
    close(first);  // the controller goes away
    // The read meets the end of the stream, so the link knows that its peer is gone before the
    // next init.
    EXPECT_EQ(readLink(), std::nullopt);
    ASSERT_TRUE(EM_BT_init());
    const int second = controller.accept();
    ASSERT_TRUE(writeLink(kReset));
    EXPECT_EQ(receiveBytes(second, kReset.size()), kReset);
    sendBytes(second, kComplete);
    EXPECT_EQ(readLink(), kComplete);
    // Called with the link open and its peer present. Should it reconnect, the exchange would move
    // to a connection the test has not accepted.
    EXPECT_TRUE(EM_BT_init()) << "an open, healthy link stays as it is";
    close(second);
    EM_BT_deinit();
    unsetenv("EMD_BT_TRANSPORT");
}

TEST(ALinkToAUnixController, ReconnectsOnInitWhenThePeerHasGoneUnnoticed) {
    TempDir dir;
    AUnixController controller(dir.path() + "/ctl");
    setenv("EMD_BT_TRANSPORT", ("unix:" + dir.path() + "/ctl").c_str(), 1);
    ASSERT_TRUE(EM_BT_init());
    // Accepted and closed at once. Unlike in the test above no read has met the end of the stream,
    // so init has to find it out by itself.
    close(controller.accept());  // the controller goes away; nothing has read the link since
    ASSERT_TRUE(EM_BT_init());
    const int second = controller.accept();
    // Checked before use: accept gives -1 if no second connection came within its 5 s.
    ASSERT_GE(second, 0) << "init kept the dead link instead of reconnecting";
    ASSERT_TRUE(writeLink(kReset));
    EXPECT_EQ(receiveBytes(second, kReset.size()), kReset);
    close(second);
    EM_BT_deinit();
    unsetenv("EMD_BT_TRANSPORT");
}

TEST(ALinkToAUnixController, StartsCleanOnInitAfterAWriteTheControllerNeverTook) {
    TempDir dir;
    AUnixController controller(dir.path() + "/ctl");
    setenv("EMD_BT_TRANSPORT", ("unix:" + dir.path() + "/ctl").c_str(), 1);
    setenv("EMD_BT_TIMEOUT_MS", "150", 1);
    ASSERT_TRUE(EM_BT_init());
    const int deaf = controller.accept();  // never reads
    // Writes until one fails, which leaves part of a packet in the old connection. Shutting the
    // deaf end is the way out if a write does not time out.
    EXPECT_TRUE(returnsWithin5s(
        []() {
            while (writeLink(largestCommand())) {
            }
        },
        [&]() { shutdown(deaf, SHUT_RD); }));
    ASSERT_TRUE(EM_BT_init()) << "a fresh link";
    const int second = controller.accept();
    ASSERT_GE(second, 0) << "init kept the link that holds part of a packet";
    ASSERT_TRUE(writeLink(kReset));
    // A first byte other than the command's would mean that the rest of the cut packet went into
    // the new connection.
    EXPECT_EQ(receiveBytes(second, kReset.size()), kReset) << "nothing of the cut packet before it";
    close(second);
    // Kept open until here, so the reconnect above was caused by the failed write and not by a
    // peer that had closed.
    close(deaf);
    EM_BT_deinit();
    unsetenv("EMD_BT_TRANSPORT");
    unsetenv("EMD_BT_TIMEOUT_MS");
}

int loopbackListener(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the initialisation, which lets the system choose a free one;
    // getsockname below tells which.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(fd, 4);
    socklen_t size = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    *port = ntohs(address.sin_port);
    return fd;
}

int connectLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // -1 for a refused connection is a result that a test checks for, to show that a stopped
    // relayer no longer listens.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(ALinkOverTcp, CarriesPacketsBothWays) {
    uint16_t port = 0;
    const int listener = loopbackListener(&port);
    setenv("EMD_BT_TRANSPORT", ("tcp:127.0.0.1:" + std::to_string(port)).c_str(), 1);
    ASSERT_TRUE(EM_BT_init());
    // Init has returned already: the listener's backlog completes the connect without an accept.
    const int controller = accept(listener, nullptr, nullptr);
    ASSERT_TRUE(writeLink(kReset));
    EXPECT_EQ(receiveBytes(controller, kReset.size()), kReset);
    sendBytes(controller, kComplete);
    EXPECT_EQ(readLink(), kComplete);
    EM_BT_deinit();
    close(controller);
    close(listener);
    unsetenv("EMD_BT_TRANSPORT");
}

TEST(ALinkOverAUart, CarriesPacketsBothWaysInRawMode) {
    // The link opens the slave by its name as if it were the UART, and the test plays the
    // controller on the master.
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    setenv("EMD_BT_TRANSPORT", (std::string("serial:") + name + "@921600").c_str(), 1);
    setenv("EMD_BT_TIMEOUT_MS", "1000", 1);
    ASSERT_TRUE(EM_BT_init());
    termios settings{};
    // Terminal settings belong to the device and not to a descriptor, so the test's own slave
    // shows what the link has set.
    tcgetattr(slave, &settings);
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B921600));
    EXPECT_EQ(settings.c_lflag & ICANON, 0u) << "raw mode";
    ASSERT_TRUE(writeLink(kReset));
    EXPECT_EQ(receiveBytes(master, kReset.size()), kReset);
    // In its usual mode a terminal turns an incoming 0d into 0a and holds input back until a line
    // ends. Either would spoil this packet.
    const Bytes withNewline = {0x04, 0x0e, 0x04, 0x01, 0x0a, 0x0d, 0x00};  // bytes a cooked terminal would change
    sendBytes(master, withNewline);
    EXPECT_EQ(readLink(), withNewline);
    EM_BT_deinit();
    close(slave);
    close(master);
    unsetenv("EMD_BT_TRANSPORT");
    unsetenv("EMD_BT_TIMEOUT_MS");
}

// A controller that never takes a connection: its listener's backlog is
// already full with one connection it never accepts, so a connect waits.
struct DeafListenerCase {
    // Also used as the test's name without any replacement, so it may hold only letters, digits
    // and underscores.
    const char* name;
    bool tcp;  // else a Unix socket
};
void PrintTo(const DeafListenerCase& c, std::ostream* out) { *out << c.name; }

// Runs the same checks over both socket families. SetUp leaves a listener whose backlog is full,
// the transport text that names it in mTransport and a time-out of 150 ms.
class AControllerThatNeverAccepts : public ::testing::TestWithParam<DeafListenerCase> {
  protected:
    void SetUp() override {
        mListener = socket(GetParam().tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(mListener, 0);
        if (GetParam().tcp) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            socklen_t size = sizeof(address);
            getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &size);
            // The address was bound with port 0, so the text is built from the port that
            // getsockname reports.
            mTransport = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        } else {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            snprintf(address.sun_path, sizeof(address.sun_path), "%s/ctl", mDir.path().c_str());
            ASSERT_EQ(bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            mTransport = "unix:" + mDir.path() + "/ctl";
        }
        // On Linux a backlog of 0 still holds one connection. The filler below takes that place,
        // and the next connect has to wait.
        ASSERT_EQ(listen(mListener, 0), 0);
        mFiller = socket(GetParam().tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // sockaddr_storage is large enough for either family, and size carries the real length on
        // to connect.
        sockaddr_storage address{};
        socklen_t size = sizeof(address);
        getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &size);
        ASSERT_EQ(connect(mFiller, reinterpret_cast<sockaddr*>(&address), size), 0) << "the one the backlog holds";
        setenv("EMD_BT_TRANSPORT", mTransport.c_str(), 1);
        setenv("EMD_BT_TIMEOUT_MS", "150", 1);
    }
    void TearDown() override {
        // Both are stopped even though the tests expect their start to fail: one that succeeded
        // after all would still hold the connection.
        RELAYER_exit();
        EM_BT_deinit();
        unsetenv("EMD_BT_TRANSPORT");
        unsetenv("EMD_BT_TIMEOUT_MS");
        for (int fd : mAccepted) close(fd);
        if (mFiller >= 0) close(mFiller);
        if (mListener >= 0) close(mListener);
    }
    // Lets a connect that waits go through: the listener takes what waits
    // until the open has returned (a TCP connect tries again only after a while).
    void acceptWaiting(const std::atomic<bool>& returned) {
        // Ends as soon as the open has returned, and after 10 s at the latest. The short poll
        // inside makes it look at the flag about ten times a second.
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !returned && std::chrono::steady_clock::now() < end;) {
            pollfd ready = {mListener, POLLIN, 0};
            // The accepted descriptors are collected for TearDown; closing them here would end a
            // connection that the open has just been given.
            if (poll(&ready, 1, 100) == 1) mAccepted.push_back(accept(mListener, nullptr, nullptr));
        }
    }
    // Whether open fails within 5 s, after at least the time-out, with the line.
    void expectGivesUpAfterTheTimeOut(const std::function<bool()>& open, const std::string& line) {
        const auto start = std::chrono::steady_clock::now();
        // Starts as true, so that the check for false below can pass only if the open really
        // reported a failure.
        bool opened = true;
        std::atomic<bool> returned{false};
        EXPECT_TRUE(returnsWithin5s(
            [&]() {
                opened = open();
                returned = true;
            },
            [&]() { acceptWaiting(returned); }))
            << "the connect waited for the controller without end";
        EXPECT_FALSE(opened);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
        // The text is that of ETIMEDOUT, which connectWithin puts in place of the EAGAIN or
        // EINPROGRESS that Linux reports at the bound.
        EXPECT_TRUE(mLog.contains({ANDROID_LOG_ERROR, kLinkTag, line + mTransport + ": Connection timed out"}))
            << ::testing::PrintToString(mLog.messages(kLinkTag));
    }
    TempDir mDir;
    LogCapture mLog;
    std::string mTransport;
    int mListener = -1;
    int mFiller = -1;
    std::vector<int> mAccepted;
};

TEST_P(AControllerThatNeverAccepts, FailsTheLinksInitWithinTheTimeOut) {
    // The line holds only the fixed beginning; the helper adds the transport and the reason.
    expectGivesUpAfterTheTimeOut([]() { return EM_BT_init(); }, "cannot open the test link: cannot connect to ");
}

TEST_P(AControllerThatNeverAccepts, FailsTheRelayersStartWithinTheTimeOut) {
    uint16_t port = 0;
    // The listener is opened just to have the system pick a port. The relayer has to bind it
    // itself, so it is closed again at once.
    close(loopbackListener(&port));  // a free port
    expectGivesUpAfterTheTimeOut([&]() { return RELAYER_start(port, 0); },
                                 "relayer cannot open the controller link: cannot connect to ");
}

const DeafListenerCase kDeafListeners[] = {{"unix", false}, {"tcp", true}};
INSTANTIATE_TEST_SUITE_P(Transports, AControllerThatNeverAccepts, ::testing::ValuesIn(kDeafListeners),
                         [](const auto& info) { return std::string(info.param.name); });

// The relayer over a Unix controller of the test's own, on a free loopback port.
class TheRelayer : public ::testing::Test {
  protected:
    // The port is found by opening a listener and closing it. The transport is set here, before a
    // test starts the relayer, because the start reads it.
    TheRelayer() : mController(mDir.path() + "/ctl") {
        setenv("EMD_BT_TRANSPORT", ("unix:" + mDir.path() + "/ctl").c_str(), 1);
        close(loopbackListener(&mPort));  // a free port
    }
    ~TheRelayer() override {
        // Runs before the members are destroyed, so the relayer's thread has ended while the
        // controller and its directory still exist.
        RELAYER_exit();
        unsetenv("EMD_BT_TRANSPORT");
    }
    // Declared before mController, whose path is built from it: members are initialised in the
    // order of their declaration.
    TempDir mDir;
    AUnixController mController;
    uint16_t mPort = 0;
};

TEST_F(TheRelayer, RelaysBetweenATesterOnLoopbackAndTheController) {
    ASSERT_TRUE(RELAYER_start(mPort, 115200));
    // Refused because the first start's thread is still there; it must not disturb the relaying
    // tested below.
    EXPECT_FALSE(RELAYER_start(mPort, 115200)) << "already running";
    // Not the tester's connection but the one the relayer opened to the controller during its
    // start.
    const int link = mController.accept();
    const int tester = connectLoopback(mPort);
    ASSERT_GE(tester, 0);
    sendBytes(tester, kReset);
    EXPECT_EQ(receiveBytes(link, kReset.size()), kReset);
    sendBytes(link, kComplete);
    EXPECT_EQ(receiveBytes(tester, kComplete.size()), kComplete);
    close(tester);
    RELAYER_exit();
    EXPECT_EQ(connectLoopback(mPort), -1) << "stopped relayers listen no more";
    // Finds no thread to join and returns at once.
    RELAYER_exit();  // nothing running: no effect
    close(link);
}

// One peer of the relayer sends without end, the other never reads: the
// relayer's send to the deaf one waits, and the stop still ends it at once.
struct DeafPeerCase {
    const char* name;
    // Chooses the direction under test: true blocks the relayer's send to the tester, false its
    // write to the controller.
    bool testerDeaf;  // else the controller is
};
void PrintTo(const DeafPeerCase& c, std::ostream* out) { *out << c.name; }

class TheRelayerBetweenAFloodAndADeafPeer : public TheRelayer, public ::testing::WithParamInterface<DeafPeerCase> {
  protected:
    // Starts relaying between a controller and a tester of the test's own
    // under the given time-out.
    void start(const char* timeoutMs) {
        // Set before the start, because the relayer's thread reads the time-out once when it
        // begins and later changes would not reach it.
        setenv("EMD_BT_TIMEOUT_MS", timeoutMs, 1);
        ASSERT_TRUE(RELAYER_start(mPort, 0));
        mLink = mController.accept();
        ASSERT_GE(mLink, 0);
        mTester = connectLoopback(mPort);
        ASSERT_GE(mTester, 0);
    }
    void TearDown() override {
        // The relayer stops first, so its thread is no longer using the connections when the test
        // closes its ends of them.
        RELAYER_exit();
        unsetenv("EMD_BT_TIMEOUT_MS");
        for (int fd : {mLink, mTester}) {
            if (fd >= 0) close(fd);
        }
    }
    // The two helpers name opposite ends: with a deaf tester the controller's connection is
    // flooded, and the other way round.
    int flooding() const { return GetParam().testerDeaf ? mLink : mTester; }
    int deaf() const { return GetParam().testerDeaf ? mTester : mLink; }
    // Sends until nothing more is taken between two looks: the relayer has
    // stopped reading the flooding peer, as it waits in a send to the deaf one
    // (a relayer still at work takes more within a look's interval).
    void floodUntilTheRelayerWaits() {
        // The first look can only fill the buffer. A later look that finds no room shows that the
        // relayer has read nothing in between.
        bool filled = false;
        ASSERT_TRUE(waitUntil([&]() {
            const bool tookNothing = fillSendBuffer(flooding()) == 0;
            const bool waits = filled && tookNothing;
            filled = true;
            return waits;
        }));
    }
    int mLink = -1;
    int mTester = -1;
    LogCapture mLog;
};

TEST_P(TheRelayerBetweenAFloodAndADeafPeer, StopsAtOnceWhileASendWaits) {
    // With a minute allowed for the send, an exit within 5 s must have come from the stop and not
    // from the time-out.
    start("60000");
    floodUntilTheRelayerWaits();
    const auto start = std::chrono::steady_clock::now();
    // Should the stop hang, shutting the deaf peer's connection makes the waiting send fail, so
    // the relayer's thread can end and be joined.
    EXPECT_TRUE(returnsWithin5s([]() { RELAYER_exit(); }, [&]() { shutdown(deaf(), SHUT_RDWR); }))
        << "the stop waited behind the send";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_P(TheRelayerBetweenAFloodAndADeafPeer, GivesUpTheSendAfterTheTimeOutWithALine) {
    start("200");
    // The two directions have different outcomes: a deaf tester is dropped and the relayer listens
    // on, while a deaf controller ends the relaying.
    const std::string line = GetParam().testerDeaf ? "relayer: dropped the tester, a send to it failed after "
                                                   : "relayer: relaying ends, a write to the controller link failed after ";
    EXPECT_TRUE(waitUntil([&]() {
        // Refilled at each look, so the relayer keeps getting bytes to pass on until the deaf
        // peer's buffers are full.
        fillSendBuffer(flooding());
        const std::vector<std::string> lines = mLog.messages(kLinkTag);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& logged) {
            // rfind with position 0 tests for a prefix. The number of bytes sent lies between
            // prefix and reason and is left open, as it depends on the buffers.
            return logged.rfind(line, 0) == 0 && logged.find("(the peer took nothing more for 200 ms)") != std::string::npos;
        });
    })) << line;
}

const DeafPeerCase kDeafPeers[] = {{"a tester that never reads", true}, {"a controller that never reads", false}};
INSTANTIATE_TEST_SUITE_P(Cases, TheRelayerBetweenAFloodAndADeafPeer, ::testing::ValuesIn(kDeafPeers), [](const auto& info) {
    // Same rule as for the broken packets: "a tester that never reads" becomes
    // "a_tester_that_never_reads".
    std::string name = info.param.name;
    for (char& ch : name) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

// A peer that sends without pause until it goes, and reads what comes to it
// only when it is a listening one.
class AFloodingPeer {
  public:
    // Starts sending at once. The descriptor is only borrowed: the test closes it, and must do so
    // after this object has ended its thread.
    AFloodingPeer(int fd, bool listens) : mThread([this, fd, listens]() { run(fd, listens); }) {}
    ~AFloodingPeer() {
        mStop = true;
        mThread.join();
    }

  private:
    void run(int fd, bool listens) {
        const Bytes chunk(4096, 0x5a);
        uint8_t received[4096];
        while (!mStop) {
            pollfd ready = {fd, static_cast<short>(POLLOUT | (listens ? POLLIN : 0)), 0};
            // The wait is kept to 10 ms so that mStop is looked at often, even when the peer takes
            // nothing.
            if (poll(&ready, 1, 10) < 0) return;
            // A result of 0 means that the other side has closed; a failed receive is left to the
            // next turn.
            if ((ready.revents & POLLIN) != 0 && recv(fd, received, sizeof(received), MSG_DONTWAIT) == 0) return;
            if ((ready.revents & (POLLERR | POLLHUP)) != 0) return;
            // The count is ignored on purpose: the relayer passes bytes on without framing them,
            // so a send cut short does no harm.
            if ((ready.revents & POLLOUT) != 0) (void)send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }
    // Declared before mThread, so that it is initialised before the thread starts and reads it.
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// A tester that sends and never reads, beside a controller that answers
// without end: the tester is dropped once a send to it times out, and the
// relayer goes on listening, stoppable at once (it does not take the
// tester's last readiness for a new one waiting to be accepted).
TEST_F(TheRelayer, DropsATesterThatSendsButNeverReadsAndStillStopsAtOnce) {
    setenv("EMD_BT_TIMEOUT_MS", "200", 1);
    LogCapture log;
    ASSERT_TRUE(RELAYER_start(mPort, 0));
    const int link = mController.accept();
    ASSERT_GE(link, 0);
    const int tester = connectLoopback(mPort);
    ASSERT_GE(tester, 0);
    {
        // The controller reads what it is sent. If it were deaf too, the relayer could wait in a
        // write to it and end altogether instead of dropping the tester.
        const AFloodingPeer controller(link, true);
        // Sending gives the relayer a tester that is readable at the very moment it is dropped,
        // the state this test is about.
        const AFloodingPeer deafTester(tester, false);
        EXPECT_TRUE(waitUntil([&]() {
            const std::vector<std::string> lines = log.messages(kLinkTag);
            return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.rfind("relayer: dropped the tester, a send to it failed after ", 0) == 0;
            });
        }, std::chrono::seconds(30))) << "the deaf tester was never dropped";
    }
    // If the exit hangs because the relayer waits in an accept, this connection gives it one and
    // lets it go on to see the stop.
    int late = -1;
    EXPECT_TRUE(returnsWithin5s([]() { RELAYER_exit(); }, [&]() { late = connectLoopback(mPort); }))
        << "the relayer waits to accept a tester that never came";
    for (int fd : {link, tester, late}) {
        if (fd >= 0) close(fd);
    }
    unsetenv("EMD_BT_TIMEOUT_MS");
}

TEST_F(TheRelayer, RefusesAPortInUseOrOutOfRange) {
    uint16_t busyPort = 0;
    const int busy = loopbackListener(&busyPort);
    // The other listener still holds the port, so the bind fails.
    EXPECT_FALSE(RELAYER_start(busyPort, 0));
    // Outside 1 to 65535. 70000 cut to 16 bits would be 4464, a valid port, so the range has to be
    // checked before the conversion.
    EXPECT_FALSE(RELAYER_start(-1, 0));
    EXPECT_FALSE(RELAYER_start(70000, 0));
    close(busy);
    setenv("EMD_BT_TRANSPORT", ("unix:" + mDir.path() + "/no-controller").c_str(), 1);
    EXPECT_FALSE(RELAYER_start(mPort, 0)) << "the controller link cannot be opened";
}


// Fills the descriptor table (under a lowered RLIMIT_NOFILE) so that exactly
// `spare` descriptors can still be opened; undone when destroyed.
class ASqueezedDescriptorTable {
  public:
    explicit ASqueezedDescriptorTable(int spare) {
        getrlimit(RLIMIT_NOFILE, &mSaved);
        rlimit low = mSaved;
        // The limit is one above the highest number allowed. With 10 as the highest open
        // descriptor it becomes 43, which leaves 11 to 42 and any gaps below. Lowering it keeps
        // the fill short.
        low.rlim_cur = std::min<rlim_t>(mSaved.rlim_cur, static_cast<rlim_t>(highestOpenFd() + 1 + kHeadroom));
        setrlimit(RLIMIT_NOFILE, &low);
        // Opens until the system refuses, which also fills gaps between descriptors that were open
        // before.
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) mFds.push_back(fd);
        // Gives back the last ones opened, one for each spare descriptor asked for.
        for (int i = 0; i < spare && !mFds.empty(); ++i) {
            close(mFds.back());
            mFds.pop_back();
        }
    }
    ~ASqueezedDescriptorTable() { release(); }
    // May be called early by a test and again by the destructor: the second time the list is empty
    // and the same limit is set once more.
    void release() {
        for (int fd : mFds) close(fd);
        mFds.clear();
        setrlimit(RLIMIT_NOFILE, &mSaved);
    }
    // How many descriptors can be opened now (up to a few).
    static int openable() {
        std::vector<int> fds;
        // Counts by trying, up to 8, and closes them again below, so that the number measured is
        // still free afterwards.
        for (int fd; fds.size() < 8 && (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
        for (int fd : fds) close(fd);
        return static_cast<int>(fds.size());
    }

  private:
    static constexpr int kHeadroom = 32;
    static int highestOpenFd() {
        int highest = 2;
        DIR* dir = opendir("/proc/self/fd");
        // The entries "." and ".." count as 0 in atoi and cannot raise the result.
        for (dirent* entry; dir != nullptr && (entry = readdir(dir)) != nullptr;) highest = std::max(highest, atoi(entry->d_name));
        if (dir != nullptr) closedir(dir);
        return highest;
    }
    rlimit mSaved{};
    std::vector<int> mFds;
};

double processCpuMs() {
    timespec now{};
    // Counts the CPU time of all threads of the process, so the relayer's own thread is included.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

TEST_F(TheRelayer, AnswersFalseWithItsSocketsClosedWhenItsStopSignalCannotBeMade) {
    LogCapture log;
    {
        // A start opens three descriptors in this order: the listener, the controller link and the
        // stop signal. With two to spare the third is the one that fails.
        ASqueezedDescriptorTable table(2);  // the listener and the controller link, no eventfd
        EXPECT_FALSE(RELAYER_start(mPort, 0));
        // Measured while the table is still squeezed: a socket left open by the failed start would
        // lower the count.
        EXPECT_EQ(ASqueezedDescriptorTable::openable(), 2) << "both sockets closed again";
    }
    EXPECT_THAT(log.messages(kLinkTag), ::testing::Contains("relayer cannot make its stop signal: Too many open files"));
    EXPECT_TRUE(RELAYER_start(mPort, 0)) << "nothing was left running";
    RELAYER_exit();
}

TEST_F(TheRelayer, RestsInsteadOfSpinningWhenATesterCannotBeAcceptedAndTakesItLater) {
    LogCapture log;
    ASSERT_TRUE(RELAYER_start(mPort, 0));
    // Accepted before the table is filled, since this needs a descriptor too.
    const int link = mController.accept();
    // One to spare: the tester's own socket takes it, and the relayer finds none for the accepted
    // connection, which stays in the backlog.
    ASqueezedDescriptorTable table(1);
    const int tester = connectLoopback(mPort);  // takes the last descriptor: the relayer's accept fails
    ASSERT_GE(tester, 0);
    const std::string failure = "relayer cannot accept a tester: Too many open files; listening again in 250 ms";
    const auto failures = [&]() {
        const std::vector<std::string> lines = log.messages(kLinkTag);
        return std::count(lines.begin(), lines.end(), failure);
    };
    // Measuring starts after the first failure, so the CPU time spent on connecting is not
    // counted.
    ASSERT_TRUE(waitUntil([&]() { return failures() >= 1; }));
    const double cpuBefore = processCpuMs();
    const auto wallBefore = std::chrono::steady_clock::now();
    // Three more failures, each after a rest of 250 ms: about 750 ms of real time.
    ASSERT_TRUE(waitUntil([&]() { return failures() >= 4; }));
    const double cpuMs = processCpuMs() - cpuBefore;
    const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallBefore).count();
    RecordProperty("cpu_ms_while_refused", std::to_string(cpuMs) + " of " + std::to_string(wallMs) + " ms");
    // Of some 750 ms less than about 190 may be CPU time. A loop that polled the ready listener
    // without resting would use close to the whole span.
    EXPECT_LT(cpuMs, wallMs / 4) << "the listener does not spin: " << cpuMs << " ms of CPU in " << wallMs << " ms";
    // From here on descriptors are free, and the accept after the current rest can succeed.
    table.release();
    // Sent before the relayer has accepted the tester. The bytes wait in the connection and are
    // passed on once it is taken.
    sendBytes(tester, kReset);
    EXPECT_EQ(receiveBytes(link, kReset.size()), kReset) << "the tester is taken once descriptors are free";
    close(tester);
    RELAYER_exit();
    close(link);
}

}  // namespace
}  // namespace emd::test
