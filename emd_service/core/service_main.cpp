// Log and print texts are fixed, typos included; tests pin them.
#define LOG_TAG "em_hidl"

#include "service_main.h"

#include <hidl/HidlTransportSupport.h>
#include <log/log.h>

#include "EmHidlService.h"

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {
namespace {

constexpr size_t kMaxPoolThreads = 20;
constexpr char kInstanceName[] = "EmHidlServer";

}  // namespace

int cpp_main() {
    ALOGI("em_hidl_service_main runs start");
    ::android::hardware::configureRpcThreadpool(kMaxPoolThreads, true /* callerWillJoin */);
    sp<EmHidlService> service = new EmHidlService(kInstanceName);
    ::android::hardware::joinRpcThreadpool();
    ALOGI("em_hidl_service_main runs end");
    service = nullptr;
    return 0;
}

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation
