// emdctl on the host: the service is reached over the D-Bus stand-in of hwbinder.
#include "EmdctlPlatform.h"

#include <cstdlib>

#include <emd_host/root.h>
#include <hidl/HostTransport.h>

namespace emdctl {

// The host runtime starts its call pool when a callback is first exported.
void startTransport() {}

std::string unreachableDetail() {
    const std::string address = ::android::hardware::host::busAddress();
    std::string why = ::android::hardware::host::lastBusError();
    // The runtime's reason may name the address again: it is said once.
    const std::string repeated = " at " + address;
    const size_t at = why.find(repeated);
    if (at != std::string::npos) why.erase(at, repeated.size());
    return " on the bus " + address + (why.empty() ? "" : ": ") + why;
}

std::string unreachableHint() {
    const char* given = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (given != nullptr && *given != '\0') {
        return "is the service up on that bus? It is DBUS_SESSION_BUS_ADDRESS; unset it to use the bus of make run";
    }
    return "is make run up? Without DBUS_SESSION_BUS_ADDRESS emdctl calls the bus that make run starts for EMD_ROOT=" +
           emd::host::root();
}

void stopTransport() { ::android::hardware::host::shutdownTransport(); }

}  // namespace emdctl
