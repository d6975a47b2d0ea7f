// What the acceptance suite needs of the runtime beyond the HIDL API: threads
// on which the service's calls into this process's callbacks arrive. The
// device and the host each define these (DevicePlatform.cpp and
// HostPlatform.cpp here).
#ifndef TESTS_ACCEPTANCE_ACCEPTANCE_PLATFORM_H
#define TESTS_ACCEPTANCE_ACCEPTANCE_PLATFORM_H

namespace emd::acceptance {

// Before the first callback is handed to the service.
void startCallbackThreads();

// After the last call, before the process ends.
void stopCallbackThreads();

}  // namespace emd::acceptance

#endif  // TESTS_ACCEPTANCE_ACCEPTANCE_PLATFORM_H
