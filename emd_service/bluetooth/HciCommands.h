// HCI commands of the Bluetooth test engine, built as whole H4 packets, and
// the readers of the events that answer them. Builders and readers are pure:
// they own no descriptor and log nothing.
#ifndef EMD_SERVICE_BLUETOOTH_HCI_COMMANDS_H
#define EMD_SERVICE_BLUETOOTH_HCI_COMMANDS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace BluetoothTest::hci {

using Packet = std::vector<uint8_t>;

// H4 packet indicators (Core Vol 4, Part A, 2).
constexpr uint8_t kCommandPacket = 0x01;
constexpr uint8_t kEventPacket = 0x04;
// Command header after the indicator: opcode (2, little-endian) and parameter length (Vol 4, Part E, 5.4.1).
constexpr size_t kCommandHeaderSize = 4;

// Standard opcodes, OGF in the top six bits (Vol 4, Part E, 7).
constexpr uint16_t kReadLocalSupportedCommands = 0x1002;  // 7.4.2
constexpr uint16_t kReadLocalSupportedFeatures = 0x1003;  // 7.4.3
constexpr uint16_t kEnableDeviceUnderTestMode = 0x1803;   // 7.6.3
constexpr uint16_t kSetEventFilter = 0x0C05;              // 7.3.3
constexpr uint16_t kWriteScanEnable = 0x0C1A;             // 7.3.18
// Vendor-specific opcodes (OGF 0x3F, Vol 4, Part E, 5.4.1).
constexpr uint16_t kVendorTestControl = 0xFC0D;     // OCF 0x00D: LMP test control parameters
constexpr uint16_t kVendorPower = 0xFC79;           // OCF 0x079: transmit power level
constexpr uint16_t kVendorHoppingPreface = 0xFD90;  // OCF 0x190: hopping set-up before a TX test
constexpr uint16_t kVendorAntenna = 0xFD94;         // OCF 0x194: antenna switch

// Write Scan Enable: inquiry scan and page scan on (Vol 4, Part E, 7.3.18).
constexpr uint8_t kInquiryAndPageScan = 0x03;
// Set Event Filter: connection setup, all devices, auto-accept with role switch off (7.3.3).
constexpr uint8_t kFilterConnectionSetup = 0x02;
constexpr uint8_t kConditionAllDevices = 0x00;
constexpr uint8_t kAutoAcceptNoRoleSwitch = 0x02;

// LMP test control (Vol 2, Part C, 4.7.3 and 5.2): test scenarios.
constexpr uint8_t kScenarioExitTestMode = 0xFF;
constexpr uint8_t kScenarioRxTest = 0x0B;

// Event fields (index 0 is the H4 indicator). Command Complete (Vol 4, Part E, 7.7.14):
constexpr size_t kEventLengthIndex = 2;
constexpr size_t kEventHeaderSize = 3;  // indicator, code, parameter length
constexpr size_t kCommandCompleteStatusIndex = 6;
constexpr size_t kReturnParametersIndex = 7;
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

// A little-endian signed 32-bit value of an event.
int32_t eventInt32(const uint8_t* event, size_t index);

// ---- Event readers. `event` is the engine's zeroed 512-byte buffer and
// `length` what the read placed in it; bytes past the length read as zero.

// An event packet is its 3-byte header plus the parameter length at byte 2
// (Vol 4, Part E, 5.4.4): a read longer than that holds a second event (the
// transmitter test's Command Status and Command Complete came together).
bool holdsSecondEvent(const uint8_t* event, size_t length);

// Read Local Supported Features (7.4.3): LE Supported (Controller), bit 6 of
// LMP features byte 4 (Vol 2, Part C, 3.3); false when the event is too short.
bool leSupported(const uint8_t* event, size_t length);

// Read Local Supported Commands (7.4.2, 6.27): LE Receiver Test [v2] (octet
// 35 bit 7) and LE Transmitter Test [v2] (octet 36 bit 0).
struct EnhancedLeTests {
    bool reception;
    bool transmission;
};
EnhancedLeTests enhancedLeTests(const uint8_t* event);
// The length below which the commands event cannot carry the octets the engine reads.
constexpr size_t kEnhancedMinimumLength = 37;

// The vendor antenna command's Command Complete (7.7.14): 0 when its byte 8
// is 0, -1 when it is not or the event does not reach it.
constexpr size_t kAntennaReplyIndex = 8;
int antennaSwitchResult(const uint8_t* event, size_t length);

// The receiver-test end command's Command Complete (7.7.14): four signed
// 32-bit little-endian return parameters after the status; the second and
// fourth come in units of 1/10000 and are scaled down (truncated toward zero).
constexpr int kRxResultScale = 10000;
std::vector<int32_t> rxTestResults(const uint8_t* event);

}  // namespace BluetoothTest::hci

#endif  // EMD_SERVICE_BLUETOOTH_HCI_COMMANDS_H
