// What the engine notes of the test link and the relayer as the operations go,
// for the service's state report: written without a lock, read without waiting.
#ifndef EMD_SERVICE_BLUETOOTH_LINK_NOTES_H
#define EMD_SERVICE_BLUETOOTH_LINK_NOTES_H

#include <cstddef>
#include <cstdint>

#include "HciCommands.h"

namespace bt_engine::notes {

void linkOpened(bool open);
// A packet written: counted, and a command's opcode kept.
void sent(const hci::Packet& packet);
// One read: counted, and the status of its first packet kept when that is a
// Command Complete or a Command Status.
void read(const uint8_t* bytes, size_t length);
void relayerStarted(int port);
void relayerStopped();

}  // namespace bt_engine::notes

#endif  // EMD_SERVICE_BLUETOOTH_LINK_NOTES_H
