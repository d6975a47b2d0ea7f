/*
 * Builds command packets and decodes the events that answer them, keeping no state between calls.
 * Each builder hands its opcode and parameters to one framing function, which puts the indicator,
 * opcode and length in front. The event readers take the byte count of the read and check it
 * before indexing, so absent bytes either give an empty optional or count as zero. A separate
 * check classifies a ready-made command packet by the first framing rule it breaks.
 */
#include "HciCommands.h"

namespace bt_engine::hci {
namespace {

constexpr uint8_t kPowerControlOff = 0x00;
constexpr uint8_t kPollPeriod = 0x01;
constexpr std::array<uint8_t, 3> kTestControlTrailer = {0x02, 0x00, 0x01};  // offsets 15 to 17
constexpr uint8_t kPowerCommandMarker = 0x80;
constexpr uint8_t kPowerCommandTail[] = {0x00, 0x06, 0x05};
constexpr uint8_t kAntennaCommandPrefix = 0x01;
constexpr size_t kTestControlParameters = 23;

uint8_t low(uint32_t value) { return static_cast<uint8_t>(value & 0xff); }

}  // namespace

// The opcode goes out low byte first, so 0xFC0D with 23 parameters starts 01 0D FC 17. The count
// must fit its single byte, so parameters may hold at most 255 bytes.
Packet command(uint16_t opcode, const std::vector<uint8_t>& parameters) {
    Packet packet;
    packet.reserve(kCommandHeaderSize + parameters.size());
    for (uint8_t byte : {kCommandPacket, low(opcode), low(opcode >> 8), static_cast<uint8_t>(parameters.size())}) {
        packet.push_back(byte);
    }
    for (uint8_t byte : parameters) packet.push_back(byte);
    return packet;
}

Packet readLocalSupportedFeatures() { return command(kReadLocalSupportedFeatures, {}); }
Packet readLocalSupportedCommands() { return command(kReadLocalSupportedCommands, {}); }
Packet enableDeviceUnderTestMode() { return command(kEnableDeviceUnderTestMode, {}); }
Packet writeScanEnable(uint8_t scanEnable) { return command(kWriteScanEnable, {scanEnable}); }

Packet setEventFilterAutoAcceptAll() {
    return command(kSetEventFilter, {kFilterConnectionSetup, kConditionAllDevices, kAutoAcceptNoRoleSwitch});
}

// The level is sent twice, as first and last parameter: level 7 gives 07 80 00 06 05 07.
Packet vendorPower(uint8_t level) {
    return command(kVendorPower, {level, kPowerCommandMarker, kPowerCommandTail[0], kPowerCommandTail[1],
                                  kPowerCommandTail[2], level});
}

Packet vendorHoppingPreface(uint8_t hopping) { return command(kVendorHoppingPreface, {hopping}); }

Packet vendorAntenna(uint8_t selector) { return command(kVendorAntenna, {kAntennaCommandPrefix, selector}); }

Packet vendorTestControl(const TestControl& c) {
    // Packet offsets 4, 18 to 20, 25 and 26 are not assigned below and keep this zero fill.
    std::vector<uint8_t> p(kTestControlParameters, 0x00);
    // Parameter offsets below are packet offsets minus the 4-byte header.
    p[5 - kCommandHeaderSize] = c.pattern;
    p[6 - kCommandHeaderSize] = c.scenario;
    p[7 - kCommandHeaderSize] = c.hopping;
    p[8 - kCommandHeaderSize] = c.txFrequency;
    p[9 - kCommandHeaderSize] = c.rxFrequency;
    p[10 - kCommandHeaderSize] = kPowerControlOff;
    p[11 - kCommandHeaderSize] = kPollPeriod;
    p[12 - kCommandHeaderSize] = c.packetType;
    // The length goes low byte first, unlike the address below: 339 (0x0153) is sent as 53 01.
    p[13 - kCommandHeaderSize] = low(c.dataLength);
    p[14 - kCommandHeaderSize] = low(c.dataLength >> 8);
    for (size_t i = 0; i < kTestControlTrailer.size(); ++i) p[15 - kCommandHeaderSize + i] = kTestControlTrailer[i];
    p[21 - kCommandHeaderSize] = low(c.address >> 24);
    p[22 - kCommandHeaderSize] = low(c.address >> 16);
    p[23 - kCommandHeaderSize] = low(c.address >> 8);
    p[24 - kCommandHeaderSize] = low(c.address);
    return command(kVendorTestControl, p);
}

CommandFraming commandFraming(const uint8_t* packet, size_t size) {
    if (size > kMaxCommandPacketSize) return CommandFraming::kTooLong;
    // An empty packet passes this test and is reported as a short header by the next one, which
    // also guards the read of the length byte.
    if (size > 0 && packet[0] != kCommandPacket) return CommandFraming::kNotACommand;
    if (size < kCommandHeaderSize) return CommandFraming::kShortHeader;
    if (packet[kCommandLengthIndex] != size - kCommandHeaderSize) return CommandFraming::kLengthMismatch;
    return CommandFraming::kWhole;
}

uint8_t eventByte(const uint8_t* event, size_t length, size_t index) { return index < length ? event[index] : 0; }

// Assembled unsigned so that the top byte can shift into bit 31; FF FF FF FF gives -1, and an
// event ending after 10 27 gives 10000.
int32_t eventInt32(const uint8_t* event, size_t length, size_t index) {
    uint32_t value = 0;
    for (size_t i = 0; i < sizeof(value); ++i) value |= static_cast<uint32_t>(eventByte(event, length, index + i)) << (8 * i);
    return static_cast<int32_t>(value);
}

std::optional<bool> holdsSecondEvent(const uint8_t* event, size_t length) {
    if (length < kEventHeaderSize) return std::nullopt;
    // With parameter length 4 the first event takes 7 bytes, so a 14-byte read answers true and a
    // 7-byte one false. A read shorter than its first event also answers false.
    return length > event[kEventLengthIndex] + kEventHeaderSize;
}

std::optional<bool> leSupported(const uint8_t* event, size_t length) {
    if (length <= kLmpFeatureByte4Index) return std::nullopt;
    return ((event[kLmpFeatureByte4Index] >> kLeSupportedBit) & 1) != 0;
}

std::optional<EnhancedLeTests> enhancedLeTests(const uint8_t* event, size_t length) {
    // The minimum lies below both octet indexes, hence the bounded reads: at 37 to 42 bytes both
    // flags are false, and at 43 only reception can be true. The status is passed on unjudged.
    if (length < kEnhancedMinimumLength) return std::nullopt;
    return EnhancedLeTests{
        .status = event[kCompleteStatusIndex],
        .reception = ((eventByte(event, length, kSupportedCommandsOctet35Index) >> kLeReceiverTestV2Bit) & 1) != 0,
        .transmission = ((eventByte(event, length, kSupportedCommandsOctet36Index) >> kLeTransmitterTestV2Bit) & 1) != 0,
    };
}

std::optional<uint8_t> antennaReply(const uint8_t* event, size_t length) {
    if (length <= kAntennaReplyIndex) return std::nullopt;
    return event[kAntennaReplyIndex];
}

std::vector<int32_t> rxTestResults(const uint8_t* event, size_t length) {
    constexpr size_t kValueSize = 4;
    const size_t first = kCompleteReturnParametersIndex;
    // The values start at indexes 7, 11, 15 and 19, so a full result needs 23 bytes. A raw second
    // or fourth value of 25000 becomes 2, and -25000 becomes -2.
    return {eventInt32(event, length, first), eventInt32(event, length, first + kValueSize) / kRxResultScale,
            eventInt32(event, length, first + 2 * kValueSize),
            eventInt32(event, length, first + 3 * kValueSize) / kRxResultScale};
}

}  // namespace bt_engine::hci
