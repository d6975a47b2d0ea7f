// hciCommandRun against fuzzed commands and events: a command of 1 to 259
// bytes goes out unchanged, one read is made, and the result is exactly the
// bytes of that read up to min(reported length, 512) (zeros past what the
// library placed), or nothing when the read fails; an empty command or one
// longer than 259 bytes sends nothing, reads nothing and gives nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>

#include "BluetoothTest.h"
#include "FakeEmBt.h"
#include "LogCapture.h"

namespace {

constexpr size_t kEventBuffer = 512;
constexpr size_t kLargestCommand = 259;
constexpr size_t kLongestFuzzedCommand = 300;
// Commands a client might send (Reset, Read Local Version, an LE scan enable).
const std::vector<uint8_t> kCommands[] = {
    {0x01, 0x03, 0x0c, 0x00}, {0x01, 0x01, 0x10, 0x00}, {0x01, 0x0c, 0x20, 0x02, 0x01, 0x00}};

void require(bool holds) {
    if (!holds) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (emd::test::discardLog(), true);
    (void)quiet;
    namespace fake = emd::test::fake_em_bt;
    FuzzedDataProvider input(data, size);
    fake::reset();
    const std::vector<uint8_t> command =
        input.ConsumeBool() ? input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, kLongestFuzzedCommand))
                            : kCommands[input.ConsumeIntegralInRange<size_t>(0, std::size(kCommands) - 1)];
    const bool readFails = input.ConsumeIntegralInRange<int>(0, 15) == 0;
    const bool honest = input.ConsumeBool();
    const unsigned reportedIfNot = input.ConsumeIntegral<unsigned>();
    const std::vector<uint8_t> event = input.ConsumeRemainingBytes<uint8_t>();
    const unsigned reported = honest ? static_cast<unsigned>(event.size()) : reportedIfNot;
    if (readFails) {
        fake::queueReadFailure();
    } else {
        fake::queueReadReporting(event, reported);
    }
    const std::vector<uint8_t> result = BluetoothTest::hciCommandRun(command);
    if (command.empty() || command.size() > kLargestCommand) {
        require(fake::writes().empty() && fake::readsMade() == 0 && result.empty());
        return 0;
    }
    require(fake::writes().size() == 1 && fake::writes()[0] == command);
    require(fake::readsMade() == 1);
    if (readFails) {
        require(result.empty());
        return 0;
    }
    std::vector<uint8_t> expected(std::min<size_t>(reported, kEventBuffer), 0);
    std::copy_n(event.begin(), std::min(expected.size(), event.size()), expected.begin());
    require(result == expected);
    return 0;
}
