// What the glue and the shared connection copy of the values a call carries,
// counted with a value type of the test's own on a private bus: an incoming
// call's arguments reach the method uncopied, and the results a method hands
// its result callback are copied once, into their wire form, which the reply
// takes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/DBusGlue.h>
#include <hidl/HostTransport.h>

#include "TestSupport.h"

namespace emd::test {
namespace {

// A text that counts how often any value of its type is copied.
struct Counted {
    Counted() = default;
    explicit Counted(std::string value) : text(std::move(value)) {}
    Counted(const Counted& other) : text(other.text) { ++copies; }
    Counted(Counted&&) noexcept = default;
    Counted& operator=(const Counted& other) {
        text = other.text;
        ++copies;
        return *this;
    }
    Counted& operator=(Counted&&) noexcept = default;

    std::string text;
    static std::atomic<int> copies;
};
std::atomic<int> Counted::copies{0};

}  // namespace
}  // namespace emd::test

// Counted travels as a D-Bus string.
namespace sdbus {
template <>
struct signature_of<emd::test::Counted> : signature_of<std::string> {};
inline Message& operator<<(Message& message, const emd::test::Counted& value) { return message << value.text; }
inline Message& operator>>(Message& message, emd::test::Counted& value) { return message >> value.text; }
}  // namespace sdbus

namespace emd::test {
namespace {

using ::android::sp;
using ::android::wp;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hardware::details::MethodEntry;
using ::android::hardware::details::RemoteObject;
using ::android::hardware::details::StubTable;

// An interface as the generator writes one: a method taking a value, and one
// handing a value to its result callback.
struct ICounting : public ::android::hidl::base::V1_0::IBase {
    using give_cb = std::function<void(const Counted& value)>;
    virtual Return<void> take(const Counted& value) = 0;
    virtual Return<void> give(give_cb _hidl_cb) = 0;
};

}  // namespace
}  // namespace emd::test

namespace android::hardware::details {

// As the wire forms of the interface's own types: out copies the caller's
// value (it outlives no call), in moves the value read from the message.
template <>
struct Wire<emd::test::Counted> {
    using type = emd::test::Counted;
    static type out(const emd::test::Counted& value) { return value; }
    static emd::test::Counted in(type& wire, const std::string& /*sender*/) { return std::move(wire); }
};

template <>
struct BusInterface<emd::test::ICounting> {
    static constexpr const char* kName = "emd.test.ICounting";
    static constexpr const char* kObjectPath = "/emd/test/ICounting";
    static std::vector<MethodEntry> methods(const wp<emd::test::ICounting>& impl) {
        return StubTable<emd::test::ICounting>(impl)
            .add("take", &emd::test::ICounting::take)
            .add("give", &emd::test::ICounting::give)
            .entries();
    }
    static sp<emd::test::ICounting> proxy(RemoteObject /*remote*/) { return nullptr; }  // the test calls with a bare client
};

}  // namespace android::hardware::details

namespace emd::test {
namespace {

constexpr char kPackage[] = "emd.test.counting";
constexpr char kInstance[] = "default";
constexpr char kTaken[] = "an argument";
constexpr char kGiven[] = "a result";
constexpr uint64_t kCallTimeoutUsec = 5'000'000;

class Counting : public ICounting {
  public:
    Return<void> take(const Counted& value) override {
        std::lock_guard<std::mutex> guard(mLock);
        mTaken = value.text;
        mCopiesWhenTaken = Counted::copies.load();
        return Void();
    }
    Return<void> give(give_cb _hidl_cb) override {
        _hidl_cb(Counted(kGiven));
        return Void();
    }

    // What take() was given, and how many copies had been made by then.
    std::pair<std::string, int> taken() {
        std::lock_guard<std::mutex> guard(mLock);
        return {mTaken, mCopiesWhenTaken};
    }

  private:
    std::mutex mLock;
    std::string mTaken;
    int mCopiesWhenTaken = -1;
};

// The service in this process, registered once for the suite (a process's
// transport, once shut down, stays down); the calls come from a bare sd-bus
// client, so every copy counted is the service's.
class GlueCopies : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sDir = new TempDir();
        sBus = new PrivateBus(sDir->path());
        sService = new Counting();
        ASSERT_EQ(::android::hardware::details::registerAsService<ICounting>(sService.get(), kPackage, kInstance),
                  ::android::OK);
        sClient = sdbus::createSessionBusConnectionWithAddress(sBus->address());
        sProxy = sdbus::createProxy(*sClient, std::string(kPackage) + "." + kInstance,
                                    ::android::hardware::details::BusInterface<ICounting>::kObjectPath);
    }
    static void TearDownTestSuite() {
        sProxy.reset();
        sClient.reset();
        ::android::hardware::host::shutdownTransport();
        sService = nullptr;
        delete sBus;
        delete sDir;
    }
    void SetUp() override {
        ASSERT_NE(sProxy, nullptr);
        Counted::copies = 0;
    }

    sdbus::MethodReply callService(const char* method, const std::function<void(sdbus::MethodCall&)>& encode) {
        sdbus::MethodCall call =
            sProxy->createMethodCall(::android::hardware::details::BusInterface<ICounting>::kName, method);
        encode(call);
        return sProxy->callMethod(call, kCallTimeoutUsec);
    }

    static TempDir* sDir;
    static PrivateBus* sBus;
    static sp<Counting> sService;
    static std::unique_ptr<sdbus::IConnection> sClient;
    static std::unique_ptr<sdbus::IProxy> sProxy;
};

TempDir* GlueCopies::sDir = nullptr;
PrivateBus* GlueCopies::sBus = nullptr;
sp<Counting> GlueCopies::sService;
std::unique_ptr<sdbus::IConnection> GlueCopies::sClient;
std::unique_ptr<sdbus::IProxy> GlueCopies::sProxy;

TEST_F(GlueCopies, AnArgumentReachesTheMethodUncopied) {
    callService("take", [](sdbus::MethodCall& call) { call << std::string(kTaken); });
    EXPECT_EQ(sService->taken(), std::make_pair(std::string(kTaken), 0));
}

TEST_F(GlueCopies, AResultIsCopiedOnceIntoTheReply) {
    sdbus::MethodReply reply = callService("give", [](sdbus::MethodCall&) {});
    std::string given;
    reply >> given;
    EXPECT_EQ(given, kGiven);
    EXPECT_EQ(Counted::copies.load(), 1);
}

}  // namespace
}  // namespace emd::test
