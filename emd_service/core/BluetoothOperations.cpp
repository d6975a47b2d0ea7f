// The Bluetooth operations of the service: thin forwards to BluetoothTest,
// each one entry of the operation log.
#define LOG_TAG "em_hidl"

#include "BluetoothTest.h"
#include "EmHidlService.h"

#include <log/log.h>

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {

Return<int32_t> EmHidlService::btStartRelayer(int32_t port, int32_t speed) {
    return tracked(__func__, [&] { return BluetoothTest::startBtRelayer(port, speed); });
}
Return<int32_t> EmHidlService::btStopRelayer() {
    return tracked(__func__, [] { return BluetoothTest::stopBtRelayer(); });
}
Return<int32_t> EmHidlService::btIsBLESupport() {
    return tracked(__func__, [] { return BluetoothTest::isBLESupport(); });
}
Return<bool> EmHidlService::btIsBLEEnhancedSupport() {
    return tracked(__func__, [] { return (BluetoothTest::isBLEEnhancedSupport() & 1) != 0; });
}
Return<int32_t> EmHidlService::btInit() {
    return tracked(__func__, [] { return BluetoothTest::init(); });
}
Return<int32_t> EmHidlService::btUninit() {
    return tracked(__func__, [] { return BluetoothTest::uninit(); });
}

Return<int32_t> EmHidlService::btDoTest(int32_t kind, int32_t arg1, int32_t arg2, int32_t arg3, int32_t arg4,
                                        int32_t arg5, int32_t arg6) {
    return tracked(__func__, [&] { return BluetoothTest::doBtTest(kind, arg1, arg2, arg3, arg4, arg5, arg6); });
}

Return<void> EmHidlService::btHciCommandRun(const hidl_vec<uint8_t>& input, btHciCommandRun_cb _hidl_cb) {
    ::emd::state::OperationScope scope(mState, __func__);
    const std::vector<uint8_t> command(input.begin(), input.end());
    const std::vector<uint8_t> event = BluetoothTest::hciCommandRun(command);
    scope.finish(::emd::state::resultText(event.size(), "bytes"));
    _hidl_cb(hidl_vec<uint8_t>(event));
    return ::android::hardware::Void();
}

Return<bool> EmHidlService::btStartNoSigRxTest(int32_t pattern, int32_t pocketType, int32_t freq, int32_t address) {
    return tracked(__func__,
                   [&] { return (BluetoothTest::startNoSigRxTest(pattern, pocketType, freq, address) & 1) != 0; });
}

Return<void> EmHidlService::btEndNoSigRxTest(btEndNoSigRxTest_cb _hidl_cb) {
    ::emd::state::OperationScope scope(mState, __func__);
    const std::vector<int32_t> results = BluetoothTest::endNoSigRxTest();
    scope.finish(::emd::state::resultText(results.size(), "values"));
    _hidl_cb(hidl_vec<int32_t>(results));
    return ::android::hardware::Void();
}

Return<int32_t> EmHidlService::btIsComboSupport() {
    return tracked(__func__, [] { return BluetoothTest::isComboSupport(); });
}
Return<int32_t> EmHidlService::btPollingStart() {
    return tracked(__func__, [] { return BluetoothTest::pollingStart(); });
}
Return<int32_t> EmHidlService::btPollingStop() {
    return tracked(__func__, [] { return BluetoothTest::pollingStop(); });
}

Return<int32_t> EmHidlService::btIsEmSupport() {
    return tracked(__func__, [] {
        ALOGI("btIsEmSupport true");
        return int32_t{1};
    });
}

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation
