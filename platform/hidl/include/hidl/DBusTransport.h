// Internal interface between the generated interface glue and the D-Bus
// transport of the host HIDL runtime. Only generated code includes this.
#ifndef HIDL_DBUS_TRANSPORT_H
#define HIDL_DBUS_TRANSPORT_H

#include <functional>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/Status.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

namespace android {
namespace hardware {
namespace details {

// Writes the results of a finished call into its reply (bus thread).
using ReplyWriter = std::function<void(sdbus::MethodReply&)>;
// Runs one call on the pool; a null writer means the call failed.
using Invocation = std::function<ReplyWriter()>;

// One method of an exported object: its name, D-Bus signatures and the
// decoder that reads the arguments (bus thread) into an invocation.
struct MethodEntry {
    std::string name;
    std::string inputSignature;
    std::string outputSignature;
    std::function<Invocation(sdbus::MethodCall&)> decode;
};

// An object exported by another connection.
struct RemoteObject {
    std::string destination;
    std::string path;
    std::string interface;
};

// "<package>.<instance>": the bus name of a registered service.
std::string serviceBusName(const std::string& package, const std::string& instance);

// Takes the bus name and exports impl's methods at objectPath; 0 on success.
status_t registerService(const std::string& busName, const std::string& objectPath,
                         const std::string& interface, const sp<::android::hidl::base::V1_0::IBase>& impl,
                         std::vector<MethodEntry> methods);

// True when some connection owns busName.
bool isServiceRegistered(const std::string& busName);

// Exports a local object under "<pathPrefix>/<n>" once and returns its path (bus thread).
std::string exportObject(const sp<::android::hidl::base::V1_0::IBase>& object, const std::string& pathPrefix,
                         const std::string& interface, const std::function<std::vector<MethodEntry>()>& methods);

// Calls a remote method and waits for its reply. encode and decode run on the
// bus thread while the caller waits. A failed call (peer gone, bad reply,
// transport down) comes back as a failed Status.
Status invokeRemote(const RemoteObject& remote, const std::string& method,
                    const std::function<void(sdbus::MethodCall&)>& encode,
                    const std::function<void(sdbus::MethodReply&)>& decode);

}  // namespace details
}  // namespace hardware
}  // namespace android

#endif  // HIDL_DBUS_TRANSPORT_H
