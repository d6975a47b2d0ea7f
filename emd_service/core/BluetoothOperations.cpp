// The Bluetooth operations of the service.
#define LOG_TAG "em_hidl"

#include "EmHidlService.h"

#include <log/log.h>

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {

Return<int32_t> EmHidlService::btStartRelayer(int32_t /*port*/, int32_t /*speed*/) { return -1; }
Return<int32_t> EmHidlService::btStopRelayer() { return 0; }
Return<int32_t> EmHidlService::btIsBLESupport() { return -1; }
Return<bool> EmHidlService::btIsBLEEnhancedSupport() { return false; }
Return<int32_t> EmHidlService::btInit() { return -1; }
Return<int32_t> EmHidlService::btUninit() { return 0; }
Return<int32_t> EmHidlService::btDoTest(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return -1; }

Return<void> EmHidlService::btHciCommandRun(const hidl_vec<uint8_t>& /*input*/, btHciCommandRun_cb _hidl_cb) {
    _hidl_cb(hidl_vec<uint8_t>());
    return ::android::hardware::Void();
}

Return<bool> EmHidlService::btStartNoSigRxTest(int32_t, int32_t, int32_t, int32_t) { return false; }

Return<void> EmHidlService::btEndNoSigRxTest(btEndNoSigRxTest_cb _hidl_cb) {
    _hidl_cb(hidl_vec<int32_t>());
    return ::android::hardware::Void();
}

Return<int32_t> EmHidlService::btIsComboSupport() { return 1; }
Return<int32_t> EmHidlService::btPollingStart() { return 1; }
Return<int32_t> EmHidlService::btPollingStop() { return 1; }

Return<int32_t> EmHidlService::btIsEmSupport() {
    ALOGI("btIsEmSupport true");
    return 1;
}

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation
