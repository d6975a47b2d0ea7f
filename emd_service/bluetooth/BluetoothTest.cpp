// Drives Bluetooth radio tests, capability probes and raw HCI commands over the link of the EM_BT
// library, and starts and stops the relayer and the library's polling. An operation on the link
// builds a packet, passes it to send(), reads the reply into an Event, logs the bytes and turns
// them into a result. gLinkUse is held from the first write to the last read, so one operation
// cannot take another's reply. send() and Event::read() also feed the optional HCI trace. What
// counts as success differs between the entry points: 0 for some, 1 for others, a non-empty vector
// for the rest.
#define LOG_TAG "EM/HIDL/BT"

#include "BluetoothTest.h"

#include <cstring>
#include <mutex>
#include <string>

#include <bt_relayer.h>
#include <em_bt.h>
#include <log/log.h>

#include "BtSnoop.h"
#include "HciCommands.h"

// Where the library can hand over the packets its link dropped (the host's
// can; a device library may not have it).
extern "C" {
typedef void (*EM_BT_dropped_packet_listener)(const unsigned char* packet, unsigned int length);
// Weak, so the program still links and loads with a library that lacks this function. Its address
// is then null, which is why trace() tests it before the call.
void EM_BT_set_dropped_packet_listener(EM_BT_dropped_packet_listener listener) __attribute__((weak));
}

namespace BluetoothTest {
namespace {

constexpr size_t kEventBufferSize = 512;
constexpr int kMaxPowerLevel = 9;
constexpr uint8_t kDefaultPowerLevel = 7;
// Skips the power step of process_modetest altogether; other values outside 0 to kMaxPowerLevel
// select kDefaultPowerLevel.
constexpr int kNoPowerCommand = -1;
constexpr int kFirstPreface = 4;  // hopping selectors from here on need the vendor preface
constexpr int kReadBackAntenna = 1;
constexpr int kAntennaOne = 1;
// Reading this index needs an event of at least 9 bytes, which switchAnt checks first.
constexpr size_t kAntennaReplyIndex = 8;
constexpr unsigned kRxStartEventLength = 14;  // a first event of this size is followed by another
constexpr size_t kEnhancedMinimumLength = 37;
constexpr int kResultScale = 10000;

// Operations share the one link: they run one at a time, so that each reads
// the events of its own commands. Entry lines come before the wait for it.
std::mutex gLinkUse;

void traceDropped(const unsigned char* packet, unsigned int length);

// The HCI trace, when turned on; it lives as long as the process.
snoop::Writer* trace() {
    // The initialiser runs once, at the first call, and its result is kept even when it is null. A
    // path configured later in the life of the process therefore has no effect.
    static snoop::Writer* const writer = []() -> snoop::Writer* {
        const std::string path = snoop::configuredPath();
        if (path.empty()) return nullptr;
        auto* opened = new snoop::Writer(path);
        if (EM_BT_set_dropped_packet_listener != nullptr) EM_BT_set_dropped_packet_listener(traceDropped);
        return opened;
    }();
    return writer;
}

void traceDropped(const unsigned char* packet, unsigned int length) {
    if (snoop::Writer* writer = trace()) writer->record(snoop::Direction::kReceived, packet, length);
}

// Each packet of one read is a record of its own.
void traceRead(const uint8_t* bytes, size_t length) {
    // Called with the whole read, after its length was limited to the buffer. The offsets from
    // splitPackets count from the start of the read, so they are added to bytes.
    snoop::Writer* writer = trace();
    if (writer == nullptr) return;
    for (const auto& [offset, size] : snoop::splitPackets(bytes, length)) {
        writer->record(snoop::Direction::kReceived, bytes + offset, size);
    }
}

// The blanks logged after the two hex digits: the byte 0x0e is "0e" followed by four, three or no
// blanks.
enum class ByteFormat { kFourBlanks, kThreeBlanks, kPlain };

void logByte(int priority, uint8_t byte, ByteFormat format) {
    switch (format) {
        case ByteFormat::kFourBlanks: LOG_PRI(priority, LOG_TAG, "%1$02x    ", byte); break;
        case ByteFormat::kThreeBlanks: LOG_PRI(priority, LOG_TAG, "%1$02x   ", byte); break;
        case ByteFormat::kPlain: LOG_PRI(priority, LOG_TAG, "%1$02x", byte); break;
    }
}

// Writes one log entry per byte, so a 14-byte event takes 14 entries; a count of zero logs
// nothing.
void logBytes(int priority, const uint8_t* bytes, size_t count, ByteFormat format) {
    for (size_t i = 0; i < count; ++i) logByte(priority, bytes[i], format);
}

// One event read: the 512-byte buffer, zeroed before each read, and the
// length the link reported (never more than the buffer).
struct Event {
    uint8_t bytes[kEventBufferSize];
    unsigned int length;

    // Must come before the first read: neither field has an initial value, and later code relies
    // on zeros beyond the bytes received.
    void clear() {
        memset(bytes, 0, sizeof(bytes));
        length = 0;
    }
    // Does not clear the buffer itself; that is left to the caller, since process_modetest keeps
    // one buffer across its reads.
    bool read() {
        const bool ok = EM_BT_read(bytes, kEventBufferSize, &length);
        // Limits the length before anything uses it: a reported 600 becomes 512, so the trace, the
        // dumps and the copies that run up to length stay inside bytes.
        if (length > kEventBufferSize) length = kEventBufferSize;
        if (ok) traceRead(bytes, length);
        return ok;
    }
    // Does not check the index against length. A byte past the event is zero after clear(), so
    // callers that must tell "zero" from "not received" compare length first.
    uint8_t at(size_t index) const { return bytes[index]; }
};

// Takes the packet by value, so data() gives EM_BT_write a writable pointer to a copy and the
// caller's packet stays as built for the dump that follows.
bool send(hci::Packet packet) {
    const bool sent = EM_BT_write(packet.data(), static_cast<unsigned int>(packet.size()));
    snoop::Writer* writer = trace();
    // Recorded after the write and only if it succeeded, so a refused packet does not appear as
    // sent.
    if (sent && writer != nullptr) writer->record(snoop::Direction::kSent, packet.data(), packet.size());
    return sent;
}

void writeDump(const hci::Packet& packet, int priority, ByteFormat format) {
    LOG_PRI(priority, LOG_TAG, "EM_BT_write:");
    logBytes(priority, packet.data(), packet.size(), format);
}

// "EM_BT_read:length = %d" and the bytes, at error priority.
void readDump(const Event& event) {
    ALOGE("EM_BT_read:length = %d", event.length);
    logBytes(ANDROID_LOG_ERROR, event.bytes, event.length, ByteFormat::kFourBlanks);
}

// Index 0 is the lowest bit: for the byte 0x40, index 6 gives true and index 5 false.
bool bit(uint8_t byte, unsigned index) { return ((byte >> index) & 1) != 0; }

// Sends the vendor preface if the hopping selector asks for one, then the test command, and reads
// the events of both. A return of 0 means that the writes and reads went through; the status
// inside the events is logged, not evaluated. The caller holds gLinkUse.
int process_txtest(int scenario, int hopping, int packetType, int dataLength, int channel) {
    // scenario and packetType become table indexes below, so both ends of their ranges are checked
    // before anything is sent.
    if (scenario < 0 || hopping < 0 || scenario >= static_cast<int>(hci::kTestScenarios.size()) || packetType < 0 ||
        packetType >= static_cast<int>(hci::kTxPacketTypes.size())) {
        ALOGE("Leave process_txtest() due to parameters invalid...\n");
        return -1;
    }
    Event event;
    event.clear();
    uint8_t hoppingMode = 0;
    if (hopping >= kFirstPreface) {
        // The preface counts from the first selector that needs it: hopping 5 sends preface value
        // 1, and the test command then carries kHoppingAfterPreface instead of a table entry.
        const hci::Packet preface = hci::vendorHoppingPreface(static_cast<uint8_t>(hopping - kFirstPreface));
        if (!send(preface)) {
            ALOGE("Leave process_txtest() due to EM_BT_write() failure...\n");
            return -1;
        }
        writeDump(preface, ANDROID_LOG_DEBUG, ByteFormat::kFourBlanks);
        event.clear();
        // The preface's event is taken off the link before the test command goes out, so that the
        // next read is not given it as the test's reply.
        if (!event.read()) {
            ALOGE("Leave process_txtest() due to EM_BT_read() failure...\n");
            return -1;
        }
        readDump(event);
        hoppingMode = hci::kHoppingAfterPreface;
    } else {
        hoppingMode = hci::kHoppingModes[static_cast<size_t>(hopping)];
    }
    hci::TestControl control;
    control.scenario = hci::kTestScenarios[static_cast<size_t>(scenario)];
    control.hopping = hoppingMode;
    // Keeps the low eight bits, so 300 would be stored as 44; dataLength below likewise keeps its
    // low sixteen.
    control.txFrequency = static_cast<uint8_t>(channel);
    control.packetType = hci::kTxPacketTypes[static_cast<size_t>(packetType)];
    control.dataLength = static_cast<uint16_t>(dataLength);
    const hci::Packet test = hci::vendorTestControl(control);
    if (!send(test)) {
        ALOGE("Leave process_txtest() due to EM_BT_write() failure...\n");
        return -1;
    }
    writeDump(test, ANDROID_LOG_DEBUG, ByteFormat::kFourBlanks);
    event.clear();
    if (!event.read()) {
        ALOGE("Leave process_txtest() due to EM_BT_read() failure...\n");
        return -1;
    }
    readDump(event);
    // Command Status then Command Complete: the second may have come with the first.
    const bool bothArrived = event.length > event.at(hci::kEventLengthIndex) + hci::kEventHeaderSize;
    // The length byte plus the header size is where the first event ends. With 4 in that byte, a
    // read of exactly 4 + kEventHeaderSize bytes holds one event and a second read follows; a
    // longer read already brought the next event, and reading again would wait for one that has
    // been taken.
    if (!bothArrived) {
        event.clear();
        if (!event.read()) {
            ALOGE("Leave process_txtest() due to EM_BT_read() failure...\n");
            return -1;
        }
        readDump(event);
    }
    ALOGE("Leave process_txtest()...\n");
    return 0;
}

// Sends one command of the mode test and reads its event; false after logging the failure line.
bool modeTestStep(const hci::Packet& packet, Event& event, const char* writeFailure, const char* readFailure) {
    if (!send(packet)) {
        ALOGE("%s", writeFailure);
        return false;
    }
    writeDump(packet, ANDROID_LOG_DEBUG, ByteFormat::kFourBlanks);
    // Without a clear before it, bytes beyond a shorter event may be left from the previous step,
    // so only those up to length have meaning.
    if (!event.read()) {
        ALOGE("%s", readFailure);
        return false;
    }
    readDump(event);
    return true;
}

int process_modetest(int power) {
    ALOGE("Enter process_modetest()...\n");
    Event event;
    event.clear();  // once: the reads of this test share the buffer
    ALOGD("Power val %d:", power);
    if (power != kNoPowerCommand) {
        // Levels 0 to 9 go out as given; 12 or -2, for example, becomes 7.
        const uint8_t level = power >= 0 && power <= kMaxPowerLevel ? static_cast<uint8_t>(power) : kDefaultPowerLevel;
        if (!send(hci::vendorPower(level))) {
            ALOGE("Leave process_modetest() due to power_write EM_BT_write() failure... (3)\n");
            return -1;
        }
        if (!event.read()) {
            ALOGE("Leave process_modetest() due to power_write EM_BT_read() failure. (3)\n");
            return -1;
        }
        ALOGE("Power EM_BT_read:");
        logBytes(ANDROID_LOG_ERROR, event.bytes, event.length, ByteFormat::kFourBlanks);
    }
    // The || chain runs the steps in order and stops at the first that fails: if enabling test
    // mode fails, neither the scan setting nor the event filter is sent.
    if (!modeTestStep(hci::enableDeviceUnderTestMode(), event,
                      "Leave process_modetest() due to EM_BT_write() failure... (2)\n",
                      "Leave process_modetest() due to EM_BT_read() failure... (2)\n") ||
        !modeTestStep(hci::writeScanEnable(hci::kInquiryAndPageScan), event,
                      "Leave process_modetest() due to EM_BT_write() failure... (3)\n",
                      "Leave process_modetest() due to EM_BT_read() failure. (3)\n") ||
        !modeTestStep(hci::setEventFilterAutoAcceptAll(), event,
                      "Leave process_modetest() due to EM_BT_write() failure...  (4) \n",
                      "Leave process_modetest() due to EM_BT_read() fail...  (4)\n")) {
        return -1;
    }
    ALOGE("Leave process_modetest()...\n");
    return 0;
}

// Antenna 1 is sent as 1 and any other value as 0. The caller holds gLinkUse.
int switchAnt(int antenna, int readBack) {
    if (!send(hci::vendorAntenna(antenna == kAntennaOne ? 1 : 0))) {
        ALOGE("Leave switchAnt() due to EM_BT_write() failure...\n");
        return -1;
    }
    // Without read-back, 0 says no more than that the write succeeded, and no event is read here.
    if (readBack != kReadBackAntenna) return 0;
    Event event;
    event.clear();
    if (!event.read()) {
        ALOGE("EM_BT_read() failure\n");
        return -1;
    }
    if (event.length == 0) return -1;
    logBytes(ANDROID_LOG_DEBUG, event.bytes, event.length, ByteFormat::kThreeBlanks);
    // Index 8 exists from 9 bytes on. A shorter event is logged but counts as a failure, so that a
    // cleared zero is not taken for a good status.
    if (event.length <= kAntennaReplyIndex) return -1;
    return event.at(kAntennaReplyIndex) == 0 ? 0 : -1;
}

}  // namespace

int startBtRelayer(int port, int speed) {
    ALOGI("enter startBtRelayer port =%d speed =%d\n", port, speed);
    return RELAYER_start(port, speed) ? 0 : -1;
}

int stopBtRelayer() {
    ALOGI("enter stopBtRelayer\n");
    RELAYER_exit();
    return 0;
}

int init() {
    ALOGE("Enter BtTest_Init\n");
    // Waits for an operation in progress, so the link is not initialised between its write and its
    // read.
    std::lock_guard<std::mutex> linkUse(gLinkUse);
    return EM_BT_init() ? 0 : -1;
}

// Not behind the engine lock: closing the link fails a read in progress at once.
int uninit() {
    ALOGE("Enter BtTest_UnInit\n");
    // Taking gLinkUse first would wait for the very operation whose read this call is meant to
    // end.
    EM_BT_deinit();
    return 0;
}

// Returns 1 whatever the library does, unlike init(), where 0 is success; pollingStop() does the
// same.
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

// Gives 1 or 0 for the feature bit and -1 when the exchange itself fails, so callers must not
// treat the result as a plain truth value.
int isBLESupport() {
    ALOGD("Enter isBLESupport()...\n");
    std::lock_guard<std::mutex> linkUse(gLinkUse);
    Event event;
    event.clear();
    const hci::Packet probe = hci::readLocalSupportedFeatures();
    if (!send(probe)) {
        ALOGE("Leave isBLESupport() due to EM_BT_write() failure...  (4) \n");
        return -1;
    }
    writeDump(probe, ANDROID_LOG_DEBUG, ByteFormat::kFourBlanks);
    if (!event.read()) {
        ALOGE("Leave isBLESupport() due to EM_BT_read() fail...  (4)\n");
        return -1;
    }
    ALOGE("EM_BT_read: event length = %d", event.length);
    int result = 0;
    if (event.length != 0) {
        logBytes(ANDROID_LOG_ERROR, event.bytes, event.length, ByteFormat::kFourBlanks);
        // The length test comes first: an event too short to hold the feature byte counts as "not
        // supported".
        result = event.length > hci::kLmpFeatureByte4Index && bit(event.at(hci::kLmpFeatureByte4Index), hci::kLeSupportedBit);
    }
    ALOGD("Leave isBLESupport()...\n");
    return result;
}

// Answers 1 only if both the receiver and the transmitter test bits are set. Unlike
// isBLESupport(), it also returns 0 when the write or the read fails.
int isBLEEnhancedSupport() {
    ALOGE("Enter BtTest_isBLEEnhancedSupport.");
    std::lock_guard<std::mutex> linkUse(gLinkUse);
    Event event;
    event.clear();
    if (!send(hci::readLocalSupportedCommands())) {
        ALOGE("EM_BT_write() failure\n");
        return 0;
    }
    if (!event.read()) {
        ALOGE("EM_BT_read() failure\n");
        return 0;
    }
    ALOGE("EM_BT_read: event length = %d", event.length);
    if (event.length == 0) return 0;
    logBytes(ANDROID_LOG_DEBUG, event.bytes, event.length, ByteFormat::kThreeBlanks);
    // 37 bytes means that indexes 0 to 36 were received.
    if (event.length < kEnhancedMinimumLength) return 0;
    if (event.at(hci::kCommandCompleteStatusIndex) != 0) {
        ALOGD("Status error");
        return 0;
    }
    const bool reception = bit(event.at(hci::kSupportedCommandsOctet35Index), hci::kLeReceiverTestV2Bit);
    const bool transmission = bit(event.at(hci::kSupportedCommandsOctet36Index), hci::kLeTransmitterTestV2Bit);
    ALOGD("isRecSupport:%1d   isTransSupport:%2d", reception, transmission);
    return reception && transmission ? 1 : 0;
}

int doBtTest(int kind, int arg1, int arg2, int arg3, int arg4, int arg5, int /*arg6*/) {
    ALOGE("Enter BtTest_doBtTest(kind=%x)... \n", kind);
    // Held for the whole test. The functions called below must not lock it themselves, as a
    // std::mutex cannot be taken twice by one thread.
    std::lock_guard<std::mutex> linkUse(gLinkUse);
    switch (kind) {
        case 2: return switchAnt(arg1, arg2);
        case 1: return process_modetest(arg1);
        case 0: return process_txtest(arg1, arg2, arg3, arg4, arg5);
        // An unknown kind sends nothing and still returns 0, the same value as a completed test.
        default:
            ALOGE("Leave BtTest_doBtTest()...\n");
            return 0;
    }
}

// Returns the bytes of one read, unparsed. The vector is empty for an empty command, a failed
// write or read, and also for a read of zero length, so the result does not tell these apart.
std::vector<uint8_t> hciCommandRun(const std::vector<uint8_t>& command) {
    Event event;
    event.clear();
    std::vector<uint8_t> result;
    if (command.empty()) {
        ALOGE("Error retrieving source of EM paramters");
        return result;
    }
    ALOGD("Enter BtTest_HCICommandRun()...\n");
    std::lock_guard<std::mutex> linkUse(gLinkUse);
    ALOGD("EM_BT_write:");
    logBytes(ANDROID_LOG_DEBUG, command.data(), command.size(), ByteFormat::kPlain);
    if (!send(command)) {
        ALOGE("EM_BT_write call failed, Leave BtTest_HCICommandRun()...\n");
        return result;
    }
    if (!event.read()) {
        ALOGE("EM_BT_read call failed, Leave BtTest_HCICommandRun()...\n");
        return result;
    }
    ALOGD("EM_BT_read:  event length = %d", event.length);
    logBytes(ANDROID_LOG_DEBUG, event.bytes, event.length, ByteFormat::kPlain);
    result.assign(event.bytes, event.bytes + event.length);
    return result;
}

// Returns 1 once the test command was written and answered, and 0 for invalid parameters or a
// failed write or read. The test is left running for endNoSigRxTest() to end and collect.
int startNoSigRxTest(int pattern, int pocketType, int freq, int address) {
    if (pattern < 0 || pattern >= static_cast<int>(hci::kTestScenarios.size()) || pocketType < 0 ||
        pocketType >= static_cast<int>(hci::kRxPacketTypes.size())) {
        ALOGE("Leave BtTest_NoSigRxTest() due to parameters invalid...\n");
        return 0;
    }
    ALOGE("Enter BtTest_NoSigRxTest.");
    std::lock_guard<std::mutex> linkUse(gLinkUse);
    hci::TestControl control;
    // The pattern is looked up in the scenario table but stored as the pattern; the scenario
    // itself is fixed to the receive test.
    control.pattern = hci::kTestScenarios[static_cast<size_t>(pattern)];
    control.scenario = hci::kScenarioRxTest;
    control.rxFrequency = static_cast<uint8_t>(freq);
    control.packetType = hci::kRxPacketTypes[static_cast<size_t>(pocketType)];
    // Keeps the bit pattern of the int, so -1 becomes 0xffffffff.
    control.address = static_cast<uint32_t>(address);
    const hci::Packet start = hci::vendorTestControl(control);
    if (!send(start)) {
        ALOGE("Leave BtTest_NoSigRxTest() due to EM_BT_write() failure...\n");
        return 0;
    }
    writeDump(start, ANDROID_LOG_DEBUG, ByteFormat::kFourBlanks);
    Event event;
    event.clear();
    if (!event.read()) {
        ALOGE("Leave BtTest_NoSigRxTest() due to EM_BT_read() failure...\n");
        return 0;
    }
    ALOGE("EM_BT_read:");
    if (event.length == 0) return 1;
    logBytes(ANDROID_LOG_ERROR, event.bytes, event.length, ByteFormat::kFourBlanks);
    // Only a first event of exactly 14 bytes has a second one after it. For another size, a
    // further read would wait for an event that is not expected.
    if (event.length != kRxStartEventLength) return 1;
    event.clear();
    if (!event.read()) {
        ALOGE("Leave BtTest_NoSigRxTest() due to EM_BT_read() failure...\n");
        return 0;
    }
    ALOGE("EM_BT_read:");
    logBytes(ANDROID_LOG_ERROR, event.bytes, event.length, ByteFormat::kFourBlanks);
    return 1;
}

// Leaves test mode and returns four values taken from the event of that command, or an empty
// vector if the write or the read fails.
std::vector<int32_t> endNoSigRxTest() {
    ALOGE("Enter BtTest_EndNoSigRxTest.");
    std::lock_guard<std::mutex> linkUse(gLinkUse);
    std::vector<int32_t> result;
    hci::TestControl control;
    control.scenario = hci::kScenarioExitTestMode;
    const hci::Packet end = hci::vendorTestControl(control);
    if (!send(end)) {
        ALOGE("Leave BtTest_NoSigRxTest() due to EM_BT_write(2) failure...\n");
        return result;
    }
    writeDump(end, ANDROID_LOG_DEBUG, ByteFormat::kFourBlanks);
    Event event;
    // Needed for the results too: the values below are read without a length check, and the zeros
    // set here are what a short event yields.
    event.clear();
    if (!event.read()) {
        ALOGE("Leave BtTest_NoSigRxTest() due to EM_BT_read() failure...\n");
        return result;
    }
    ALOGE("EM_BT_read:");
    logBytes(ANDROID_LOG_ERROR, event.bytes, event.length, ByteFormat::kFourBlanks);
    // The four return parameters after the status; bytes past the event read as zero.
    const size_t first = hci::kReturnParametersIndex;
    // The values are 4 bytes apart. The second and fourth are divided as integers, which drops the
    // fraction: a raw 25000 gives 2, and 9999 gives 0.
    result = {hci::eventInt32(event.bytes, first), hci::eventInt32(event.bytes, first + 4) / kResultScale,
              hci::eventInt32(event.bytes, first + 8), hci::eventInt32(event.bytes, first + 12) / kResultScale};
    ALOGE("Leave BtTest_EndNoSigRxTest.");
    return result;
}

}  // namespace BluetoothTest
