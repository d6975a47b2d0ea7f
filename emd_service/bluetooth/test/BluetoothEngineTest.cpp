// The Bluetooth test engine against scripted test-link libraries: the exact
// bytes written, the reads made, the results and the log lines. The engine's
// texts are fixed, typos included; these tests pin them.
#include <algorithm>
#include <climits>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestEngine.h"
#include "FakeEmBt.h"
#include "HciCommands.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace emd::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fake = fake_em_bt;
namespace hci = bt_engine::hci;
using Bytes = std::vector<uint8_t>;

// The expected log lines built by the helpers below carry this tag, so an engine line logged under
// another tag would fail the whole-log comparisons.
constexpr char kTag[] = "EM/HIDL/BT";

// Splits on whitespace and reads each token as base 16, so upper and lower case both work and an
// empty text gives an empty vector. The spaces matter: "0103" would be one token, 0x103, and the
// cast would keep only 0x03.
Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    for (std::string byte; in >> byte;) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

LogLine debug(const std::string& m) { return {ANDROID_LOG_DEBUG, kTag, m}; }
LogLine error(const std::string& m) { return {ANDROID_LOG_ERROR, kTag, m}; }
LogLine info(const std::string& m) { return {ANDROID_LOG_INFO, kTag, m}; }

// The lines of a byte dump in one of the engine's formats.
std::vector<LogLine> byteLines(int priority, const Bytes& bytes, const char* suffix) {
    std::vector<LogLine> lines;
    // One log line for each byte, in order. The suffix is the only thing that separates the dump
    // formats: four spaces in the LE probe, none in the raw command.
    for (uint8_t b : bytes) {
        char text[8];
        snprintf(text, sizeof(text), "%02x", b);
        lines.push_back({priority, kTag, std::string(text) + suffix});
    }
    return lines;
}

// Joins the groups in the order given, so a test can write the expected log as single lines with
// byte dumps between them and compare it with the whole capture in one step.
std::vector<LogLine> concat(std::initializer_list<std::vector<LogLine>> parts) {
    std::vector<LogLine> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A Command Complete event for opcode with status and return parameters.
Bytes commandComplete(uint16_t opcode, uint8_t status, const Bytes& parameters = {}) {
    // The vector starts zeroed and is sized for the fixed part plus the return parameters: 7 bytes
    // with none, 14 with seven, 71 with sixty-four. The receiver test depends on the 14-byte size,
    // so a change to this sum changes which events trigger a second read.
    Bytes event(hci::kCompleteReturnParametersIndex + parameters.size());
    event[0] = hci::kEventPacket;
    event[hci::kEventCodeIndex] = hci::kCommandCompleteEvent;
    // The length byte counts what follows the three header bytes, not the whole packet, so a
    // 7-byte event carries 4 here. The cast keeps one byte, which is enough for the 64 parameters
    // used at most in these tests.
    event[hci::kEventLengthIndex] = static_cast<uint8_t>(hci::kCompleteFixedParameters + parameters.size());
    event[hci::kCompleteNumCommandsIndex] = 0x01;
    // HCI sends the opcode low byte first: 0xfc0d goes out as 0d fc.
    event[hci::kCompleteOpcodeIndex] = static_cast<uint8_t>(opcode & 0xff);
    event[hci::kCompleteOpcodeIndex + 1] = static_cast<uint8_t>(opcode >> 8);
    event[hci::kCompleteStatusIndex] = status;
    std::copy(parameters.begin(), parameters.end(), event.begin() + hci::kCompleteReturnParametersIndex);
    return event;
}

// The result of an operation as text: its int, or its values.
std::string text(int result) { return std::to_string(result); }
template <typename T>
std::string text(const std::vector<T>& values) { return values.empty() ? "none" : std::to_string(values.size()) + " values"; }

// The fake library is driven through free functions, so its state outlives a test and has to be
// reset before each one. The log capture is a member, and GoogleTest builds a new fixture object
// for every test, so it starts afresh without help.
class TheEngine : public ::testing::Test {
  protected:
    void SetUp() override { fake::reset(); }
    LogCapture mLog;
};

// ---- Golden bytes of the command builders ----

TEST(TheCommandBuilders, BuildTheirExactBytes) {
    // A transmitter packet with a different value in nearly every field, so that swapped fields
    // show up. After the four header bytes, the scenario 04, hopping 01 and channel 27 (39
    // decimal) stand together, then the packet type 04 and the data length 1B 00, low byte first.
    hci::TestControl tx;
    tx.scenario = 0x04;
    tx.hopping = 0x01;
    tx.txFrequency = 39;
    tx.packetType = 0x04;
    tx.dataLength = 27;
    // The receiver packet fills the fields the transmitter packet leaves alone. Its channel 2C
    // lands one byte after the transmit channel's place, and the address goes out as 11 22 33 44,
    // most significant byte first, unlike the data length.
    hci::TestControl rx;
    rx.pattern = 0x09;
    rx.scenario = hci::kScenarioRxTest;
    rx.rxFrequency = 0x2c;
    rx.packetType = 0x2f;
    rx.address = 0x11223344;
    // Only the scenario is set, so this packet also pins the defaults of the structure: the 01
    // before the packet type and the 02 00 01 after the data length appear without being asked
    // for.
    hci::TestControl end;
    end.scenario = hci::kScenarioExitTestMode;
    const std::pair<hci::Packet, std::string> golden[] = {
        {hci::readLocalSupportedFeatures(), "01 03 10 00"},
        {hci::readLocalSupportedCommands(), "01 02 10 00"},
        {hci::enableDeviceUnderTestMode(), "01 03 18 00"},
        {hci::writeScanEnable(hci::kInquiryAndPageScan), "01 1A 0C 01 03"},
        {hci::setEventFilterAutoAcceptAll(), "01 05 0C 03 02 00 02"},
        {hci::vendorPower(9), "01 79 FC 06 09 80 00 06 05 09"},
        {hci::vendorHoppingPreface(0), "01 90 FD 01 00"},
        {hci::vendorAntenna(1), "01 94 FD 02 01 01"},
        {hci::vendorTestControl(tx), "01 0D FC 17 00 00 04 01 27 00 00 01 04 1B 00 02 00 01 00 00 00 00 00 00 00 00 00"},
        {hci::vendorTestControl(rx), "01 0D FC 17 00 09 0B 00 00 2C 00 01 2F 00 00 02 00 01 00 00 00 11 22 33 44 00 00"},
        {hci::vendorTestControl(end), "01 0D FC 17 00 00 FF 00 00 00 00 01 00 00 00 02 00 01 00 00 00 00 00 00 00 00 00"},
    };
    // Comparing whole packets also catches a wrong length byte or a missing trailing zero. The hex
    // text is streamed so that a failure names the packet concerned.
    for (const auto& [packet, bytes] : golden) EXPECT_EQ(packet, hex(bytes)) << bytes;
}

// ---- Test control ----

struct ControlCase {
    std::function<int()> call;
    int result;
    // The recorded call with its arguments in one string, so a swapped port and speed would fail
    // as surely as a missing call.
    std::vector<std::string> libraryCalls;
    std::vector<LogLine> log;
};

TEST_F(TheEngine, ForwardsTheControlOperationsToTheLibraries) {
    // The relayer gets -1 and 0 to show that the engine passes port and speed on without judging
    // them. The combo query has empty lists: it answers 1 without touching a library or writing to
    // the log.
    const ControlCase cases[] = {
        {[] { return bt_engine::startBtRelayer(-1, 0); }, 0, {"relayer_start -1 0"},
         {info("enter startBtRelayer port =-1 speed =0\n")}},
        {[] { return bt_engine::stopBtRelayer(); }, 0, {"relayer_exit"}, {info("enter stopBtRelayer\n")}},
        {[] { return bt_engine::init(); }, 0, {"init"}, {error("Enter BtTest_Init\n")}},
        {[] { return bt_engine::uninit(); }, 0, {"deinit"}, {error("Enter BtTest_UnInit\n")}},
        {[] { return bt_engine::pollingStart(); }, 1, {"polling_start"}, {info("enter pollingStart\n")}},
        {[] { return bt_engine::pollingStop(); }, 1, {"polling_stop"}, {info("enter pollingStop\n")}},
        {[] { return bt_engine::isComboSupport(); }, 1, {}, {}},
    };
    for (const ControlCase& c : cases) {
        // Both the calls and the log are compared as complete lists, so anything left from the
        // previous case would make the next one fail.
        fake::reset();
        mLog.clear();
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(fake::calls(), c.libraryCalls);
        EXPECT_EQ(mLog.lines(), c.log);
    }
    // The libraries report failure as false, and the engine has to turn that into -1 for its
    // callers.
    fake::setRelayerStartResult(false);
    EXPECT_EQ(bt_engine::startBtRelayer(4000, 115200), -1);
    fake::setInitResult(false);
    EXPECT_EQ(bt_engine::init(), -1);
}

// ---- Capability probes ----

TEST_F(TheEngine, ProbesLeSupportFromFeatureByte4Bit6Only) {
    // The return parameters begin at byte 7, so feature byte 4 is byte 11 of the event, and bit 6
    // is 0x40. The other feature bytes hold ff or 00 against that bit, so a probe looking at the
    // wrong byte gives the wrong answer in at least one case.
    const Bytes supported = hex("04 0e 0c 01 03 10 0c ff ff ff ff 40 00 00 00");  // status 0x0c is not judged
    const std::pair<Bytes, int> cases[] = {
        {supported, 1},
        {hex("04 0e 0c 01 03 10 00 ff ff ff ff bf ff ff ff"), 0},
        {hex("04 0e 0c 01 03 10 00 ff ff ff ff"), 0},  // 11 bytes: byte 11 is past the event
        {hex("04 0e 0c 01 03 10 00 00 00 00 00 40"), 1},
        {{}, 0},
    };
    for (const auto& [event, expected] : cases) {
        fake::reset();
        fake::queueRead(event);
        EXPECT_EQ(bt_engine::isBLESupport(), expected) << ::testing::PrintToString(event);
        EXPECT_THAT(fake::writes(), ElementsAre(hex("01 03 10 00")));
    }
}

TEST_F(TheEngine, LogsALeProbeWithItsDumps) {
    const Bytes event = hex("04 0e 0c 01 03 10 00 00 00 00 00 40");
    fake::queueRead(event);
    EXPECT_EQ(bt_engine::isBLESupport(), 1);
    // The command is dumped at debug priority and the event at error priority, both with four
    // spaces after each byte. The complete list is compared, so an extra line or a changed order
    // fails too.
    EXPECT_EQ(mLog.lines(), concat({{debug("Enter isBLESupport()...\n"), debug("EM_BT_write:")},
                                    byteLines(ANDROID_LOG_DEBUG, hex("01 03 10 00"), "    "),
                                    {error("EM_BT_read: event length = 12")},
                                    byteLines(ANDROID_LOG_ERROR, event, "    "),
                                    {debug("Leave isBLESupport()...\n")}}));
    mLog.clear();
    // An empty event takes the normal way out and still logs the ordinary closing line, not one of
    // the failure lines.
    fake::queueRead({});
    EXPECT_EQ(bt_engine::isBLESupport(), 0);
    EXPECT_EQ(mLog.lines().back(), debug("Leave isBLESupport()...\n"));
}

// A Read Local Supported Commands event of the given size with octets 35 and 36.
Bytes supportedCommands(size_t size, uint8_t status, uint8_t octet35, uint8_t octet36) {
    // With 64 octets of return parameters starting at byte 7, octet 35 is byte 42 and octet 36 is
    // byte 43, and the full event has 71 bytes.
    Bytes event = commandComplete(hci::kReadLocalSupportedCommands, status, Bytes(64, 0));
    event[42] = octet35;
    event[43] = octet36;
    // Cutting comes after the octets are stored, so that even a size of 36 writes within the
    // vector. A size of 43 keeps octet 35 and loses octet 36.
    event.resize(size);
    return event;
}

TEST_F(TheEngine, ProbesEnhancedLeTestsFromTheSupportedCommandsBits) {
    struct Case {
        Bytes event;
        int expected;
        const char* flagLine;  // null when the flags are not logged
    };
    // Reception is bit 7 of octet 35 (0x80) and transmission is bit 0 of octet 36 (0x01); 0x7f and
    // 0xfe set every other bit and must give 0. Both are needed for the answer 1. An event of 37
    // bytes is the shortest whose flags are logged; at 36 bytes, or with a status other than 0,
    // the probe stops before them.
    const Case cases[] = {
        {supportedCommands(71, 0, 0x80, 0x01), 1, "isRecSupport:1   isTransSupport: 1"},
        {supportedCommands(71, 0, 0x80, 0x00), 0, "isRecSupport:1   isTransSupport: 0"},
        {supportedCommands(71, 0, 0x7f, 0xfe), 0, "isRecSupport:0   isTransSupport: 0"},
        {supportedCommands(43, 0, 0x80, 0x01), 0, "isRecSupport:1   isTransSupport: 0"},  // byte 43 past the event
        {supportedCommands(37, 0, 0xff, 0xff), 0, "isRecSupport:0   isTransSupport: 0"},
        {supportedCommands(36, 0, 0xff, 0xff), 0, nullptr},
        {supportedCommands(71, 1, 0x80, 0x01), 0, nullptr},
        {{}, 0, nullptr},
    };
    for (const Case& c : cases) {
        fake::reset();
        mLog.clear();
        fake::queueRead(c.event);
        EXPECT_EQ(bt_engine::isBLEEnhancedSupport(), c.expected) << c.event.size();
        EXPECT_THAT(fake::writes(), ElementsAre(hex("01 02 10 00")));
        const std::vector<std::string> lines = mLog.messages(kTag);
        // Searching by prefix proves that no flag line of any value was written, which a search
        // for one exact line could not do in the cases with a null flag line.
        const bool flagsLogged = std::any_of(lines.begin(), lines.end(),
                                             [](const std::string& line) { return line.rfind("isRecSupport:", 0) == 0; });
        EXPECT_EQ(flagsLogged, c.flagLine != nullptr) << c.event.size();
        if (c.flagLine != nullptr) {
            EXPECT_TRUE(mLog.contains(debug(c.flagLine))) << c.event.size();
        }
    }
    // A bad status ends the probe with a line of its own. The indexes also pin that this probe
    // does not dump its command: the event length comes right after the entry line, and its bytes
    // are followed by three spaces instead of four.
    fake::reset();
    mLog.clear();
    fake::queueRead(supportedCommands(71, 1, 0, 0));
    bt_engine::isBLEEnhancedSupport();
    EXPECT_EQ(mLog.lines().back(), debug("Status error"));
    const std::vector<LogLine> lines = mLog.lines();
    EXPECT_EQ(lines[0], error("Enter BtTest_isBLEEnhancedSupport."));
    EXPECT_EQ(lines[1], error("EM_BT_read: event length = 71"));
    EXPECT_EQ(lines[2], debug("04   "));
}

// ---- RF tests ----

TEST_F(TheEngine, IgnoresAnUnknownTestKind) {
    // Kind 3 is the first past the known ones. The kind is logged in hexadecimal, so -1 appears as
    // ffffffff; the expected line is formatted the same way and fits well within the 64
    // characters.
    for (int kind : {3, -1}) {
        mLog.clear();
        EXPECT_EQ(bt_engine::doBtTest(kind, 0, 0, 0, 0, 0, 0), 0);
        char entry[64];
        snprintf(entry, sizeof(entry), "Enter BtTest_doBtTest(kind=%x)... \n", kind);
        EXPECT_THAT(mLog.lines(), ElementsAre(error(entry), error("Leave BtTest_doBtTest()...\n")));
    }
    // The fake is not reset inside the loop, so this one check covers both kinds.
    EXPECT_THAT(fake::writes(), IsEmpty());
}

TEST_F(TheEngine, RefusesTransmitterTestArgumentsOutOfRange) {
    // Each triple is arguments 1 to 3 with a single value just outside its range: scenario 5 or
    // -1, hopping -1, packet type 27 or -1. Hopping has no upper case here because values of 4 and
    // up are accepted and send the preface.
    const std::vector<std::vector<int>> invalid = {{5, 0, 0}, {-1, 0, 0}, {0, -1, 0}, {0, 0, 27}, {0, 0, -1}};
    for (const std::vector<int>& a : invalid) {
        mLog.clear();
        EXPECT_EQ(bt_engine::doBtTest(0, a[0], a[1], a[2], 0, 0, 0), -1);
        EXPECT_EQ(mLog.lines().back(), error("Leave process_txtest() due to parameters invalid...\n"));
    }
    EXPECT_THAT(fake::writes(), IsEmpty());
}

// The two 7-byte replies used below: a Command Status event, which has its status at byte 3, and a
// Command Complete event, which has it at byte 6. They must stay above the failure table, which
// copies them: objects in one source file are initialised from top to bottom.
const Bytes kStatus = hex("04 0f 04 00 01 0d fc");
const Bytes kComplete = commandComplete(hci::kVendorTestControl, 0);

TEST_F(TheEngine, SendsTheTransmitterTestAndReadsBothEvents) {
    // The Command Status event ends exactly at its own length, so the engine has to read again for
    // the Command Complete.
    fake::queueRead(kStatus);
    fake::queueRead(kComplete);
    // The scenario and packet type are indexes into the engine's tables, not wire values: scenario
    // index 3 becomes byte 04. Length 27 becomes 1B 00 and channel 39 becomes 27.
    EXPECT_EQ(bt_engine::doBtTest(0, 3, 1, 4, 27, 39, 0), 0);
    EXPECT_THAT(fake::writes(),
                ElementsAre(hex("01 0D FC 17 00 00 04 01 27 00 00 01 04 1B 00 02 00 01 00 00 00 00 00 00 00 00 00")));
    EXPECT_EQ(fake::readsMade(), 2);
    const std::vector<LogLine> lines = mLog.lines();
    EXPECT_EQ(lines.front(), error("Enter BtTest_doBtTest(kind=0)... \n"));
    EXPECT_EQ(lines[1], debug("EM_BT_write:"));
    EXPECT_EQ(lines[2], debug("01    "));
    EXPECT_TRUE(mLog.contains(error("EM_BT_read:length = 7")));
    EXPECT_EQ(lines.back(), error("Leave process_txtest()...\n"));
}

TEST_F(TheEngine, SkipsTheSecondReadWhenBothEventsCameTogether) {
    // The first event claims 4 parameter bytes, so it ends after 3 + 4 = 7 bytes. The buffer holds
    // 14, which means the second event has already arrived; another read would wait for something
    // that is not coming.
    Bytes both = kStatus;
    both.insert(both.end(), kComplete.begin(), kComplete.end());
    fake::queueRead(both);
    EXPECT_EQ(bt_engine::doBtTest(0, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(fake::readsMade(), 1);
    fake::reset();
    // An empty read holds no length byte to judge by, so the engine cannot tell that the second
    // event is there and goes on to read it.
    fake::queueRead({});
    fake::queueRead(kComplete);
    EXPECT_EQ(bt_engine::doBtTest(0, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(fake::readsMade(), 2) << "an empty first read is followed by a second";
}

TEST_F(TheEngine, PlacesEachTransmitterTestArgument) {
    struct Case {
        std::vector<int> args;  // arguments 1 to 5
        std::vector<Bytes> writes;
    };
    // The last 12 of the 27 packet bytes, which no argument of the transmitter test changes. Each
    // head below supplies the 15 bytes before them.
    const Bytes tail = hex("02 00 01 00 00 00 00 00 00 00 00 00");
    auto test = [&](const std::string& head) {
        Bytes b = hex(head);
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // The values that do not fit are cut: length 0x12345 keeps 0x2345 and goes out as 45 23, and
    // channel 0x1ff keeps FF. A hopping selector of 4 or more sends a preface first with the
    // selector less 4, so 7 gives 03, and 260 gives 256, whose low byte is 00. The main packet
    // then carries hopping byte 01.
    const Case cases[] = {
        {{0, 0, 26, 0x12345, 0x1ff}, {test("01 0D FC 17 00 00 01 00 FF 00 00 01 3D 45 23")}},
        {{4, 3, 0, 0, 0}, {test("01 0D FC 17 00 00 09 05 00 00 00 01 00 00 00")}},
        {{0, 4, 0, 0, 0}, {hex("01 90 FD 01 00"), test("01 0D FC 17 00 00 01 01 00 00 00 01 00 00 00")}},
        {{0, 7, 0, 0, 0}, {hex("01 90 FD 01 03"), test("01 0D FC 17 00 00 01 01 00 00 00 01 00 00 00")}},
        {{0, 260, 0, 0, 0}, {hex("01 90 FD 01 00"), test("01 0D FC 17 00 00 01 01 00 00 00 01 00 00 00")}},
    };
    for (const Case& c : cases) {
        fake::reset();
        // Three replies cover the longest case: one for the preface and two for the test itself,
        // since a lone 7-byte event leads to a second read.
        for (int i = 0; i < 3; ++i) fake::queueRead(kComplete);
        EXPECT_EQ(bt_engine::doBtTest(0, c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], 0), 0);
        EXPECT_EQ(fake::writes(), c.writes) << ::testing::PrintToString(c.args);
    }
}

TEST_F(TheEngine, SetsUpDeviceUnderTestModeWithOrWithoutThePowerCommand) {
    // The three commands that every mode test sends, in this order; the power command, when there
    // is one, goes before them.
    const Bytes dut = hex("01 03 18 00"), scan = hex("01 1A 0C 01 03"), filter = hex("01 05 0C 03 02 00 02");
    // Only -1 leaves the power command out. Levels 0 to 9 are sent as they are, and 12 and -2 both
    // fall back to 7. The level appears twice in the packet, so the two copies have to change
    // together.
    const std::pair<int, std::vector<Bytes>> cases[] = {
        {-1, {dut, scan, filter}},
        {9, {hex("01 79 FC 06 09 80 00 06 05 09"), dut, scan, filter}},
        {0, {hex("01 79 FC 06 00 80 00 06 05 00"), dut, scan, filter}},
        {12, {hex("01 79 FC 06 07 80 00 06 05 07"), dut, scan, filter}},
        {-2, {hex("01 79 FC 06 07 80 00 06 05 07"), dut, scan, filter}},
    };
    for (const auto& [power, writes] : cases) {
        fake::reset();
        // One reply for each command, four when the power command is sent.
        for (int i = 0; i < 4; ++i) fake::queueRead(kComplete);
        EXPECT_EQ(bt_engine::doBtTest(1, power, 0, 0, 0, 0, 0), 0);
        EXPECT_EQ(fake::writes(), writes) << power;
    }
    // The log is not cleared between the cases, so the closing line belongs to the last one, while
    // the power lines may come from any run that sent the command. The log shows the level as
    // requested, -2, and not the 7 that was sent.
    EXPECT_EQ(mLog.lines().back(), error("Leave process_modetest()...\n"));
    EXPECT_TRUE(mLog.contains(debug("Power val -2:")));
    EXPECT_TRUE(mLog.contains(error("Power EM_BT_read:")));
}

TEST_F(TheEngine, SwitchesTheAntennaAndChecksTheReplyOnlyWhenAsked) {
    struct Case {
        int antenna, readBack;
        std::vector<Bytes> reads;
        int expected;
        Bytes written;
    };
    // The reply value is byte 8, so an event needs at least 9 bytes: those of 7 and 8 bytes fail
    // although their status is 0. A value of 0 means success and 2 means failure. Without the
    // read-back the queue stays empty, so a read made by mistake would fail the operation.
    const Case cases[] = {
        {1, 0, {}, 0, hex("01 94 FD 02 01 01")},
        {2, 0, {}, 0, hex("01 94 FD 02 01 00")},
        {1, 1, {hex("04 0e 05 01 94 fd 00")}, -1, hex("01 94 FD 02 01 01")},  // 7 bytes
        {1, 1, {hex("04 0e 05 01 94 fd 00 01")}, -1, hex("01 94 FD 02 01 01")},  // 8 bytes
        {1, 1, {hex("04 0e 06 01 94 fd 00 01 00")}, 0, hex("01 94 FD 02 01 01")},
        {1, 1, {hex("04 0e 06 01 94 fd 00 01 02")}, -1, hex("01 94 FD 02 01 01")},
        {1, 1, {{}}, -1, hex("01 94 FD 02 01 01")},
    };
    for (const Case& c : cases) {
        fake::reset();
        for (const Bytes& read : c.reads) fake::queueRead(read);
        EXPECT_EQ(bt_engine::doBtTest(2, c.antenna, c.readBack, 0, 0, 0, 0), c.expected);
        EXPECT_THAT(fake::writes(), ElementsAre(c.written));
        EXPECT_EQ(fake::readsMade(), c.readBack == 1 ? 1 : 0);
    }
    fake::reset();
    mLog.clear();
    fake::queueRead(hex("04 0e 06 01 94 fd 00 01 00"));
    bt_engine::doBtTest(2, 1, 1, 0, 0, 0, 0);
    // On success the dump of the event is the last thing logged, here its final byte 00; this
    // operation writes no closing line.
    EXPECT_EQ(mLog.lines().back(), debug("00   "));
}

// ---- Raw commands and the receiver test ----

TEST_F(TheEngine, RunsARawCommandAndReturnsTheWholeEvent) {
    const Bytes event = hex("04 0e 04 01 03 0c 00");
    fake::queueRead(event);
    EXPECT_EQ(bt_engine::hciCommandRun(hex("01 03 0c 00")), event);
    EXPECT_THAT(fake::writes(), ElementsAre(hex("01 03 0c 00")));
    // This dump differs from the probes' dumps: both directions are at debug priority, nothing
    // follows the bytes, and the length line has two spaces after the colon.
    EXPECT_EQ(mLog.lines(), concat({{debug("Enter BtTest_HCICommandRun()...\n"), debug("EM_BT_write:")},
                                    byteLines(ANDROID_LOG_DEBUG, hex("01 03 0c 00"), ""),
                                    {debug("EM_BT_read:  event length = 7")},
                                    byteLines(ANDROID_LOG_DEBUG, event, "")}));
}

TEST_F(TheEngine, ReturnsNothingForAnEmptyOrFailedRawCommand) {
    // An empty command is refused before the entry line is written, with an error text of its own.
    EXPECT_THAT(bt_engine::hciCommandRun({}), IsEmpty());
    EXPECT_THAT(mLog.lines(), ElementsAre(error("Error retrieving source of EM paramters")));
    EXPECT_THAT(fake::writes(), IsEmpty());

    // The caller gets an empty vector both for an event of no bytes and for a failed read, so the
    // result alone cannot tell them apart.
    fake::queueRead({});
    EXPECT_THAT(bt_engine::hciCommandRun(hex("01 03 0c 00")), IsEmpty()) << "a read of length 0";
}

// The largest HCI command packet: indicator, opcode, length and 255 parameter bytes.
Bytes largestCommand() {
    // The fourth byte, 0xff, promises 255 parameters, and 4 + 255 = 259 makes the framing whole.
    // Changing the size without that byte gives a packet the engine refuses.
    Bytes command = {0x01, 0x01, 0xfc, 0xff};
    command.resize(259, 0xa5);
    return command;
}

TEST_F(TheEngine, NeverUsesMoreThanItsEventBufferWhateverTheLibraryReports) {
    // The library claims 100000 bytes while 512 were supplied. The engine must limit the reported
    // length to its 512-byte buffer before it logs or copies, or it would read past the end.
    fake::queueReadReporting(Bytes(512, 0xee), 100000);
    const Bytes result = bt_engine::hciCommandRun(largestCommand());
    EXPECT_EQ(result, Bytes(512, 0xee));
    EXPECT_EQ(fake::writes().at(0).size(), 259u);
    EXPECT_TRUE(mLog.contains(debug("EM_BT_read:  event length = 512")));
}

TEST_F(TheEngine, SendsAWhollyFramedRawCommandAsGiven) {
    // The largest packet, one without parameters and one with two: in each the length byte agrees
    // with the bytes that follow, and the command must reach the link unchanged.
    for (const Bytes& command : {largestCommand(), hex("01 03 0c 00"), hex("01 0c 20 02 01 00")}) {
        fake::reset();
        fake::queueRead(kComplete);
        EXPECT_EQ(bt_engine::hciCommandRun(command), kComplete) << command.size();
        EXPECT_THAT(fake::writes(), ElementsAre(command));
    }
}

// A command whose framing is not whole would make the controller take the
// next commands' bytes as the rest of it: refused like an oversized one.
TEST_F(TheEngine, RefusesARawCommandWhoseFramingIsNotWholeWithOneLineAndNothingSent) {
    // The length byte now promises 254 parameters while 255 follow, so a single surplus byte is
    // enough for a refusal, even in a packet of permitted size.
    Bytes oneParameterShort = largestCommand();
    oneParameterShort[3] = 0xfe;
    // The cases also fix the order of the checks. The indicator comes first: a lone 02 is reported
    // for its indicator and not for being short, whereas a lone 01 is reported as shorter than the
    // header.
    const std::pair<Bytes, std::string> cases[] = {
        {hex("01"), "a command of 1 bytes is shorter than the HCI command header (4 bytes)"},
        {hex("01 03 0c"), "a command of 3 bytes is shorter than the HCI command header (4 bytes)"},
        {hex("01 03 0c ff"), "a command of 4 bytes promises 255 parameter bytes where 0 follow"},
        {hex("01 03 0c 00 00"), "a command of 5 bytes promises 0 parameter bytes where 1 follow"},
        {oneParameterShort, "a command of 259 bytes promises 254 parameter bytes where 255 follow"},
        {hex("04 0e 04 01 03 0c 00"), "a command of 7 bytes begins with 04, not the command indicator 01"},
        {Bytes(259, 0x00), "a command of 259 bytes begins with 00, not the command indicator 01"},
        {hex("02"), "a command of 1 bytes begins with 02, not the command indicator 01"},
    };
    for (const auto& [command, fault] : cases) {
        mLog.clear();
        // A reply is ready, so a command sent by mistake would succeed and be seen in the result
        // and the counts, instead of being hidden behind a failed read.
        fake::queueRead(kComplete);
        EXPECT_THAT(bt_engine::hciCommandRun(command), IsEmpty()) << fault;
        EXPECT_THAT(mLog.lines(), ElementsAre(error("Leave BtTest_HCICommandRun(): " + fault + ", nothing sent")));
    }
    EXPECT_THAT(fake::writes(), IsEmpty());
    EXPECT_EQ(fake::readsMade(), 0);
}

TEST_F(TheEngine, RefusesARawCommandLongerThanAnyHciCommandWithOneLineAndNothingSent) {
    // 260 is the first size past the limit. Its framing is wrong as well, with 255 bytes promised
    // and 256 following, so the expected line shows that the size is checked before the framing.
    for (const size_t size : {size_t{260}, size_t{4096}, size_t{1} << 20}) {
        mLog.clear();
        Bytes command = largestCommand();
        command.resize(size, 0x5a);
        fake::queueRead(kComplete);
        EXPECT_THAT(bt_engine::hciCommandRun(command), IsEmpty()) << size;
        EXPECT_THAT(mLog.lines(), ElementsAre(error("Leave BtTest_HCICommandRun(): a command of " + std::to_string(size) +
                                                    " bytes is longer than the largest HCI command packet (259 bytes), "
                                                    "nothing sent")));
    }
    EXPECT_THAT(fake::writes(), IsEmpty());
    EXPECT_EQ(fake::readsMade(), 0);
}

// Bad arguments are answered without waiting for the link, which another
// operation may hold for as long as its reads take.
TEST_F(TheEngine, AnswersBadArgumentsAtOnceWhileAnotherOperationHoldsTheLink) {
    // The holder's read is made to wait, and its reply is queued so that it can finish once
    // released. A waiting read shows that the holder has written its command and has the link;
    // starting the refusals earlier would prove nothing.
    fake::holdReads();
    fake::queueRead(kComplete);
    std::thread holder([] { bt_engine::hciCommandRun(hex("01 03 0c 00")); });
    ASSERT_TRUE(waitUntil([] { return fake::readsWaiting() == 1; }));
    // The answers differ by operation: -1 for the RF tests, 0 for an unknown kind and for the
    // receiver test, and an empty vector for raw commands.
    const std::function<bool()> refusals[] = {
        [] { return bt_engine::doBtTest(0, 5, 0, 0, 0, 0, 0) == -1; },
        [] { return bt_engine::doBtTest(0, 0, 0, 27, 0, 0, 0) == -1; },
        [] { return bt_engine::doBtTest(3, 0, 0, 0, 0, 0, 0) == 0; },
        [] { return bt_engine::startNoSigRxTest(0, 12, 0, 0) == 0; },
        [] { return bt_engine::hciCommandRun({}).empty(); },
        [] { return bt_engine::hciCommandRun(Bytes(4096, 0x01)).empty(); },
        [] { return bt_engine::hciCommandRun(hex("01")).empty(); },
        [] { return bt_engine::hciCommandRun(hex("01 03 0c ff")).empty(); },
    };
    for (size_t i = 0; i < std::size(refusals); ++i) {
        // Each call runs on its own thread so that the wait for it can be limited; called
        // directly, one that blocked on the link would hang the test.
        std::future<bool> answer = std::async(std::launch::async, refusals[i]);
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "refusal " << i << " waited for the link";
        // If the call is stuck behind the holder, the reads are let go so that get() can return
        // and the test reports a failure instead of hanging.
        if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) fake::releaseReads();
        EXPECT_TRUE(answer.get()) << "refusal " << i;
    }
    // The reads must be released before the join, because the holder is still waiting in its own.
    fake::releaseReads();
    holder.join();
    EXPECT_THAT(fake::writes(), ElementsAre(hex("01 03 0c 00")));
}

// Operations queued behind one that holds the link (its controller stalled)
// wait no longer than the library's time-out, then answer their failure
// value: queued calls cannot hold their callers for the whole queue.
TEST_F(TheEngine, AnswersTheFailureValueOfAnOperationThatCannotHaveTheLinkWithinTheLinkTimeOut) {
    struct Queued {
        const char* name;
        std::function<std::string()> call;
        std::string result;
    };
    // The failure value belongs to each operation: the enhanced LE probe and the receiver-test
    // start answer 0 where the others with an int answer -1, and those that return vectors give
    // none. The names are the ones the engine puts in its log line, which do not always match the
    // function called.
    const Queued queued[] = {
        {"BtTest_Init()", [] { return text(bt_engine::init()); }, "-1"},
        {"isBLESupport()", [] { return text(bt_engine::isBLESupport()); }, "-1"},
        {"BtTest_isBLEEnhancedSupport()", [] { return text(bt_engine::isBLEEnhancedSupport()); }, "0"},
        {"process_txtest()", [] { return text(bt_engine::doBtTest(0, 0, 0, 0, 0, 0, 0)); }, "-1"},
        {"process_modetest()", [] { return text(bt_engine::doBtTest(1, -1, 0, 0, 0, 0, 0)); }, "-1"},
        {"switchAnt()", [] { return text(bt_engine::doBtTest(2, 1, 1, 0, 0, 0, 0)); }, "-1"},
        {"BtTest_HCICommandRun()", [] { return text(bt_engine::hciCommandRun(hex("01 03 0c 00"))); }, "none"},
        {"BtTest_NoSigRxTest()", [] { return text(bt_engine::startNoSigRxTest(0, 0, 0, 0)); }, "0"},
        {"BtTest_EndNoSigRxTest()", [] { return text(bt_engine::endNoSigRxTest()); }, "none"},
    };
    constexpr int kTimeoutMs = 100;
    fake::setTimeoutMs(kTimeoutMs);
    fake::holdReads();
    fake::queueRead(kComplete);
    std::thread holder([] { bt_engine::hciCommandRun(hex("01 03 0c 00")); });
    ASSERT_TRUE(waitUntil([] { return fake::readsWaiting() == 1; }));
    for (const Queued& q : queued) {
        mLog.clear();
        // The clock starts before the call is launched, so the time measured includes the whole
        // wait. The lower bound below shows that the engine really waited its 100 ms and did not
        // give up at once.
        const auto start = std::chrono::steady_clock::now();
        std::future<std::string> answer = std::async(std::launch::async, q.call);
        const bool inTime = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        EXPECT_TRUE(inTime) << q.name << " waited for the link past its time-out";
        if (!inTime) fake::releaseReads();
        const std::string result = answer.get();
        // Once the reads have been released the call may have gained the link, so its result and
        // log line no longer say anything about the time-out.
        if (!inTime) continue;
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeoutMs)) << q.name;
        EXPECT_EQ(result, q.result) << q.name;
        EXPECT_EQ(mLog.lines().back(), error(std::string("Leave ") + q.name + ": another operation held the test link for " +
                                             std::to_string(kTimeoutMs) + " ms; nothing was sent"));
    }
    fake::releaseReads();
    holder.join();
    EXPECT_THAT(fake::writes(), ElementsAre(hex("01 03 0c 00"))) << "only the holder's command went out";
    // Initialising goes through the library and not through a packet, so the list of writes would
    // not reveal it; the list of calls does.
    EXPECT_THAT(fake::calls(), IsEmpty()) << "no init behind the holder";
}

TEST_F(TheEngine, StartsTheReceiverTestWithItsArguments) {
    fake::queueRead(hex("04 0f 04 00 01 0d fc"));
    // Pattern index 4 becomes 09 and packet-type index 11 becomes 2F. Channel 300 is 0x12c, of
    // which the low byte 2C is sent.
    EXPECT_EQ(bt_engine::startNoSigRxTest(4, 11, 300, 0x11223344), 1);
    EXPECT_THAT(fake::writes(),
                ElementsAre(hex("01 0D FC 17 00 09 0B 00 00 2C 00 01 2F 00 00 02 00 01 00 00 00 11 22 33 44 00 00")));
    EXPECT_EQ(fake::readsMade(), 1);
    EXPECT_EQ(mLog.lines()[0], error("Enter BtTest_NoSigRxTest."));
}

TEST_F(TheEngine, RefusesReceiverTestArgumentsOutOfRange) {
    // The first value past each end of the two ranges, 0 to 4 and 0 to 11. The packet types stop
    // at 11 here, not at 26 as in the transmitter test. The refusal is the only line logged, since
    // it comes before the entry line.
    for (const auto& [pattern, type] : std::vector<std::pair<int, int>>{{5, 0}, {0, 12}, {0, -1}, {-1, 0}}) {
        mLog.clear();
        EXPECT_EQ(bt_engine::startNoSigRxTest(pattern, type, 0, 0), 0);
        EXPECT_THAT(mLog.lines(), ElementsAre(error("Leave BtTest_NoSigRxTest() due to parameters invalid...\n")));
    }
    EXPECT_THAT(fake::writes(), IsEmpty());
}

TEST_F(TheEngine, ReadsASecondEventOnlyAfterAFirstOf14Bytes) {
    const Bytes fourteen = commandComplete(hci::kVendorTestControl, 0, Bytes(7, 0));
    ASSERT_EQ(fourteen.size(), 14u);
    // Lengths on both sides of 14, and an empty event, lead to a single read. The events of 7 and
    // 15 bytes are filled with 04 and are not real replies, yet the start still answers 1: it does
    // not judge what they contain.
    const std::pair<Bytes, int> firstEvents[] = {{fourteen, 2}, {Bytes(7, 4), 1}, {Bytes(15, 4), 1}, {{}, 1}};
    for (const auto& [first, reads] : firstEvents) {
        fake::reset();
        fake::queueRead(first);
        // A second reply is queued in every case, so the number of reads shows the engine's choice
        // and not a lack of data.
        fake::queueRead(kComplete);
        EXPECT_EQ(bt_engine::startNoSigRxTest(0, 0, 0, 0), 1);
        EXPECT_EQ(fake::readsMade(), reads) << first.size();
    }
}

TEST_F(TheEngine, EndsTheReceiverTestAndScalesItsResults) {
    // 123456789 = 0x075BCD15, -15000 = 0xFFFFC568.
    const Bytes event = commandComplete(hci::kVendorTestControl, 0,
                                        hex("07 00 00 00 15 cd 5b 07 03 00 00 00 68 c5 ff ff"));
    fake::queueRead(event);
    EXPECT_THAT(bt_engine::endNoSigRxTest(), ElementsAre(7, 12345, 3, -1));
    EXPECT_THAT(fake::writes(),
                ElementsAre(hex("01 0D FC 17 00 00 FF 00 00 00 00 01 00 00 00 02 00 01 00 00 00 00 00 00 00 00 00")));
    EXPECT_EQ(mLog.lines().front(), error("Enter BtTest_EndNoSigRxTest."));
    EXPECT_EQ(mLog.lines().back(), error("Leave BtTest_EndNoSigRxTest."));

    fake::reset();
    // An event without return parameters still counts as success and gives four zeros, whereas a
    // failed write or read gives no values at all.
    fake::queueRead(hex("04 0e 04 01 0d fc 00"));
    EXPECT_THAT(bt_engine::endNoSigRxTest(), ElementsAre(0, 0, 0, 0)) << "bytes past a 7-byte event read as zero";
}

// ---- Event readers ----
// Each reader gets an event of exactly its length: nothing past it may be read.

TEST(TheEventReaders, TellASecondEventFromTheFirstEventsOwnLength) {
    const Bytes both = hex("04 0f 04 00 01 0d fc 04 0e 04 01 0d fc 00");
    // The first event ends at 3 + 4 = 7 bytes, so one byte more is enough to count as a second.
    // With 3 bytes the length can be read and the answer is no; with 2 the length byte itself is
    // missing, and the reader gives no answer instead of guessing.
    const std::pair<size_t, std::optional<bool>> cases[] = {
        {7, false}, {8, true}, {14, true}, {3, false}, {2, std::nullopt}, {0, std::nullopt}};
    for (const auto& [length, second] : cases) {
        const Bytes event(both.begin(), both.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(hci::holdsSecondEvent(event.data(), event.size()), second) << length;
    }
}

TEST(TheEventReaders, ReadTheAntennaReplyFromByte8Only) {
    // The reader hands back the value without judging it, so 1 is a valid reply here although the
    // antenna switch accepts only 0. The 8-byte event lacks just the byte wanted.
    const std::pair<Bytes, std::optional<uint8_t>> cases[] = {{hex("04 0e 06 01 94 fd 07 01 00"), 0},  // the status is not judged
                                                              {hex("04 0e 06 01 94 fd 00 01 01"), 1},
                                                              {hex("04 0e 05 01 94 fd 00 01"), std::nullopt},
                                                              {{}, std::nullopt}};
    for (const auto& [event, reply] : cases) {
        EXPECT_EQ(hci::antennaReply(event.data(), event.size()), reply) << ::testing::PrintToString(event);
    }
}

TEST(TheEventReaders, ScaleTheSecondAndFourthReceiverTestValuesTowardZero) {
    // The first and third values are extremes, -1 and INT32_MIN, and come back unchanged, which
    // shows that no scaling or sign error touches them.
    const Bytes event = commandComplete(hci::kVendorTestControl, 0, hex("ff ff ff ff 15 cd 5b 07 00 00 00 80 68 c5 ff ff"));
    EXPECT_THAT(hci::rxTestResults(event.data(), event.size()), ElementsAre(-1, 12345, INT32_MIN, -1));
    const Bytes short7 = hex("04 0e 04 01 0d fc 00");
    EXPECT_THAT(hci::rxTestResults(short7.data(), short7.size()), ElementsAre(0, 0, 0, 0));
    // Nine bytes hold only two of the first value's four, 34 12, so the value is 0x1234 with its
    // upper half taken as zero.
    const Bytes cutInTheFirstValue = hex("04 0e 06 01 0d fc 00 34 12");
    EXPECT_THAT(hci::rxTestResults(cutInTheFirstValue.data(), cutInTheFirstValue.size()), ElementsAre(0x1234, 0, 0, 0))
        << "bytes past the event count as zero";
}

TEST(TheEventReaders, ReadLeSupportAndTheEnhancedTestBitsOrSayTheEventIsTooShort) {
    const Bytes features = hex("04 0e 0c 01 03 10 00 00 00 00 00 40");
    // The same array is passed with two lengths. Byte 11 is there in memory both times, so the
    // second call can only give no answer if the reader goes by the length it was told.
    EXPECT_EQ(hci::leSupported(features.data(), 12), true);
    EXPECT_EQ(hci::leSupported(features.data(), 11), std::nullopt);
    const Bytes commands = supportedCommands(71, 0, 0x80, 0x00);
    const std::optional<hci::EnhancedLeTests> tests = hci::enhancedLeTests(commands.data(), commands.size());
    ASSERT_TRUE(tests.has_value());
    EXPECT_EQ(tests->status, 0);
    EXPECT_TRUE(tests->reception);
    EXPECT_FALSE(tests->transmission);
    // The reader reports a status of 1 together with the reception bit; refusing such an event is
    // left to the probe that calls it. A bit beyond the end counts as not supported.
    const Bytes upTo42 = supportedCommands(43, 0x01, 0x80, 0x01);
    const std::optional<hci::EnhancedLeTests> partial = hci::enhancedLeTests(upTo42.data(), upTo42.size());
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(partial->status, 0x01);
    EXPECT_TRUE(partial->reception);
    EXPECT_FALSE(partial->transmission) << "octet 36 lies past a 43-byte event";
    // Byte 36 has to be present for any answer: 36 bytes give none, even though the vector behind
    // the pointer has 71.
    EXPECT_EQ(hci::enhancedLeTests(commands.data(), 36), std::nullopt);
}

// ---- Failures, step by step ----

// Step N of an operation fails: a write (failingWrite = N among the writes)
// or the read after `goodReads` good ones. The operation answers `result`
// with `line` last, having written `writes` packets (the failed one
// included) and nothing after.
struct StepFailure {
    const char* step;
    std::function<std::string()> call;
    // Counted from 0 over the writes of the operation, so in a mode test with the power command 0
    // is the power write and 3 the filter write.
    int failingWrite;  // -1: a read fails
    // The replies that succeed before the failure. When a read is to fail, their number decides
    // which one, because the queue is then empty.
    std::vector<Bytes> goodReads;
    std::string result;
    const char* line;
    size_t writes;
};

// This and the callables below must stay above the table, which copies them during start-up.
// Placed after it they would still be empty when copied, and the calls would throw.
const Bytes kFourteen = commandComplete(hci::kVendorTestControl, 0, Bytes(7, 0));
const std::function<std::string()> kLeProbe = [] { return text(bt_engine::isBLESupport()); };
const std::function<std::string()> kEnhancedProbe = [] { return text(bt_engine::isBLEEnhancedSupport()); };
// Hopping selector 4 is the lowest that sends the preface, which adds a write and a read before
// the test packet.
const std::function<std::string()> kTxWithPreface = [] { return text(bt_engine::doBtTest(0, 0, 4, 0, 0, 0, 0)); };
const std::function<std::string()> kTx = [] { return text(bt_engine::doBtTest(0, 0, 0, 0, 0, 0, 0)); };
// Power level 5 sends the power command, so this run goes through all four pairs of write and
// read.
const std::function<std::string()> kModeTest = [] { return text(bt_engine::doBtTest(1, 5, 0, 0, 0, 0, 0)); };
// The read-back is switched on, as otherwise the operation would have no read that could fail.
const std::function<std::string()> kAntenna = [] { return text(bt_engine::doBtTest(2, 1, 1, 0, 0, 0, 0)); };
const std::function<std::string()> kRaw = [] { return text(bt_engine::hciCommandRun(hex("01 03 0c 00"))); };
const std::function<std::string()> kRxStart = [] { return text(bt_engine::startNoSigRxTest(0, 0, 0, 0)); };
const std::function<std::string()> kRxEnd = [] { return text(bt_engine::endNoSigRxTest()); };

// A failing read leaves the write before it counted: in the scan read two replies succeed and
// three packets have gone out. The second read of the transmitter test follows no new write, so
// its count stays at 1. The closing texts belong to the step, including their uneven spacing, and
// are compared exactly.
const StepFailure kStepFailures[] = {
    {"LE probe: write", kLeProbe, 0, {}, "-1", "Leave isBLESupport() due to EM_BT_write() failure...  (4) \n", 1},
    {"LE probe: read", kLeProbe, -1, {}, "-1", "Leave isBLESupport() due to EM_BT_read() fail...  (4)\n", 1},
    {"enhanced probe: write", kEnhancedProbe, 0, {}, "0", "EM_BT_write() failure\n", 1},
    {"enhanced probe: read", kEnhancedProbe, -1, {}, "0", "EM_BT_read() failure\n", 1},
    {"transmitter test: preface write", kTxWithPreface, 0, {}, "-1", "Leave process_txtest() due to EM_BT_write() failure...\n", 1},
    {"transmitter test: preface read", kTxWithPreface, -1, {}, "-1", "Leave process_txtest() due to EM_BT_read() failure...\n", 1},
    {"transmitter test: main write after the preface", kTxWithPreface, 1, {kComplete}, "-1",
     "Leave process_txtest() due to EM_BT_write() failure...\n", 2},
    {"transmitter test: main write", kTx, 0, {}, "-1", "Leave process_txtest() due to EM_BT_write() failure...\n", 1},
    {"transmitter test: first read", kTx, -1, {}, "-1", "Leave process_txtest() due to EM_BT_read() failure...\n", 1},
    {"transmitter test: second read", kTx, -1, {kStatus}, "-1", "Leave process_txtest() due to EM_BT_read() failure...\n", 1},
    {"mode test: power write", kModeTest, 0, {}, "-1", "Leave process_modetest() due to power_write EM_BT_write() failure... (3)\n", 1},
    {"mode test: power read", kModeTest, -1, {}, "-1", "Leave process_modetest() due to power_write EM_BT_read() failure. (3)\n", 1},
    {"mode test: DUT write", kModeTest, 1, {kComplete}, "-1", "Leave process_modetest() due to EM_BT_write() failure... (2)\n", 2},
    {"mode test: DUT read", kModeTest, -1, {kComplete}, "-1", "Leave process_modetest() due to EM_BT_read() failure... (2)\n", 2},
    {"mode test: scan write", kModeTest, 2, {kComplete, kComplete}, "-1",
     "Leave process_modetest() due to EM_BT_write() failure... (3)\n", 3},
    {"mode test: scan read", kModeTest, -1, {kComplete, kComplete}, "-1",
     "Leave process_modetest() due to EM_BT_read() failure. (3)\n", 3},
    {"mode test: filter write", kModeTest, 3, {kComplete, kComplete, kComplete}, "-1",
     "Leave process_modetest() due to EM_BT_write() failure...  (4) \n", 4},
    {"mode test: filter read", kModeTest, -1, {kComplete, kComplete, kComplete}, "-1",
     "Leave process_modetest() due to EM_BT_read() fail...  (4)\n", 4},
    {"antenna switch: write", kAntenna, 0, {}, "-1", "Leave switchAnt() due to EM_BT_write() failure...\n", 1},
    {"antenna switch: read-back", kAntenna, -1, {}, "-1", "EM_BT_read() failure\n", 1},
    {"raw command: write", kRaw, 0, {}, "none", "EM_BT_write call failed, Leave BtTest_HCICommandRun()...\n", 1},
    {"raw command: read", kRaw, -1, {}, "none", "EM_BT_read call failed, Leave BtTest_HCICommandRun()...\n", 1},
    {"receiver-test start: write", kRxStart, 0, {}, "0", "Leave BtTest_NoSigRxTest() due to EM_BT_write() failure...\n", 1},
    {"receiver-test start: first read", kRxStart, -1, {}, "0", "Leave BtTest_NoSigRxTest() due to EM_BT_read() failure...\n", 1},
    {"receiver-test start: second read after 14 bytes", kRxStart, -1, {kFourteen}, "0",
     "Leave BtTest_NoSigRxTest() due to EM_BT_read() failure...\n", 1},
    {"receiver-test end: write", kRxEnd, 0, {}, "none", "Leave BtTest_NoSigRxTest() due to EM_BT_write(2) failure...\n", 1},
    {"receiver-test end: read", kRxEnd, -1, {}, "none", "Leave BtTest_NoSigRxTest() due to EM_BT_read() failure...\n", 1},
};

class AFailingStep : public ::testing::TestWithParam<StepFailure> {
  protected:
    void SetUp() override { fake::reset(); }
    LogCapture mLog;
};

TEST_P(AFailingStep, EndsTheOperationWithItsOwnLineAndResultAndSendsNothingMore) {
    const StepFailure& c = GetParam();
    // The good replies go in first and nothing follows them, so the first read after them fails.
    for (const Bytes& read : c.goodReads) fake::queueRead(read);
    if (c.failingWrite >= 0) fake::failWritesFrom(c.failingWrite);  // otherwise the empty queue fails the next read
    EXPECT_EQ(c.call(), c.result);
    ASSERT_FALSE(mLog.lines().empty());
    EXPECT_EQ(mLog.lines().back(), error(c.line));
    EXPECT_EQ(fake::writes().size(), c.writes);
    // A failing write stops the operation before its read, so only the good replies were taken. A
    // failing read is itself counted, hence one more.
    EXPECT_EQ(fake::readsMade(), static_cast<int>(c.goodReads.size()) + (c.failingWrite >= 0 ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, AFailingStep, ::testing::ValuesIn(kStepFailures), [](const auto& info) {
    std::string name = info.param.step;
    // GoogleTest accepts only letters, digits and underscores in these names and needs them to be
    // unique, so two steps must not differ in punctuation alone. The cast is needed because
    // isalnum is undefined for negative values of char.
    for (char& ch : name) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

}  // namespace
}  // namespace emd::test
