// What the files of the D-Bus transport share: the call pool, the time-out
// of outgoing calls and how a failure becomes a Status.
#ifndef HIDL_TRANSPORT_PARTS_H
#define HIDL_TRANSPORT_PARTS_H

#include <cstdint>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include <hidl/Status.h>

#include "RpcPool.h"

namespace android {
namespace hardware {
namespace details {

// Outgoing calls fail after this long without a reply (a hung peer).
constexpr uint64_t kCallTimeoutUsec = 120ull * 1000 * 1000;
constexpr char kFailedError[] = "org.freedesktop.DBus.Error.Failed";

inline Status transportFailure(const std::string& why) {
    return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, why);
}

inline Status callFailure(const sdbus::Error& error) {
    return transportFailure(error.getName() + ": " + error.getMessage());
}

// The process's call pool, made on first use; the transport shuts down at exit.
RpcPool& callPool();

// Remembers why the bus could not be reached (host::lastBusError()).
void recordBusError(const std::string& why);

}  // namespace details
}  // namespace hardware
}  // namespace android

#endif  // HIDL_TRANSPORT_PARTS_H
