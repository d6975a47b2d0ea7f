// The H4 reassembler fed arbitrary bytes in arbitrary pieces, taken out at
// arbitrary capacities: every packet it gives is one it could have read.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "H4Reassembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    emd::bt::H4Reassembler reassembler;
    size_t consumed = 0;
    size_t returned = 0;
    while (input.remaining_bytes() > 0) {
        const std::vector<uint8_t> piece = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(1, 300));
        if (!reassembler.consume(piece.data(), piece.size())) consumed = returned = 0;  // out of step: reset
        consumed += piece.size();
        const size_t capacity = input.ConsumeIntegralInRange<size_t>(1, 600);
        while (reassembler.hasPacket()) {
            const std::vector<uint8_t> packets = reassembler.takePackets(capacity);
            if (packets.empty() || packets.size() > capacity) abort();
            if (packets[0] < 0x01 || packets[0] > 0x05) abort();
            returned += packets.size();
        }
        if (returned > consumed) abort();
    }
    return 0;
}
