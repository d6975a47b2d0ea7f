// The Bluetooth operations of the service: thin forwards to the test engine,
// each one entry of the operation log.
#define LOG_TAG "em_hidl"

#include "TestEngine.h"
#include "EmHidlService.h"

#include <log/log.h>

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {

// As in the other int32_t forwards here, the engine's number goes back as it is, with no
// translation of error values.
Return<int32_t> EmHidlService::btStartRelayer(int32_t port, int32_t speed) {
    return tracked(__func__, [&] { return bt_engine::startBtRelayer(port, speed); });
}
Return<int32_t> EmHidlService::btStopRelayer() {
    return tracked(__func__, [] { return bt_engine::stopBtRelayer(); });
}
Return<int32_t> EmHidlService::btIsBLESupport() {
    return tracked(__func__, [] { return bt_engine::isBLESupport(); });
}
Return<bool> EmHidlService::btIsBLEEnhancedSupport() {
    // The lowest bit alone decides: 1 and 3 give true, 2 gives false although it is not zero.
    return tracked(__func__, [] { return (bt_engine::isBLEEnhancedSupport() & 1) != 0; });
}
Return<int32_t> EmHidlService::btInit() {
    return tracked(__func__, [] { return bt_engine::init(); });
}
Return<int32_t> EmHidlService::btUninit() {
    return tracked(__func__, [] { return bt_engine::uninit(); });
}

Return<int32_t> EmHidlService::btDoTest(int32_t kind, int32_t arg1, int32_t arg2, int32_t arg3, int32_t arg4,
                                        int32_t arg5, int32_t arg6) {
    return tracked(__func__, [&] { return bt_engine::doBtTest(kind, arg1, arg2, arg3, arg4, arg5, arg6); });
}

// The answer goes out through the callback instead of a return value, so the operation's scope is
// opened and finished by hand here, where the single-value operations use tracked.
Return<void> EmHidlService::btHciCommandRun(const hidl_vec<uint8_t>& input, btHciCommandRun_cb _hidl_cb) {
    ::emd::state::OperationScope scope(mState, __func__);
    const std::vector<uint8_t> command(input.begin(), input.end());
    const std::vector<uint8_t> event = bt_engine::hciCommandRun(command);
    // Finished before the callback, so the size is noted before the answer is sent. An empty event
    // counts as 0 bytes and is still delivered.
    scope.finish(::emd::state::resultText(event.size(), "bytes"));
    // The hidl_vec copies the vector's bytes and lives until the callback returns.
    _hidl_cb(hidl_vec<uint8_t>(event));
    return ::android::hardware::Void();
}

Return<bool> EmHidlService::btStartNoSigRxTest(int32_t pattern, int32_t pocketType, int32_t freq, int32_t address) {
    // Reduced to the lowest bit, as in btIsBLEEnhancedSupport.
    return tracked(__func__,
                   [&] { return (bt_engine::startNoSigRxTest(pattern, pocketType, freq, address) & 1) != 0; });
}

Return<void> EmHidlService::btEndNoSigRxTest(btEndNoSigRxTest_cb _hidl_cb) {
    ::emd::state::OperationScope scope(mState, __func__);
    // Takes no input; the number of values is known only from the engine's vector, and an empty
    // one still reaches the callback.
    const std::vector<int32_t> results = bt_engine::endNoSigRxTest();
    scope.finish(::emd::state::resultText(results.size(), "values"));
    _hidl_cb(hidl_vec<int32_t>(results));
    return ::android::hardware::Void();
}

Return<int32_t> EmHidlService::btIsComboSupport() {
    return tracked(__func__, [] { return bt_engine::isComboSupport(); });
}
Return<int32_t> EmHidlService::btPollingStart() {
    return tracked(__func__, [] { return bt_engine::pollingStart(); });
}
Return<int32_t> EmHidlService::btPollingStop() {
    return tracked(__func__, [] { return bt_engine::pollingStop(); });
}

Return<int32_t> EmHidlService::btIsEmSupport() {
    // Answers 1 without asking the engine, yet passes through tracked like the other forwards.
    return tracked(__func__, [] {
        ALOGI("btIsEmSupport true");
        return int32_t{1};
    });
}

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation
