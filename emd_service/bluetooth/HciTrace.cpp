#include "HciTrace.h"

#include <atomic>

#include <em_bt.h>
#include <emd_base/EmBtExtensions.h>

namespace bt_engine {
namespace {

// Whether the first packet has settled the trace, and its writer then (null:
// off); the state report reads them without waiting for that first packet.
std::atomic<bool> gTraceSettled{false};
std::atomic<snoop::Writer*> gTraceWriter{nullptr};

void traceDropped(const unsigned char* packet, unsigned int length) {
    if (snoop::Writer* writer = trace()) writer->record(snoop::Direction::kReceived, packet, length);
}

}  // namespace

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

void traceRead(const uint8_t* bytes, size_t length) {
    snoop::Writer* writer = trace();
    if (writer == nullptr) return;
    for (const auto& [offset, size] : snoop::splitPackets(bytes, length)) {
        writer->record(snoop::Direction::kReceived, bytes + offset, size);
    }
}

TraceState traceState() {
    TraceState state;
    if (gTraceSettled.load()) {
        // The trace the first packet settled on, whatever the setting says now.
        if (const snoop::Writer* writer = gTraceWriter.load()) {
            state.path = writer->path();
            state.stopped = writer->stopped();
        }
    } else {
        state.path = snoop::configuredPath();  // what the first packet will start
    }
    return state;
}

}  // namespace bt_engine
