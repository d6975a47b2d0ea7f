// The Bluetooth operations end to end, in the manner of the platform's HAL
// conformance tests: the real service and emdctl against BlueZ's emulator.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <hci/HciConstants.h>

#include "BtVirt.h"
#include "ScriptedController.h"
#include "ServiceHarness.h"

namespace emd::test {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

// Reads two hex digits per byte, so "040e" becomes 0x04, 0x0e. The bound i + 1 < size drops an odd
// last digit instead of reading past the end, and std::stoul throws on a pair it cannot convert at
// all.
Bytes fromHex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The transport replaces whatever the caller put under that key, while emplace leaves an existing
// time-out alone. A fixture that passes EMD_BT_TIMEOUT_MS=60000 therefore keeps 60000, and one
// that passes none gets 1000.
std::map<std::string, std::string> withLink(const std::string& transport, std::map<std::string, std::string> env = {}) {
    env["EMD_BT_TRANSPORT"] = transport;
    env.emplace("EMD_BT_TIMEOUT_MS", "1000");
    return env;
}

// Runs an emulator and a service connected to it, and drives the service through emdctl as a
// client would. The tests compare the printed output, because a failed Bluetooth operation still
// ends emdctl with status 0 and shows its failure only in the text.
class AServiceOnAnEmulatedController : public ::testing::Test {
  protected:
    // The harness's environment is built from mEmulator.transport(), so the emulator member has to
    // be constructed before the harness.
    explicit AServiceOnAnEmulatedController(const std::string& controller = "bredrle",
                                            const std::map<std::string, std::string>& env = {},
                                            const std::string& emulator = "btvirt")
        : mEmulator(emulator), mHarness(withLink(mEmulator.transport(controller), env)) {}
    // A fatal failure here keeps the test body from running, so the tests can take an initialized
    // link for granted.
    void SetUp() override { ASSERT_EQ(call({"btInit"}), "0\n"); }

    // The output of one emdctl call, which must go through.
    std::string call(const std::vector<std::string>& args) {
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. The output is returned even after a failure.
        const CommandResult result = mHarness.emdctl(args);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        return result.out;
    }
    // Cuts the newline that ends the output before decoding. A failed command prints a bare
    // newline and so gives an empty vector, which is why callers assert the size before they
    // index.
    Bytes event(const std::string& command) {
        std::string out = call({"btHciCommandRun", command});
        return fromHex(out.substr(0, out.size() - 1));
    }

    // The order of these two members matters: the harness is built from the emulator's transport,
    // and it is destroyed first, while the emulator still exists.
    BtVirt mEmulator;
    ServiceHarness mHarness;
};

TEST_F(AServiceOnAnEmulatedController, CompletesAnHciResetWithStatusZero) {
    // The command is packet type 01, opcode 0x0c03 in little-endian order and parameter length 0.
    // The answer is an event (04) of type Command Complete (0e) with 4 parameter bytes: the
    // command credit 01, the same opcode and status 00.
    EXPECT_EQ(call({"btHciCommandRun", "01030c00"}), "040e0401030c00\n");
}

TEST_F(AServiceOnAnEmulatedController, ReadsTheLocalVersion) {
    const Bytes version = event("01011000");
    // Three header bytes plus the 0x0c = 12 parameter bytes that the length byte announces make
    // 15.
    ASSERT_EQ(version.size(), 15u);
    // Compares just the header, credit, opcode and status. The version values after them depend on
    // the emulator.
    EXPECT_EQ(Bytes(version.begin(), version.begin() + 7), (Bytes{0x04, 0x0e, 0x0c, 0x01, 0x01, 0x10, 0x00}));
}

TEST_F(AServiceOnAnEmulatedController, ReportsLeFromTheFeatureBit) {
    const Bytes features = event("01031000");
    // The eight feature bytes follow seven bytes of header, credit, opcode and status, so index 11
    // is feature byte 4, whose bit 6 (0x40) is tested below. The service's own answer must agree
    // with that bit.
    ASSERT_GT(features.size(), 11u);
    EXPECT_TRUE(features[11] & 0x40) << "LE Supported (Controller)";
    EXPECT_EQ(call({"btIsBLESupport"}), "1\n");
}

TEST_F(AServiceOnAnEmulatedController, AnswersAnUnknownOpcodeWithStatusOne) {
    const Bytes status = event("01ffff00");
    ASSERT_GE(status.size(), 4u);
    // In a Command Status the status comes right after the length byte, at index 3. In a Command
    // Complete it comes after the credit and the opcode, at index 6.
    EXPECT_EQ(status[1], 0x0f) << "Command Status";
    EXPECT_EQ(status[3], 0x01) << "Unknown HCI Command";
}

TEST_F(AServiceOnAnEmulatedController, AnswersAThousandCommandsInARow) {
    std::string script;
    // The thousand commands go to a single emdctl run as its script, so they follow one another
    // without a process start in between.
    for (int i = 0; i < 1000; ++i) script += "btHciCommandRun 01030c00\n";
    const CommandResult result = mHarness.emdctl({}, script);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::istringstream lines(result.out);
    int answered = 0;
    // Adds 1 for a line that matches exactly. A lost, shifted or garbled answer leaves the total
    // below 1000.
    for (std::string line; std::getline(lines, line);) answered += line == "040e0401030c00";
    EXPECT_EQ(answered, 1000);
}

// An emulator whose socket files are there before it takes connections (it
// binds, then listens): the service's first command must find it listening.
class AServiceOnAnEmulatorSlowToListen : public AServiceOnAnEmulatedController {
  protected:
    // Differs from the base just in the emulator program. The inherited SetUp already runs btInit
    // against it, so a service that gave up on a refused connection would fail there.
    AServiceOnAnEmulatorSlowToListen() : AServiceOnAnEmulatedController("bredrle", {}, EMD_TEST_LATE_BTVIRT) {}
};

TEST_F(AServiceOnAnEmulatorSlowToListen, InitializesAndAnswersOnTheFirstTry) {
    EXPECT_EQ(call({"btHciCommandRun", "01030c00"}), "040e0401030c00\n");
}

TEST_F(AServiceOnAnEmulatedController, SetsUpDeviceUnderTestModeThatTheControllerReportsBack) {
    const std::string readScanEnable = "01190c00";  // Core Vol 4, Part E, 7.3.17
    // The last byte of this answer is the scan setting: 00 is no scan, and 03 has both the inquiry
    // bit (01) and the page bit (02) set. Reading it before the test mode shows that the later 03
    // comes from btDoTest.
    EXPECT_EQ(call({"btHciCommandRun", readScanEnable}), "040e0501190c0000\n") << "no scan before";
    EXPECT_EQ(call({"btDoTest", "1", "-1", "0", "0", "0", "0", "0"}), "0\n");
    EXPECT_EQ(call({"btHciCommandRun", readScanEnable}), "040e0501190c0003\n") << "inquiry and page scan on";
    EXPECT_EQ(call({"btDoTest", "1", "5", "0", "0", "0", "0", "0"}), "0\n");
    // The second btDoTest call, with 5 in place of -1, must leave both scans on.
    EXPECT_EQ(call({"btHciCommandRun", readScanEnable}), "040e0501190c0003\n");
}

TEST_F(AServiceOnAnEmulatedController, AnswersACommandWithItsOwnEventAfterAnAntennaSwitchLeftOneUnread) {
    EXPECT_EQ(call({"btDoTest", "2", "7", "0", "0", "0", "0", "0"}), "0\n");
    // The reset must return its own event. If the answer to the antenna switch were still queued
    // and taken for this command's answer, the output would carry another opcode.
    EXPECT_EQ(call({"btHciCommandRun", "01030c00"}), "040e0401030c00\n");
}

TEST_F(AServiceOnAnEmulatedController, AgreesWithTheSupportedCommandsOnEnhancedLeTests) {
    const Bytes commands = event("01021000");
    ASSERT_GT(commands.size(), 43u);
    // The bitmap of supported commands starts at index 7, so these are octet 35 bit 7 and octet 36
    // bit 0, the enhanced receiver and transmitter tests. Support needs both bits, as one test
    // without the other does not count.
    const bool both = (commands[42] & 0x80) && (commands[43] & 0x01);
    EXPECT_EQ(call({"btIsBLEEnhancedSupport"}), both ? "true\n" : "false\n");
}

TEST_F(AServiceOnAnEmulatedController, RelaysATesterToTheController) {
    uint16_t port = 0;
    {
        // Finds a free port: the zeroed sin_port makes bind let the kernel choose, getsockname
        // reads the choice back, and closing the probe frees the port for the relayer.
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
    // A second start while the relayer runs must be refused with -1 and leave the first one
    // working, which the exchange below then shows.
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
    // TCP may deliver the reply in pieces, so the loop reads until seven bytes are there. If the
    // connection ends early, the unread tail stays zero and the comparison fails.
    while (got < reply.size()) {
        const ssize_t n = read(tester, reply.data() + got, reply.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(reply, (Bytes{0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00}));
    close(tester);
    EXPECT_EQ(call({"btStopRelayer"}), "0\n");
}

// A raw command whose framing is not whole never reaches the controller,
// which would take the next commands' bytes as the rest of it.
TEST_F(AServiceOnAnEmulatedController, RefusesARawCommandWhoseFramingIsNotWholeAndAnswersTheNextOperationRight) {
    // The second case has a whole header, but its length byte ff promises 255 parameter bytes and
    // the command ends there. The first one stops after the packet type.
    const std::pair<const char*, const char*> cases[] = {
        {"01", "a command of 1 bytes is shorter than the HCI command header (4 bytes), nothing sent"},
        {"01030cff", "a command of 4 bytes promises 255 parameter bytes where 0 follow, nothing sent"},
    };
    for (const auto& [command, fault] : cases) {
        EXPECT_EQ(call({"btHciCommandRun", command}), "\n") << command;
        EXPECT_THAT(mHarness.serviceLog(), HasSubstr(std::string("Leave BtTest_HCICommandRun(): ") + fault)) << command;
        // Two different operations follow the refusal. Had the short command been sent, the
        // controller would have taken their first bytes as its missing parameters, and their
        // answers would be wrong or absent.
        EXPECT_EQ(call({"btIsBLESupport"}), "1\n") << "after " << command;
        EXPECT_EQ(call({"btHciCommandRun", "01030c00"}), "040e0401030c00\n") << "after " << command;
    }
}

TEST_F(AServiceOnAnEmulatedController, FailsWithinTheTimeOutWhenTheControllerGoesAndReconnects) {
    mEmulator.stop();
    // With the controller gone, each kind of operation has its own failure output: an empty line
    // for a raw command, and -1 for the LE query and for init.
    EXPECT_EQ(call({"btHciCommandRun", "01030c00"}), "\n");
    EXPECT_EQ(call({"btIsBLESupport"}), "-1\n");
    EXPECT_EQ(call({"btInit"}), "-1\n");
    mEmulator.start();
    // The restarted emulator is reached through a new btInit on the same service process, which
    // has to drop its old connection and open another.
    EXPECT_EQ(call({"btInit"}), "0\n");
    EXPECT_EQ(call({"btHciCommandRun", "01030c00"}), "040e0401030c00\n");
}

// The service with its HCI trace on.
class ATracingServiceOnAnEmulatedController : public AServiceOnAnEmulatedController {
  protected:
    ATracingServiceOnAnEmulatedController()
        : AServiceOnAnEmulatedController("bredrle", {{"EMD_BT_SNOOP", traceDir().path() + "/em.log"}}) {}
    // A static function with a static local, because the base class initializer needs the path
    // before members of this class exist. The directory is therefore shared by the tests of this
    // fixture.
    static TempDir& traceDir() {
        static TempDir dir;
        return dir;
    }
    std::string decodedTrace() {
        // -T shows each record's date, so a wrong time base shows too.
        const CommandResult decoded = runCommand({"btmon", "-T", "-r", traceDir().path() + "/em.log"});
        EXPECT_EQ(decoded.exitStatus, 0) << decoded.err;
        return decoded.out;
    }
};

TEST_F(ATracingServiceOnAnEmulatedController, WritesATraceThatBtmonDecodesIntoTheCommandsAndEvents) {
    EXPECT_EQ(call({"btDoTest", "2", "7", "0", "0", "0", "0", "0"}), "0\n");
    EXPECT_EQ(call({"btHciCommandRun", "01030c00"}), "040e0401030c00\n");
    const std::string trace = decodedTrace();
    EXPECT_THAT(trace, HasSubstr("< HCI Command: Vendor (0x3f|0x0194) plen 2"));
    EXPECT_THAT(trace, HasSubstr("< HCI Command: Reset (0x03|0x0003) plen 0"));
    // sizeof counts the terminating null, so the buffer holds the ten characters of the date and
    // the terminator that strftime writes.
    char today[sizeof("YYYY-MM-DD")];
    const time_t now = time(nullptr);
    tm local{};
    strftime(today, sizeof(today), "%Y-%m-%d", localtime_r(&now, &local));
    EXPECT_THAT(trace, HasSubstr(today)) << "records carry the time they were made";
    EXPECT_THAT(trace, HasSubstr("> HCI Event: Command Complete (0x0e) plen 4"));
    EXPECT_THAT(trace, HasSubstr("Reset (0x03|0x0003) ncmd 1"));
    // The pattern spans two lines, the event's and the one below that names the opcode. Either
    // event type will do, as a controller may answer a vendor command with a Command Status or a
    // Command Complete.
    EXPECT_THAT(trace, ::testing::ContainsRegex("> HCI Event: Command (Status|Complete).*\n.*Vendor \\(0x3f\\|0x0194\\)"))
        << "the antenna switch's answer, dropped by the link, is in the trace too";
}

// The service on a controller that misbehaves as each test scripts it.
class AServiceOnAMisbehavingController : public ::testing::Test {
  protected:
    // mController is declared before mHarness because its transport goes into the service's
    // environment.
    explicit AServiceOnAMisbehavingController(const std::map<std::string, std::string>& env = {})
        : mHarness(withLink(mController.transport(), env)) {}
    void SetUp() override { ASSERT_EQ(call({"btInit"}), "0\n"); }
    std::string call(const std::vector<std::string>& args) {
        const CommandResult result = mHarness.emdctl(args);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        return result.out;
    }
    // Sends bytes nobody asked for and waits until they are on the line.
    void unsolicited(const Bytes& bytes) {
        // Waiting for idle puts the bytes on the line ahead of the next command. Without it, a
        // test could pass because the command overtook them.
        mController.inject(bytes);
        ASSERT_TRUE(waitUntil([&]() { return mController.idle(); }));
    }

    static constexpr uint16_t kReset = hci::kReset;
    // The group 0x3f shifted left by ten bits plus 0x00D gives 0xfc0d, which appears in packets as
    // 0d fc.
    static constexpr uint16_t kVendorTestControl = hci::opcode(hci::kOgfVendorSpecific, 0x00D);
    ScriptedController mController;
    ServiceHarness mHarness;
};

// Takes the left side by value, so the append changes a copy and the packet constants can be
// joined without being altered.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Two whole events whose length bytes agree with their contents: 0x0a counts the ten bytes after
// it here, 0x0b the eleven in the next. The service has to pass over them as events that belong to
// another matter, not as line noise.
const Bytes kConnectionRequest = {0x04, 0x04, 0x0a, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x0c, 0x02, 0x5a, 0x01};
const Bytes kConnectionComplete = {0x04, 0x03, 0x0b, 0x00, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01, 0x00};

TEST_F(AServiceOnAMisbehavingController, AnswersWithTheCommandsOwnEventAfterATesterConnectedInDeviceUnderTestMode) {
    EXPECT_EQ(call({"btDoTest", "1", "-1", "0", "0", "0", "0", "0"}), "0\n");
    unsolicited(kConnectionRequest + kConnectionComplete);
    EXPECT_EQ(call({"btHciCommandRun", "01030c00"}), "040e0401030c00\n");
}

TEST_F(AServiceOnAMisbehavingController, KeepsTheEventThroughNoiseBeforeAndAfterIt) {
    // The noise and the event go out as one piece. The two bytes before the event must be skipped
    // and logged together, and the 00 after it must not spoil the answer already read.
    mController.answer(kReset, {{Bytes{0x00, 0xff} + ScriptedController::commandComplete(kReset) + Bytes{0x00}}});
    EXPECT_EQ(call({"btHciCommandRun", "01030c00"}), "040e0401030c00\n");
    EXPECT_THAT(mHarness.serviceLog(), HasSubstr("test link skipped bytes that cannot start a packet (2 bytes): 00 ff"));
}

TEST_F(AServiceOnAMisbehavingController, CompletesATransmitterTestWithNoiseBetweenItsEvents) {
    // This test takes two events, a Command Status and a Command Complete, and the stray ff lies
    // between them. The reset afterwards shows that neither event was left on the line for the
    // next command.
    mController.answer(kVendorTestControl, {{ScriptedController::commandStatus(kVendorTestControl) + Bytes{0xff} +
                                             ScriptedController::commandComplete(kVendorTestControl)}});
    EXPECT_EQ(call({"btDoTest", "0", "0", "0", "0", "0", "0", "0"}), "0\n");
    EXPECT_EQ(call({"btHciCommandRun", "01030c00"}), "040e0401030c00\n");
}

TEST_F(AServiceOnAMisbehavingController, WaitsForALateSecondEventOfATransmitterTest) {
    // The second event leaves 200 ms after the first, well within the 1000 ms time-out that
    // withLink sets. A service that stopped at the Command Status would hand the late event to the
    // reset.
    mController.answer(kVendorTestControl, {{ScriptedController::commandStatus(kVendorTestControl)},
                                            {ScriptedController::commandComplete(kVendorTestControl), std::chrono::milliseconds(200)}});
    EXPECT_EQ(call({"btDoTest", "0", "0", "0", "0", "0", "0", "0"}), "0\n");
    EXPECT_EQ(call({"btHciCommandRun", "01030c00"}), "040e0401030c00\n");
}

TEST_F(AServiceOnAMisbehavingController, DropsAnEventThatCameAfterATransmitterTestWasDone) {
    // The first piece already completes the test, and the surplus event follows 100 ms later.
    // Waiting for idle below makes sure it has been sent before the reset, which must not take it
    // for its answer.
    mController.answer(kVendorTestControl, {{ScriptedController::commandStatus(kVendorTestControl) +
                                             ScriptedController::commandComplete(kVendorTestControl)},
                                            {ScriptedController::commandComplete(kVendorTestControl), std::chrono::milliseconds(100)}});
    EXPECT_EQ(call({"btDoTest", "0", "0", "0", "0", "0", "0", "0"}), "0\n");
    ASSERT_TRUE(waitUntil([&]() { return mController.idle(); }));
    EXPECT_EQ(call({"btHciCommandRun", "01030c00"}), "040e0401030c00\n");
}

TEST_F(AServiceOnAMisbehavingController, ReportsTheReceiverTestResultsOfItsOwnEvent) {
    // Command Complete of the end command: status 0, then four little-endian values.
    const Bytes results = {0x04, 0x0e, 0x14, 0x01, 0x0d, 0xfc, 0x00, 0x64, 0x00, 0x00, 0x00, 0x15, 0xcd, 0x5b, 0x07,
                           0x07, 0x00, 0x00, 0x00, 0x68, 0xc5, 0xff, 0xff};
    mController.answer(kVendorTestControl, {{results}});
    unsolicited(kConnectionRequest);
    // The second and fourth values are printed divided by 10000 and cut toward zero: 123456789
    // becomes 12345 and -15000 becomes -1, where rounding down would give -2. The connection
    // request sent before must not be read as the result.
    EXPECT_EQ(call({"btEndNoSigRxTest"}), "100 12345 7 -1\n");
}

// An answer that never completes: the operation it answered fails, the next
// one gets its own answer.
struct BrokenAnswer {
    const char* name;
    Bytes bytes;
    // The text the service must log when it drops the bytes, with their count and a hex dump.
    const char* logged;
};
// GoogleTest finds this by argument lookup and prints the case by its name instead of dumping the
// bytes of the struct.
void PrintTo(const BrokenAnswer& c, std::ostream* out) { *out << c.name; }
// The first case holds three header bytes and eight of the promised twelve parameter bytes, 11 in
// all. In the second, the length bytes 05 06 are little-endian for 0x0605 = 1541.
const BrokenAnswer kBrokenAnswers[] = {
    // A UART lost bytes: the length byte promises 12 parameter bytes, 7 arrive.
    {"a cut event", fromHex("040e0c010110000600000a"),
     "test link dropped a packet that never completed (11 bytes): 04 0e 0c 01 01 10 00 06 00 00 0a"},
    // An ACL header whose length promises 1541 bytes.
    {"a lone ACL header", fromHex("0201200506"), "test link dropped a packet that never completed (5 bytes): 02 01 20 05 06"},
};

class AServiceAfterABrokenAnswer : public AServiceOnAMisbehavingController,
                                   public ::testing::WithParamInterface<BrokenAnswer> {};

TEST_P(AServiceAfterABrokenAnswer, AnswersTheNextCommandWithItsOwnEvent) {
    mController.answer(hci::kReadLocalVersionInformation, {{GetParam().bytes}});
    EXPECT_EQ(call({"btHciCommandRun", "01011000"}), "\n") << "the read it answered times out";
    // A service that kept the partial packet would use this answer to complete it. The cut event
    // lacks four bytes and would swallow the start of the reset's event, and the ACL packet would
    // swallow the whole of it.
    EXPECT_EQ(call({"btHciCommandRun", "01030c00"}), "040e0401030c00\n");
    EXPECT_THAT(mHarness.serviceLog(), HasSubstr(GetParam().logged));
}

TEST_P(AServiceAfterABrokenAnswer, ClearsItOnInitOfTheLiveLink) {
    unsolicited(GetParam().bytes);
    // The link is already open from SetUp, so this init must clear what has piled up on it and not
    // merely report success.
    EXPECT_EQ(call({"btInit"}), "0\n");
    EXPECT_EQ(call({"btHciCommandRun", "01030c00"}), "040e0401030c00\n");
    EXPECT_THAT(mHarness.serviceLog(), HasSubstr(GetParam().logged));
}

INSTANTIATE_TEST_SUITE_P(Cases, AServiceAfterABrokenAnswer, ::testing::ValuesIn(kBrokenAnswers), [](const auto& info) {
    std::string name = info.param.name;
    // Test names may hold only letters, digits and underscores, so "a cut event" becomes
    // a_cut_event. The cast is needed because isalnum is undefined for negative values, which a
    // plain char can have.
    for (char& ch : name) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

TEST_F(AServiceOnAMisbehavingController, RefusesARawCommandLongerThanTheLargestHciCommandWithAFewLines) {
    // The length byte ff announces 255 parameter bytes, and with the 4 header bytes that makes
    // 259. Each byte takes two hex digits, hence the factor 2.
    const std::string largest = "0101fcff" + std::string(2 * 255, 'a');  // 259 bytes
    EXPECT_EQ(call({"btHciCommandRun", largest}), "040e040101fc00\n");
    ASSERT_EQ(mController.commands().size(), 1u);
    EXPECT_EQ(mController.commands()[0].size(), 259u);

    // The log is measured before the oversized command, so the difference below covers that
    // command alone.
    const std::string logBefore = mHarness.serviceLog();
    const auto linesBefore = std::count(logBefore.begin(), logBefore.end(), '\n');
    // Pads the largest command with 4096 - 259 = 3837 further bytes to reach 4096. Its header is
    // still valid, so the refusal has to come from the total length.
    EXPECT_EQ(call({"btHciCommandRun", largest + std::string(2 * (4096 - 259), '5')}), "\n");
    const std::string log = mHarness.serviceLog();
    EXPECT_LE(std::count(log.begin(), log.end(), '\n') - linesBefore, 5) << "no line per byte";
    EXPECT_THAT(log, HasSubstr("a command of 4096 bytes is longer than the largest HCI command packet (259 bytes), nothing sent"));
    EXPECT_EQ(call({"btHciCommandRun", "01030c00"}), "040e0401030c00\n");
    EXPECT_EQ(mController.commands().size(), 2u) << "the long one never reached the controller";
}

// A controller that never answers, and reads that would wait a minute.
class AServiceOnASilentController : public AServiceOnAMisbehavingController {
  protected:
    AServiceOnASilentController() : AServiceOnAMisbehavingController({{"EMD_BT_TIMEOUT_MS", "60000"}}) {}
};

TEST_F(AServiceOnASilentController, LogsEachCallOnArrivalAndFailsTheReadInProgressAtOnceOnUninit) {
    // An empty list of answers makes the controller take the reset and stay silent, so the raw
    // command's read would last the full 60 seconds.
    mController.answer(kReset, {});
    std::atomic<bool> rawDone{false};
    std::string rawAnswer;
    std::thread raw([&]() {
        rawAnswer = call({"btHciCommandRun", "01030c00"});
        rawDone = true;
    });
    // The command has to reach the controller first. Otherwise the probe could get the link before
    // it, and the uninit would have no read to interrupt.
    ASSERT_TRUE(waitUntil([&]() { return mController.commands().size() == 1; })) << "the raw command's read is under way";
    std::string probeAnswer;
    std::thread probe([&]() { probeAnswer = call({"btIsBLESupport"}); });
    EXPECT_TRUE(waitUntil([&]() { return mHarness.serviceLog().find("Enter isBLESupport()...") != std::string::npos; }))
        << "the probe's entry line comes while it waits for the engine";
    EXPECT_FALSE(rawDone.load());
    const auto start = std::chrono::steady_clock::now();
    // The uninit must get through while the raw command holds the link, and end its read. The
    // probe waiting behind it then finds the link closed and answers -1 without sending anything.
    EXPECT_EQ(call({"btUninit"}), "0\n");
    raw.join();
    probe.join();
    // The limit of 20 seconds leaves room for slow process starts and is still far below the 60
    // seconds that a read left alone would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "not the minute of the read time-out";
    EXPECT_EQ(rawAnswer, "\n");
    EXPECT_EQ(probeAnswer, "-1\n") << "the link is closed";
}

// 25 Bluetooth calls on a controller that answers nothing, more than the
// service's 20 pool threads: each waits for the link at most one read
// time-out, so another client's call is answered within about that.
class AServiceOnAControllerThatAnswersNothing : public AServiceOnAMisbehavingController {
  protected:
    static constexpr int kTimeoutMs = 2000;
    // The constant is static, so it can be used in the base initializer, before this object's
    // members exist.
    AServiceOnAControllerThatAnswersNothing()
        : AServiceOnAMisbehavingController({{"EMD_BT_TIMEOUT_MS", std::to_string(kTimeoutMs)}}) {}
};

TEST_F(AServiceOnAControllerThatAnswersNothing, AnswersAnotherClientWithinAReadTimeOutWhile25BluetoothCallsQueue) {
    constexpr int kQueued = 25;
    constexpr int kPoolThreads = 20;
    // btIsBLESupport asks for the local features, so leaving that one opcode unanswered stalls the
    // probes while init and other commands still work.
    mController.answer(hci::kReadLocalSupportedFeatures, {});
    std::vector<std::future<std::pair<std::string, std::chrono::steady_clock::duration>>> probes;
    for (int i = 0; i < kQueued; ++i) {
        // Each probe is an emdctl process of its own, so the calls reach the service as separate
        // clients. The time measured includes the start of that process.
        probes.push_back(std::async(std::launch::async, [&]() {
            const auto start = std::chrono::steady_clock::now();
            const std::string answer = call({"btIsBLESupport"});
            return std::make_pair(answer, std::chrono::steady_clock::now() - start);
        }));
    }
    const auto entries = [&]() {
        const std::string log = mHarness.serviceLog();
        size_t count = 0;
        // Moving on by one character after a match keeps the search from finding the same entry
        // again.
        for (size_t at = 0; (at = log.find("Enter isBLESupport()...", at)) != std::string::npos; ++at) ++count;
        return count;
    };
    ASSERT_TRUE(waitUntil([&]() { return entries() >= kPoolThreads; })) << "every pool thread holds a Bluetooth call";
    const auto asked = std::chrono::steady_clock::now();
    // This call needs a free pool thread but not the link. It can be answered once one of the 20
    // waiting calls gives up, after about 2000 ms, and the bound below allows 4000.
    EXPECT_EQ(call({"setSmsFormat", "1"}), "true\n");
    const auto answeredAfter = std::chrono::steady_clock::now() - asked;
    RecordProperty("other_client_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(answeredAfter).count()));
    EXPECT_LT(answeredAfter, std::chrono::milliseconds(2 * kTimeoutMs)) << "the other client waited behind the queue";
    for (auto& probe : probes) {
        const auto [answer, after] = probe.get();
        EXPECT_EQ(answer, "-1\n");
        // Its wait for a pool thread (the calls ahead of it end within two
        // time-outs), one time-out for its turn and one for its read, and its
        // emdctl's start on a loaded machine; served one after another, the
        // later calls of the queue would wait up to 25 time-outs.
        EXPECT_LT(after, std::chrono::milliseconds(5 * kTimeoutMs)) << "a queued call waited past its bound";
    }
    EXPECT_THAT(mHarness.serviceLog(),
                HasSubstr("Leave isBLESupport(): another operation held the test link for 2000 ms; nothing was sent"));
}

// A controller that never reads, over a socket pair whose service end the
// test holds too: the test fills its send buffer, so the service's first
// write waits.
class AServiceOnADeafController : public ::testing::Test {
  protected:
    // mEnds must be declared before mHarness: environment() puts the descriptor's number into the
    // service's settings, and the service inherits the open descriptor when the harness starts it.
    explicit AServiceOnADeafController(const char* timeoutMs) : mEnds(socketPair()), mHarness(environment(timeoutMs)) {
        // Set only once the harness has started the service. Set earlier, the flag would close the
        // descriptor at the service's exec and leave the number in its transport setting without
        // an open socket.
        fcntl(mEnds.second, F_SETFD, FD_CLOEXEC);  // the service has it; emdctl needs it not
    }
    ~AServiceOnADeafController() override {
        close(mEnds.first);
        close(mEnds.second);
    }
    void SetUp() override {
        // Init has to come before the buffer is filled, since afterwards the service can write
        // nothing to this socket.
        ASSERT_EQ(call({"btInit"}), "0\n");
        const Bytes chunk(4096, 0x5a);
        // Writes until the socket takes no more. MSG_DONTWAIT turns a full buffer into an error
        // that ends the loop instead of blocking the test, and MSG_NOSIGNAL prevents a SIGPIPE.
        while (send(mEnds.second, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
    }
    std::string call(const std::vector<std::string>& args) {
        const CommandResult result = mHarness.emdctl(args);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        return result.out;
    }
    // The largest HCI command: Reset's opcode and 255 parameter bytes (the controller never reads it).
    static std::string largestCommand() { return "01030cff" + std::string(2 * 255, 'a'); }

  private:
    // The controller's end, and the service's end (inherited by the service).
    static std::pair<int, int> socketPair() {
        int ends[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        return {ends[0], ends[1]};
    }
    std::map<std::string, std::string> environment(const char* timeoutMs) const {
        return {{"EMD_BT_TRANSPORT", "fd:" + std::to_string(mEnds.second)}, {"EMD_BT_TIMEOUT_MS", timeoutMs}};
    }

    std::pair<int, int> mEnds;

  protected:
    ServiceHarness mHarness;
};

class AServiceOnADeafControllerWithAShortTimeOut : public AServiceOnADeafController {
  protected:
    // Must agree with the string passed to the base constructor, as the time limits in the test
    // are computed from this number.
    static constexpr int kTimeoutMs = 3000;
    AServiceOnADeafControllerWithAShortTimeOut() : AServiceOnADeafController("3000") {}
    // Well under the time-out, however slow the machine.
    static constexpr std::chrono::milliseconds kAtOnce{2000};
};

TEST_F(AServiceOnADeafControllerWithAShortTimeOut, FailsTheCommandWithinTheTimeOutAndAnswersOtherClientsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    std::future<std::string> raw = std::async(std::launch::async, [&]() { return call({"btHciCommandRun", largestCommand()}); });
    // The entry line shows that the service has taken up the command, so the next call really
    // competes with a write in progress.
    ASSERT_TRUE(waitUntil([&]() { return mHarness.serviceLog().find("Enter BtTest_HCICommandRun()") != std::string::npos; }));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(call({"setSmsFormat", "1"}), "true\n");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kAtOnce) << "another client waited";
    ASSERT_EQ(raw.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the write never ended";
    EXPECT_EQ(raw.get(), "\n");
    // The whole operation may take the 3000 ms time-out plus 2000 ms for process starts and a slow
    // machine, so 5 seconds in all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeoutMs) + kAtOnce);
    EXPECT_THAT(mHarness.serviceLog(),
                HasSubstr("of 259 bytes (the peer took nothing more for 3000 ms); the link is closed until the next init"));
    EXPECT_THAT(mHarness.serviceLog(), HasSubstr("EM_BT_write call failed, Leave BtTest_HCICommandRun()..."));
    // The failed write has closed the link, so neither operation may wait for another time-out.
    // The query fails with -1, while uninit on a closed link still succeeds with 0.
    for (const char* operation : {"btIsBLESupport", "btUninit"}) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(call({operation}), operation == std::string("btUninit") ? "0\n" : "-1\n") << "the link is closed";
        EXPECT_LT(std::chrono::steady_clock::now() - asked, kAtOnce) << operation << " was not answered at once";
    }
}

class AServiceOnADeafControllerWithALongTimeOut : public AServiceOnADeafController {
  protected:
    AServiceOnADeafControllerWithALongTimeOut() : AServiceOnADeafController("60000") {}
};

TEST_F(AServiceOnADeafControllerWithALongTimeOut, UninitReturnsAtOnceAndFailsTheWriteInProgress) {
    std::future<std::string> raw = std::async(std::launch::async, [&]() { return call({"btHciCommandRun", largestCommand()}); });
    ASSERT_TRUE(waitUntil([&]() { return mHarness.serviceLog().find("Enter BtTest_HCICommandRun()") != std::string::npos; }));
    const auto start = std::chrono::steady_clock::now();
    // The uninit must not queue behind the blocked write. It has to interrupt it, so that the raw
    // command fails with an empty line within 5 seconds instead of 60.
    EXPECT_EQ(call({"btUninit"}), "0\n");
    ASSERT_EQ(raw.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the write never ended";
    EXPECT_EQ(raw.get(), "\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "not the minute of the time-out";
}

class AServiceOnABrEdrController : public AServiceOnAnEmulatedController {
  protected:
    AServiceOnABrEdrController() : AServiceOnAnEmulatedController("bredr") {}
};

// 0 is a real answer, that the controller lacks LE, and differs from the -1 that the query prints
// when it cannot ask the controller.
TEST_F(AServiceOnABrEdrController, ReportsNoLe) { EXPECT_EQ(call({"btIsBLESupport"}), "0\n"); }

}  // namespace
}  // namespace emd::test
