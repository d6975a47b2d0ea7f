// The service's NFC operations in-process against the NFC stack simulator:
// their log lines, the enable property and the client's callback, with the
// property API faked and no bus to register on.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EmHidlService.h"
#include "FakeProperties.h"
#include "LogCapture.h"
#include "NfcTestDoubles.h"
#include "TestSupport.h"

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {
namespace {

using ::android::hardware::hidl_vec;
using ::emd::test::LogCapture;
using ::emd::test::LogLine;
using ::emd::test::waitUntil;
using ::testing::ElementsAre;
using test::FakeResponse;
using test::SimThread;
namespace props = ::emd::test::fake_properties;
using Bytes = std::vector<uint8_t>;

constexpr char kTag[] = "EM/HIDL/NFC";
constexpr char kProperty[] = "vendor.nfc.nfcstackp.enable";

class TheServiceNfcOperations : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + mRoot.path() + "/no-bus.sock").c_str(), 1);
        props::reset();
        mService = new EmHidlService("EmHidlServer", std::chrono::milliseconds(0));
        // Cleared last, so that whatever construction logged stays out of the tests that compare
        // the whole list of lines.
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
    // The lines stand in call order: connect, disconnect, then the request, whose text also covers
    // a missing callback.
    EXPECT_THAT(mLog.lines("em_hidl"), ElementsAre(LogLine{ANDROID_LOG_ERROR, "em_hidl", "mNfc is NULL"},
                                                   LogLine{ANDROID_LOG_ERROR, "em_hidl", "mNfc is NULL"},
                                                   LogLine{ANDROID_LOG_ERROR, "em_hidl", "mNfc or mNfcResponse is NULL"}));
}

TEST_F(TheServiceNfcOperations, RefuseARequestWithoutACallback) {
    EXPECT_EQ(mService->isNfcSupport(), 1);
    EXPECT_EQ(mService->isNfcSupport(), 1);
    (void)mService->sendNfcRequest(0, {1}).isOk();
    // With a client but no callback, the request logs the same line as with no client at all, so
    // the text does not tell which of the two is missing.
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
    // NfcClient::connect copies the callback into mResponse, and the receive thread delivers
    // through that copy. Setting another one afterwards leaves the running connection with the
    // first.
    ASSERT_TRUE(mService->connect());
    (void)mService->setNfcResponseFunction(second).isOk();
    (void)mService->sendNfcRequest(0, {0x31}).isOk();
    // Delivery happens on the receive thread, so the echo of 0x31 has to be awaited before the
    // second callback can be said to have missed it.
    ASSERT_TRUE(waitUntil([&]() { return first->chunks().size() == 1; }));
    EXPECT_THAT(second->chunks(), ::testing::IsEmpty());
    (void)mService->disconnect().isOk();
    // No wait is needed here: disconnect joins the receive thread, and the loop writes "0" before
    // it ends.
    EXPECT_EQ(props::get(kProperty), "0");

    ASSERT_TRUE(mService->connect());
    (void)mService->sendNfcRequest(0, {0x32}).isOk();
    ASSERT_TRUE(waitUntil([&]() { return second->chunks().size() == 1; }));
    EXPECT_THAT(second->chunks(), ElementsAre(Bytes{0x32}));
    EXPECT_THAT(first->chunks(), ElementsAre(Bytes{0x31})) << "the old callback gets nothing of the new connection";
    (void)mService->disconnect().isOk();
}

TEST_F(TheServiceNfcOperations, ConnectWithoutACallbackDropsEverythingAndStaysAlive) {
    SimThread sim({std::nullopt, 3000, 0});
    EXPECT_EQ(mService->isNfcSupport(), 1);
    ASSERT_TRUE(mService->connect());
    // The burst is read whole and handed to nobody.
    ASSERT_TRUE(waitUntil([&]() {
        // Every poll sums the whole log again, so the total starts from zero each time.
        int total = 0;
        for (const std::string& m : mLog.messages(kTag)) {
            // The prefix is 11 characters long, so "read size: 1000" yields 1000. The burst may
            // arrive over several reads, hence the sum.
            if (m.rfind("read size: ", 0) == 0) total += std::stoi(m.substr(11));
        }
        return total == 3000;
    }));
    (void)mService->sendNfcRequest(0, {1}).isOk();
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_ERROR, "em_hidl", "mNfc or mNfcResponse is NULL"}));
    // The receive loop writes "0" when it ends, so "1" shows that chunks without a receiver did
    // not stop it.
    EXPECT_EQ(props::get(kProperty), "1") << "the connection is still up";
    (void)mService->disconnect().isOk();
    EXPECT_EQ(props::get(kProperty), "0");
}

TEST_F(TheServiceNfcOperations, JoinTheReceiveThreadWhenTheServiceIsDestroyedConnected) {
    SimThread sim({});
    // A registered service lives as long as its process: this one is not registered.
    mService = new EmHidlService(nullptr, std::chrono::milliseconds(0));
    ::android::sp<FakeResponse> response = new FakeResponse();
    EXPECT_EQ(mService->isNfcSupport(), 1);
    (void)mService->setNfcResponseFunction(response).isOk();
    ASSERT_TRUE(mService->connect());
    mService = nullptr;
    // Checked without waiting on purpose: the closing line is the last thing the loop logs, so a
    // destructor that signalled the thread without joining it could return before the line exists.
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_DEBUG, kTag, "socket closed"})) << "logged before the destructor returned";
    EXPECT_EQ(props::get(kProperty), "0");
}

TEST_F(TheServiceNfcOperations, AnswerEveryOperationWithoutAnEventfdAndRefuseToConnect) {
    if (::emd::test::builtWithSanitizer("undefined")) {
        // Its check of a new object's type opens a pipe, which fails like the eventfd.
        GTEST_SKIP() << "the undefined-behaviour sanitizer's runtime needs descriptors the limit leaves none of";
    }
    SimThread sim({});
    // No descriptor can be made while the limit is the lowest free number.
    const int lowestFree = dup(0);
    // dup returns the lowest unused number, and the limit is one above the highest number allowed.
    // With 0 to 6 open, dup gives 7, and a limit of 7 leaves no number for a new descriptor.
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit none = old;
    // Only the soft limit drops; the hard limit is kept, so the process may raise the soft one
    // back.
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const int32_t support = mService->isNfcSupport();
    // Restored before connect is tried, so the later refusal comes from the client built without
    // its eventfd and not from a socket that could not be opened.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(support, 1);
    props::reset();
    mLog.clear();
    EXPECT_FALSE(mService->connect());
    // connect checks the eventfd after claiming the lifecycle but before it sets the property or
    // opens a socket. Hence one line, no property write and no connection at the simulator.
    EXPECT_THAT(mLog.lines(kTag), ElementsAre(LogLine{ANDROID_LOG_ERROR, kTag, "[NfcClient] ERROR eventfd"}));
    EXPECT_THAT(props::writes(), ::testing::IsEmpty());
    EXPECT_EQ(sim.sim().connections(), 0u);
    (void)mService->disconnect().isOk();
}

// A client whose handler calls back into the service while it is inside a
// delivery; each call runs on a helper thread so a hang shows as a failure.
class CallingBackResponse : public IEmNfcResponse {
  public:
    // When returned is false the helper missed the deadline, and the other results are just
    // defaults.
    struct Answer {
        std::string operation;
        bool returned = false;
        bool result = false;
        std::chrono::steady_clock::duration took{};
    };

    CallingBackResponse(EmHidlService* service, std::function<bool()> disconnectUnderWay)
        : mService(service), mDisconnectUnderWay(std::move(disconnectUnderWay)) {}

    Return<void> deliverNfcResponse(const hidl_vec<uint8_t>& /*response*/) override {
        // Only the first delivery runs the calls; a later one returns at once.
        if (mDelivered.exchange(true)) return ::android::hardware::Void();
        mInDelivery = true;
        // If no disconnect gets under way in time, no call is made and the test fails on the
        // number of answers.
        if (!waitUntil(mDisconnectUnderWay)) return ::android::hardware::Void();
        // The test picks answers by position, so the order of these calls matters: connect is at
        // index 3.
        call("isNfcSupport", [this]() { return mService->isNfcSupport() == 1; });
        call("setNfcResponseFunction", [this]() { return mService->setNfcResponseFunction(this).isOk(); });
        call("sendNfcRequest", [this]() { return mService->sendNfcRequest(0, {0x01}).isOk(); });
        call("connect", [this]() { return static_cast<bool>(mService->connect()); });
        call("disconnect", [this]() { return mService->disconnect().isOk(); });
        return ::android::hardware::Void();
    }

    bool inDelivery() const { return mInDelivery; }
    // Joins the helpers (a hung one returns once the delivery has ended).
    std::vector<Answer> answers() {
        // The receive thread fills mHelpers without a lock, so this may run only after the
        // delivery has ended; the test joins its disconnecting thread first.
        for (std::thread& helper : mHelpers) helper.join();
        mHelpers.clear();
        std::lock_guard<std::mutex> guard(mLock);
        return mAnswers;
    }

  private:
    static constexpr std::chrono::seconds kPrompt{2};

    void call(const std::string& operation, std::function<bool()> fn) {
        // Shared with the helper, because a hung one outlives this call and still writes here when
        // it finally returns.
        auto answer = std::make_shared<Answer>();
        answer->operation = operation;
        auto done = std::make_shared<std::atomic<bool>>(false);
        const auto start = std::chrono::steady_clock::now();
        mHelpers.emplace_back([answer, done, fn, start]() {
            answer->result = fn();
            answer->took = std::chrono::steady_clock::now() - start;
            *done = true;
        });
        answer->returned = waitUntil([&]() { return done->load(); }, kPrompt);
        std::lock_guard<std::mutex> guard(mLock);
        // The shared answer is copied only once done is set, which the helper does last. Before
        // that it may still be writing, so a fresh answer is recorded instead.
        mAnswers.push_back(answer->returned ? *answer : Answer{operation, false, false, {}});
    }

    // Not owned: the service must stay alive until the helpers are joined, since they call it
    // through this pointer.
    EmHidlService* mService;
    std::function<bool()> mDisconnectUnderWay;
    std::atomic<bool> mDelivered{false};
    std::atomic<bool> mInDelivery{false};
    std::mutex mLock;
    std::vector<Answer> mAnswers;
    std::vector<std::thread> mHelpers;
};

TEST_F(TheServiceNfcOperations, AnswerAHandlerPromptlyWhileAnotherClientDisconnects) {
    SimThread sim({});
    std::atomic<bool> disconnecting{false};
    // The disconnect has cleared the connection once an empty request finds none.
    auto disconnectUnderWay = [&]() {
        if (!disconnecting) return false;
        (void)mService->sendNfcRequest(0, {}).isOk();
        // request tests the connection before the length. While still connected, an empty request
        // logs "No data write successfully" and sends nothing. claimLifecycle clears the flag and
        // marks the lifecycle busy under one lock, so a connect made after this line appears finds
        // it busy.
        return mLog.contains({ANDROID_LOG_ERROR, kTag, "No connection available"});
    };
    ::android::sp<CallingBackResponse> handler = new CallingBackResponse(mService.get(), disconnectUnderWay);
    EXPECT_EQ(mService->isNfcSupport(), 1);
    (void)mService->setNfcResponseFunction(handler).isOk();
    ASSERT_TRUE(mService->connect());
    (void)mService->sendNfcRequest(0, {0x42}).isOk();
    // The receive thread must be inside the handler first, so that the disconnect has to wait in
    // its join.
    ASSERT_TRUE(waitUntil([&]() { return handler->inDelivery(); }));

    std::atomic<bool> disconnected{false};
    std::thread other([&]() {
        // Raised before the call: disconnect returns only after the handler does, and the handler
        // is waiting for this flag.
        disconnecting = true;
        (void)mService->disconnect().isOk();
        disconnected = true;
    });
    EXPECT_TRUE(waitUntil([&]() { return disconnected.load(); }));
    other.join();
    const std::vector<CallingBackResponse::Answer> answers = handler->answers();
    ASSERT_EQ(answers.size(), 5u);
    for (const CallingBackResponse::Answer& answer : answers) {
        EXPECT_TRUE(answer.returned) << answer.operation << " waited for the disconnect";
    }
    // The disconnect holds the lifecycle claim while it joins, so claimLifecycle turns the
    // handler's connect away instead of letting it wait.
    EXPECT_FALSE(answers[3].result) << "a connect during a disconnect answers false";
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_DEBUG, kTag, "socket closed"}));
    EXPECT_EQ(props::get(kProperty), "0");
    EXPECT_EQ(sim.sim().connections(), 1u) << "the handler's connect made no connection";
}

}  // namespace
}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation
