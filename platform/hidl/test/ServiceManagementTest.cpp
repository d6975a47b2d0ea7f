// Service discovery on a private bus: the instances of one interface, and
// nothing else of its package; what a registration keeps of its object.
#include <hidl/ServiceManagement.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <hidl/HidlTransportSupport.h>
#include <hidl/HostTransport.h>
#include <vendor/brixvale/hardware/engineermode/1.3/IEmd.h>
#include <vendor/example/extra/1.0/IExtraListener.h>

#include "TestSupport.h"

namespace emd::test {
namespace {

using ::android::sp;
using ::android::hardware::getAllHalInstanceNames;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::vendor::brixvale::hardware::engineermode::V1_0::IEmCallback;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmd;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmNfcResponse;
using ::vendor::example::extra::V1_0::IExtraListener;
using Names = std::vector<std::string>;

constexpr char kPackage[] = "vendor.brixvale.hardware.engineermode";
// Another package, whose instances no other test lists.
constexpr char kOtherPackage[] = "vendor.example.extra";
constexpr char kTakenInstance[] = "Taken";
constexpr int kReadyTimeoutMs = 5000;

class Callback : public IEmCallback {
  public:
    Return<bool> deliverToClient(const hidl_string&) override { return true; }
};

class NfcResponse : public IEmNfcResponse {
  public:
    Return<void> deliverNfcResponse(const hidl_vec<uint8_t>&) override { return Void(); }
};

// An IEmCallback registered under instance by a process of its own, serving
// until it is killed. (A process's bus names all lead to every object it
// exports, so one process stands for one service here, as on a handset.)
// Made before this process connects to the bus, so the fork copies no bus thread.
class InstanceInAnotherProcess {
  public:
    explicit InstanceInAnotherProcess(const char* instance) {
        int ready[2];
        if (pipe(ready) != 0) return;
        mPid = fork();
        if (mPid == 0) {
            close(ready[0]);
            ::android::hardware::configureRpcThreadpool(1, true /* callerWillJoin */);
            sp<Callback> callback = new Callback();
            if (callback->registerAsService(instance) != 0) _exit(1);
            const char byte = 'r';
            if (write(ready[1], &byte, 1) != 1) _exit(1);
            ::android::hardware::joinRpcThreadpool();
            _exit(0);
        }
        close(ready[1]);
        pollfd wait = {ready[0], POLLIN, 0};
        char byte = 0;
        mReady = mPid > 0 && poll(&wait, 1, kReadyTimeoutMs) == 1 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~InstanceInAnotherProcess() {
        if (mPid <= 0) return;
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    bool ready() const { return mReady; }

  private:
    pid_t mPid = -1;
    bool mReady = false;
};

// One bus for the whole suite: this process connects to a bus once.
class ServiceDiscovery : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sDirectory = new TempDir();
        sBus = new PrivateBus(sDirectory->path());
        // Two instances of one interface, and one of another interface of the package.
        sSecond = new InstanceInAnotherProcess("Second");
        sFirst = new InstanceInAnotherProcess("First");
        ASSERT_TRUE(sFirst->ready() && sSecond->ready());
        sResponse = new NfcResponse();
        ASSERT_EQ(sResponse->registerAsService("Third"), 0);
        // A name of the package held by a connection that exports nothing.
        sPlain = sdbus::createSessionBusConnectionWithAddress(sBus->address());
        sPlain->requestName(std::string(kPackage) + ".Plain");
        sPlain->requestName(std::string(kOtherPackage) + "." + kTakenInstance);
        sPlain->enterEventLoopAsync();
    }
    static void TearDownTestSuite() {
        sPlain.reset();
        ::android::hardware::host::shutdownTransport();
        sResponse = nullptr;
        delete sFirst;
        delete sSecond;
        delete sBus;
        delete sDirectory;
    }

    static TempDir* sDirectory;
    static PrivateBus* sBus;
    static InstanceInAnotherProcess* sFirst;
    static InstanceInAnotherProcess* sSecond;
    static sp<NfcResponse> sResponse;
    static std::unique_ptr<sdbus::IConnection> sPlain;
};

TempDir* ServiceDiscovery::sDirectory = nullptr;
PrivateBus* ServiceDiscovery::sBus = nullptr;
InstanceInAnotherProcess* ServiceDiscovery::sFirst = nullptr;
InstanceInAnotherProcess* ServiceDiscovery::sSecond = nullptr;
sp<NfcResponse> ServiceDiscovery::sResponse;
std::unique_ptr<sdbus::IConnection> ServiceDiscovery::sPlain;

TEST_F(ServiceDiscovery, ListsTheInstancesOfTheInterfaceSorted) {
    EXPECT_EQ(getAllHalInstanceNames(IEmCallback::descriptor), (Names{"First", "Second"}));
    EXPECT_EQ(getAllHalInstanceNames(IEmNfcResponse::descriptor), (Names{"Third"}));
}
TEST_F(ServiceDiscovery, ListsNothingForAnInterfaceNobodyServes) {
    EXPECT_EQ(getAllHalInstanceNames(IEmd::descriptor), Names{});
}

TEST_F(ServiceDiscovery, ListsNothingForWhatIsNoDescriptor) {
    for (const char* descriptor : {"", "IEmd", "vendor.brixvale.hardware.engineermode@1.3", "@1.3::IEmd",
                                   "vendor.brixvale.hardware.engineermode@1.3::"}) {
        EXPECT_EQ(getAllHalInstanceNames(descriptor), Names{}) << descriptor;
    }
}

// Counts its destructions.
class CountedListener : public IExtraListener {
  public:
    explicit CountedListener(std::atomic<int>* destroyed) : mDestroyed(destroyed) {}
    ~CountedListener() override { ++*mDestroyed; }
    Return<bool> heard(const hidl_string&) override { return true; }

  private:
    std::atomic<int>* mDestroyed;
};

// registerAsService(this) holds the object only for the call, as libhidl
// does: a refused registration frees an object nobody else holds, a granted
// one is kept until the transport shuts down.
TEST_F(ServiceDiscovery, KeepsARegisteredObjectAndNothingOfARefusedOne) {
    struct Case {
        const char* what;
        const char* instance;
        bool heldByTheCaller;
        bool granted;
        int destroyedAfterRegistering;
    };
    const Case cases[] = {
        {"refused, held by nothing else", kTakenInstance, false, false, 1},
        {"refused, held by the caller", kTakenInstance, true, false, 0},
        {"granted", "Granted", false, true, 0},
    };
    // Outlive the test: the registry releases a granted object at shutdown.
    static std::atomic<int> destroyed[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        auto* object = new CountedListener(&destroyed[i]);
        sp<CountedListener> held = c.heldByTheCaller ? object : nullptr;
        const ::android::status_t status = object->registerAsService(c.instance);
        EXPECT_EQ(status == ::android::OK, c.granted) << c.what << ": " << status;
        EXPECT_EQ(destroyed[i], c.destroyedAfterRegistering) << c.what;
        held = nullptr;
        EXPECT_EQ(destroyed[i], c.heldByTheCaller ? 1 : c.destroyedAfterRegistering) << c.what << ", once released";
    }
    EXPECT_EQ(getAllHalInstanceNames(IExtraListener::descriptor), Names{"Granted"}) << "the granted one serves";
}

}  // namespace
}  // namespace emd::test
