// The engine's HCI trace: every packet written and read on the test link, and
// those the library dropped, recorded when the trace is turned on. The first
// packet settles whether it is on; it then lives as long as the process.
#ifndef EMD_SERVICE_BLUETOOTH_HCI_TRACE_H
#define EMD_SERVICE_BLUETOOTH_HCI_TRACE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "BtSnoop.h"

namespace bt_engine {

// The trace's writer (null: off). The first call settles it and, when on,
// registers the listener for the packets the library drops, so call it
// before the first write drops what was waiting.
snoop::Writer* trace();

// Records the bytes of one read, each packet a record of its own.
void traceRead(const uint8_t* bytes, size_t length);

// What the state report shows of the trace, taken without waiting for the
// first packet.
struct TraceState {
    std::string path;      // empty when the trace is off
    bool stopped = false;  // the trace could not start or write its file, and stopped
};
TraceState traceState();

}  // namespace bt_engine

#endif  // EMD_SERVICE_BLUETOOTH_HCI_TRACE_H
