// The acceptance suite on the host: callbacks arrive over the D-Bus stand-in
// of hwbinder.
#include "AcceptancePlatform.h"

#include <hidl/HostTransport.h>

namespace emd::acceptance {

// The host runtime starts its call pool when a callback is first exported.
void startCallbackThreads() {}

// The bus thread and the call pool are joined before static destruction.
void stopCallbackThreads() { ::android::hardware::host::shutdownTransport(); }

}  // namespace emd::acceptance
