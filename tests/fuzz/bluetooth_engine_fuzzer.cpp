// Each Bluetooth test engine operation against a test link whose events, lengths and
// failures come from the fuzzer. Besides staying in bounds, it must hold
// that: every packet written is a well-formed command (type 0x01, parameter
// length + 4 = size); nothing is written or read after a failed step; each
// result is one of its documented values, and the failure value when a step
// failed; hciCommandRun returns exactly the bytes of its one read, up to
// min(reported length, 512).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "TestEngine.h"
#include "FakeEmBt.h"
#include "LogCapture.h"

namespace {

namespace fake = emd::test::fake_em_bt;
using Bytes = std::vector<uint8_t>;

constexpr int kOperations = 7;
constexpr size_t kEventBuffer = 512;
constexpr uint8_t kCommandPacket = 0x01;
constexpr size_t kCommandHeader = 4;
constexpr size_t kParameterLengthIndex = 3;

void require(bool holds) {
    if (!holds) abort();
}

bool oneOf(int value, std::initializer_list<int> allowed) {
    for (int a : allowed) {
        if (a == value) return true;
    }
    return false;
}

struct QueuedRead {
    Bytes bytes;
    unsigned reported;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (emd::test::discardLog(), true);
    (void)quiet;
    FuzzedDataProvider input(data, size);
    fake::reset();
    const int operation = input.ConsumeIntegralInRange<int>(0, kOperations - 1);
    int args[7];
    for (int& arg : args) arg = input.ConsumeIntegral<int>();
    if (input.ConsumeBool()) fake::failWritesFrom(input.ConsumeIntegralInRange<int>(0, 4));
    std::vector<QueuedRead> reads;
    for (int read = 0; read < 4 && input.remaining_bytes() > 0; ++read) {
        if (input.ConsumeIntegralInRange<int>(0, 7) == 0) {
            fake::queueReadFailure();
            break;  // the reads after a failure are never made
        }
        Bytes event = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 600));
        const unsigned reported = input.ConsumeBool() ? static_cast<unsigned>(event.size()) : input.ConsumeIntegral<unsigned>();
        fake::queueReadReporting(event, reported);
        reads.push_back({std::move(event), reported});
    }

    const Bytes raw = {0x01, 0x03, 0x0c, 0x00};
    int result = 0;
    std::vector<int32_t> values;
    Bytes event;
    switch (operation) {
        case 0: result = bt_engine::isBLESupport(); break;
        case 1: result = bt_engine::isBLEEnhancedSupport(); break;
        case 2: result = bt_engine::doBtTest(args[0] % 4, args[1], args[2], args[3], args[4], args[5], args[6]); break;
        case 3: result = bt_engine::startNoSigRxTest(args[0] % 6, args[1] % 13, args[2], args[3]); break;
        case 4: values = bt_engine::endNoSigRxTest(); break;
        case 5: event = bt_engine::hciCommandRun(raw); break;
        default:
            result = bt_engine::doBtTest(args[0] % 3, args[1] % 6, args[2] % 8, args[3] % 28, args[4], args[5], args[6]);
            break;
    }

    for (const Bytes& written : fake::writes()) {
        require(written.size() >= kCommandHeader && written[0] == kCommandPacket &&
                written[kParameterLengthIndex] + kCommandHeader == written.size());
    }
    const std::string steps = fake::sequence();
    const size_t failed = steps.find_first_of("wr");
    require(failed == std::string::npos || failed == steps.size() - 1);
    const bool stepFailed = failed != std::string::npos;

    switch (operation) {
        case 0: require(stepFailed ? result == -1 : oneOf(result, {0, 1})); break;
        case 1: require(stepFailed ? result == 0 : oneOf(result, {0, 1})); break;
        case 3: require(stepFailed ? result == 0 : oneOf(result, {0, 1})); break;
        case 4: require(stepFailed ? values.empty() : values.size() == 4); break;
        case 5: {
            require(steps == "WR" || stepFailed);
            if (stepFailed) {
                require(event.empty());
                break;
            }
            // The read's bytes, zeros past what the library placed, cut at the reported length and the buffer.
            Bytes expected(std::min<size_t>(reads[0].reported, kEventBuffer), 0);
            std::copy_n(reads[0].bytes.begin(), std::min(expected.size(), reads[0].bytes.size()), expected.begin());
            require(event == expected);
            break;
        }
        default: require(stepFailed ? result == -1 : oneOf(result, {0, -1})); break;
    }
    return 0;
}
