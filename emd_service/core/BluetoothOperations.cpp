// The Bluetooth operations of the service: thin forwards to BluetoothTest.
#define LOG_TAG "em_hidl"

#include "BluetoothTest.h"
#include "EmHidlService.h"

#include <log/log.h>

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {

Return<int32_t> EmHidlService::btStartRelayer(int32_t port, int32_t speed) { return BluetoothTest::startBtRelayer(port, speed); }
Return<int32_t> EmHidlService::btStopRelayer() { return BluetoothTest::stopBtRelayer(); }
Return<int32_t> EmHidlService::btIsBLESupport() { return BluetoothTest::isBLESupport(); }
Return<bool> EmHidlService::btIsBLEEnhancedSupport() { return (BluetoothTest::isBLEEnhancedSupport() & 1) != 0; }
Return<int32_t> EmHidlService::btInit() { return BluetoothTest::init(); }
Return<int32_t> EmHidlService::btUninit() { return BluetoothTest::uninit(); }

Return<int32_t> EmHidlService::btDoTest(int32_t kind, int32_t arg1, int32_t arg2, int32_t arg3, int32_t arg4,
                                        int32_t arg5, int32_t arg6) {
    return BluetoothTest::doBtTest(kind, arg1, arg2, arg3, arg4, arg5, arg6);
}

Return<void> EmHidlService::btHciCommandRun(const hidl_vec<uint8_t>& input, btHciCommandRun_cb _hidl_cb) {
    const std::vector<uint8_t> command(input.begin(), input.end());
    _hidl_cb(hidl_vec<uint8_t>(BluetoothTest::hciCommandRun(command)));
    return ::android::hardware::Void();
}

Return<bool> EmHidlService::btStartNoSigRxTest(int32_t pattern, int32_t pocketType, int32_t freq, int32_t address) {
    return (BluetoothTest::startNoSigRxTest(pattern, pocketType, freq, address) & 1) != 0;
}

Return<void> EmHidlService::btEndNoSigRxTest(btEndNoSigRxTest_cb _hidl_cb) {
    _hidl_cb(hidl_vec<int32_t>(BluetoothTest::endNoSigRxTest()));
    return ::android::hardware::Void();
}

Return<int32_t> EmHidlService::btIsComboSupport() { return BluetoothTest::isComboSupport(); }
Return<int32_t> EmHidlService::btPollingStart() { return BluetoothTest::pollingStart(); }
Return<int32_t> EmHidlService::btPollingStop() { return BluetoothTest::pollingStop(); }

Return<int32_t> EmHidlService::btIsEmSupport() {
    ALOGI("btIsEmSupport true");
    return 1;
}

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation
