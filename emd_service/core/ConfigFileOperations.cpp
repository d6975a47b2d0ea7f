// The configuration file operations of the service.
#define LOG_TAG "em_hidl"

#include "EmHidlService.h"

#include <log/log.h>

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {

Return<void> EmHidlService::readMnlConfigFile(const hidl_vec<int32_t>& /*file_idx*/, readMnlConfigFile_cb _hidl_cb) {
    _hidl_cb(hidl_vec<uint8_t>());
    return ::android::hardware::Void();
}

Return<bool> EmHidlService::writeMnlConfigFile(const hidl_vec<uint8_t>& /*content*/, const hidl_vec<int32_t>& /*file_idx*/) {
    return false;
}

Return<bool> EmHidlService::getFilePathListWithCallBack(const hidl_string& /*path*/, const sp<IEmCallback>& /*callback*/) {
    return false;
}

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation
