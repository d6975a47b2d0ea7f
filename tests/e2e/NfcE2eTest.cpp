// The NFC bridge end to end: the real service, the NFC stack simulator and
// clients in this process and in emdctl processes.
#include <csignal>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <emd_host/property_store.h>
#include <vendor/brixvale/hardware/engineermode/1.3/IEmd.h>

#include "ServiceHarness.h"

namespace emd::test {
namespace {

using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::testing::HasSubstr;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmd;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmNfcResponse;

// The bridge's session state as seen from outside the service: "1" after connect, "0" after
// disconnect or once the loss of the client has been noticed.
constexpr char kProperty[] = "vendor.nfc.nfcstackp.enable";

class Collector : public IEmNfcResponse {
  public:
    // Runs on a binder thread while the test thread polls chunks(), so both take the lock. The
    // bytes are copied because the vector is lent for the duration of the call.
    Return<void> deliverNfcResponse(const hidl_vec<uint8_t>& response) override {
        std::lock_guard<std::mutex> guard(mLock);
        mChunks.emplace_back(response.begin(), response.end());
        return ::android::hardware::Void();
    }
    // Returns a copy: the caller walks it without the lock while further deliveries may append.
    std::vector<std::vector<uint8_t>> chunks() {
        std::lock_guard<std::mutex> guard(mLock);
        return mChunks;
    }

  private:
    std::mutex mLock;
    std::vector<std::vector<uint8_t>> mChunks;
};

class TheNfcBridge : public ::testing::Test {
  protected:
    // A test may connect at once, so the simulator must be serving before the body starts; its log
    // line is the sign of that. A failed assertion here makes gtest skip the body, so the tests
    // need not check mService again.
    void SetUp() override {
        mSim = std::make_unique<BackgroundProcess>(std::vector<std::string>{binDir() + "/nfc_stack_sim"},
                                                   mHarness.environment(), "", mHarness.root() + "/sim.log");
        ASSERT_TRUE(waitUntil([&]() { return readFile(mHarness.root() + "/sim.log").find("serving") != std::string::npos; }));
        mService = IEmd::getService("EmHidlServer");
        ASSERT_NE(mService, nullptr);
    }
    std::string simLog() const { return readFile(mHarness.root() + "/sim.log"); }

    // Declared first and so destroyed last: the simulator runs with this harness's environment and
    // logs under its root.
    ServiceHarness mHarness;
    std::unique_ptr<BackgroundProcess> mSim;
    sp<IEmd> mService;
};

TEST_F(TheNfcBridge, CarriesASessionOfAnEmdctlScript) {
    const CommandResult session = mHarness.emdctl(
        {}, "isNfcSupport\nsetNfcResponseFunction\nconnect\nsendNfcRequest 0 0102a0\nawait 1 10000\ndisconnect\n");
    EXPECT_EQ(session.exitStatus, 0) << session.err;
    // Three lines from six operations: isNfcSupport prints 1, connect prints true, and the echo is
    // printed as it is delivered. The operations without a result print nothing.
    EXPECT_EQ(session.out, "1\ntrue\ndeliverNfcResponse: 0102a0\n");
    EXPECT_EQ(host::getProperty(kProperty), "0");
}

TEST_F(TheNfcBridge, DeliversToAClientInThisProcessOnItsThreads) {
    sp<Collector> collector = new Collector();
    EXPECT_EQ(mService->isNfcSupport(), 1);
    ASSERT_TRUE(mService->setNfcResponseFunction(collector).isOk());
    ASSERT_TRUE(mService->connect());
    EXPECT_EQ(host::getProperty(kProperty), "1");
    // A first argument other than the 0 used elsewhere: the echo still holds just the two payload
    // bytes.
    ASSERT_TRUE(mService->sendNfcRequest(5, {0xca, 0xfe}).isOk());
    // The request's return says nothing about the echo, which arrives later through the collector,
    // so it is polled for.
    ASSERT_TRUE(waitUntil([&]() { return collector->chunks().size() == 1; }));
    EXPECT_EQ(collector->chunks()[0], (std::vector<uint8_t>{0xca, 0xfe}));
    ASSERT_TRUE(mService->disconnect().isOk());
    EXPECT_EQ(host::getProperty(kProperty), "0");
    EXPECT_THAT(mHarness.serviceLog(), HasSubstr("socket closed"));
}

TEST_F(TheNfcBridge, EchoesLargeRequestsWhole) {
    sp<Collector> collector = new Collector();
    EXPECT_EQ(mService->isNfcSupport(), 1);
    ASSERT_TRUE(mService->setNfcResponseFunction(collector).isOk());
    ASSERT_TRUE(mService->connect());
    std::vector<uint8_t> expected;
    for (const size_t size : {100000u, 300000u, 1048576u}) {
        std::vector<uint8_t> request(size);
        // The size shifts the pattern, so the requests start differently: 100000 gives 0xa0
        // (100000 mod 256 is 160), 300000 gives 0xe0 and 1048576 gives 0x00.
        for (size_t i = 0; i < size; ++i) request[i] = static_cast<uint8_t>(i * 13 + size);
        ASSERT_TRUE(mService->sendNfcRequest(0, request).isOk());
        expected.insert(expected.end(), request.begin(), request.end());
        const auto received = [&]() {
            size_t total = 0;
            for (const auto& chunk : collector->chunks()) total += chunk.size();
            return total;
        };
        // Chunk boundaries are free, so the total is what counts, over all requests so far: after
        // the second one it must reach 400000. With >= a surplus byte ends the wait too, and the
        // comparison below then fails on it.
        ASSERT_TRUE(waitUntil([&]() { return received() >= expected.size(); }, std::chrono::seconds(60)))
            << size << " bytes: " << received() << " of " << expected.size() << " echoed";
    }
    std::vector<uint8_t> echoed;
    for (const auto& chunk : collector->chunks()) echoed.insert(echoed.end(), chunk.begin(), chunk.end());
    EXPECT_TRUE(echoed == expected) << "every byte, in order";
    EXPECT_THAT(mHarness.serviceLog(), ::testing::Not(HasSubstr("No data write successfully")));
    ASSERT_TRUE(mService->disconnect().isOk());
}

TEST_F(TheNfcBridge, SurvivesAClientKilledMidSessionAndConnectsAgain) {
    // The first client connects, then is killed while connected.
    const std::string script = mHarness.root() + "/session.txt";
    writeFile(script, "isNfcSupport\nsetNfcResponseFunction\nconnect\nwait 60000\n");
    const std::string clientLog = mHarness.root() + "/client.log";
    // exec replaces the shell with emdctl, so the SIGKILL below hits the client itself and not a
    // shell that would leave it running.
    BackgroundProcess client({"sh", "-c", "exec " + binDir() + "/emdctl < " + script}, mHarness.environment(), "", clientLog);
    // isNfcSupport prints 1, so the first "true" in the log is the answer of connect; from then on
    // the script just waits, connected.
    ASSERT_TRUE(waitUntil([&]() { return readFile(clientLog).find("true") != std::string::npos; }, std::chrono::seconds(10)));
    client.stop(SIGKILL);
    // Sent from this process into the session the dead client left open. The echo has no living
    // callback to go to, and that failed delivery is what the next two waits look for: the log
    // line, then the property back at "0".
    ASSERT_TRUE(mService->sendNfcRequest(0, {0x01}).isOk());
    ASSERT_TRUE(waitUntil([&]() { return mHarness.serviceLog().find("Cannot callback to client") != std::string::npos; }));
    ASSERT_TRUE(waitUntil([&]() { return host::getProperty(kProperty) == std::optional<std::string>("0"); }));
    EXPECT_TRUE(mHarness.service().running());

    // A new client can connect only if the old session was given up. The script leaves out
    // isNfcSupport, so the output starts with the "true" of connect.
    const CommandResult again = mHarness.emdctl(
        {}, "setNfcResponseFunction\nconnect\nsendNfcRequest 0 aa55\nawait 1 10000\ndisconnect\n");
    EXPECT_EQ(again.out, "true\ndeliverNfcResponse: aa55\n");
}

}  // namespace
}  // namespace emd::test
