// hciCommandRun with arbitrary command bytes: they are written exactly as
// given (the caller owns the packet) and the one event read comes back whole.
#include <fuzzer/FuzzedDataProvider.h>


#include <cstdlib>

#include "BluetoothTest.h"
#include "FakeEmBt.h"
#include "LogCapture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (emd::test::discardLog(), true);
    (void)quiet;
    namespace fake = emd::test::fake_em_bt;
    const std::vector<uint8_t> command(data, data + size);
    const std::vector<uint8_t> event = {0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00};
    fake::reset();
    fake::queueRead(event);
    const std::vector<uint8_t> result = BluetoothTest::hciCommandRun(command);
    if (command.empty()) {
        if (!result.empty() || !fake::writes().empty()) abort();
    } else if (fake::writes().size() != 1 || fake::writes()[0] != command || result != event) {
        abort();
    }
    return 0;
}
