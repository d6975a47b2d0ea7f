// A client whose only pool thread is inside a callback, and which there or
// on another thread makes a call (passing a callback or not): the call comes
// back promptly, also when the service calls back into the client while
// handling it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <hidl/HidlTransportSupport.h>
#include <vendor/brixvale/hardware/engineermode/1.3/IEmd.h>

#include "ServiceHarness.h"

namespace emd::test {
namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::vendor::brixvale::hardware::engineermode::V1_0::IEmCallback;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmd;

class Quiet : public IEmCallback {
  public:
    Return<bool> deliverToClient(const hidl_string& /*data*/) override { return true; }
};

// Registers another callback from inside the call into it.
class Registering : public IEmCallback {
  public:
    explicit Registering(sp<IEmd> service) : mService(std::move(service)) {}
    Return<bool> deliverToClient(const hidl_string& /*data*/) override {
        mNested = mService->setCallback(new Quiet()).isOk();
        return true;
    }
    bool nestedCallAnswered() const { return mNested; }

  private:
    sp<IEmd> mService;
    std::atomic<bool> mNested{false};
};

// Calls the service back from inside the call into it, passing the next
// level of the chain, down to the deepest.
class Chaining : public IEmCallback {
  public:
    Chaining(sp<IEmd> service, int depth, int deepest, std::atomic<int>* reached)
        : mService(std::move(service)), mDepth(depth), mDeepest(deepest), mReached(reached) {}
    Return<bool> deliverToClient(const hidl_string& /*data*/) override {
        *mReached = mDepth;
        if (mDepth == mDeepest) return true;
        // The service calls the passed callback back while this call waits for it.
        return mService->sendToServerWithCallBack("nested", new Chaining(mService, mDepth + 1, mDeepest, mReached))
            .withDefault(false);
    }

  private:
    sp<IEmd> mService;
    const int mDepth;
    const int mDeepest;
    std::atomic<int>* mReached;
};

// Well under the 120 s a call waits for an answer: a nested call left waiting
// for the busy pool thread would take that long.
constexpr auto kPrompt = std::chrono::seconds(5);

struct ChainCase {
    const char* what;
    int deepest;  // levels of callbacks: 2 is service -> client -> service -> client
};

std::ostream& operator<<(std::ostream& out, const ChainCase& c) { return out << c.what; }

class AClientWithOnePoolThreadInAChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(AClientWithOnePoolThreadInAChain, GetsEveryAnswerPromptly) {
    const ChainCase c = GetParam();
    ::android::hardware::configureRpcThreadpool(1, false);
    ServiceHarness harness;
    sp<IEmd> service = IEmd::getService("EmHidlServer");
    ASSERT_NE(service, nullptr);
    std::atomic<int> reached{0};
    sp<Chaining> first = new Chaining(service, 1, c.deepest, &reached);
    const auto start = std::chrono::steady_clock::now();
    std::future<bool> outer = std::async(std::launch::async, [&]() {
        return service->sendToServerWithCallBack("x", first).withDefault(false);
    });
    const bool prompt = outer.wait_for(kPrompt) == std::future_status::ready;
    if (!prompt) harness.service().stop(SIGKILL);  // fails the calls left waiting
    ASSERT_TRUE(prompt) << "the service's call back into the client waited for its busy pool thread; level "
                        << reached << " reached";
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(outer.get());
    EXPECT_EQ(reached, c.deepest);
    RecordProperty("milliseconds", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

INSTANTIATE_TEST_SUITE_P(Chains, AClientWithOnePoolThreadInAChain,
                         ::testing::Values(ChainCase{"ACallbackPassingCallInsideACallback", 2},
                                           ChainCase{"ADeepChain", 4}),
                         [](const ::testing::TestParamInfo<ChainCase>& info) { return info.param.what; });

TEST(AClientWithOnePoolThread, GetsTheAnswerOfACallMadeInsideACallback) {
    ::android::hardware::configureRpcThreadpool(1, false);
    ServiceHarness harness;
    sp<IEmd> service = IEmd::getService("EmHidlServer");
    ASSERT_NE(service, nullptr);
    sp<Registering> callback = new Registering(service);
    std::future<bool> outer = std::async(std::launch::async, [&]() {
        return service->sendToServerWithCallBack("x", callback).withDefault(false);
    });
    ASSERT_EQ(outer.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the call made inside the callback waits for a reader";
    EXPECT_TRUE(outer.get());
    EXPECT_TRUE(callback->nestedCallAnswered());
}


// Sends a plain call (one that passes no object) to the service from inside
// the first delivery; the service delivers that text to this same registered
// callback while handling it.
class SendingBack : public IEmCallback {
  public:
    explicit SendingBack(sp<IEmd> service) : mService(std::move(service)) {}
    Return<bool> deliverToClient(const hidl_string& /*data*/) override {
        ++mDeliveries;
        if (mSent.exchange(true)) return true;
        return mService->sendToServer("nested").withDefault(false);
    }
    int deliveries() const { return mDeliveries; }

  private:
    sp<IEmd> mService;
    std::atomic<bool> mSent{false};
    std::atomic<int> mDeliveries{0};
};

TEST(AClientWithOnePoolThread, GetsTheServicesCallBackDuringAPlainCallMadeInsideACallback) {
    ::android::hardware::configureRpcThreadpool(1, false);
    ServiceHarness harness;
    sp<IEmd> service = IEmd::getService("EmHidlServer");
    ASSERT_NE(service, nullptr);
    sp<SendingBack> callback = new SendingBack(service);
    ASSERT_TRUE(service->setCallback(callback).isOk());
    std::future<bool> outer = std::async(std::launch::async, [&]() { return service->sendToServer("x").withDefault(false); });
    const bool prompt = outer.wait_for(kPrompt) == std::future_status::ready;
    if (!prompt) harness.service().stop(SIGKILL);  // fails the calls left waiting
    ASSERT_TRUE(prompt) << "the service's call back into the client waited for its busy pool thread";
    EXPECT_TRUE(outer.get());
    EXPECT_EQ(callback->deliveries(), 2);
}

// The first delivery holds its thread until the test lets it go (or a bound
// passes); every delivery records the thread it ran on.
class BusyFirst : public IEmCallback {
  public:
    static constexpr auto kBusyAtMost = std::chrono::seconds(30);

    Return<bool> deliverToClient(const hidl_string& /*data*/) override {
        std::unique_lock<std::mutex> lock(mLock);
        mThreads.push_back(std::this_thread::get_id());
        mChanged.notify_all();
        if (mThreads.size() == 1) mChanged.wait_for(lock, kBusyAtMost, [this]() { return mReleased; });
        return true;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> guard(mLock);
        return mThreads;
    }
    void release() {
        std::lock_guard<std::mutex> guard(mLock);
        mReleased = true;
        mChanged.notify_all();
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::thread::id> mThreads;
    bool mReleased = false;
};

// A plain call from a thread that runs no incoming call: the service's call
// back into the client runs on the waiting thread, as binder runs it, though
// the client's only pool thread is busy in another process's call.
TEST(AClientWithOnePoolThread, GetsTheServicesCallBackOnTheWaitingMainThreadWhileItsPoolThreadIsBusy) {
    ::android::hardware::configureRpcThreadpool(1, false);
    ServiceHarness harness;
    sp<IEmd> service = IEmd::getService("EmHidlServer");
    ASSERT_NE(service, nullptr);
    sp<BusyFirst> callback = new BusyFirst();
    ASSERT_TRUE(service->setCallback(callback).isOk());
    // Another process makes the service call the client: its pool thread takes that call and stays in it.
    std::future<CommandResult> other = std::async(std::launch::async, [&]() { return harness.emdctl({"sendToServer", "busy"}); });
    struct ReleasedAtTheEnd {
        sp<BusyFirst> callback;
        ~ReleasedAtTheEnd() { callback->release(); }
    } releasedAtTheEnd{callback};  // before the other call is waited for
    ASSERT_TRUE(waitUntil([&]() { return callback->threads().size() == 1; }, std::chrono::seconds(10)));
    ASSERT_NE(callback->threads().front(), std::this_thread::get_id());

    const auto start = std::chrono::steady_clock::now();
    const bool answered = service->sendToServer("x").withDefault(false);
    const auto took = std::chrono::steady_clock::now() - start;
    callback->release();
    EXPECT_TRUE(answered);
    EXPECT_LT(took, kPrompt) << "the service's call back waited for the busy pool thread: "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ASSERT_EQ(callback->threads().size(), 2u);
    EXPECT_EQ(callback->threads().back(), std::this_thread::get_id());
    const CommandResult busy = other.get();
    EXPECT_EQ(busy.out, "true\n") << busy.err;
    RecordProperty("milliseconds", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace emd::test

