// hciCommandRun against fuzzed commands and events: a command whose framing
// is whole (indicator 01, a 3-byte header, a parameter length equal to the
// bytes that follow) goes out unchanged, one read is made, and the result is
// exactly the bytes of that read up to min(reported length, 512) (zeros past
// what the library placed), or nothing when the read fails; any other
// command (empty, longer than 259 bytes, cut short or padded) sends nothing,
// reads nothing and gives nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>

#include "TestEngine.h"
#include "FakeEmBt.h"
#include "LogCapture.h"

namespace {

constexpr size_t kEventBuffer = 512;
constexpr size_t kLargestCommand = 259;
constexpr size_t kLongestFuzzedCommand = 300;
constexpr size_t kHeader = 4;  // indicator, opcode, parameter length
// Commands a client might send (Reset, Read Local Version, an LE scan enable).
const std::vector<uint8_t> kCommands[] = {
    {0x01, 0x03, 0x0c, 0x00}, {0x01, 0x01, 0x10, 0x00}, {0x01, 0x0c, 0x20, 0x02, 0x01, 0x00}};

void require(bool holds) {
    if (!holds) abort();
}

bool whole(const std::vector<uint8_t>& command) {
    return command.size() >= kHeader && command.size() <= kLargestCommand && command[0] == 0x01 &&
           command[kHeader - 1] == command.size() - kHeader;
}

// A command with fuzzed opcode and parameters whose framing is whole.
std::vector<uint8_t> framedCommand(FuzzedDataProvider& input) {
    std::vector<uint8_t> command = {0x01, input.ConsumeIntegral<uint8_t>(), input.ConsumeIntegral<uint8_t>()};
    const std::vector<uint8_t> parameters = input.ConsumeBytes<uint8_t>(input.ConsumeIntegral<uint8_t>());
    command.push_back(static_cast<uint8_t>(parameters.size()));
    command.insert(command.end(), parameters.begin(), parameters.end());
    return command;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (emd::test::discardLog(), true);
    (void)quiet;
    namespace fake = emd::test::fake_em_bt;
    FuzzedDataProvider input(data, size);
    fake::reset();
    std::vector<uint8_t> command;
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: command = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, kLongestFuzzedCommand)); break;
        case 1: command = framedCommand(input); break;
        default: command = kCommands[input.ConsumeIntegralInRange<size_t>(0, std::size(kCommands) - 1)]; break;
    }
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
    const std::vector<uint8_t> result = bt_engine::hciCommandRun(command);
    if (!whole(command)) {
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
