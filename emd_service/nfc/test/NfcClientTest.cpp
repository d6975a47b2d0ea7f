// NfcClient against an in-process NFC stack simulator, through each state of
// its lifecycle; the property API is faked and the log captured.
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <emd_base/DevicePath.h>
#include "NfcTestDoubles.h"
#include "FakeProperties.h"
#include "LogCapture.h"
#include "NfcClient.h"
#include "NfcStackSim.h"
#include "TestSupport.h"

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {
namespace {

using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::emd::test::LogCapture;
using ::emd::test::LogLine;
using ::emd::test::waitUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::FakeResponse;
using test::SimThread;
namespace props = ::emd::test::fake_properties;
using Bytes = std::vector<uint8_t>;
using Writes = std::vector<std::pair<std::string, std::string>>;

constexpr char kTag[] = "EM/HIDL/NFC";
// Written out here instead of taken from NfcClient::kEnableProperty, so a change of the constant
// in the client fails these tests.
constexpr char kProperty[] = "vendor.nfc.nfcstackp.enable";

// Members are destroyed in reverse order: the fixture's reference to the client goes first, then
// the response, the simulator, the log capture and the root. A new member that the client or the
// simulator relies on belongs above them.
class AnNfcClient : public ::testing::Test {
  protected:
    // The faked properties are reached through free functions, not through a fixture member, so
    // writes recorded by an earlier test would otherwise count in this one's props::writes().
    void SetUp() override { props::reset(); }
    // Stops the receive thread while the response, the log and the simulator it works with still
    // exist. Harmless after a test that never connected. A test that replaces mClient gets only
    // the replacement disconnected here.
    void TearDown() override { mClient->disconnect(); }

    // The new simulator is constructed before the assignment destroys the old one, so a test that
    // starts several must reset mSim in between.
    void startSim(emd::tools::SimOptions options = {}) { mSim = std::make_unique<SimThread>(std::move(options)); }
    // Finds messages of debug priority only; the client's error lines need mLog.contains with
    // ANDROID_LOG_ERROR.
    bool logged(const std::string& message) const { return mLog.contains({ANDROID_LOG_DEBUG, kTag, message}); }
    bool chunksReach(size_t count) {
        // Deliveries arrive on the receive thread, so the count is polled. It counts chunks, not
        // bytes, and keeps growing across reconnects as long as mResponse stays the same object:
        // after one reply on each of two connections it is 2.
        return waitUntil([&]() { return mResponse->chunks().size() >= count; });
    }

    emd::test::ScopedRoot mRoot;
    LogCapture mLog;
    std::unique_ptr<SimThread> mSim;
    ::android::sp<FakeResponse> mResponse = new FakeResponse();
    // The connect pause is the NFC stack's start-up time; only its own test waits for it.
    ::android::sp<NfcClient> mClient = new NfcClient(std::chrono::milliseconds(0));
};

TEST_F(AnNfcClient, FailsToConnectWithoutAServerAfterItsPause) {
    // The default constructor brings back the real kConnectPause of 2000 ms in place of the
    // fixture's 0.
    mClient = new NfcClient();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mClient->connect(mResponse));
    // The bound lies 100 ms below the 2000 ms pause, which leaves some slack in the timing while
    // still proving that the pause took place.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    const std::string path = ::emd::devicePath(NfcClient::kSocketPath);
    // Error 2 is ENOENT: no simulator was started, so no socket file exists at the path.
    // ElementsAre also demands that these two lines are the only ones under the tag.
    EXPECT_THAT(mLog.lines(kTag), ElementsAre(LogLine{ANDROID_LOG_INFO, kTag, "connecting(" + path + ")..."},
                                              LogLine{ANDROID_LOG_ERROR, kTag, "socket connect error=2(No such file or directory)!!!\n"}));
    // The property goes to 1 to make the stack start, and a failed attempt must take it back to 0,
    // or the stack would stay enabled without a client.
    EXPECT_EQ(props::writes(), (Writes{{kProperty, "1"}, {kProperty, "0"}}));
}

TEST_F(AnNfcClient, RelaysRequestsAndDeliversRepliesInOrder) {
    startSim();
    ASSERT_TRUE(mClient->connect(mResponse));
    EXPECT_EQ(props::writes(), (Writes{{kProperty, "1"}}));
    const Bytes first{0x01, 0x02, 0xa0};
    // The 77 must not show up anywhere: the simulator records three bytes, not three bytes
    // preceded or followed by the number.
    mClient->request(77, first.data(), static_cast<int32_t>(first.size()));
    // The first reply has to be in before the second request goes out. A stream socket keeps no
    // message boundaries, so two requests sent back to back could be read as one chunk of five
    // bytes, and the comparison by chunk would fail.
    ASSERT_TRUE(chunksReach(1));
    const Bytes second{0x00, 0xff};
    mClient->request(0, second.data(), static_cast<int32_t>(second.size()));
    ASSERT_TRUE(chunksReach(2));
    EXPECT_THAT(mResponse->chunks(), ElementsAre(first, second));
    EXPECT_THAT(mSim->sim().requests(), ElementsAre(first, second)) << "the int32 argument is never sent";
    EXPECT_TRUE(logged("read size: 3"));
}

TEST_F(AnNfcClient, RefusesASecondConnectSilentlyAndKeepsItsCallback) {
    startSim();
    ASSERT_TRUE(mClient->connect(mResponse));
    // Drops the lines of the successful connect, so that whatever is found below comes from the
    // refused one.
    mLog.clear();
    ::android::sp<FakeResponse> other = new FakeResponse();
    EXPECT_FALSE(mClient->connect(other));
    EXPECT_THAT(mLog.lines(), ::testing::IsEmpty());
    const Bytes request{0x42};
    mClient->request(0, request.data(), 1);
    ASSERT_TRUE(chunksReach(1));
    // The reply went to mResponse; a refused connect that had already stored its argument would
    // have sent it here.
    EXPECT_THAT(other->chunks(), ::testing::IsEmpty());
}

TEST_F(AnNfcClient, LetsOnlyOneOfTwoOverlappingConnectsThrough) {
    startSim();
    bool results[2] = {};
    // Each thread writes its own array element and both are read only after the joins, so the
    // results need no lock.
    std::thread a([&]() { results[0] = mClient->connect(mResponse); });
    std::thread b([&]() { results[1] = mClient->connect(mResponse); });
    a.join();
    b.join();
    // Exactly one succeeds whatever the timing: the later call finds the other connect either
    // under way or finished, and gets false in both cases.
    EXPECT_NE(results[0], results[1]);
    EXPECT_TRUE(waitUntil([&]() { return mSim->sim().connections() == 1; }));
    // The simulator serves one client at a time: a second connection from the
    // overlap would be served before the next one, and counted.
    mClient->disconnect();
    ASSERT_TRUE(mClient->connect(mResponse));
    const Bytes request{0x05};
    mClient->request(0, request.data(), 1);
    ASSERT_TRUE(chunksReach(1));
    // One connection from the overlapping pair plus the one made just above; a leaked second
    // connection would make it 3.
    EXPECT_EQ(mSim->sim().connections(), 2u);
}

TEST_F(AnNfcClient, WritesNothingForAnEmptyRequest) {
    startSim();
    ASSERT_TRUE(mClient->connect(mResponse));
    mClient->request(0, nullptr, 0);
    // This error, rather than "No connection available", is what an empty request logs while
    // connected. IsAlreadyDisconnectedWhenItsEndedLoopSetsThePropertyToZero uses the difference to
    // probe the client's state.
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_ERROR, kTag, "No data write successfully"}));
}

// A request of size bytes whose every byte tells where it lies.
Bytes patterned(size_t size) {
    Bytes bytes(size);
    // With i * 7 alone the bytes would repeat every 256, and a lost or swapped 1024-byte chunk
    // would go unseen. The slowly growing i / 251 breaks that: byte 0 is 0, while byte 1024 is
    // 7168 + 4, which is 4 modulo 256.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Where a stream is cut into chunks depends on timing, so large transfers are compared as one run
// of bytes.
Bytes joined(const std::vector<Bytes>& chunks) {
    Bytes all;
    for (const Bytes& chunk : chunks) all.insert(all.end(), chunk.begin(), chunk.end());
    return all;
}

struct LargeRequestCase {
    // Only a label for the failure trace; the simulator's behaviour comes from readPause.
    const char* stack;
    size_t size;
    std::chrono::milliseconds readPause;
};

// Larger than a Unix socket's buffer, so the request goes out in many sends;
// the slow stack makes the client wait for the socket to drain many times.
const LargeRequestCase kLargeRequests[] = {
    {"echo", 100000, std::chrono::milliseconds(0)},
    {"echo", 300000, std::chrono::milliseconds(0)},
    {"echo", 1048576, std::chrono::milliseconds(0)},
    {"slow reader", 300000, std::chrono::milliseconds(3)},
};

TEST_F(AnNfcClient, SendsARequestLargerThanTheSocketBufferWhole) {
    for (const LargeRequestCase& c : kLargeRequests) {
        SCOPED_TRACE(std::string(c.stack) + ", " + std::to_string(c.size) + " bytes");
        emd::tools::SimOptions options;
        options.readPause = c.readPause;
        startSim(options);
        // A fresh response for each case, because bytes left from the previous one would satisfy
        // the size check below too early and spoil the comparison.
        mResponse = new FakeResponse();
        mLog.clear();
        ASSERT_TRUE(mClient->connect(mResponse));
        const Bytes request = patterned(c.size);
        mClient->request(0, request.data(), static_cast<int32_t>(request.size()));
        EXPECT_THAT(mLog.lines(kTag), ::testing::Not(::testing::Contains(
                                          LogLine{ANDROID_LOG_ERROR, kTag, "No data write successfully"})));
        // request returns once the bytes are handed to the socket, while the echo still arrives in
        // pieces of at most 1024 bytes: at least 1024 deliveries for the 1048576-byte case, hence
        // the longer limit.
        EXPECT_TRUE(waitUntil([&]() { return joined(mResponse->chunks()).size() >= c.size; }, std::chrono::seconds(10)));
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing the contents of both
        // buffers.
        EXPECT_TRUE(joined(mSim->sim().requests()) == request) << "the stack got the request whole";
        EXPECT_TRUE(joined(mResponse->chunks()) == request) << "and echoed it whole";
        mClient->disconnect();
        // Ends this simulator before the next round starts its own.
        mSim.reset();
    }
}

// A stack that accepts the connection and never reads: the request fills the socket.
class AStackThatNeverReads {
  public:
    // The socket listens as soon as the object exists, so a client can connect before accept() is
    // called: the kernel completes the connection from the backlog.
    AStackThatNeverReads() : mListener(listenAt(::emd::devicePath(NfcClient::kSocketPath))) {}
    bool listening() const { return mListener.get() >= 0; }
    // Accepts the client's connection (made already).
    bool accept() {
        // Blocks while no connection is pending, so the client's connect has to succeed first.
        mPeer.reset(::accept4(mListener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return mPeer.get() >= 0;
    }
    // Bytes sent to it and waiting, unread.
    int queued() const {
        // FIONREAD gives the bytes that can be read now. As nothing here ever reads, that is
        // everything the client has managed to send.
        int bytes = 0;
        return ioctl(mPeer.get(), FIONREAD, &bytes) == 0 ? bytes : -1;
    }

  private:
    static int listenAt(const std::string& path) {
        // bind creates the socket file but not the directories above it.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        // A backlog of 1 is enough for the single client that connects before it is accepted.
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    ::emd::UniqueFd mListener;
    ::emd::UniqueFd mPeer;
};

// The "cut short" line's count of bytes sent, or -1 when there is none.
long bytesSentBeforeCut(const std::vector<std::string>& messages, size_t size, const std::string& why) {
    // Together with the head this matches a line such as "[NfcClient] request cut short: 4096 of
    // 1048576 bytes sent (disconnected)", for which the function returns 4096. The same line with
    // another reason or another size is passed over.
    const std::string tail = " of " + std::to_string(size) + " bytes sent (" + why + ")";
    const std::string head = "[NfcClient] request cut short: ";
    for (const std::string& m : messages) {
        // The strict size comparison leaves at least one character for the count and keeps head
        // and tail from matching overlapping text.
        if (m.rfind(head, 0) == 0 && m.size() > head.size() + tail.size() &&
            m.compare(m.size() - tail.size(), tail.size(), tail) == 0) {
            // atol stops at the space before "of", so only the count is read.
            return atol(m.c_str() + head.size());
        }
    }
    return -1;
}

TEST_F(AnNfcClient, ReportsHowMuchOfARequestWentOutWhenTheStackTakesNoMore) {
    AStackThatNeverReads stack;
    ASSERT_TRUE(stack.listening());
    // Shorter than the client's default of 2000 ms, to keep the test quick, yet long enough to
    // measure.
    constexpr auto kDrainWait = std::chrono::milliseconds(300);
    mClient = new NfcClient(std::chrono::milliseconds(0), kDrainWait);
    ASSERT_TRUE(mClient->connect(mResponse));
    ASSERT_TRUE(stack.accept());
    const Bytes request = patterned(1048576);
    const auto start = std::chrono::steady_clock::now();
    mClient->request(0, request.data(), static_cast<int32_t>(request.size()));
    const auto took = std::chrono::steady_clock::now() - start;
    // Nothing drains the socket, so once it is full a single wait runs its whole length: at least
    // 300 ms. The upper bound of 1300 ms catches a client that starts another wait after the first
    // one expired.
    EXPECT_GE(took, kDrainWait);
    EXPECT_LT(took, kDrainWait + std::chrono::milliseconds(1000)) << "one wait for the stack, then it gives up";
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_ERROR, kTag, "No data write successfully"}));
    const long sent = bytesSentBeforeCut(mLog.messages(kTag), request.size(), "the NFC stack took no more bytes in time");
    // Zero would mean that nothing was sent before the wait, and -1 that no line carries this
    // reason.
    EXPECT_GT(sent, 0) << ::testing::PrintToString(mLog.messages(kTag));
    EXPECT_LT(sent, static_cast<long>(request.size()));
    EXPECT_EQ(stack.queued(), sent) << "the count logged is what reached the stack";
}

TEST_F(AnNfcClient, WakesARequestWaitingForTheStackWhenItDisconnects) {
    AStackThatNeverReads stack;
    ASSERT_TRUE(stack.listening());
    // With a drain wait of a minute, a request that returns within half a second can only have
    // been woken, not timed out.
    mClient = new NfcClient(std::chrono::milliseconds(0), std::chrono::minutes(1));
    ASSERT_TRUE(mClient->connect(mResponse));
    ASSERT_TRUE(stack.accept());
    const Bytes request = patterned(1048576);
    // Written by the sending thread and polled by the test's thread, hence atomic.
    std::atomic<bool> returned{false};
    std::thread sender([&]() {
        mClient->request(0, request.data(), static_cast<int32_t>(request.size()));
        returned = true;
    });
    // Bytes at the stack: the request is past its checks and sending.
    ASSERT_TRUE(waitUntil([&]() { return stack.queued() > 0; }));
    const auto start = std::chrono::steady_clock::now();
    mClient->disconnect();
    const bool prompt = waitUntil([&]() { return returned.load(); }, std::chrono::milliseconds(500));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(prompt) << "the request waited for the stack after the disconnect";
    // The thread uses request and returned by reference, so it has to end before they go out of
    // scope. If the wake-up fails, this join lasts until the request returns by itself.
    sender.join();
    EXPECT_LT(took, std::chrono::milliseconds(500));
    // The reason in the line tells the wake-up by disconnect apart from an expired drain wait.
    EXPECT_GT(bytesSentBeforeCut(mLog.messages(kTag), request.size(), "disconnected"), 0)
        << ::testing::PrintToString(mLog.messages(kTag));
    EXPECT_TRUE(logged("socket closed"));
}

TEST_F(AnNfcClient, RefusesARequestWhileNotConnected) {
    const Bytes request{0x01};
    mClient->request(0, request.data(), 1);
    // This must be the only line: the request stops at the connection check and never gets as far
    // as a write error.
    EXPECT_THAT(mLog.lines(kTag), ElementsAre(LogLine{ANDROID_LOG_ERROR, kTag, "No connection available"}));
}

TEST_F(AnNfcClient, DeliversAWaitingReplyIn1024ByteChunks) {
    // The 3000 bytes come from the simulator by itself; the test sends no request.
    startSim({std::nullopt, 3000, 0});
    ASSERT_TRUE(mClient->connect(mResponse));
    ASSERT_TRUE(waitUntil([&]() {
        size_t total = 0;
        for (const Bytes& chunk : mResponse->chunks()) total += chunk.size();
        return total >= 3000;
    }));
    std::vector<size_t> sizes;
    Bytes all;
    for (const Bytes& chunk : mResponse->chunks()) {
        sizes.push_back(chunk.size());
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    // The client reads at most kReadSize bytes at a time: 1024 + 1024 + 952 = 3000.
    EXPECT_THAT(sizes, ElementsAre(1024u, 1024u, 952u));
    // The simulator's bytes count up and wrap at 256, so byte 1024, the first of the second chunk,
    // is 0 again. ASSERT ends the test at the first wrong byte instead of reporting thousands.
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<uint8_t>(i)) << i;
}

TEST_F(AnNfcClient, DoesNothingOnDisconnectWithoutConnect) {
    mClient->disconnect();
    // The second call checks that the first left no claim or state behind that would make a
    // repeated disconnect act or hang.
    mClient->disconnect();
    EXPECT_THAT(mLog.lines(), ::testing::IsEmpty());
    // Without a connect there was no 1 to take back, so not even a 0 may be written.
    EXPECT_THAT(props::writes(), ::testing::IsEmpty());
}

TEST_F(AnNfcClient, StopsPromptlyOnDisconnect) {
    startSim();
    ASSERT_TRUE(mClient->connect(mResponse));
    const auto start = std::chrono::steady_clock::now();
    mClient->disconnect();
    const auto took = std::chrono::steady_clock::now() - start;
    // The wait's own time-out is 1 s: a prompt stop does not wait for it.
    EXPECT_LT(took, std::chrono::milliseconds(500));
    EXPECT_TRUE(logged("socket closed"));
    // Exactly one 0, although both the disconnect and the ending loop take part in the shutdown.
    EXPECT_EQ(props::writes(), (Writes{{kProperty, "1"}, {kProperty, "0"}}));
    // Polled because the client may be gone before the simulator gets to accept and count its
    // connection.
    ASSERT_TRUE(waitUntil([&]() { return mSim->sim().connections() == 1; }));
}

// Unlike the test above, the loop has already been round once, so the wake-up must also work for a
// later wait.
TEST_F(AnNfcClient, StopsPromptlyOnDisconnectAfterTraffic) {
    startSim();
    ASSERT_TRUE(mClient->connect(mResponse));
    const Bytes request{0x11, 0x22};
    mClient->request(0, request.data(), static_cast<int32_t>(request.size()));
    ASSERT_TRUE(chunksReach(1));
    // The loop is back in its wait, whose own time-out is 1 s.
    const auto start = std::chrono::steady_clock::now();
    mClient->disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(logged("socket closed"));
}

TEST_F(AnNfcClient, EndsTheLoopAtEndOfStreamAndConnectsAgain) {
    // With these options the simulator ends the connection after answering one request, which the
    // client sees as a read of 0 bytes.
    startSim({std::nullopt, 0, 1});
    ASSERT_TRUE(mClient->connect(mResponse));
    const Bytes request{0x07};
    mClient->request(0, request.data(), 1);
    ASSERT_TRUE(chunksReach(1));
    // No disconnect was called: the receive loop closes the socket itself at end of stream.
    ASSERT_TRUE(waitUntil([&]() { return logged("socket closed"); }));
    EXPECT_TRUE(logged("read size: 0"));
    EXPECT_EQ(props::writes().back(), (std::pair<std::string, std::string>{kProperty, "0"}));
    size_t emptyReads = 0;
    for (const std::string& m : mLog.messages(kTag)) emptyReads += m == "read size: 0";
    EXPECT_EQ(emptyReads, 1u) << "no spinning on empty reads";
    mClient->request(0, request.data(), 1);
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_ERROR, kTag, "No connection available"}));
    // The ended receive thread has not been joined yet, since nobody disconnected. The new connect
    // has to take it out of mThread and join it before starting another.
    EXPECT_TRUE(mClient->connect(mResponse));
    mClient->request(0, request.data(), 1);
    // mResponse still holds the chunk from the first connection, so the new reply is the second.
    EXPECT_TRUE(chunksReach(2));
}

TEST_F(AnNfcClient, IsAlreadyDisconnectedWhenItsEndedLoopSetsThePropertyToZero) {
    startSim({std::nullopt, 0, 1});
    ASSERT_TRUE(mClient->connect(mResponse));
    // An empty request tells which state the client is in, and sends nothing.
    props::onWrite([this](const std::string&, const std::string& value) {
        // Runs inside the property write, at the very moment the 0 is set. The error line left by
        // the empty request then shows whether the client still counted itself as connected.
        if (value == "0") mClient->request(0, nullptr, 0);
    });
    const Bytes request{0x07};
    mClient->request(0, request.data(), 1);
    ASSERT_TRUE(waitUntil([&]() { return logged("socket closed"); }));
    // The hook captures the fixture, so it is removed before the test ends and before TearDown's
    // disconnect.
    props::onWrite(nullptr);
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_ERROR, kTag, "No connection available"}));
    EXPECT_FALSE(mLog.contains({ANDROID_LOG_ERROR, kTag, "No data write successfully"}));
}

// A handler in the client's own process that disconnects runs on the receive
// thread: the loop ends after the delivery, and the next connect joins it.
class DisconnectingResponse : public IEmNfcResponse {
  public:
    explicit DisconnectingResponse(NfcClient* client) : mClient(client) {}
    Return<void> deliverNfcResponse(const hidl_vec<uint8_t>& /*response*/) override {
        // A thread cannot join itself, so this call has to return without waiting for the receive
        // thread it runs on.
        mClient->disconnect();
        return ::android::hardware::Void();
    }

  private:
    // Not an owning pointer: the client holds a strong reference to its response, and one in the
    // other direction would form a cycle that keeps both alive.
    NfcClient* mClient;
};

TEST_F(AnNfcClient, EndsTheLoopWhenItsOwnHandlerDisconnectsAndConnectsAgain) {
    startSim();
    ASSERT_TRUE(mClient->connect(new DisconnectingResponse(mClient.get())));
    const Bytes request{0x07};
    mClient->request(0, request.data(), 1);
    ASSERT_TRUE(waitUntil([&]() { return logged("socket closed"); }));
    EXPECT_EQ(props::writes().back(), (std::pair<std::string, std::string>{kProperty, "0"}));
    ASSERT_TRUE(mClient->connect(mResponse));
    mClient->request(0, request.data(), 1);
    // The first handler records nothing, so one chunk here is the reply on the second connection.
    EXPECT_TRUE(chunksReach(1));
}

TEST_F(AnNfcClient, EndsTheLoopWhenTheClientCannotBeReachedAndConnectsAgain) {
    startSim();
    ::android::sp<FakeResponse> dead = new FakeResponse(false);
    // The connect succeeds, because an unreachable response is noticed only when a delivery to it
    // fails.
    ASSERT_TRUE(mClient->connect(dead));
    const Bytes request{0x09};
    mClient->request(0, request.data(), 1);
    ASSERT_TRUE(waitUntil([&]() { return logged("socket closed"); }));
    const std::vector<std::string> messages = mLog.messages(kTag);
    const auto cannot = std::find(messages.begin(), messages.end(), "Cannot callback to client");
    // Checked before the iterator is used as a position in the next comparison.
    ASSERT_NE(cannot, messages.end());
    // The failed delivery is what ends the loop, so its line must come before the one for the
    // closed socket.
    EXPECT_LT(cannot - messages.begin(), std::find(messages.begin(), messages.end(), "socket closed") - messages.begin());
    EXPECT_EQ(props::writes().back().second, "0");
    mClient->disconnect();  // returns at once: the loop has ended
    ASSERT_TRUE(mClient->connect(mResponse));
    mClient->request(0, request.data(), 1);
    EXPECT_TRUE(chunksReach(1));
    EXPECT_EQ(props::writes().back().second, "1");
}

TEST_F(AnNfcClient, RefusesASocketPathThatDoesNotFitTheAddress) {
    emd::test::TempDir base;
    // The 100 letters, a slash and the 37 characters of kSocketPath make 138, more than the 108
    // bytes of sun_path on Linux, however short the temporary directory's own path is.
    const std::string longRoot = base.path() + "/" + std::string(100, 'r');
    setenv("EMD_ROOT", longRoot.c_str(), 1);
    EXPECT_FALSE(mClient->connect(mResponse));
    // There is no "connecting(" line: the path is refused before any connection attempt. The
    // property is rolled back all the same.
    EXPECT_THAT(mLog.lines(kTag), ElementsAre(LogLine{ANDROID_LOG_ERROR, kTag, "[NfcClient] ERROR write data"}));
    EXPECT_EQ(props::writes(), (Writes{{kProperty, "1"}, {kProperty, "0"}}));
}

// The process's address space now, in bytes.
rlim_t addressSpaceInUse() {
    const std::string status = emd::test::readFile("/proc/self/status");
    const size_t at = status.find("VmSize:");
    // The kernel reports VmSize in kB, hence the factor 1024; atol skips the blanks after the
    // colon. The result is 0 when the field is missing.
    return at == std::string::npos ? 0 : static_cast<rlim_t>(atol(status.c_str() + at + strlen("VmSize:"))) * 1024;
}

// Listens at the NFC stack's socket without ever accepting: a connect still succeeds.
int listenAtTheSocketPath() {
    const std::string path = ::emd::devicePath(NfcClient::kSocketPath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    // A backlog of 4 has room for the two connections the child makes, neither of which is ever
    // accepted.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) return -1;
    // The descriptor has to stay open as long as clients are to connect; in the child it lives
    // until the process exits.
    return fd;
}

// Ends the loop that fills the address space even if the limit did not take hold.
constexpr size_t kMaxWaitingThreads = 4096;

// Blocks until the pipe's write end is closed. The read then returns 0 in every waiting thread at
// once, so a single close releases them all.
void* waitForRelease(void* releaseFd) {
    char unused = 0;
    (void)!read(*static_cast<int*>(releaseFd), &unused, 1);
    return nullptr;
}

TEST_F(AnNfcClient, RollsBackAConnectWhoseReceiveThreadCannotStart) {
    if (::emd::test::builtWithSanitizer("address") || ::emd::test::builtWithSanitizer("thread")) {
        GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit leaves";
    }
    // In a child: with no address space left for a thread's stack, no thread can start.
    const pid_t child = fork();
    if (child == 0) {
        // Done before the limit is set, so that the socket is ready and the later connect can fail
        // only at the thread start.
        const bool listening = listenAtTheSocketPath() >= 0;
        rlimit old{};
        getrlimit(RLIMIT_AS, &old);
        rlimit tight = old;
        // Leaves 1 MiB above what is in use now, less than a thread's usual default stack. Only
        // the soft limit is lowered, so the child may raise it again afterwards.
        tight.rlim_cur = addressSpaceInUse() + (1u << 20);
        const bool limited = setrlimit(RLIMIT_AS, &tight) == 0;
        // Stacks that ended threads left for reuse go to threads that wait, until none can start.
        int release[2] = {-1, -1};
        const bool piped = pipe(release) == 0;
        std::vector<pthread_t> waiting;
        pthread_t thread{};
        while (piped && waiting.size() < kMaxWaitingThreads &&
               pthread_create(&thread, nullptr, waitForRelease, &release[0]) == 0) {
            waiting.push_back(thread);
        }
        const bool connected = mClient->connect(mResponse);
        // The waiting threads are released and joined before the limit is restored, which frees
        // their stacks for the second connect.
        close(release[1]);
        for (pthread_t t : waiting) pthread_join(t, nullptr);
        setrlimit(RLIMIT_AS, &old);
        const bool rolledBack = !connected && mLog.contains({ANDROID_LOG_ERROR, kTag, "thread constructor failed"}) &&
                                props::writes() == Writes{{kProperty, "1"}, {kProperty, "0"}};
        mClient->disconnect();
        // Succeeds only if the failed connect gave up its claim on the lifecycle and left the
        // client disconnected.
        const bool connectsAgain = mClient->connect(mResponse);
        mClient->disconnect();
        // _exit skips the exit handlers and buffered output inherited from the test process. Each
        // failed condition sets its own bit: 12 means that both the rollback (4) and the second
        // connect (8) failed.
        _exit((listening ? 0 : 1) | (limited ? 0 : 2) | (rolledBack ? 0 : 4) | (connectsAgain ? 0 : 8));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The printed status is the raw wait status with the exit code in its second byte: a code of
    // 12 shows as 3072.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The simulator's answer outgrows the socket and its client takes nothing:
// stopping the simulator still ends its serving at once.
TEST(TheNfcStackSimulator, StopsWhileItsClientTakesNothingOfALargeAnswer) {
    constexpr size_t kBurstBytes = 8u << 20;  // far more than a socket holds
    emd::test::ScopedRoot root;
    emd::tools::SimOptions options;
    options.burstBytes = kBurstBytes;
    emd::tools::NfcStackSim sim(::emd::devicePath(NfcClient::kSocketPath), options);
    ASSERT_TRUE(sim.listen());
    std::atomic<bool> served{false};
    // serve() keeps its thread busy until it is stopped, so it runs beside the test, which polls
    // the flag.
    std::thread serving([&]() {
        sim.serve();
        served = true;
    });
    ::emd::UniqueFd client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", ::emd::devicePath(NfcClient::kSocketPath).c_str());
    ASSERT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // The connection must have been taken up before stop() is called, or the simulator could end
    // without having begun its answer.
    ASSERT_TRUE(waitUntil([&]() { return sim.connections() == 1; }));
    sim.stop();
    // Looked at while the client is still open and has read nothing, since closing it would also
    // end a blocked send.
    const bool stopped = waitUntil([&]() { return served.load(); });
    client.reset();  // lets a simulator that did not stop go, so the test ends either way
    serving.join();
    EXPECT_TRUE(stopped) << "the simulator kept sending after it was stopped";
}

}  // namespace
}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation
