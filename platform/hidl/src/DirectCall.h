// Outgoing calls that export nothing, from a process that cannot be called
// back and a thread that runs no incoming call: made on the calling thread's
// own connection as a blocking call, as a bare sd-bus client makes them.
#ifndef HIDL_DIRECT_CALL_H
#define HIDL_DIRECT_CALL_H

#include <functional>
#include <string>

#include <hidl/DBusTransport.h>

namespace android {
namespace hardware {
namespace details {

Status directCall(const RemoteObject& remote, const std::string& method,
                  const std::function<void(sdbus::MethodCall&)>& encode,
                  const std::function<void(sdbus::MethodReply&)>& decode);

}  // namespace details
}  // namespace hardware
}  // namespace android

#endif  // HIDL_DIRECT_CALL_H
