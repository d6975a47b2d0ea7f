// What the parts of the D-Bus transport share: the time-out of outgoing
// calls, how a failure becomes a Status, and where they tell why the bus
// could not be reached.
#ifndef HIDL_TRANSPORT_PARTS_H
#define HIDL_TRANSPORT_PARTS_H

#include <cstdint>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include <hidl/Status.h>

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

// Where the transport's parts tell why the bus could not be reached
// (host::lastBusError()).
class BusErrorSink {
  public:
    virtual void busUnreachable(const std::string& why) = 0;

  protected:
    ~BusErrorSink() = default;
};

}  // namespace details
}  // namespace hardware
}  // namespace android

#endif  // HIDL_TRANSPORT_PARTS_H
