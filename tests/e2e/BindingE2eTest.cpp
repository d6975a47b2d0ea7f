// The binding under careless clients: callbacks that never answer, calls
// that cannot be served, callbacks dropped by their client while the service
// holds them.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include <hidl/HidlTransportSupport.h>
#include <hidl/HostTransport.h>
#include <vendor/brixvale/hardware/engineermode/1.3/IEmd.h>

#include "ServiceHarness.h"

namespace emd::test {
namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::testing::HasSubstr;
using ::vendor::brixvale::hardware::engineermode::V1_0::IEmCallback;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmd;
using Clock = std::chrono::steady_clock;

constexpr char kBusName[] = "vendor.brixvale.hardware.engineermode.EmHidlServer";
constexpr char kObjectPath[] = "/vendor/brixvale/hardware/engineermode/IEmd";
constexpr char kInterface[] = "vendor.brixvale.hardware.engineermode.IEmd";
constexpr int kHungCallbacks = 12;
constexpr size_t kClientThreads = 20;
constexpr auto kPromptAnswer = std::chrono::milliseconds(100);
constexpr auto kUnreadConnection = std::chrono::seconds(1);

// Answers only once the test lets it (always at the end).
class HangingCallback : public IEmCallback {
  public:
    Return<bool> deliverToClient(const hidl_string& /*data*/) override {
        std::unique_lock<std::mutex> lock(mLock);
        ++mEntered;
        mChanged.notify_all();
        mChanged.wait(lock, [this]() { return mReleased; });
        return true;
    }
    int entered() {
        std::lock_guard<std::mutex> guard(mLock);
        return mEntered;
    }
    void release() {
        std::lock_guard<std::mutex> guard(mLock);
        mReleased = true;
        mChanged.notify_all();
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    int mEntered = 0;
    bool mReleased = false;
};

class CountingCallback : public IEmCallback {
  public:
    Return<bool> deliverToClient(const hidl_string& /*data*/) override {
        ++mCalls;
        return true;
    }
    int calls() const { return mCalls; }

  private:
    std::atomic<int> mCalls{0};
};

// What happened to the callbacks of one kind: deliveries and destructions.
struct Counts {
    std::atomic<int> calls{0};
    std::atomic<int> destroyed{0};
};

// Counts its deliveries and its destruction, which the test sees after it
// dropped its own references.
class CountedCallback : public IEmCallback {
  public:
    explicit CountedCallback(Counts* counts) : mCounts(counts) {}
    ~CountedCallback() override { ++mCounts->destroyed; }
    Return<bool> deliverToClient(const hidl_string& /*data*/) override {
        ++mCounts->calls;
        return true;
    }

  private:
    Counts* mCounts;
};

// Another client: a bare connection of its own.
class BareClient {
  public:
    explicit BareClient(const std::string& address)
        : mConnection(sdbus::createSessionBusConnectionWithAddress(address)),
          mProxy(sdbus::createProxy(*mConnection, kBusName, kObjectPath)) {}
    int32_t isGauge30Support() {
        int32_t answer = 0;
        mProxy->callMethod("isGauge30Support").onInterface(kInterface).storeResultsTo(answer);
        return answer;
    }
    sdbus::IConnection& connection() { return *mConnection; }

  private:
    std::unique_ptr<sdbus::IConnection> mConnection;
    std::unique_ptr<sdbus::IProxy> mProxy;
};

// The child nodes this process's connections show under path: the objects it exports there.
std::vector<std::string> exportedNodes(sdbus::IConnection& connection, const std::string& path) {
    std::unique_ptr<sdbus::IProxy> bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::vector<std::string> names;
    bus->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
    std::vector<std::string> nodes;
    for (const std::string& name : names) {
        if (name.empty() || name[0] != ':') continue;
        uint32_t pid = 0;
        try {
            bus->callMethod("GetConnectionUnixProcessID").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(pid);
        } catch (const sdbus::Error&) {
            continue;  // gone meanwhile
        }
        if (pid != static_cast<uint32_t>(getpid())) continue;
        std::string xml;
        try {
            sdbus::createProxy(connection, name, path)
                ->callMethod("Introspect")
                .onInterface("org.freedesktop.DBus.Introspectable")
                .withTimeout(kUnreadConnection)
                .storeResultsTo(xml);
        } catch (const sdbus::Error&) {
            continue;  // a connection of direct calls: nobody reads it
        }
        for (size_t at = xml.find("<node name=\""); at != std::string::npos; at = xml.find("<node name=\"", at + 1)) {
            const size_t start = at + std::string("<node name=\"").size();
            nodes.push_back(xml.substr(start, xml.find('"', start) - start));
        }
    }
    return nodes;
}

class TheBinding : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::android::hardware::configureRpcThreadpool(kClientThreads, false);
        sHarness = new ServiceHarness();
    }
    static void TearDownTestSuite() {
        delete sHarness;
        sHarness = nullptr;
    }
    void SetUp() override {
        mService = IEmd::getService("EmHidlServer");
        ASSERT_NE(mService, nullptr);
    }
    static std::string address() { return sHarness->environment()["DBUS_SESSION_BUS_ADDRESS"]; }

  public:
    const sp<IEmd>& service() const { return mService; }
    static ServiceHarness& harness() { return *sHarness; }

  protected:
    static ServiceHarness* sHarness;
    sp<IEmd> mService;
};

ServiceHarness* TheBinding::sHarness = nullptr;

// The calls whose callbacks hang; released and joined however the test ends.
class HungCalls {
  public:
    HungCalls(const sp<IEmd>& service, int count) : mCallback(new HangingCallback()) {
        for (int i = 0; i < count; ++i) {
            mCallers.emplace_back([this, service]() {
                if (service->sendToServerWithCallBack("x", mCallback).withDefault(false)) ++mAnsweredTrue;
            });
        }
    }
    ~HungCalls() { finish(); }
    int entered() { return mCallback->entered(); }
    // Lets the callbacks answer; the number of calls that then answered true.
    int finish() {
        mCallback->release();
        for (std::thread& caller : mCallers) {
            if (caller.joinable()) caller.join();
        }
        return mAnsweredTrue;
    }

  private:
    sp<HangingCallback> mCallback;
    std::vector<std::thread> mCallers;
    std::atomic<int> mAnsweredTrue{0};
};

TEST_F(TheBinding, AnswersEveryoneWhileOneClientHoldsTwelveCallbacksThatNeverAnswer) {
    HungCalls hung(mService, kHungCallbacks);
    ASSERT_TRUE(waitUntil([&]() { return hung.entered() == kHungCallbacks; }, std::chrono::seconds(20)))
        << hung.entered() << " callbacks reached the client";

    BareClient other(address());
    Clock::duration slowest{};
    try {
        ASSERT_EQ(other.isGauge30Support(), 1);  // the connection is made
        for (int i = 0; i < 5; ++i) {
            const Clock::time_point start = Clock::now();
            EXPECT_EQ(other.isGauge30Support(), 1);
            slowest = std::max(slowest, Clock::now() - start);
        }
    } catch (const sdbus::Error& error) {
        FAIL() << "another client's call failed: " << error.getMessage();
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(mService->isGauge30Support().withDefault(0), 1);
    EXPECT_TRUE(mService->setSmsFormat("1").withDefault(false));
    sp<CountingCallback> answering = new CountingCallback();
    EXPECT_TRUE(mService->sendToServerWithCallBack("y", answering).withDefault(false));
    EXPECT_EQ(answering->calls(), 1);

    EXPECT_EQ(hung.finish(), kHungCallbacks);
    EXPECT_LT(slowest, kPromptAnswer) << "another client's call took "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
}

TEST_F(TheBinding, AnswersACallItCannotReadWithAnErrorAtOnce) {
    BareClient other(address());
    std::unique_ptr<sdbus::IProxy> service = sdbus::createProxy(other.connection(), kBusName, kObjectPath);
    struct Case {
        const char* what;
        std::function<void(sdbus::IProxy&)> call;
        const char* error;
    };
    const Case cases[] = {
        {"a wrong signature",
         [](sdbus::IProxy& p) { p.callMethod("setSmsFormat").onInterface(kInterface).withArguments(int32_t{1}); },
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"a missing argument", [](sdbus::IProxy& p) { p.callMethod("setSmsFormat").onInterface(kInterface); },
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"an unknown method", [](sdbus::IProxy& p) { p.callMethod("noSuchMethod").onInterface(kInterface); },
         "org.freedesktop.DBus.Error.UnknownMethod"},
    };
    for (const Case& c : cases) {
        const Clock::time_point start = Clock::now();
        try {
            c.call(*service);
            ADD_FAILURE() << c.what << " was answered";
        } catch (const sdbus::Error& error) {
            EXPECT_EQ(error.getName(), c.error) << c.what;
        }
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << c.what;
    }
    EXPECT_EQ(other.isGauge30Support(), 1) << "the service still serves";
}

TEST_F(TheBinding, TellsItsInterfaceChainAndAnswersPingsWhileTheServiceLives) {
    std::vector<std::string> chain;
    ASSERT_TRUE(mService->interfaceChain([&](const auto& names) { chain.assign(names.begin(), names.end()); }).isOk());
    EXPECT_EQ(chain, (std::vector<std::string>{"vendor.brixvale.hardware.engineermode@1.3::IEmd",
                                               "vendor.brixvale.hardware.engineermode@1.2::IEmd",
                                               "vendor.brixvale.hardware.engineermode@1.1::IEmd",
                                               "vendor.brixvale.hardware.engineermode@1.0::IEmd",
                                               "android.hidl.base@1.0::IBase"}));
    EXPECT_TRUE(mService->ping().isOk());

    sHarness->service().stop(SIGKILL);
    Return<void> ping = mService->ping();
    EXPECT_FALSE(ping.isOk());
    EXPECT_THAT(ping.description(), HasSubstr("Status(-129): org.freedesktop.DBus.Error.ServiceUnknown: "));
    Return<int32_t> call = mService->isGauge30Support();
    EXPECT_TRUE(call.isDeadObject());
    EXPECT_THAT(call.description(), HasSubstr("Status(-129): org.freedesktop.DBus.Error.ServiceUnknown: "));
    sHarness->restartService();
}

// As a binder proxy does, the service's proxy keeps the callback alive after
// the client dropped it; the client learns nothing of it until the service
// lets it go.
struct LetGoCase {
    const char* what;
    std::function<void(TheBinding&)> letGo;
    size_t exportedAfter;  // the callbacks of this process the service holds afterwards
    bool serviceDies;      // the test starts it again
};

std::ostream& operator<<(std::ostream& out, const LetGoCase& c) { return out << c.what; }

class ACallbackTheServiceHolds : public TheBinding, public ::testing::WithParamInterface<LetGoCase> {};

TEST_P(ACallbackTheServiceHolds, OutlivesTheClientsReferencesUntilTheServiceLetsItGo) {
    constexpr char kCallbackPath[] = "/vendor/brixvale/hardware/engineermode/IEmCallback";
    BareClient other(address());
    ASSERT_TRUE(mService->setCallback(nullptr).isOk());
    ASSERT_TRUE(waitUntil([]() { return ::android::hardware::host::exportedObjectCount() == 0; }))
        << "an earlier callback is still held";
    const std::vector<std::string> before = exportedNodes(other.connection(), kCallbackPath);
    Counts counts;
    ASSERT_TRUE(mService->setCallback(new CountedCallback(&counts)).isOk());  // the client keeps no reference

    EXPECT_TRUE(mService->sendToServer("x").withDefault(false)) << "the service's call to the callback failed";
    EXPECT_EQ(counts.calls, 1);
    EXPECT_EQ(counts.destroyed, 0);
    EXPECT_EQ(exportedNodes(other.connection(), kCallbackPath).size(), before.size() + 1);

    GetParam().letGo(*this);
    EXPECT_TRUE(waitUntil([&]() { return counts.destroyed == 1; })) << "the client's object outlives the service's hold";
    EXPECT_TRUE(waitUntil([&]() { return ::android::hardware::host::exportedObjectCount() == GetParam().exportedAfter; }))
        << "the export outlives the object";
    EXPECT_EQ(exportedNodes(other.connection(), kCallbackPath).size(), before.size() + GetParam().exportedAfter);
    EXPECT_EQ(counts.calls, 1);
    if (GetParam().serviceDies) harness().restartService();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ACallbackTheServiceHolds,
    ::testing::Values(
        LetGoCase{"ReplacedByAnother",
                  [](TheBinding& test) { ASSERT_TRUE(test.service()->setCallback(new CountingCallback()).isOk()); }, 1,
                  false},
        LetGoCase{"Cleared", [](TheBinding& test) { ASSERT_TRUE(test.service()->setCallback(nullptr).isOk()); }, 0, false},
        LetGoCase{"HeldByAServiceThatDies", [](TheBinding& /*test*/) { TheBinding::harness().service().stop(SIGKILL); }, 0,
                  true}),
    [](const ::testing::TestParamInfo<LetGoCase>& info) { return info.param.what; });

// A callback passed with a call is held by the service only for that call.
TEST_F(TheBinding, ReleasesAPassedCallbackOnceTheCallIsOver) {
    Counts counts;
    ASSERT_TRUE(mService->sendToServerWithCallBack("x", new CountedCallback(&counts)).withDefault(false));
    EXPECT_EQ(counts.calls, 1);
    EXPECT_TRUE(waitUntil([&]() { return counts.destroyed == 1; }));
}

// A client object that calls the service from its destructor, as one that
// says goodbye on its way out; it records how the call went.
class CallingOnItsWayOut : public IEmCallback {
  public:
    CallingOnItsWayOut(sp<IEmd> service, std::atomic<int>* answer) : mService(std::move(service)), mAnswer(answer) {}
    ~CallingOnItsWayOut() override { *mAnswer = mService->isGauge30Support().withDefault(kNoAnswer); }
    Return<bool> deliverToClient(const hidl_string& /*data*/) override { return true; }

    static constexpr int kNotYet = -2;
    static constexpr int kNoAnswer = -1;

  private:
    sp<IEmd> mService;
    std::atomic<int>* mAnswer;
};

// The service's release destroys the object in the client: its destructor
// may call out like any other code of the client, and gets its answer.
TEST_F(TheBinding, LetsAnObjectTheServiceReleasedCallOutFromItsDestructor) {
    std::atomic<int> answer{CallingOnItsWayOut::kNotYet};
    ASSERT_TRUE(mService->setCallback(new CallingOnItsWayOut(mService, &answer)).isOk());  // held by the service alone
    ASSERT_TRUE(mService->setCallback(nullptr).isOk());
    ASSERT_TRUE(waitUntil([&]() { return answer != CallingOnItsWayOut::kNotYet; }, std::chrono::seconds(10)))
        << "the destructor's call never came back";
    EXPECT_EQ(answer, mService->isGauge30Support().withDefault(CallingOnItsWayOut::kNoAnswer));
    EXPECT_NE(answer, CallingOnItsWayOut::kNoAnswer);
}

// A callback-passing call goes out on the shared connection, which a pool
// thread reads; a message far larger than the socket takes at once leaves
// only as that reader's poll lets it, so the reader must learn of it.
TEST_F(TheBinding, SendsALargeCallbackPassingCallWhileAPoolThreadReads) {
    constexpr size_t kLargeArgument = 40u << 20;
    // The call time-out (120 s) and a margin: answered, or failed at its time-out, never hung.
    constexpr auto kAnsweredOrTimedOut = std::chrono::seconds(130);
    sp<CountingCallback> callback = new CountingCallback();
    // Afterwards a pool thread reads the shared connection, the caller does not.
    ASSERT_TRUE(mService->sendToServerWithCallBack("x", callback).withDefault(false));
    const std::string large(kLargeArgument, 'x');
    const Clock::time_point start = Clock::now();
    std::future<Return<bool>> call = std::async(std::launch::async, [&]() {
        return mService->sendToServerWithCallBack(large, callback);
    });
    const bool returned = call.wait_for(kAnsweredOrTimedOut) == std::future_status::ready;
    if (!returned) ::android::hardware::host::shutdownTransport();  // ends the call; the suite is lost anyway
    ASSERT_TRUE(returned) << "the large call never went out";
    Return<bool> answer = call.get();
    ASSERT_TRUE(answer.isOk()) << answer.description();
    EXPECT_TRUE(answer);
    EXPECT_EQ(callback->calls(), 2);
    RecordProperty("milliseconds",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
}

}  // namespace
}  // namespace emd::test
