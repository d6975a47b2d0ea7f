// The NFC operations of the service.
#define LOG_TAG "em_hidl"

#include "EmHidlService.h"

#include <log/log.h>

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {

Return<int32_t> EmHidlService::isNfcSupport() {
    ALOGI("isNfcSupport true");
    return 1;
}

Return<void> EmHidlService::setNfcResponseFunction(const sp<IEmNfcResponse>& response) {
    sp<IEmNfcResponse> previous;
    {
        std::lock_guard<std::mutex> guard(mLock);
        previous = mNfcResponse;
        mNfcResponse = response;
    }
    return ::android::hardware::Void();
}

Return<bool> EmHidlService::connect() { return false; }
Return<void> EmHidlService::disconnect() { return ::android::hardware::Void(); }
Return<void> EmHidlService::sendNfcRequest(int32_t /*ins*/, const hidl_vec<uint8_t>& /*detail*/) {
    return ::android::hardware::Void();
}

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation
