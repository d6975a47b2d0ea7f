// IBase's debug on the service: the state report, written to the caller's
// descriptor (lshal debug on the device, emdctl --debug on the host).
// Log texts are fixed; tests pin them.
#define LOG_TAG "em_hidl"

#include <string>
#include <vector>

#include <log/log.h>

#include "BoundedWrite.h"
#include "DebugReport.h"
#include <emd_base/DevicePath.h>
#include "EmHidlService.h"

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {
namespace {

// How long a report may wait for its reader: a reader that stops reading
// costs the call this much at most, and nothing else waits on it.
constexpr std::chrono::milliseconds kReportWriteBudget{500};

}  // namespace

::emd::report::Inputs EmHidlService::reportInputs() {
    ::emd::report::Inputs inputs;
    sp<NfcClient> nfc;
    {
        std::lock_guard<std::mutex> guard(mLock);
        inputs.callbackRegistered = mLogCallback != nullptr;
        inputs.nfcResponseRegistered = mNfcResponse != nullptr;
        nfc = mNfc;
    }
    inputs.instance = mName;
    inputs.uptime = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mStartedAt);
    inputs.bluetooth = bt_engine::linkStatus();
    inputs.nfcCreated = nfc != nullptr;
    if (nfc != nullptr) {
        inputs.nfc = nfc->status();
        inputs.nfcSocketPath = ::emd::devicePath(NfcClient::kSocketPath);
    }
    inputs.state = mState.snapshot();
    return inputs;
}

Return<void> EmHidlService::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    const ::emd::report::Request request =
        ::emd::report::parseOptions(std::vector<std::string>(options.begin(), options.end()));
    const std::string sections = ::emd::report::describe(request);
    if (fd == nullptr || fd->numFds < 1 || fd->data[0] < 0) {
        ALOGE("[%s] debug(%s): no descriptor to write to", mName, sections.c_str());
        return ::android::hardware::Void();
    }
    const std::string report = ::emd::report::format(reportInputs(), request);
    std::string why;
    const size_t written = ::emd::writeWithin(fd->data[0], report.data(), report.size(), kReportWriteBudget, &why);
    if (written == report.size()) {
        ALOGI("[%s] debug(%s): %zu bytes written", mName, sections.c_str(), written);
    } else {
        ALOGW("[%s] debug(%s): %zu of %zu bytes written, %s", mName, sections.c_str(), written, report.size(), why.c_str());
    }
    return ::android::hardware::Void();
}

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation
