// HCI commands of the Bluetooth test engine, built as whole H4 packets, and
// the readers of the events that answer them. Builders and readers are pure:
// they own no descriptor and log nothing.
#ifndef EMD_SERVICE_BLUETOOTH_HCI_COMMANDS_H
#define EMD_SERVICE_BLUETOOTH_HCI_COMMANDS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <hci/HciConstants.h>

namespace bt_engine::hci {

// The engine speaks the shared HCI vocabulary (indicators, headers, standard
// opcodes, event fields); what follows is its own.
using namespace ::emd::hci;

using Packet = std::vector<uint8_t>;

// Vendor-specific opcodes (OGF 0x3F, Vol 4, Part E, 5.4.1).
constexpr uint16_t kVendorTestControl = opcode(kOgfVendorSpecific, 0x00D);     // LMP test control parameters
constexpr uint16_t kVendorPower = opcode(kOgfVendorSpecific, 0x079);           // transmit power level
constexpr uint16_t kVendorHoppingPreface = opcode(kOgfVendorSpecific, 0x190);  // hopping set-up before a TX test
constexpr uint16_t kVendorAntenna = opcode(kOgfVendorSpecific, 0x194);         // antenna switch
static_assert(kVendorTestControl == 0xFC0D && kVendorPower == 0xFC79 && kVendorHoppingPreface == 0xFD90 &&
              kVendorAntenna == 0xFD94);

// Write Scan Enable: inquiry scan and page scan on (Vol 4, Part E, 7.3.18).
constexpr uint8_t kInquiryAndPageScan = 0x03;
// Set Event Filter: connection setup, all devices, auto-accept with role switch off (7.3.3).
constexpr uint8_t kFilterConnectionSetup = 0x02;
constexpr uint8_t kConditionAllDevices = 0x00;
constexpr uint8_t kAutoAcceptNoRoleSwitch = 0x02;

// LMP test control (Vol 2, Part C, 4.7.3 and 5.2): test scenarios.
constexpr uint8_t kScenarioExitTestMode = 0xFF;
constexpr uint8_t kScenarioRxTest = 0x0B;

// Event fields (index 0 is the H4 indicator).
// Read Local Supported Features: LMP features byte 4 of page 0; bit 6 is LE
// Supported (Controller) (Vol 2, Part C, 3.3).
constexpr size_t kLmpFeatureByte4Index = 11;
constexpr unsigned kLeSupportedBit = 6;
// Read Local Supported Commands (Vol 4, Part E, 6.27): octet 35 bit 7 is LE
// Receiver Test [v2], octet 36 bit 0 LE Transmitter Test [v2].
constexpr size_t kSupportedCommandsOctet35Index = 42;
constexpr unsigned kLeReceiverTestV2Bit = 7;
constexpr size_t kSupportedCommandsOctet36Index = 43;
constexpr unsigned kLeTransmitterTestV2Bit = 0;

// Test scenarios by index: all zero, all one, 1010, PRBS9, 11110000 (LMP test control).
constexpr std::array<uint8_t, 5> kTestScenarios = {0x01, 0x02, 0x03, 0x04, 0x09};
// Hopping modes by selector 0 to 3.
constexpr std::array<uint8_t, 4> kHoppingModes = {0x00, 0x01, 0x03, 0x05};
// Hopping mode byte once the vendor preface has set the hopping up.
constexpr uint8_t kHoppingAfterPreface = 0x01;
// Packet types of the TX test: low nibble the baseband TYPE code, high nibble
// 0 ACL/SCO, 1 eSCO, 2 EDR ACL, 3 EDR eSCO.
constexpr std::array<uint8_t, 27> kTxPacketTypes = {
    0x00 /*NULL*/,  0x01 /*POLL*/,  0x02 /*FHS*/,   0x03 /*DM1*/,   0x04 /*DH1*/,   0x05 /*HV1*/,   0x06 /*HV2*/,
    0x07 /*HV3*/,   0x08 /*DV*/,    0x09 /*AUX1*/,  0x0A /*DM3*/,   0x0B /*DH3*/,   0x0E /*DM5*/,   0x0F /*DH5*/,
    0x17 /*EV3*/,   0x1C /*EV4*/,   0x1D /*EV5*/,   0x24 /*2-DH1*/, 0x28 /*3-DH1*/, 0x2A /*2-DH3*/, 0x2B /*3-DH3*/,
    0x2E /*2-DH5*/, 0x2F /*3-DH5*/, 0x36 /*2-EV3*/, 0x37 /*3-EV3*/, 0x3C /*2-EV5*/, 0x3D /*3-EV5*/};
// Packet types of the non-signalling RX test.
constexpr std::array<uint8_t, 12> kRxPacketTypes = {
    0x03 /*DM1*/,   0x04 /*DH1*/,   0x0A /*DM3*/,   0x0B /*DH3*/,   0x0E /*DM5*/,   0x0F /*DH5*/,
    0x24 /*2-DH1*/, 0x28 /*3-DH1*/, 0x2A /*2-DH3*/, 0x2B /*3-DH3*/, 0x2E /*2-DH5*/, 0x2F /*3-DH5*/};

// The LMP test-control fields carried by the vendor test command.
struct TestControl {
    uint8_t pattern = 0;
    uint8_t scenario = 0;
    uint8_t hopping = 0;
    uint8_t txFrequency = 0;
    uint8_t rxFrequency = 0;
    uint8_t packetType = 0;
    uint16_t dataLength = 0;
    uint32_t address = 0;  // carried most significant byte first
};

Packet command(uint16_t opcode, const std::vector<uint8_t>& parameters);
Packet readLocalSupportedFeatures();
Packet readLocalSupportedCommands();
Packet enableDeviceUnderTestMode();
Packet writeScanEnable(uint8_t scanEnable);
Packet setEventFilterAutoAcceptAll();
Packet vendorPower(uint8_t level);
Packet vendorHoppingPreface(uint8_t hopping);
Packet vendorAntenna(uint8_t selector);
Packet vendorTestControl(const TestControl& control);  // 27 bytes

// ---- A command packet handed in whole (a raw command): it goes out only when
// its framing is whole, since the controller frames what follows by it (Vol 4,
// Part A, 2: the indicator; Part E, 5.4.1: the header, whose parameter length
// counts the bytes after it, at most 255).
enum class CommandFraming {
    kWhole,
    kTooLong,         // longer than the largest command packet
    kNotACommand,     // the first byte is not the command indicator
    kShortHeader,     // the header is not all there
    kLengthMismatch,  // the parameter length is not the count of bytes that follow
};
CommandFraming commandFraming(const uint8_t* packet, size_t size);

// ---- Event readers. Each takes the bytes a read placed and their count,
// reads nothing past that count, and answers "too short" (an empty optional)
// where the event cannot carry what it reads. Bytes past the count that a
// reader does use (the end of a short receiver-test result) count as zero, as
// they read from the engine's cleared buffer.

// The byte at index, or 0 past the event.
uint8_t eventByte(const uint8_t* event, size_t length, size_t index);
// A little-endian signed 32-bit value at index; bytes past the event count as 0.
int32_t eventInt32(const uint8_t* event, size_t length, size_t index);

// Whether a read holds a second event after the first: an event packet is
// its 3-byte header plus the parameter length at byte 2 (Vol 4, Part E,
// 5.4.4), so a read longer than that holds another (the transmitter test's
// Command Status and Command Complete came together). Too short: the read
// does not hold the first event's header.
std::optional<bool> holdsSecondEvent(const uint8_t* event, size_t length);

// Read Local Supported Features (7.4.3): LE Supported (Controller), bit 6 of
// LMP features byte 4 (Vol 2, Part C, 3.3). Too short: the event ends before that byte.
std::optional<bool> leSupported(const uint8_t* event, size_t length);

// Read Local Supported Commands (7.4.2, 6.27): the status, LE Receiver Test
// [v2] (octet 35 bit 7) and LE Transmitter Test [v2] (octet 36 bit 0). Too
// short below kEnhancedMinimumLength; octets past a longer but incomplete
// event count as 0.
struct EnhancedLeTests {
    uint8_t status;
    bool reception;
    bool transmission;
};
// The length below which the commands event cannot carry the octets the engine reads.
constexpr size_t kEnhancedMinimumLength = 37;
std::optional<EnhancedLeTests> enhancedLeTests(const uint8_t* event, size_t length);

// The vendor antenna command's Command Complete (7.7.14): its reply byte 8.
// Too short: the event ends before it.
constexpr size_t kAntennaReplyIndex = 8;
std::optional<uint8_t> antennaReply(const uint8_t* event, size_t length);

// The receiver-test end command's Command Complete (7.7.14): four signed
// 32-bit little-endian return parameters after the status; the second and
// fourth come in units of 1/10000 and are scaled down (truncated toward
// zero). Values past the event count as 0 (a 7-byte event gives four zeros).
constexpr int kRxResultScale = 10000;
std::vector<int32_t> rxTestResults(const uint8_t* event, size_t length);

}  // namespace bt_engine::hci

#endif  // EMD_SERVICE_BLUETOOTH_HCI_COMMANDS_H
