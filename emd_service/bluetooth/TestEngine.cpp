// The Bluetooth test engine. Its log texts are fixed, typos included; tests pin them.
#define LOG_TAG "EM/HIDL/BT"

#include "TestEngine.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <bt_relayer.h>
#include <em_bt.h>
#include <emd_base/EmBtExtensions.h>
#include <log/log.h>

#include "BtSnoop.h"
#include "HciCommands.h"

namespace bt_engine {
namespace {

constexpr size_t kEventBufferSize = 512;
constexpr int kMaxPowerLevel = 9;
constexpr uint8_t kDefaultPowerLevel = 7;
constexpr int kNoPowerCommand = -1;
constexpr int kFirstPreface = 4;  // hopping selectors from here on need the vendor preface
constexpr int kReadBackAntenna = 1;
constexpr int kAntennaOne = 1;
constexpr uint8_t kAntennaSwitched = 0x00;  // the antenna reply byte when the switch took
constexpr unsigned kRxStartEventLength = 14;  // a first event of this size is followed by another
// How long an operation waits for the link when the library does not say how
// long its reads wait (the usual read time-out of a test link).
constexpr int kDefaultLinkWaitMs = 2000;

// Operations share the one link: they run one at a time, so that each reads
// the events of its own commands. Entry lines come before the wait for a
// turn, and a wait has an end. (A mutex and a condition rather than a timed
// mutex, whose timed lock the thread sanitizer cannot follow.)
class LinkTurns {
  public:
    // A turn, or false when none came within wait.
    bool take(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mLock);
        if (!mFree.wait_for(lock, wait, [this]() { return !mBusy; })) return false;
        mBusy = true;
        return true;
    }
    // Whether an operation holds the link now; never waits for it.
    bool taken() {
        std::lock_guard<std::mutex> guard(mLock);
        return mBusy;
    }
    void give() {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mBusy = false;
        }
        mFree.notify_one();
    }

  private:
    std::mutex mLock;
    std::condition_variable mFree;
    bool mBusy = false;
};
LinkTurns gLinkTurns;

// One operation's turn on the link, given back when it goes; empty when the
// wait for it ended first.
class LinkTurn {
  public:
    explicit LinkTurn(bool held) : mHeld(held) {}
    LinkTurn(LinkTurn&& other) noexcept : mHeld(other.mHeld) { other.mHeld = false; }
    LinkTurn(const LinkTurn&) = delete;
    LinkTurn& operator=(const LinkTurn&) = delete;
    LinkTurn& operator=(LinkTurn&&) = delete;
    ~LinkTurn() {
        if (mHeld) gLinkTurns.give();
    }
    explicit operator bool() const { return mHeld; }

  private:
    bool mHeld;
};

// An operation waits for the link no longer than one read of it may take:
// calls queued behind a stalled controller answer their failure value then,
// instead of holding the caller (and the caller's thread) for the whole queue.
int linkWaitMs() {
    const unsigned int libraryMs = EM_BT_timeout_ms != nullptr ? EM_BT_timeout_ms() : 0;
    if (libraryMs == 0) return kDefaultLinkWaitMs;
    return libraryMs > INT_MAX ? INT_MAX : static_cast<int>(libraryMs);
}

// The link for one operation, or (after one error line naming the operation)
// an empty turn when another operation kept it past the wait.
LinkTurn takeLink(const char* operation) {
    const int waitMs = linkWaitMs();
    LinkTurn turn(gLinkTurns.take(std::chrono::milliseconds(waitMs)));
    if (!turn) ALOGE("Leave %s: another operation held the test link for %d ms; nothing was sent", operation, waitMs);
    return turn;
}

// What the state report shows of the link and the relayer: written by the
// operations as they go, read by linkStatus without any lock.
constexpr int32_t kNone = -1;
constexpr size_t kTransportTextSize = 128;
std::atomic<bool> gLinkOpen{false};
std::atomic<uint64_t> gPacketsWritten{0};
std::atomic<uint64_t> gEventsRead{0};
std::atomic<int32_t> gLastOpcode{kNone};
std::atomic<int32_t> gLastStatus{kNone};
std::atomic<bool> gRelayerRunning{false};
std::atomic<int32_t> gRelayerPort{kNone};

void noteSent(const hci::Packet& packet) {
    gPacketsWritten.fetch_add(1, std::memory_order_relaxed);
    if (packet.size() > hci::kCommandOpcodeIndex + 1 && packet[0] == hci::kCommandPacket) {
        gLastOpcode.store(packet[hci::kCommandOpcodeIndex] | (packet[hci::kCommandOpcodeIndex + 1] << 8));
    }
}

// The status of the first packet read, when it is a Command Complete or a Command Status.
void noteRead(const uint8_t* bytes, size_t length) {
    gEventsRead.fetch_add(1, std::memory_order_relaxed);
    if (length <= hci::kEventCodeIndex || bytes[0] != hci::kEventPacket) return;
    const uint8_t code = bytes[hci::kEventCodeIndex];
    if (code == hci::kCommandCompleteEvent && length > hci::kCompleteStatusIndex) {
        gLastStatus.store(bytes[hci::kCompleteStatusIndex]);
    } else if (code == hci::kCommandStatusEvent && length > hci::kStatusStatusIndex) {
        gLastStatus.store(bytes[hci::kStatusStatusIndex]);
    }
}

void traceDropped(const unsigned char* packet, unsigned int length);

// Whether the first packet has settled the trace, and its writer then (null:
// off); the state report reads them without waiting for that first packet.
std::atomic<bool> gTraceSettled{false};
std::atomic<snoop::Writer*> gTraceWriter{nullptr};

// The HCI trace, when turned on; it lives as long as the process.
snoop::Writer* trace() {
    static snoop::Writer* const writer = []() -> snoop::Writer* {
        const std::string path = snoop::configuredPath();
        snoop::Writer* opened = path.empty() ? nullptr : new snoop::Writer(path);
        if (opened != nullptr && EM_BT_set_dropped_packet_listener != nullptr) {
            EM_BT_set_dropped_packet_listener(traceDropped);
        }
        gTraceWriter.store(opened);
        gTraceSettled.store(true);
        return opened;
    }();
    return writer;
}

void traceDropped(const unsigned char* packet, unsigned int length) {
    if (snoop::Writer* writer = trace()) writer->record(snoop::Direction::kReceived, packet, length);
}

// Each packet of one read is a record of its own.
void traceRead(const uint8_t* bytes, size_t length) {
    snoop::Writer* writer = trace();
    if (writer == nullptr) return;
    for (const auto& [offset, size] : snoop::splitPackets(bytes, length)) {
        writer->record(snoop::Direction::kReceived, bytes + offset, size);
    }
}

enum class ByteFormat { kFourBlanks, kThreeBlanks, kPlain };

void logByte(int priority, uint8_t byte, ByteFormat format) {
    switch (format) {
        case ByteFormat::kFourBlanks: LOG_PRI(priority, LOG_TAG, "%1$02x    ", byte); break;
        case ByteFormat::kThreeBlanks: LOG_PRI(priority, LOG_TAG, "%1$02x   ", byte); break;
        case ByteFormat::kPlain: LOG_PRI(priority, LOG_TAG, "%1$02x", byte); break;
    }
}

void logBytes(int priority, const uint8_t* bytes, size_t count, ByteFormat format) {
    for (size_t i = 0; i < count; ++i) logByte(priority, bytes[i], format);
}

// One event read: the 512-byte buffer, zeroed before each read, and the
// length the link reported (never more than the buffer).
struct Event {
    uint8_t bytes[kEventBufferSize];
    unsigned int length;

    void clear() {
        memset(bytes, 0, sizeof(bytes));
        length = 0;
    }
    bool read() {
        const bool ok = EM_BT_read(bytes, kEventBufferSize, &length);
        if (length > kEventBufferSize) length = kEventBufferSize;
        if (ok) traceRead(bytes, length);
        if (ok) noteRead(bytes, length);
        return ok;
    }
};

bool send(hci::Packet packet) {
    // The trace (and its listener for dropped packets) is ready before the
    // first write drops what was waiting.
    snoop::Writer* writer = trace();
    const bool sent = EM_BT_write(packet.data(), static_cast<unsigned int>(packet.size()));
    if (sent && writer != nullptr) writer->record(snoop::Direction::kSent, packet.data(), packet.size());
    if (sent) noteSent(packet);
    return sent;
}

// How one dump is logged: a header line (none when null; "%d" takes the
// length of a read) and one line per byte.
struct Dump {
    const char* header;
    int headerPriority;
    int bytePriority;
    ByteFormat format;
};
constexpr Dump kNoDump = {.header = nullptr, .headerPriority = ANDROID_LOG_DEBUG, .bytePriority = ANDROID_LOG_DEBUG,
                          .format = ByteFormat::kPlain};
constexpr Dump kWriteDump = {.header = "EM_BT_write:", .headerPriority = ANDROID_LOG_DEBUG,
                             .bytePriority = ANDROID_LOG_DEBUG, .format = ByteFormat::kFourBlanks};
constexpr Dump kRfReadDump = {.header = "EM_BT_read:length = %d", .headerPriority = ANDROID_LOG_ERROR,
                              .bytePriority = ANDROID_LOG_ERROR, .format = ByteFormat::kFourBlanks};
constexpr Dump kRxReadDump = {.header = "EM_BT_read:", .headerPriority = ANDROID_LOG_ERROR,
                              .bytePriority = ANDROID_LOG_ERROR, .format = ByteFormat::kFourBlanks};

void logDump(const Dump& dump, const uint8_t* bytes, size_t count) {
    if (dump.header != nullptr) LOG_PRI(dump.headerPriority, LOG_TAG, dump.header, static_cast<int>(count));
    logBytes(dump.bytePriority, bytes, count, dump.format);
}

// One step of an operation: a command written (with its dump) and its event
// read (with its dump), each ending the operation with its own line when it
// fails. A null failure line means the step has no write, or no read.
struct Step {
    const char* writeFailure;
    Dump writeDump;
    const char* readFailure;
    bool clearBeforeRead;
    Dump readDump;
};

// Runs one step; false (after its failure line, at error priority) when the
// write or the read fails. A step without a write takes no packet.
bool exchange(const Step& step, const hci::Packet* packet, Event& event) {
    if (step.writeFailure != nullptr) {
        if (packet == nullptr || !send(*packet)) {
            ALOGE("%s", step.writeFailure);
            return false;
        }
        logDump(step.writeDump, packet->data(), step.writeDump.header != nullptr ? packet->size() : 0);
    }
    if (step.readFailure == nullptr) return true;
    if (step.clearBeforeRead) event.clear();
    if (!event.read()) {
        ALOGE("%s", step.readFailure);
        return false;
    }
    logDump(step.readDump, event.bytes, event.length);
    return true;
}

bool exchange(const Step& step, const hci::Packet& packet, Event& event) { return exchange(step, &packet, event); }
// A step that only reads.
bool readStep(const Step& step, Event& event) { return exchange(step, nullptr, event); }

// ---- The steps of each operation, with their exact texts ----

constexpr Step kLeProbe = {
    .writeFailure = "Leave isBLESupport() due to EM_BT_write() failure...  (4) \n",
    .writeDump = kWriteDump,
    .readFailure = "Leave isBLESupport() due to EM_BT_read() fail...  (4)\n",
    .clearBeforeRead = false,
    .readDump = {.header = "EM_BT_read: event length = %d", .headerPriority = ANDROID_LOG_ERROR,
                 .bytePriority = ANDROID_LOG_ERROR, .format = ByteFormat::kFourBlanks},
};
constexpr Step kEnhancedProbe = {
    .writeFailure = "EM_BT_write() failure\n",
    .writeDump = kNoDump,
    .readFailure = "EM_BT_read() failure\n",
    .clearBeforeRead = false,
    .readDump = {.header = "EM_BT_read: event length = %d", .headerPriority = ANDROID_LOG_ERROR,
                 .bytePriority = ANDROID_LOG_DEBUG, .format = ByteFormat::kThreeBlanks},
};

constexpr char kTxWriteFailure[] = "Leave process_txtest() due to EM_BT_write() failure...\n";
constexpr char kTxReadFailure[] = "Leave process_txtest() due to EM_BT_read() failure...\n";
// The preface and the main command.
constexpr Step kTxCommand = {.writeFailure = kTxWriteFailure, .writeDump = kWriteDump, .readFailure = kTxReadFailure,
                             .clearBeforeRead = true, .readDump = kRfReadDump};
constexpr Step kTxSecondRead = {.writeFailure = nullptr, .writeDump = kNoDump, .readFailure = kTxReadFailure,
                                .clearBeforeRead = true, .readDump = kRfReadDump};

// `process_modetest` (Device Under Test mode): the reads share the buffer, cleared once.
constexpr Step kModePower = {
    .writeFailure = "Leave process_modetest() due to power_write EM_BT_write() failure... (3)\n",
    .writeDump = kNoDump,
    .readFailure = "Leave process_modetest() due to power_write EM_BT_read() failure. (3)\n",
    .clearBeforeRead = false,
    .readDump = {.header = "Power EM_BT_read:", .headerPriority = ANDROID_LOG_ERROR, .bytePriority = ANDROID_LOG_ERROR,
                 .format = ByteFormat::kFourBlanks},
};
constexpr Step kModeDut = {.writeFailure = "Leave process_modetest() due to EM_BT_write() failure... (2)\n",
                           .writeDump = kWriteDump,
                           .readFailure = "Leave process_modetest() due to EM_BT_read() failure... (2)\n",
                           .clearBeforeRead = false,
                           .readDump = kRfReadDump};
constexpr Step kModeScan = {.writeFailure = "Leave process_modetest() due to EM_BT_write() failure... (3)\n",
                            .writeDump = kWriteDump,
                            .readFailure = "Leave process_modetest() due to EM_BT_read() failure. (3)\n",
                            .clearBeforeRead = false,
                            .readDump = kRfReadDump};
constexpr Step kModeFilter = {.writeFailure = "Leave process_modetest() due to EM_BT_write() failure...  (4) \n",
                              .writeDump = kWriteDump,
                              .readFailure = "Leave process_modetest() due to EM_BT_read() fail...  (4)\n",
                              .clearBeforeRead = false,
                              .readDump = kRfReadDump};

constexpr Step kAntennaWrite = {.writeFailure = "Leave switchAnt() due to EM_BT_write() failure...\n",
                                .writeDump = kNoDump,
                                .readFailure = nullptr,
                                .clearBeforeRead = false,
                                .readDump = kNoDump};
constexpr Step kAntennaReadBack = {.writeFailure = nullptr,
                                   .writeDump = kNoDump,
                                   .readFailure = "EM_BT_read() failure\n",
                                   .clearBeforeRead = true,
                                   .readDump = {.header = nullptr, .headerPriority = ANDROID_LOG_DEBUG,
                                                .bytePriority = ANDROID_LOG_DEBUG, .format = ByteFormat::kThreeBlanks}};

// `hciCommandRun`: its write dump comes before the write.
constexpr Step kRawCommand = {
    .writeFailure = "EM_BT_write call failed, Leave BtTest_HCICommandRun()...\n",
    .writeDump = kNoDump,
    .readFailure = "EM_BT_read call failed, Leave BtTest_HCICommandRun()...\n",
    .clearBeforeRead = false,
    .readDump = {.header = "EM_BT_read:  event length = %d", .headerPriority = ANDROID_LOG_DEBUG,
                 .bytePriority = ANDROID_LOG_DEBUG, .format = ByteFormat::kPlain},
};

constexpr char kRxReadFailure[] = "Leave BtTest_NoSigRxTest() due to EM_BT_read() failure...\n";
constexpr Step kRxStart = {.writeFailure = "Leave BtTest_NoSigRxTest() due to EM_BT_write() failure...\n",
                           .writeDump = kWriteDump,
                           .readFailure = kRxReadFailure,
                           .clearBeforeRead = true,
                           .readDump = kRxReadDump};
constexpr Step kRxStartSecondRead = {.writeFailure = nullptr, .writeDump = kNoDump, .readFailure = kRxReadFailure,
                                     .clearBeforeRead = true, .readDump = kRxReadDump};
constexpr Step kRxEnd = {.writeFailure = "Leave BtTest_NoSigRxTest() due to EM_BT_write(2) failure...\n",
                         .writeDump = kWriteDump,
                         .readFailure = kRxReadFailure,
                         .clearBeforeRead = true,
                         .readDump = kRxReadDump};

int process_txtest(int scenario, int hopping, int packetType, int dataLength, int channel) {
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
    if (hopping >= kFirstPreface) {
        const hci::Packet preface = hci::vendorHoppingPreface(static_cast<uint8_t>(hopping - kFirstPreface));
        if (!exchange(kTxCommand, preface, event)) return -1;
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
    if (!exchange(kTxCommand, hci::vendorTestControl(control), event)) return -1;
    // Command Status then Command Complete: the second may have come with the first.
    if (!hci::holdsSecondEvent(event.bytes, event.length).value_or(false) && !readStep(kTxSecondRead, event)) return -1;
    ALOGE("Leave process_txtest()...\n");
    return 0;
}

int process_modetest(int power) {
    ALOGE("Enter process_modetest()...\n");
    const auto linkUse = takeLink("process_modetest()");
    if (!linkUse) return -1;
    Event event;
    event.clear();
    ALOGD("Power val %d:", power);
    if (power != kNoPowerCommand) {
        const uint8_t level = power >= 0 && power <= kMaxPowerLevel ? static_cast<uint8_t>(power) : kDefaultPowerLevel;
        if (!exchange(kModePower, hci::vendorPower(level), event)) return -1;
    }
    if (!exchange(kModeDut, hci::enableDeviceUnderTestMode(), event) ||
        !exchange(kModeScan, hci::writeScanEnable(hci::kInquiryAndPageScan), event) ||
        !exchange(kModeFilter, hci::setEventFilterAutoAcceptAll(), event)) {
        return -1;
    }
    ALOGE("Leave process_modetest()...\n");
    return 0;
}

int switchAnt(int antenna, int readBack) {
    const auto linkUse = takeLink("switchAnt()");
    if (!linkUse) return -1;
    Event event;
    if (!exchange(kAntennaWrite, hci::vendorAntenna(antenna == kAntennaOne ? 1 : 0), event)) return -1;
    if (readBack != kReadBackAntenna) return 0;
    if (!readStep(kAntennaReadBack, event)) return -1;
    const std::optional<uint8_t> reply = hci::antennaReply(event.bytes, event.length);
    return reply.has_value() && *reply == kAntennaSwitched ? 0 : -1;
}

// The one line that refuses a raw command whose framing is not whole.
std::string framingFault(hci::CommandFraming framing, const std::vector<uint8_t>& command) {
    constexpr char kLeave[] = "Leave BtTest_HCICommandRun(): ";
    constexpr char kNothingSent[] = ", nothing sent";
    const std::string size = "a command of " + std::to_string(command.size()) + " bytes";
    char indicator[3] = {};
    switch (framing) {
        case hci::CommandFraming::kWhole: return {};
        case hci::CommandFraming::kTooLong:
            return kLeave + size + " is longer than the largest HCI command packet (" +
                   std::to_string(hci::kMaxCommandPacketSize) + " bytes)" + kNothingSent;
        case hci::CommandFraming::kNotACommand:
            snprintf(indicator, sizeof(indicator), "%02x", command[0]);
            return kLeave + size + " begins with " + indicator + ", not the command indicator 01" + kNothingSent;
        case hci::CommandFraming::kShortHeader:
            return kLeave + size + " is shorter than the HCI command header (" + std::to_string(hci::kCommandHeaderSize) +
                   " bytes)" + kNothingSent;
        case hci::CommandFraming::kLengthMismatch:
            return kLeave + size + " promises " + std::to_string(command[hci::kCommandLengthIndex]) +
                   " parameter bytes where " + std::to_string(command.size() - hci::kCommandHeaderSize) + " follow" +
                   kNothingSent;
    }
    return {};
}

}  // namespace

int startBtRelayer(int port, int speed) {
    ALOGI("enter startBtRelayer port =%d speed =%d\n", port, speed);
    if (!RELAYER_start(port, speed)) return -1;
    gRelayerPort.store(port);
    gRelayerRunning.store(true);
    return 0;
}

int stopBtRelayer() {
    ALOGI("enter stopBtRelayer\n");
    RELAYER_exit();
    gRelayerRunning.store(false);
    return 0;
}

int init() {
    ALOGE("Enter BtTest_Init\n");
    const auto linkUse = takeLink("BtTest_Init()");
    if (!linkUse) return -1;
    const bool opened = EM_BT_init();
    gLinkOpen.store(opened);
    return opened ? 0 : -1;
}

// Not behind the engine lock: closing the link fails a read in progress at once.
int uninit() {
    ALOGE("Enter BtTest_UnInit\n");
    EM_BT_deinit();
    gLinkOpen.store(false);
    return 0;
}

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

int isBLESupport() {
    ALOGD("Enter isBLESupport()...\n");
    const auto linkUse = takeLink("isBLESupport()");
    if (!linkUse) return -1;
    Event event;
    event.clear();
    if (!exchange(kLeProbe, hci::readLocalSupportedFeatures(), event)) return -1;
    const int result = hci::leSupported(event.bytes, event.length).value_or(false) ? 1 : 0;
    ALOGD("Leave isBLESupport()...\n");
    return result;
}

int isBLEEnhancedSupport() {
    ALOGE("Enter BtTest_isBLEEnhancedSupport.");
    const auto linkUse = takeLink("BtTest_isBLEEnhancedSupport()");
    if (!linkUse) return 0;
    Event event;
    event.clear();
    if (!exchange(kEnhancedProbe, hci::readLocalSupportedCommands(), event)) return 0;
    const std::optional<hci::EnhancedLeTests> tests = hci::enhancedLeTests(event.bytes, event.length);
    if (!tests.has_value()) return 0;
    if (tests->status != hci::kSuccess) {
        ALOGD("Status error");
        return 0;
    }
    ALOGD("isRecSupport:%1d   isTransSupport:%2d", tests->reception, tests->transmission);
    return tests->reception && tests->transmission ? 1 : 0;
}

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
    logBytes(ANDROID_LOG_DEBUG, command.data(), command.size(), ByteFormat::kPlain);
    const auto linkUse = takeLink("BtTest_HCICommandRun()");
    if (!linkUse) return result;
    if (!exchange(kRawCommand, command, event)) return result;
    result.assign(event.bytes, event.bytes + event.length);
    return result;
}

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
    if (!exchange(kRxStart, hci::vendorTestControl(control), event)) return 0;
    if (event.length == kRxStartEventLength && !readStep(kRxStartSecondRead, event)) return 0;
    return 1;
}

std::vector<int32_t> endNoSigRxTest() {
    ALOGE("Enter BtTest_EndNoSigRxTest.");
    const auto linkUse = takeLink("BtTest_EndNoSigRxTest()");
    if (!linkUse) return {};
    hci::TestControl control;
    control.scenario = hci::kScenarioExitTestMode;
    Event event;
    if (!exchange(kRxEnd, hci::vendorTestControl(control), event)) return {};
    // Bytes past the event read as zero from the cleared buffer.
    const std::vector<int32_t> result = hci::rxTestResults(event.bytes, event.length);
    ALOGE("Leave BtTest_EndNoSigRxTest.");
    return result;
}

LinkStatus linkStatus() {
    LinkStatus status;
    status.busy = gLinkTurns.taken();
    status.open = gLinkOpen.load();
    if (EM_BT_get_transport != nullptr) {
        char transport[kTransportTextSize] = {};
        const unsigned int length = EM_BT_get_transport(transport, sizeof(transport));
        status.transport.assign(transport, length < sizeof(transport) ? length : sizeof(transport) - 1);
    }
    if (gTraceSettled.load()) {
        // The trace the first packet settled on, whatever the setting says now.
        if (const snoop::Writer* writer = gTraceWriter.load()) {
            status.tracePath = writer->path();
            status.traceStopped = writer->stopped();
        }
    } else {
        status.tracePath = snoop::configuredPath();  // what the first packet will start
    }
    status.packetsWritten = gPacketsWritten.load();
    status.eventsRead = gEventsRead.load();
    if (EM_BT_get_drop_counts != nullptr) {
        unsigned long long packets = 0;
        unsigned long long bytes = 0;
        EM_BT_get_drop_counts(&packets, &bytes);
        status.dropsKnown = true;
        status.packetsDropped = packets;
        status.bytesDropped = bytes;
    }
    status.lastOpcode = gLastOpcode.load();
    status.lastStatus = gLastStatus.load();
    status.relayerRunning = gRelayerRunning.load();
    status.relayerPort = gRelayerPort.load();
    return status;
}

}  // namespace bt_engine
