// One step of an operation on the test link: a command written and its event
// read, each with its byte dump in the log and its own failure line.
#ifndef EMD_SERVICE_BLUETOOTH_LINK_EXCHANGE_H
#define EMD_SERVICE_BLUETOOTH_LINK_EXCHANGE_H

#include <cstddef>
#include <cstdint>

#include <android/log.h>

#include "HciCommands.h"

namespace bt_engine {

constexpr size_t kEventBufferSize = 512;

// How each byte of a dump is written: one line a byte, two hex digits and
// four blanks, three blanks, or none.
enum class ByteFormat { kFourBlanks, kThreeBlanks, kPlain };

// One line per byte at priority.
void logBytes(int priority, const uint8_t* bytes, size_t count, ByteFormat format);

// How one dump is logged: a header line (none when null; "%d" takes the
// length of a read) and one line per byte.
struct Dump {
    const char* header;
    int headerPriority;
    int bytePriority;
    ByteFormat format;
};
inline constexpr Dump kNoDump = {.header = nullptr, .headerPriority = ANDROID_LOG_DEBUG,
                                 .bytePriority = ANDROID_LOG_DEBUG, .format = ByteFormat::kPlain};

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

// One event read: the 512-byte buffer, zeroed before each read, and the
// length the link reported (never more than the buffer).
struct Event {
    uint8_t bytes[kEventBufferSize];
    unsigned int length;

    void clear();
    // One read of the link, traced and noted.
    bool read();
};

// Writes one packet to the link, traced and noted; false when the write
// failed. The packet is the library's to write from (its write takes it unconst).
bool send(hci::Packet packet);

// Runs one step; false (after its failure line, at error priority) when the
// write or the read fails.
bool exchange(const Step& step, const hci::Packet& packet, Event& event);
// A step that only reads.
bool readStep(const Step& step, Event& event);

}  // namespace bt_engine

#endif  // EMD_SERVICE_BLUETOOTH_LINK_EXCHANGE_H
