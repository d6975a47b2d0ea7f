// The Bluetooth operations end to end, in the manner of the platform's HAL
// conformance tests: the real service and emdctl against BlueZ's emulator.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BtVirt.h"
#include "ServiceHarness.h"

namespace emd::test {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

Bytes fromHex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

class AServiceOnAnEmulatedController : public ::testing::Test {
  protected:
    explicit AServiceOnAnEmulatedController(const std::string& controller = "bredrle")
        : mHarness({{"EMD_BT_TRANSPORT", mEmulator.transport(controller)}, {"EMD_BT_TIMEOUT_MS", "1000"}}) {}
    void SetUp() override { ASSERT_EQ(call({"btInit"}), "0\n"); }

    // The output of one emdctl call, which must go through.
    std::string call(const std::vector<std::string>& args) {
        const CommandResult result = mHarness.emdctl(args);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        return result.out;
    }
    Bytes event(const std::string& command) {
        std::string out = call({"btHciCommandRun", command});
        return fromHex(out.substr(0, out.size() - 1));
    }

    BtVirt mEmulator;
    ServiceHarness mHarness;
};

TEST_F(AServiceOnAnEmulatedController, CompletesAnHciResetWithStatusZero) {
    EXPECT_EQ(call({"btHciCommandRun", "01030c00"}), "040e0401030c00\n");
}

TEST_F(AServiceOnAnEmulatedController, ReadsTheLocalVersion) {
    const Bytes version = event("01011000");
    ASSERT_EQ(version.size(), 15u);
    EXPECT_EQ(Bytes(version.begin(), version.begin() + 7), (Bytes{0x04, 0x0e, 0x0c, 0x01, 0x01, 0x10, 0x00}));
}

TEST_F(AServiceOnAnEmulatedController, ReportsLeFromTheFeatureBit) {
    const Bytes features = event("01031000");
    ASSERT_GT(features.size(), 11u);
    EXPECT_TRUE(features[11] & 0x40) << "LE Supported (Controller)";
    EXPECT_EQ(call({"btIsBLESupport"}), "1\n");
}

TEST_F(AServiceOnAnEmulatedController, AnswersAnUnknownOpcodeWithStatusOne) {
    const Bytes status = event("01ffff00");
    ASSERT_GE(status.size(), 4u);
    EXPECT_EQ(status[1], 0x0f) << "Command Status";
    EXPECT_EQ(status[3], 0x01) << "Unknown HCI Command";
}

TEST_F(AServiceOnAnEmulatedController, AnswersAThousandCommandsInARow) {
    std::string script;
    for (int i = 0; i < 1000; ++i) script += "btHciCommandRun 01030c00\n";
    const CommandResult result = mHarness.emdctl({}, script);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::istringstream lines(result.out);
    int answered = 0;
    for (std::string line; std::getline(lines, line);) answered += line == "040e0401030c00";
    EXPECT_EQ(answered, 1000);
}

TEST_F(AServiceOnAnEmulatedController, SetsUpDeviceUnderTestMode) {
    EXPECT_EQ(call({"btDoTest", "1", "-1", "0", "0", "0", "0", "0"}), "0\n");
    EXPECT_EQ(call({"btDoTest", "1", "5", "0", "0", "0", "0", "0"}), "0\n");
}

TEST_F(AServiceOnAnEmulatedController, AgreesWithTheSupportedCommandsOnEnhancedLeTests) {
    const Bytes commands = event("01021000");
    ASSERT_GT(commands.size(), 43u);
    const bool both = (commands[42] & 0x80) && (commands[43] & 0x01);
    EXPECT_EQ(call({"btIsBLEEnhancedSupport"}), both ? "true\n" : "false\n");
}

TEST_F(AServiceOnAnEmulatedController, RelaysATesterToTheController) {
    uint16_t port = 0;
    {
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t size = sizeof(address);
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        close(probe);
    }
    ASSERT_EQ(call({"btStartRelayer", std::to_string(port), "115200"}), "0\n");
    EXPECT_EQ(call({"btStartRelayer", std::to_string(port), "115200"}), "-1\n");
    const int tester = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(tester, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const Bytes reset = {0x01, 0x03, 0x0c, 0x00};
    ASSERT_EQ(write(tester, reset.data(), reset.size()), 4);
    Bytes reply(7);
    size_t got = 0;
    while (got < reply.size()) {
        const ssize_t n = read(tester, reply.data() + got, reply.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(reply, (Bytes{0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00}));
    close(tester);
    EXPECT_EQ(call({"btStopRelayer"}), "0\n");
}

TEST_F(AServiceOnAnEmulatedController, FailsWithinTheTimeOutWhenTheControllerGoesAndReconnects) {
    mEmulator.stop();
    EXPECT_EQ(call({"btHciCommandRun", "01030c00"}), "\n");
    EXPECT_EQ(call({"btIsBLESupport"}), "-1\n");
    EXPECT_EQ(call({"btInit"}), "-1\n");
    mEmulator.start();
    EXPECT_EQ(call({"btInit"}), "0\n");
    EXPECT_EQ(call({"btHciCommandRun", "01030c00"}), "040e0401030c00\n");
}

class AServiceOnABrEdrController : public AServiceOnAnEmulatedController {
  protected:
    AServiceOnABrEdrController() : AServiceOnAnEmulatedController("bredr") {}
};

TEST_F(AServiceOnABrEdrController, ReportsNoLe) { EXPECT_EQ(call({"btIsBLESupport"}), "0\n"); }

}  // namespace
}  // namespace emd::test
