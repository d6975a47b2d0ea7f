// NfcClient against an in-process NFC stack simulator, through each state of
// its lifecycle; the property API is faked and the log captured.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DevicePath.h"
#include "EmHidlService.h"
#include "FakeProperties.h"
#include "LogCapture.h"
#include "NfcClient.h"
#include "NfcStackSim.h"
#include "TestSupport.h"

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {
namespace {

using ::android::hardware::hidl_vec;
using ::android::hardware::Status;
using ::emd::test::LogCapture;
using ::emd::test::LogLine;
using ::emd::test::waitUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace props = ::emd::test::fake_properties;
using Bytes = std::vector<uint8_t>;
using Writes = std::vector<std::pair<std::string, std::string>>;

constexpr char kTag[] = "EM/HIDL/NFC";
constexpr char kProperty[] = "vendor.nfc.nfcstackp.enable";

// The client's IEmNfcResponse: records every delivery; may play a dead client.
class FakeResponse : public IEmNfcResponse {
  public:
    explicit FakeResponse(bool reachable = true) : mReachable(reachable) {}
    Return<void> deliverNfcResponse(const hidl_vec<uint8_t>& response) override {
        std::lock_guard<std::mutex> guard(mLock);
        mChunks.emplace_back(response.begin(), response.end());
        if (!mReachable) return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, "client is gone");
        return ::android::hardware::Void();
    }
    std::vector<Bytes> chunks() {
        std::lock_guard<std::mutex> guard(mLock);
        return mChunks;
    }

  private:
    bool mReachable;
    std::mutex mLock;
    std::vector<Bytes> mChunks;
};

// An NFC stack simulator served on its own thread.
class SimThread {
  public:
    explicit SimThread(emd::tools::SimOptions options)
        : mSim(::emd::devicePath(NfcClient::kSocketPath), std::move(options)) {
        EXPECT_TRUE(mSim.listen());
        mThread = std::thread([this]() { mSim.serve(); });
    }
    ~SimThread() {
        mSim.stop();
        mThread.join();
    }
    emd::tools::NfcStackSim& sim() { return mSim; }

  private:
    emd::tools::NfcStackSim mSim;
    std::thread mThread;
};

class AnNfcClient : public ::testing::Test {
  protected:
    void SetUp() override { props::reset(); }
    void TearDown() override { mClient->disconnect(); }

    void startSim(emd::tools::SimOptions options = {}) { mSim = std::make_unique<SimThread>(std::move(options)); }
    bool logged(const std::string& message) const { return mLog.contains({ANDROID_LOG_DEBUG, kTag, message}); }
    bool chunksReach(size_t count) {
        return waitUntil([&]() { return mResponse->chunks().size() >= count; });
    }

    emd::test::ScopedRoot mRoot;
    LogCapture mLog;
    std::unique_ptr<SimThread> mSim;
    ::android::sp<FakeResponse> mResponse = new FakeResponse();
    ::android::sp<NfcClient> mClient = new NfcClient();
};

TEST_F(AnNfcClient, FailsToConnectWithoutAServerAfterItsPause) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mClient->connect(mResponse));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    const std::string path = ::emd::devicePath(NfcClient::kSocketPath);
    EXPECT_THAT(mLog.lines(kTag), ElementsAre(LogLine{ANDROID_LOG_INFO, kTag, "connecting(" + path + ")..."},
                                              LogLine{ANDROID_LOG_ERROR, kTag, "socket connect error=2(No such file or directory)!!!\n"}));
    EXPECT_EQ(props::writes(), (Writes{{kProperty, "1"}, {kProperty, "0"}}));
}

TEST_F(AnNfcClient, RelaysRequestsAndDeliversRepliesInOrder) {
    startSim();
    ASSERT_TRUE(mClient->connect(mResponse));
    EXPECT_EQ(props::writes(), (Writes{{kProperty, "1"}}));
    const Bytes first{0x01, 0x02, 0xa0};
    mClient->request(77, first.data(), static_cast<int32_t>(first.size()));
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
    mLog.clear();
    ::android::sp<FakeResponse> other = new FakeResponse();
    EXPECT_FALSE(mClient->connect(other));
    EXPECT_THAT(mLog.lines(), ::testing::IsEmpty());
    const Bytes request{0x42};
    mClient->request(0, request.data(), 1);
    ASSERT_TRUE(chunksReach(1));
    EXPECT_THAT(other->chunks(), ::testing::IsEmpty());
}

TEST_F(AnNfcClient, LetsOnlyOneOfTwoOverlappingConnectsThrough) {
    startSim();
    bool results[2] = {};
    std::thread a([&]() { results[0] = mClient->connect(mResponse); });
    std::thread b([&]() { results[1] = mClient->connect(mResponse); });
    a.join();
    b.join();
    EXPECT_NE(results[0], results[1]);
    EXPECT_EQ(mSim->sim().connections(), 1u);
}

TEST_F(AnNfcClient, WritesNothingForAnEmptyRequest) {
    startSim();
    ASSERT_TRUE(mClient->connect(mResponse));
    mClient->request(0, nullptr, 0);
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_ERROR, kTag, "No data write successfully"}));
}

TEST_F(AnNfcClient, RefusesARequestWhileNotConnected) {
    const Bytes request{0x01};
    mClient->request(0, request.data(), 1);
    EXPECT_THAT(mLog.lines(kTag), ElementsAre(LogLine{ANDROID_LOG_ERROR, kTag, "No connection available"}));
}

TEST_F(AnNfcClient, DeliversAWaitingReplyIn1024ByteChunks) {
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
    EXPECT_THAT(sizes, ElementsAre(1024u, 1024u, 952u));
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<uint8_t>(i)) << i;
}

TEST_F(AnNfcClient, DoesNothingOnDisconnectWithoutConnect) {
    mClient->disconnect();
    mClient->disconnect();
    EXPECT_THAT(mLog.lines(), ::testing::IsEmpty());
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
    EXPECT_EQ(props::writes(), (Writes{{kProperty, "1"}, {kProperty, "0"}}));
    ASSERT_TRUE(waitUntil([&]() { return mSim->sim().connections() == 1; }));
}

TEST_F(AnNfcClient, EndsTheLoopAtEndOfStreamAndConnectsAgain) {
    startSim({std::nullopt, 0, 1});
    ASSERT_TRUE(mClient->connect(mResponse));
    const Bytes request{0x07};
    mClient->request(0, request.data(), 1);
    ASSERT_TRUE(chunksReach(1));
    ASSERT_TRUE(waitUntil([&]() { return logged("socket closed"); }));
    EXPECT_TRUE(logged("read size: 0"));
    EXPECT_EQ(props::writes().back(), (std::pair<std::string, std::string>{kProperty, "0"}));
    size_t emptyReads = 0;
    for (const std::string& m : mLog.messages(kTag)) emptyReads += m == "read size: 0";
    EXPECT_EQ(emptyReads, 1u) << "no spinning on empty reads";
    mClient->request(0, request.data(), 1);
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_ERROR, kTag, "No connection available"}));
    EXPECT_TRUE(mClient->connect(mResponse));
    mClient->request(0, request.data(), 1);
    EXPECT_TRUE(chunksReach(2));
}

TEST_F(AnNfcClient, EndsTheLoopWhenTheClientCannotBeReachedAndConnectsAgain) {
    startSim();
    ::android::sp<FakeResponse> dead = new FakeResponse(false);
    ASSERT_TRUE(mClient->connect(dead));
    const Bytes request{0x09};
    mClient->request(0, request.data(), 1);
    ASSERT_TRUE(waitUntil([&]() { return logged("socket closed"); }));
    const std::vector<std::string> messages = mLog.messages(kTag);
    const auto cannot = std::find(messages.begin(), messages.end(), "Cannot callback to client");
    ASSERT_NE(cannot, messages.end());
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
    const std::string longRoot = base.path() + "/" + std::string(100, 'r');
    setenv("EMD_ROOT", longRoot.c_str(), 1);
    EXPECT_FALSE(mClient->connect(mResponse));
    EXPECT_THAT(mLog.lines(kTag), ElementsAre(LogLine{ANDROID_LOG_ERROR, kTag, "[NfcClient] ERROR write data"}));
    EXPECT_EQ(props::writes(), (Writes{{kProperty, "1"}, {kProperty, "0"}}));
}

// ---- The service's NFC operations ----

class TheServiceNfcOperations : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + mRoot.path() + "/no-bus.sock").c_str(), 1);
        props::reset();
        mService = new EmHidlService("EmHidlServer");
        mLog.clear();
    }
    void TearDown() override { mService = nullptr; }

    emd::test::ScopedRoot mRoot;
    LogCapture mLog;
    ::android::sp<EmHidlService> mService;
};

TEST_F(TheServiceNfcOperations, RefuseEverythingBeforeTheClientExists) {
    EXPECT_FALSE(mService->connect());
    (void)mService->disconnect().isOk();
    (void)mService->sendNfcRequest(0, {1, 2}).isOk();
    EXPECT_THAT(mLog.lines("em_hidl"), ElementsAre(LogLine{ANDROID_LOG_ERROR, "em_hidl", "mNfc is NULL"},
                                                   LogLine{ANDROID_LOG_ERROR, "em_hidl", "mNfc is NULL"},
                                                   LogLine{ANDROID_LOG_ERROR, "em_hidl", "mNfc or mNfcResponse is NULL"}));
}

TEST_F(TheServiceNfcOperations, RefuseARequestWithoutACallback) {
    EXPECT_EQ(mService->isNfcSupport(), 1);
    EXPECT_EQ(mService->isNfcSupport(), 1);
    (void)mService->sendNfcRequest(0, {1}).isOk();
    EXPECT_THAT(mLog.lines("em_hidl"), ElementsAre(LogLine{ANDROID_LOG_INFO, "em_hidl", "isNfcSupport true"},
                                                   LogLine{ANDROID_LOG_INFO, "em_hidl", "isNfcSupport true"},
                                                   LogLine{ANDROID_LOG_ERROR, "em_hidl", "mNfc or mNfcResponse is NULL"}));
}

TEST_F(TheServiceNfcOperations, UseACallbackSetAfterConnectOnlyFromTheNextConnection) {
    SimThread sim({});
    ::android::sp<FakeResponse> first = new FakeResponse();
    ::android::sp<FakeResponse> second = new FakeResponse();
    EXPECT_EQ(mService->isNfcSupport(), 1);
    (void)mService->setNfcResponseFunction(first).isOk();
    ASSERT_TRUE(mService->connect());
    (void)mService->setNfcResponseFunction(second).isOk();
    (void)mService->sendNfcRequest(0, {0x31}).isOk();
    ASSERT_TRUE(waitUntil([&]() { return first->chunks().size() == 1; }));
    EXPECT_THAT(second->chunks(), ::testing::IsEmpty());
    (void)mService->disconnect().isOk();
    EXPECT_EQ(props::get(kProperty), "0");
}

}  // namespace
}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation
