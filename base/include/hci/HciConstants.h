// The bytes of HCI over H4, in one place for everything that frames, builds
// or answers packets: the link's reassembler, the engine's command builders
// and event readers, the HCI trace and the tests' controllers. Constants
// only; nothing here owns a descriptor or logs.
#ifndef EMD_HCI_HCI_CONSTANTS_H
#define EMD_HCI_HCI_CONSTANTS_H

#include <cstddef>
#include <cstdint>

namespace emd::hci {

// ---- H4 framing (Core Vol 4, Part A, 2): one indicator byte, then the packet.
constexpr uint8_t kCommandPacket = 0x01;
constexpr uint8_t kAclPacket = 0x02;
constexpr uint8_t kScoPacket = 0x03;
constexpr uint8_t kEventPacket = 0x04;
constexpr uint8_t kIsoPacket = 0x05;

// The header that follows each indicator: its size, where its length field
// lies and how wide it is, and the bits of that field that count
// (Vol 4, Part E, 5.4.1 command, 5.4.2 ACL, 5.4.3 SCO, 5.4.4 event, 5.4.5 ISO).
struct PacketHeader {
    uint8_t indicator;
    size_t size;
    size_t lengthOffset;
    size_t lengthBytes;
    uint16_t lengthMask;
};
constexpr PacketHeader kPacketHeaders[] = {
    {.indicator = kCommandPacket, .size = 3, .lengthOffset = 2, .lengthBytes = 1, .lengthMask = 0xff},
    {.indicator = kAclPacket, .size = 4, .lengthOffset = 2, .lengthBytes = 2, .lengthMask = 0xffff},
    {.indicator = kScoPacket, .size = 3, .lengthOffset = 2, .lengthBytes = 1, .lengthMask = 0xff},
    {.indicator = kEventPacket, .size = 2, .lengthOffset = 1, .lengthBytes = 1, .lengthMask = 0xff},
    {.indicator = kIsoPacket, .size = 4, .lengthOffset = 2, .lengthBytes = 2, .lengthMask = 0x3fff},
};

// The header of the packet an indicator starts; null for a byte that starts none.
constexpr const PacketHeader* packetHeader(uint8_t indicator) {
    for (const PacketHeader& header : kPacketHeaders) {
        if (header.indicator == indicator) return &header;
    }
    return nullptr;
}

// The whole size (indicator included) of a packet whose indicator and
// complete header lie at `packet`.
constexpr size_t packetSize(const PacketHeader& header, const uint8_t* packet) {
    const uint8_t* field = packet + 1 + header.lengthOffset;
    const unsigned length = header.lengthBytes == 2 ? static_cast<unsigned>(field[0] | (field[1] << 8)) : field[0];
    return 1 + header.size + (length & header.lengthMask);
}

// ---- Command packets (Vol 4, Part E, 5.4.1): indicator, opcode (little-endian,
// OGF in the top six bits, OCF in the low ten), parameter length, parameters.
constexpr size_t kCommandOpcodeIndex = 1;
constexpr size_t kCommandLengthIndex = 3;
constexpr size_t kCommandHeaderSize = 4;  // indicator included
constexpr size_t kMaxCommandParameters = 255;
// The largest command packet: 1 + 3 + 255 = 259 bytes.
constexpr size_t kMaxCommandPacketSize = kCommandHeaderSize + kMaxCommandParameters;

constexpr uint16_t opcode(uint8_t ogf, uint16_t ocf) { return static_cast<uint16_t>((ogf << 10) | (ocf & 0x03ff)); }
constexpr uint8_t kOgfVendorSpecific = 0x3f;  // 5.4.1

// Standard commands (Vol 4, Part E, 7).
constexpr uint16_t kReset = 0x0C03;                       // 7.3.2
constexpr uint16_t kSetEventFilter = 0x0C05;              // 7.3.3
constexpr uint16_t kWriteScanEnable = 0x0C1A;             // 7.3.18
constexpr uint16_t kReadLocalVersionInformation = 0x1001;  // 7.4.1
constexpr uint16_t kReadLocalSupportedCommands = 0x1002;  // 7.4.2
constexpr uint16_t kReadLocalSupportedFeatures = 0x1003;  // 7.4.3
constexpr uint16_t kEnableDeviceUnderTestMode = 0x1803;   // 7.6.3

// ---- Event packets (Vol 4, Part E, 5.4.4): indicator, event code, parameter length, parameters.
constexpr size_t kEventCodeIndex = 1;
constexpr size_t kEventLengthIndex = 2;
constexpr size_t kEventHeaderSize = 3;  // indicator included

constexpr uint8_t kCommandCompleteEvent = 0x0E;     // 7.7.14
constexpr uint8_t kCommandStatusEvent = 0x0F;       // 7.7.15

// Command Complete (7.7.14), as indexes into the H4 packet.
constexpr size_t kCompleteNumCommandsIndex = 3;
constexpr size_t kCompleteOpcodeIndex = 4;
constexpr size_t kCompleteStatusIndex = 6;
constexpr size_t kCompleteReturnParametersIndex = 7;
constexpr size_t kCompleteFixedParameters = 4;  // commands allowed, opcode, status

// Command Status (7.7.15), as indexes into the H4 packet.
constexpr size_t kStatusStatusIndex = 3;
constexpr size_t kStatusNumCommandsIndex = 4;
constexpr size_t kStatusOpcodeIndex = 5;
constexpr size_t kStatusParameters = 4;  // status, commands allowed, opcode

constexpr uint8_t kSuccess = 0x00;  // Vol 1, Part F, 1.3

}  // namespace emd::hci

#endif  // EMD_HCI_HCI_CONSTANTS_H
