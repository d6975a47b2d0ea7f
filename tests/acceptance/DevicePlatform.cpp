// The acceptance suite on the device: callbacks arrive through hwbinder.
#include "AcceptancePlatform.h"

#include <hidl/HidlTransportSupport.h>
#include <hwbinder/ProcessState.h>

namespace emd::acceptance {
namespace {

// NFC responses arrive on the service's receive thread while a test waits on
// its own thread, and deliverToClient may arrive beside them.
constexpr size_t kCallbackThreads = 2;

}  // namespace

void startCallbackThreads() {
    ::android::hardware::configureRpcThreadpool(kCallbackThreads, false /* callerWillJoin */);
    ::android::hardware::ProcessState::self()->startThreadPool();
}

// The binder threads end with the process.
void stopCallbackThreads() {}

}  // namespace emd::acceptance
