// A client whose only pool thread is inside a callback, and which there
// makes a call that passes a callback: the call comes back promptly.
#include <atomic>
#include <chrono>
#include <future>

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

}  // namespace
}  // namespace emd::test
