// The configuration file operations of the service: the GNSS configuration
// file and the modem configuration listing.
// Log and print texts are fixed, typos included; tests pin them.
#define LOG_TAG "em_hidl"

#include <algorithm>
#include <cstring>

#include <log/log.h>

#include "EmHidlService.h"
#include "MnlConfigFile.h"
#include "ModuleMcfGetFileList.h"

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {

Return<void> EmHidlService::readMnlConfigFile(const hidl_vec<int32_t>& file_idx, readMnlConfigFile_cb _hidl_cb) {
    ::emd::state::OperationScope scope(mState, __func__);
    ::emd::config_files::FileBytes content = ::emd::config_files::readMnlConfig(file_idx);
    // An empty answer is how a failed read shows.
    mState.recordGnssRead(content.size(), !content.empty());
    scope.finish(::emd::state::resultText(content.size(), "bytes"));
    // The answer refers to the bytes read, with no copy of its own; they stay
    // alive until the callback has sent them.
    hidl_vec<uint8_t> answer;
    answer.setToExternal(content.data(), content.size());
    _hidl_cb(answer);
    return ::android::hardware::Void();
}

Return<bool> EmHidlService::writeMnlConfigFile(const hidl_vec<uint8_t>& content, const hidl_vec<int32_t>& /*file_idx*/) {
    return tracked(__func__, [&] {
        const bool written = ::emd::config_files::writeMnlConfig(content.data(), content.size());
        mState.recordGnssWrite(content.size(), written);
        return written;
    });
}

Return<bool> EmHidlService::getFilePathListWithCallBack(const hidl_string& path, const sp<IEmCallback>& callback) {
    return tracked(__func__, [&] { return listModemFiles(path, callback); });
}

bool EmHidlService::listModemFiles(const hidl_string& path, const sp<IEmCallback>& callback) {
    char list[ModuleMcfGetFileList::kListSize] = {};
    ALOGI("[%s] sendToServer() data = [%s]", mName, path.c_str());
    if (callback == nullptr) return false;
    ALOGD("[McfConfig] Receive : %s", path.c_str());
    ModuleMcfGetFileList::searchdir(path.c_str(), list);
    const size_t length = strnlen(list, sizeof(list));
    // Every entry ends in ';'; a list that reached its bound may have lost the rest.
    mState.recordListing(path.c_str(), path.size(), static_cast<size_t>(std::count(list, list + length, ';')),
                         length + 1 >= sizeof(list));
    return deliver(callback, hidl_string(list, length));
}

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation
