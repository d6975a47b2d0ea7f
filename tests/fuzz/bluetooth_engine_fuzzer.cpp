// Each BluetoothTest operation against a test link whose events, lengths and
// failures come from the fuzzer: no operation may read or write out of bounds.
#include <fuzzer/FuzzedDataProvider.h>


#include <cstdlib>

#include "BluetoothTest.h"
#include "FakeEmBt.h"
#include "LogCapture.h"

namespace {

constexpr int kOperations = 7;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (emd::test::discardLog(), true);
    (void)quiet;
    namespace fake = emd::test::fake_em_bt;
    FuzzedDataProvider input(data, size);
    fake::reset();
    const int operation = input.ConsumeIntegralInRange<int>(0, kOperations - 1);
    int args[7];
    for (int& arg : args) arg = input.ConsumeIntegral<int>();
    if (input.ConsumeBool()) fake::failWritesFrom(input.ConsumeIntegralInRange<int>(0, 4));
    for (int read = 0; read < 4 && input.remaining_bytes() > 0; ++read) {
        if (input.ConsumeIntegralInRange<int>(0, 7) == 0) {
            fake::queueReadFailure();
            continue;
        }
        const std::vector<uint8_t> event = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 600));
        fake::queueReadReporting(event, input.ConsumeBool() ? static_cast<unsigned>(event.size()) : input.ConsumeIntegral<unsigned>());
    }
    switch (operation) {
        case 0: BluetoothTest::isBLESupport(); break;
        case 1: BluetoothTest::isBLEEnhancedSupport(); break;
        case 2: BluetoothTest::doBtTest(args[0] % 4, args[1], args[2], args[3], args[4], args[5], args[6]); break;
        case 3: BluetoothTest::startNoSigRxTest(args[0] % 6, args[1] % 13, args[2], args[3]); break;
        case 4:
            if (BluetoothTest::endNoSigRxTest().size() % 4 != 0) abort();
            break;
        case 5:
            if (BluetoothTest::hciCommandRun({0x01, 0x03, 0x0c, 0x00}).size() > 512) abort();
            break;
        default: BluetoothTest::doBtTest(args[0] % 3, args[1] % 6, args[2] % 8, args[3] % 28, args[4], args[5], args[6]); break;
    }
    return 0;
}
