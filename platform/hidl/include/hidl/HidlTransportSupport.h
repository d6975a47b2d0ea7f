// Host stand-in for the HIDL runtime's thread-pool control.
#ifndef HIDL_HIDL_TRANSPORT_SUPPORT_H
#define HIDL_HIDL_TRANSPORT_SUPPORT_H

#include <cstddef>

#include <utils/Errors.h>

namespace android {
namespace hardware {

// Sizes the pool of threads that serve incoming calls: at most maxThreads,
// counting the caller when callerWillJoin is true.
status_t configureRpcThreadpool(size_t maxThreads, bool callerWillJoin);

// The calling thread serves calls until the transport shuts down.
void joinRpcThreadpool();

}  // namespace hardware
}  // namespace android

#endif  // HIDL_HIDL_TRANSPORT_SUPPORT_H
