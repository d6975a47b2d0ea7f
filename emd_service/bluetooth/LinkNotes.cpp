// The link's notes and the status the state report reads from them.
#include "LinkNotes.h"

#include <atomic>

#include <em_bt.h>
#include <emd_base/EmBtExtensions.h>

#include "HciTrace.h"
#include "LinkTurns.h"
#include "TestEngine.h"

namespace bt_engine {
namespace {

// Keeps the latest state of the link and the relayer in independent atomics: the operations store
// into them through the notes functions, and linkStatus loads them one by one into a report. No
// lock ties the values together, so a report taken during an operation may pair a new packet count
// with the previous opcode. The -1 of kNone lies outside what two opcode bytes or a status byte
// can give, so it marks a value not yet seen.
constexpr int32_t kNone = -1;
constexpr size_t kTransportTextSize = 128;
std::atomic<bool> gLinkOpen{false};
std::atomic<uint64_t> gPacketsWritten{0};
std::atomic<uint64_t> gEventsRead{0};
std::atomic<int32_t> gLastOpcode{kNone};
std::atomic<int32_t> gLastStatus{kNone};
std::atomic<bool> gRelayerRunning{false};
std::atomic<int32_t> gRelayerPort{kNone};

}  // namespace

namespace notes {

void linkOpened(bool open) { gLinkOpen.store(open); }

void sent(const hci::Packet& packet) {
    gPacketsWritten.fetch_add(1, std::memory_order_relaxed);
    // Both opcode bytes must be present; they come low byte first, so 03 0c is kept as 0x0c03.
    if (packet.size() > hci::kCommandOpcodeIndex + 1 && packet[0] == hci::kCommandPacket) {
        gLastOpcode.store(packet[hci::kCommandOpcodeIndex] | (packet[hci::kCommandOpcodeIndex + 1] << 8));
    }
}

void read(const uint8_t* bytes, size_t length) {
    gEventsRead.fetch_add(1, std::memory_order_relaxed);
    if (length <= hci::kEventCodeIndex || bytes[0] != hci::kEventPacket) return;
    const uint8_t code = bytes[hci::kEventCodeIndex];
    // An event too short to hold its status leaves the last one in place.
    if (code == hci::kCommandCompleteEvent && length > hci::kCompleteStatusIndex) {
        gLastStatus.store(bytes[hci::kCompleteStatusIndex]);
    } else if (code == hci::kCommandStatusEvent && length > hci::kStatusStatusIndex) {
        gLastStatus.store(bytes[hci::kStatusStatusIndex]);
    }
}

void relayerStarted(int port) {
    // The port is stored first: linkStatus loads the running flag before the port, so a report
    // that sees this start also sees its port.
    gRelayerPort.store(port);
    gRelayerRunning.store(true);
}

void relayerStopped() { gRelayerRunning.store(false); }

}  // namespace notes

LinkStatus linkStatus() {
    LinkStatus status;
    status.busy = linkTurns().taken();
    status.open = gLinkOpen.load();
    if (EM_BT_get_transport != nullptr) {
        char transport[kTransportTextSize] = {};
        const unsigned int length = EM_BT_get_transport(transport, sizeof(transport));
        // A reported length of 20 keeps 20 characters; one of 200 keeps 127, within the buffer.
        status.transport.assign(transport, length < sizeof(transport) ? length : sizeof(transport) - 1);
    }
    const TraceState trace = traceState();
    status.tracePath = trace.path;
    status.traceStopped = trace.stopped;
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
