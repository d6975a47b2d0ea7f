// The configuration file operations of the service: the GNSS configuration
// file and the modem configuration listing.
// Log and print texts are fixed, typos included; tests pin them.
#define LOG_TAG "em_hidl"

#include <cstring>

#include <log/log.h>

#include "EmHidlService.h"
#include "MnlConfigFile.h"
#include "ModuleMcfGetFileList.h"

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {

Return<void> EmHidlService::readMnlConfigFile(const hidl_vec<int32_t>& file_idx, readMnlConfigFile_cb _hidl_cb) {
    _hidl_cb(hidl_vec<uint8_t>(::emd::config_files::readMnlConfig(file_idx)));
    return ::android::hardware::Void();
}

Return<bool> EmHidlService::writeMnlConfigFile(const hidl_vec<uint8_t>& content, const hidl_vec<int32_t>& /*file_idx*/) {
    return ::emd::config_files::writeMnlConfig(content.data(), content.size());
}

Return<bool> EmHidlService::getFilePathListWithCallBack(const hidl_string& path, const sp<IEmCallback>& callback) {
    char list[ModuleMcfGetFileList::kListSize] = {};
    ALOGI("[%s] sendToServer() data = [%s]", mName, path.c_str());
    if (callback == nullptr) return false;
    ALOGD("[McfConfig] Receive : %s", path.c_str());
    ModuleMcfGetFileList::searchdir(path.c_str(), list);
    return deliver(callback, hidl_string(list, strnlen(list, sizeof(list))));
}

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation
