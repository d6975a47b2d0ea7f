// The Bluetooth test engine's operations. Its log texts are fixed, typos
// included; tests pin them.
#define LOG_TAG "EM/HIDL/BT"

#include "TestEngine.h"

#include <cstdio>
#include <optional>
#include <string>

#include <bt_relayer.h>
#include <em_bt.h>
#include <log/log.h>

#include "HciCommands.h"
#include "LinkExchange.h"
#include "LinkNotes.h"
#include "LinkTurns.h"
#include "OperationSteps.h"

namespace bt_engine {
namespace {

// Carries out the test operations: most take a turn on the link, run their steps through exchange
// or readStep, and turn the event left in the buffer into a result. The turn is held in a local
// until the function returns, so every early return gives the link back and no other turn holder
// can read this operation's events. The relayer, polling and uninit calls take no turn. Failure
// values differ by operation (-1, 0 or an empty vector), so a caller must know which one it
// called.
constexpr int kMaxPowerLevel = 9;
constexpr uint8_t kDefaultPowerLevel = 7;
constexpr int kNoPowerCommand = -1;
constexpr int kFirstPreface = 4;  // hopping selectors from here on need the vendor preface
constexpr int kReadBackAntenna = 1;
constexpr int kAntennaOne = 1;
constexpr uint8_t kAntennaSwitched = 0x00;  // the antenna reply byte when the switch took
constexpr unsigned kRxStartEventLength = 14;  // a first event of this size is followed by another

// Sends an optional preface and then the test command. A result of 0 means that the writes and
// reads went through; the status inside the events is not examined here.
int process_txtest(int scenario, int hopping, int packetType, int dataLength, int channel) {
    // The scenario and packet type index tables further down, so both ends are checked. The
    // hopping selector needs only its lower end, because values from kFirstPreface up never reach
    // the table.
    if (scenario < 0 || hopping < 0 || scenario >= static_cast<int>(hci::kTestScenarios.size()) || packetType < 0 ||
        packetType >= static_cast<int>(hci::kTxPacketTypes.size())) {
        ALOGE("Leave process_txtest() due to parameters invalid...\n");
        return -1;
    }
    const auto linkUse = takeLink("process_txtest()");
    if (!linkUse) return -1;
    Event event;
    event.clear();
    uint8_t hoppingMode = 0;
    // Selector 5 sends the preface with 1 (5 - 4) and then uses the fixed mode
    // kHoppingAfterPreface; selector 2 sends no preface and takes entry 2 of the table.
    if (hopping >= kFirstPreface) {
        const hci::Packet preface = hci::vendorHoppingPreface(static_cast<uint8_t>(hopping - kFirstPreface));
        if (!exchange(steps::kTxCommand, preface, event)) return -1;
        hoppingMode = hci::kHoppingAfterPreface;
    } else {
        hoppingMode = hci::kHoppingModes[static_cast<size_t>(hopping)];
    }
    hci::TestControl control;
    control.scenario = hci::kTestScenarios[static_cast<size_t>(scenario)];
    control.hopping = hoppingMode;
    control.txFrequency = static_cast<uint8_t>(channel);
    control.packetType = hci::kTxPacketTypes[static_cast<size_t>(packetType)];
    control.dataLength = static_cast<uint16_t>(dataLength);
    // When holdsSecondEvent gives no answer, that counts as no second event and one more read
    // follows; if that read fails, so does the operation.
    if (!exchange(steps::kTxCommand, hci::vendorTestControl(control), event)) return -1;
    // Command Status then Command Complete: the second may have come with the first.
    if (!hci::holdsSecondEvent(event.bytes, event.length).value_or(false) &&
        !readStep(steps::kTxSecondRead, event)) {
        return -1;
    }
    ALOGE("Leave process_txtest()...\n");
    return 0;
}

// Runs up to four steps on one event buffer, in a fixed order with the optional power command
// first, and stops at the first that fails.
int process_modetest(int power) {
    ALOGE("Enter process_modetest()...\n");
    const auto linkUse = takeLink("process_modetest()");
    if (!linkUse) return -1;
    Event event;
    event.clear();
    ALOGD("Power val %d:", power);
    if (power != kNoPowerCommand) {
        // Power 5 is sent as 5, while 12 or -2 falls back to 7. Only -1 skips the command, and it
        // has been ruled out above.
        const uint8_t level = power >= 0 && power <= kMaxPowerLevel ? static_cast<uint8_t>(power) : kDefaultPowerLevel;
        if (!exchange(steps::kModePower, hci::vendorPower(level), event)) return -1;
    }
    // The || chain stops at the first failure, so a later command is not sent unless the earlier
    // ones were written and their events read.
    if (!exchange(steps::kModeDut, hci::enableDeviceUnderTestMode(), event) ||
        !exchange(steps::kModeScan, hci::writeScanEnable(hci::kInquiryAndPageScan), event) ||
        !exchange(steps::kModeFilter, hci::setEventFilterAutoAcceptAll(), event)) {
        return -1;
    }
    ALOGE("Leave process_modetest()...\n");
    return 0;
}

// Antenna 1 is sent as 1 and any other value as 0. Unless readBack is 1, the result 0 says only
// that the write succeeded, not that the controller switched.
int switchAnt(int antenna, int readBack) {
    const auto linkUse = takeLink("switchAnt()");
    if (!linkUse) return -1;
    Event event;
    if (!exchange(steps::kAntennaWrite, hci::vendorAntenna(antenna == kAntennaOne ? 1 : 0), event)) return -1;
    if (readBack != kReadBackAntenna) return 0;
    if (!readStep(steps::kAntennaReadBack, event)) return -1;
    const std::optional<uint8_t> reply = hci::antennaReply(event.bytes, event.length);
    // A reply that could not be decoded counts as a failed switch, just like a nonzero reply byte.
    return reply.has_value() && *reply == kAntennaSwitched ? 0 : -1;
}

// The one line that refuses a raw command whose framing is not whole.
std::string framingFault(hci::CommandFraming framing, const std::vector<uint8_t>& command) {
    constexpr char kLeave[] = "Leave BtTest_HCICommandRun(): ";
    constexpr char kNothingSent[] = ", nothing sent";
    const std::string size = "a command of " + std::to_string(command.size()) + " bytes";
    // Room for two hex digits and the terminator.
    char indicator[3] = {};
    switch (framing) {
        case hci::CommandFraming::kWhole: return {};
        case hci::CommandFraming::kTooLong:
            return kLeave + size + " is longer than the largest HCI command packet (" +
                   std::to_string(hci::kMaxCommandPacketSize) + " bytes)" + kNothingSent;
        case hci::CommandFraming::kNotACommand:
            // Reading the first byte relies on hciCommandRun having turned away an empty command.
            snprintf(indicator, sizeof(indicator), "%02x", command[0]);
            return kLeave + size + " begins with " + indicator + ", not the command indicator 01" + kNothingSent;
        case hci::CommandFraming::kShortHeader:
            return kLeave + size + " is shorter than the HCI command header (" +
                   std::to_string(hci::kCommandHeaderSize) + " bytes)" + kNothingSent;
        case hci::CommandFraming::kLengthMismatch:
            // For 01 03 0c 02 00 the length byte promises 2 parameter bytes, but only 1 follows
            // the four-byte header.
            return kLeave + size + " promises " + std::to_string(command[hci::kCommandLengthIndex]) +
                   " parameter bytes where " + std::to_string(command.size() - hci::kCommandHeaderSize) + " follow" +
                   kNothingSent;
    }
    // Reached only by a value outside the named cases, which the enum's type allows.
    return {};
}

}  // namespace

// The relayer is noted as running only once it has started, so a failed start leaves the previous
// note unchanged.
int startBtRelayer(int port, int speed) {
    ALOGI("enter startBtRelayer port =%d speed =%d\n", port, speed);
    if (!RELAYER_start(port, speed)) return -1;
    notes::relayerStarted(port);
    return 0;
}

int stopBtRelayer() {
    ALOGI("enter stopBtRelayer\n");
    RELAYER_exit();
    notes::relayerStopped();
    return 0;
}

// Waits for a turn so that the link is not initialised in the middle of an operation. The outcome
// is noted either way, so a failed attempt makes the state report show the link as closed.
int init() {
    ALOGE("Enter BtTest_Init\n");
    const auto linkUse = takeLink("BtTest_Init()");
    if (!linkUse) return -1;
    const bool opened = EM_BT_init();
    notes::linkOpened(opened);
    return opened ? 0 : -1;
}

// Without a turn on the link: closing it fails a read in progress at once.
int uninit() {
    ALOGE("Enter BtTest_UnInit\n");
    EM_BT_deinit();
    notes::linkOpened(false);
    return 0;
}

// Answers 1 whatever happens, where init answers 0 for success; the polling call gives no result
// to pass on.
int pollingStart() {
    ALOGI("enter pollingStart\n");
    EM_BT_polling_start();
    return 1;
}

int pollingStop() {
    ALOGI("enter pollingStop\n");
    EM_BT_polling_stop();
    return 1;
}

int isComboSupport() { return 1; }

// Has three results: 1 for supported, 0 for not supported or a reply that cannot be decoded, and
// -1 when the link was busy or the exchange failed.
int isBLESupport() {
    ALOGD("Enter isBLESupport()...\n");
    const auto linkUse = takeLink("isBLESupport()");
    if (!linkUse) return -1;
    Event event;
    event.clear();
    if (!exchange(steps::kLeProbe, hci::readLocalSupportedFeatures(), event)) return -1;
    const int result = hci::leSupported(event.bytes, event.length).value_or(false) ? 1 : 0;
    ALOGD("Leave isBLESupport()...\n");
    return result;
}

// Every failure gives 0 here, unlike the -1 of isBLESupport, so the caller cannot tell a busy link
// from a missing feature.
int isBLEEnhancedSupport() {
    ALOGE("Enter BtTest_isBLEEnhancedSupport.");
    const auto linkUse = takeLink("BtTest_isBLEEnhancedSupport()");
    if (!linkUse) return 0;
    Event event;
    event.clear();
    if (!exchange(steps::kEnhancedProbe, hci::readLocalSupportedCommands(), event)) return 0;
    const std::optional<hci::EnhancedLeTests> tests = hci::enhancedLeTests(event.bytes, event.length);
    if (!tests.has_value()) return 0;
    if (tests->status != hci::kSuccess) {
        ALOGD("Status error");
        return 0;
    }
    ALOGD("isRecSupport:%1d   isTransSupport:%2d", tests->reception, tests->transmission);
    // Both directions are needed: reception without transmission gives 0.
    return tests->reception && tests->transmission ? 1 : 0;
}

// The meaning of the arguments depends on the kind: kind 1 uses only arg1, kind 2 the first two,
// kind 0 the first five. An unknown kind returns 0, the same value as a successful test.
int doBtTest(int kind, int arg1, int arg2, int arg3, int arg4, int arg5, int /*arg6*/) {
    ALOGE("Enter BtTest_doBtTest(kind=%x)... \n", kind);
    // Each kind checks its arguments before it waits for the link.
    switch (kind) {
        case 2: return switchAnt(arg1, arg2);
        case 1: return process_modetest(arg1);
        case 0: return process_txtest(arg1, arg2, arg3, arg4, arg5);
        default:
            ALOGE("Leave BtTest_doBtTest()...\n");
            return 0;
    }
}

// Returns the event bytes as they were read, without decoding them. An empty result stands for a
// refused command, a busy link or a failed step; the log line tells which.
std::vector<uint8_t> hciCommandRun(const std::vector<uint8_t>& command) {
    Event event;
    event.clear();
    std::vector<uint8_t> result;
    if (command.empty()) {
        ALOGE("Error retrieving source of EM paramters");
        return result;
    }
    // A packet whose framing is not whole never goes out: the controller
    // would take the next commands' bytes as the rest of it.
    const hci::CommandFraming framing = hci::commandFraming(command.data(), command.size());
    if (framing != hci::CommandFraming::kWhole) {
        ALOGE("%s", framingFault(framing, command).c_str());
        return result;
    }
    ALOGD("Enter BtTest_HCICommandRun()...\n");
    ALOGD("EM_BT_write:");
    // Logged before the wait for the link, so this dump shows what was asked for and is no proof
    // that it was sent.
    logBytes(ANDROID_LOG_DEBUG, command.data(), command.size(), ByteFormat::kPlain);
    const auto linkUse = takeLink("BtTest_HCICommandRun()");
    if (!linkUse) return result;
    if (!exchange(steps::kRawCommand, command, event)) return result;
    // The length is at most the buffer size, since Event::read caps it, so the range stays inside
    // the array.
    result.assign(event.bytes, event.bytes + event.length);
    return result;
}

// Returns 1 for success and 0 for failure, the reverse sense of process_txtest. The turn ends with
// this call, not with the test: endNoSigRxTest takes one of its own, and other operations may use
// the link in between.
int startNoSigRxTest(int pattern, int pocketType, int freq, int address) {
    if (pattern < 0 || pattern >= static_cast<int>(hci::kTestScenarios.size()) || pocketType < 0 ||
        pocketType >= static_cast<int>(hci::kRxPacketTypes.size())) {
        ALOGE("Leave BtTest_NoSigRxTest() due to parameters invalid...\n");
        return 0;
    }
    ALOGE("Enter BtTest_NoSigRxTest.");
    const auto linkUse = takeLink("BtTest_NoSigRxTest()");
    if (!linkUse) return 0;
    hci::TestControl control;
    control.pattern = hci::kTestScenarios[static_cast<size_t>(pattern)];
    control.scenario = hci::kScenarioRxTest;
    control.rxFrequency = static_cast<uint8_t>(freq);
    control.packetType = hci::kRxPacketTypes[static_cast<size_t>(pocketType)];
    control.address = static_cast<uint32_t>(address);
    Event event;
    if (!exchange(steps::kRxStart, hci::vendorTestControl(control), event)) return 0;
    // A first event of 14 bytes must be followed by a successful second read; after any other
    // length the start already counts as done.
    if (event.length == kRxStartEventLength && !readStep(steps::kRxStartSecondRead, event)) return 0;
    return 1;
}

// Sends the exit scenario and decodes the reply into the results; an empty vector is returned when
// the link is busy or the exchange fails.
std::vector<int32_t> endNoSigRxTest() {
    ALOGE("Enter BtTest_EndNoSigRxTest.");
    const auto linkUse = takeLink("BtTest_EndNoSigRxTest()");
    if (!linkUse) return {};
    hci::TestControl control;
    control.scenario = hci::kScenarioExitTestMode;
    Event event;
    if (!exchange(steps::kRxEnd, hci::vendorTestControl(control), event)) return {};
    // Bytes past the event read as zero from the cleared buffer.
    const std::vector<int32_t> result = hci::rxTestResults(event.bytes, event.length);
    ALOGE("Leave BtTest_EndNoSigRxTest.");
    return result;
}

}  // namespace bt_engine
