// The bulk answer of the bare echo server: Bytes answers count bytes of a
// pattern both sides know, so that a caller can check what arrived.
#ifndef BENCH_ECHO_BYTES_H
#define BENCH_ECHO_BYTES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emd::bench {

constexpr char kEchoBytesMethod[] = "Bytes";
// Printable text, as a configuration file is: no NUL to end a logged copy of
// it early and no line break to split one. The period is a prime, so that the
// pattern does not line up with page or buffer sizes.
constexpr uint8_t kPatternFirst = ' ';
constexpr size_t kPatternPeriod = 89;

inline uint8_t patternByte(size_t index) { return static_cast<uint8_t>(kPatternFirst + index % kPatternPeriod); }

inline std::vector<uint8_t> patternBytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = patternByte(i);
    return bytes;
}

// Whether bytes are count bytes of the pattern, judged at the first, the
// middle and the last (a full comparison would weigh on the side it times).
inline bool looksLikePattern(const uint8_t* bytes, size_t size, size_t count) {
    if (size != count || count == 0) return false;
    for (const size_t index : {size_t{0}, count / 2, count - 1}) {
        if (bytes[index] != patternByte(index)) return false;
    }
    return true;
}

}  // namespace emd::bench

#endif  // BENCH_ECHO_BYTES_H
