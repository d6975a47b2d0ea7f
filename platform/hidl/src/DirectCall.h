// Outgoing calls that export nothing, from a process that cannot be called
// back and a thread that runs no incoming call: made on the calling thread's
// own connection as a blocking call, as a bare sd-bus client makes them.
// Why a thread cannot reach the bus goes to errors.
#ifndef HIDL_DIRECT_CALL_H
#define HIDL_DIRECT_CALL_H

#include <functional>
#include <string>

#include <hidl/DBusTransport.h>

#include "TransportParts.h"

namespace android {
namespace hardware {
namespace details {

Status directCall(const RemoteObject& remote, const std::string& method,
                  const std::function<void(sdbus::MethodCall&)>& encode,
                  const std::function<void(sdbus::MethodReply&)>& decode, BusErrorSink& errors);

}  // namespace details
}  // namespace hardware
}  // namespace android

#endif  // HIDL_DIRECT_CALL_H
