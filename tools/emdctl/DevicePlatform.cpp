// emdctl on the device: the service is reached through hwbinder.
#include "EmdctlPlatform.h"

#include <hidl/HidlTransportSupport.h>
#include <hwbinder/ProcessState.h>

namespace emdctl {
namespace {

// Calls into emdctl's callbacks (deliverToClient, deliverNfcResponse) come one at a time.
constexpr size_t kCallbackThreads = 1;

}  // namespace

void startTransport() {
    ::android::hardware::configureRpcThreadpool(kCallbackThreads, false /* callerWillJoin */);
    ::android::hardware::ProcessState::self()->startThreadPool();
}

// The service manager tells no more than that the instance is not registered.
std::string unreachableDetail() { return ""; }

// The service manager's own state is the advice: `lshal` lists what is registered.
std::string unreachableHint() { return "is emd_service running? lshal lists the registered services"; }

// The binder threads end with the process.
void stopTransport() {}

}  // namespace emdctl
