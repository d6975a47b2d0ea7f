// emdctl on the host: the service is reached over the D-Bus stand-in of hwbinder.
#include "EmdctlPlatform.h"

#include <hidl/HostTransport.h>

namespace emdctl {

// The host runtime starts its call pool when a callback is first exported.
void startTransport() {}

std::string unreachableDetail() {
    const std::string why = ::android::hardware::host::lastBusError();
    return " on the bus " + ::android::hardware::host::busAddress() + (why.empty() ? "" : ": ") + why;
}

void stopTransport() { ::android::hardware::host::shutdownTransport(); }

}  // namespace emdctl
