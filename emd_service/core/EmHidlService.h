// The engineer-mode service object: every IEmd operation is one of its methods.
#ifndef EMD_SERVICE_CORE_EM_HIDL_SERVICE_H
#define EMD_SERVICE_CORE_EM_HIDL_SERVICE_H

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <vendor/brixvale/hardware/engineermode/1.3/IEmd.h>

#include "DebugReport.h"
#include "NfcClient.h"
#include "ServiceState.h"

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {

using ::android::sp;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::vendor::brixvale::hardware::engineermode::V1_0::IEmCallback;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmNfcResponse;

// The properties behind one property command, set in order, and the
// operation label its log line uses. Unused property slots are null.
struct PropertyCommand {
    static constexpr size_t kMaxProperties = 3;
    const char* label;
    std::array<const char*, kMaxProperties> properties;
};

class EmHidlService : public IEmd {
  public:
    static constexpr size_t kNameSize = 64;

    // Builds the service, which registers itself under name (null: not
    // registered) as soon as the first strong reference holds it (see
    // onFirstRef). nfcConnectPause is the NFC client's pause before connecting.
    explicit EmHidlService(const char* name, std::chrono::milliseconds nfcConnectPause = NfcClient::kConnectPause);
    ~EmHidlService() override;

    // IBase: writes the service's state report to fd's first descriptor;
    // options pick sections ("--help" lists them). Never waits for an
    // operation in progress, nor for long on a reader that stops reading.
    Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override;

    // V1_0
    Return<void> setCallback(const sp<IEmCallback>& callback) override;
    Return<bool> sendToServer(const hidl_string& data) override;
    Return<bool> sendToServerWithCallBack(const hidl_string& data, const sp<IEmCallback>& callback) override;
    Return<bool> setSmsFormat(const hidl_string& data) override;
    Return<bool> setCtIREngMode(const hidl_string& data) override;
    Return<bool> setTestSimCardType(const hidl_string& data) override;
    Return<bool> setPreferGprsMode(const hidl_string& data) override;
    Return<bool> setRadioCapabilitySwitchEnable(const hidl_string& data) override;
    Return<bool> setDisableC2kCap(const hidl_string& data) override;
    Return<bool> setImsTestMode(const hidl_string& data) override;
    Return<bool> setDsbpSupport(const hidl_string& data) override;
    Return<bool> setVolteMalPctid(const hidl_string& data) override;
    Return<int32_t> btStartRelayer(int32_t port, int32_t speed) override;
    Return<int32_t> btStopRelayer() override;
    Return<int32_t> btIsBLESupport() override;
    Return<bool> btIsBLEEnhancedSupport() override;
    Return<int32_t> btInit() override;
    Return<int32_t> btUninit() override;
    Return<int32_t> btDoTest(int32_t kind, int32_t arg1, int32_t arg2, int32_t arg3, int32_t arg4, int32_t arg5,
                             int32_t arg6) override;
    Return<void> btHciCommandRun(const hidl_vec<uint8_t>& input, btHciCommandRun_cb _hidl_cb) override;
    Return<bool> btStartNoSigRxTest(int32_t pattern, int32_t pocketType, int32_t freq, int32_t address) override;
    Return<void> btEndNoSigRxTest(btEndNoSigRxTest_cb _hidl_cb) override;
    Return<int32_t> btIsComboSupport() override;
    Return<int32_t> btPollingStart() override;
    Return<int32_t> btPollingStop() override;

    // V1_1
    Return<bool> setMdResetDelay(const hidl_string& data) override;
    Return<bool> setWcnCoreDump(const hidl_string& data) override;
    Return<bool> setOmxVencLogEnable(const hidl_string& data) override;
    Return<bool> setOmxVdecLogEnable(const hidl_string& data) override;
    Return<bool> setVdecDriverLogEnable(const hidl_string& data) override;
    Return<bool> setSvpLogEnable(const hidl_string& data) override;
    Return<bool> setOmxCoreLogEnable(const hidl_string& data) override;
    Return<bool> setVencDriverLogEnable(const hidl_string& data) override;
    Return<bool> setModemWarningEnable(const hidl_string& data) override;
    Return<bool> genMdLogFilter(const hidl_string& name, const hidl_string& data) override;
    Return<bool> setUsbPort(const hidl_string& data) override;
    Return<bool> setUsbOtgSwitch(const hidl_string& data) override;
    Return<bool> setEmUsbValue(const hidl_string& data) override;
    Return<bool> setEmUsbType(const hidl_string& data) override;
    Return<bool> setBypassEn(const hidl_string& data) override;
    Return<bool> setBypassDis(const hidl_string& data) override;
    Return<bool> setBypassService(const hidl_string& data) override;
    Return<bool> setMoms(const hidl_string& data) override;
    Return<bool> clearItemsforRsc() override;

    // V1_2
    Return<bool> getFilePathListWithCallBack(const hidl_string& path, const sp<IEmCallback>& callback) override;
    Return<bool> setEmConfigure(const hidl_string& name, const hidl_string& value) override;
    Return<int32_t> btIsEmSupport() override;
    Return<int32_t> isNfcSupport() override;
    Return<int32_t> isGauge30Support() override;
    Return<void> readMnlConfigFile(const hidl_vec<int32_t>& file_idx, readMnlConfigFile_cb _hidl_cb) override;
    Return<bool> writeMnlConfigFile(const hidl_vec<uint8_t>& content, const hidl_vec<int32_t>& file_idx) override;

    // V1_3
    Return<void> setNfcResponseFunction(const sp<IEmNfcResponse>& response) override;
    Return<bool> connect() override;
    Return<void> disconnect() override;
    Return<void> sendNfcRequest(int32_t ins, const hidl_vec<uint8_t>& detail) override;

  protected:
    // Registers the service under the name it was built with.
    void onFirstRef() override;

  private:
    // Logs the command's line, sets each of its properties to data; false
    // when any write was refused. operation is the calling operation's name.
    bool runPropertyCommand(const char* operation, const PropertyCommand& command, const hidl_string& data);
    // Sets one property for operation; a refusal is logged, recorded and makes the result false.
    bool setPropertyChecked(const char* operation, const char* property, const char* value);
    // Runs an operation's body as one entry of the operation log; its result.
    template <typename Body>
    auto tracked(const char* operation, Body body) {
        ::emd::state::OperationScope scope(mState, operation);
        return scope.finishWith(body());
    }
    // The report's inputs, copied out of the service and its parts.
    ::emd::report::Inputs reportInputs();
    // getFilePathListWithCallBack: the listing of path handed to callback.
    bool listModemFiles(const hidl_string& path, const sp<IEmCallback>& callback);
    // connect: the NFC client's connection to the stack.
    bool connectNfc();
    // sendToServer: the greeting to the registered callback.
    bool sendToRegistered(const hidl_string& data);
    // Hands text to callback and returns its answer; false when the client cannot be reached.
    bool deliver(const sp<IEmCallback>& callback, const hidl_string& text);
    bool noOperation();

    char mName[kNameSize] = {};
    // The whole name to register under (mName may hold only its start); unset: not registered.
    std::optional<std::string> mRegistrationName;
    const std::chrono::milliseconds mNfcConnectPause;
    const std::chrono::steady_clock::time_point mStartedAt = std::chrono::steady_clock::now();
    // What the state report shows of the service's own work; its lock is a
    // leaf, never taken together with mLock.
    ::emd::state::ServiceState mState;
    // The NFC client, created once; null until the first isNfcSupport.
    sp<NfcClient> nfcClient();

    std::mutex mLock;  // guards mLogCallback, mNfcResponse and mNfc
    sp<IEmCallback> mLogCallback;
    sp<IEmNfcResponse> mNfcResponse;
    // Held by a strong reference: a RefBase object deleted directly leaks its
    // reference counts and logs its destruction as a misuse.
    sp<NfcClient> mNfc;
};

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation

#endif  // EMD_SERVICE_CORE_EM_HIDL_SERVICE_H
