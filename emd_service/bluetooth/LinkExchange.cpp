// The byte dumps and the steps on the test link. Their log texts are fixed,
// typos included; tests pin them.
#define LOG_TAG "EM/HIDL/BT"

#include "LinkExchange.h"

#include <cstring>

#include <em_bt.h>
#include <log/log.h>

#include "HciTrace.h"
#include "LinkNotes.h"

namespace bt_engine {
namespace {

void logByte(int priority, uint8_t byte, ByteFormat format) {
    switch (format) {
        case ByteFormat::kFourBlanks: LOG_PRI(priority, LOG_TAG, "%1$02x    ", byte); break;
        case ByteFormat::kThreeBlanks: LOG_PRI(priority, LOG_TAG, "%1$02x   ", byte); break;
        case ByteFormat::kPlain: LOG_PRI(priority, LOG_TAG, "%1$02x", byte); break;
    }
}

void logDump(const Dump& dump, const uint8_t* bytes, size_t count) {
    if (dump.header != nullptr) LOG_PRI(dump.headerPriority, LOG_TAG, dump.header, static_cast<int>(count));
    logBytes(dump.bytePriority, bytes, count, dump.format);
}

// A step without a write takes no packet.
bool runStep(const Step& step, const hci::Packet* packet, Event& event) {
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

}  // namespace

void logBytes(int priority, const uint8_t* bytes, size_t count, ByteFormat format) {
    for (size_t i = 0; i < count; ++i) logByte(priority, bytes[i], format);
}

void Event::clear() {
    memset(bytes, 0, sizeof(bytes));
    length = 0;
}

bool Event::read() {
    const bool ok = EM_BT_read(bytes, kEventBufferSize, &length);
    if (length > kEventBufferSize) length = kEventBufferSize;
    if (ok) traceRead(bytes, length);
    if (ok) notes::read(bytes, length);
    return ok;
}

bool send(hci::Packet packet) {
    // The trace (and its listener for dropped packets) is ready before the
    // first write drops what was waiting.
    snoop::Writer* writer = trace();
    const bool sent = EM_BT_write(packet.data(), static_cast<unsigned int>(packet.size()));
    if (sent && writer != nullptr) writer->record(snoop::Direction::kSent, packet.data(), packet.size());
    if (sent) notes::sent(packet);
    return sent;
}

bool exchange(const Step& step, const hci::Packet& packet, Event& event) { return runStep(step, &packet, event); }

bool readStep(const Step& step, Event& event) { return runStep(step, nullptr, event); }

}  // namespace bt_engine
