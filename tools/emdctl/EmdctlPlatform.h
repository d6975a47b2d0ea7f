// What emdctl needs from the platform it runs on, the same on the device
// (hwbinder) and on the host (the D-Bus stand-in): the device build links
// DevicePlatform.cpp, the host build HostPlatform.cpp beside it.
#ifndef TOOLS_EMDCTL_EMDCTL_PLATFORM_H
#define TOOLS_EMDCTL_EMDCTL_PLATFORM_H

#include <string>

namespace emdctl {

// Readies the process to receive calls into its callbacks.
void startTransport();

// Where the service was looked for and why it could not be reached, as the
// end of the "not reachable" message (" on the bus ADDRESS: WHY"); empty
// when the platform knows no more.
std::string unreachableDetail();

// A line on what to check when the service cannot be reached; empty when
// the platform has no advice.
std::string unreachableHint();

// Releases what the process holds of the transport before it exits.
void stopTransport();

}  // namespace emdctl

#endif  // TOOLS_EMDCTL_EMDCTL_PLATFORM_H
