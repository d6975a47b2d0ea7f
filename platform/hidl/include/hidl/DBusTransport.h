// Internal interface between the interface glue (DBusGlue.h and the code
// generated from the .hal files) and the D-Bus transport of the host HIDL
// runtime. Only the glue includes this.
#ifndef HIDL_DBUS_TRANSPORT_H
#define HIDL_DBUS_TRANSPORT_H

#include <functional>
#include <memory>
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

// Writes the results of a finished call into its reply.
using ReplyWriter = std::function<void(sdbus::MethodReply&)>;
// Runs one call on the pool; a null writer means the call failed.
using Invocation = std::function<ReplyWriter()>;

// One method of an exported object: its name, D-Bus signatures and the
// decoder that reads the arguments into an invocation.
struct MethodEntry {
    std::string name;
    std::string inputSignature;
    std::string outputSignature;
    std::function<Invocation(sdbus::MethodCall&)> decode;
};

// An object exported by another connection. A proxy made from an object
// reference this process received holds a remote strong reference on it
// (holdRemoteObject); a proxy of a registered service holds none.
struct RemoteObject {
    std::string destination;
    std::string path;
    std::string interface;
    std::shared_ptr<const void> reference;
};

// "<package>.<instance>": the bus name of a registered service.
std::string serviceBusName(const std::string& package, const std::string& instance);

// Takes the bus name and exports impl's methods at objectPath; 0 on success.
// On success the transport keeps impl alive until it shuts down; a refused
// registration keeps no reference (registering through a raw pointer, as the
// generated registerAsService does, frees an object nothing else holds).
status_t registerService(const std::string& busName, const std::string& objectPath,
                         const std::string& interface, const sp<::android::hidl::base::V1_0::IBase>& impl,
                         std::vector<MethodEntry> methods);

// True when some connection owns busName.
bool isServiceRegistered(const std::string& busName);

// Exports a local object under "<pathPrefix>/<n>" on the process's shared
// connection, once, and returns its path. The export itself holds the object
// only while peers hold remote references on it (holdRemoteObject): it goes
// away when the object's last strong reference, local or remote, does.
std::string exportObject(const sp<::android::hidl::base::V1_0::IBase>& object, const std::string& pathPrefix,
                         const std::string& interface, const std::function<std::vector<MethodEntry>()>& methods);

// Withdraws the export of object, if any (its last strong reference is going).
void forgetExported(const ::android::hidl::base::V1_0::IBase* object);

// Takes a remote strong reference on the object that remote names (exported
// by the connection remote.destination, which sent the reference), or shares
// the one this process holds on it already: the exporter keeps the object
// while any process holds one. The reference is released, without waiting
// for the exporter, when the last copy of the returned token goes. Called
// while reading the arguments of the call that carries the reference; null
// on a thread that reads no call.
std::shared_ptr<const void> holdRemoteObject(const RemoteObject& remote);

// How an outgoing call travels.
enum class Route {
    // On the calling thread's own connection: nothing of the caller's is
    // exported by the call. A process that can be called back (it has
    // exported an object or registered a service), and any thread running an
    // incoming call, sends it on the shared connection instead, where the
    // peer's calls back into this process can run on the waiting thread.
    kDirect,
    // On the process's shared connection, whose exported objects the
    // arguments name: the peer calls them back through that connection.
    kShared,
};

// Calls a remote method and waits for its reply. encode runs on the calling
// thread; decode runs on the calling thread (direct) or on whichever thread
// reads the shared connection, the caller itself or a pool thread (shared).
// A failed call (peer gone, bad reply, time-out after 120 s, transport down)
// comes back as a failed Status.
Status invokeRemote(const RemoteObject& remote, const std::string& method, Route route,
                    const std::function<void(sdbus::MethodCall&)>& encode,
                    const std::function<void(sdbus::MethodReply&)>& decode);

}  // namespace details
}  // namespace hardware
}  // namespace android

#endif  // HIDL_DBUS_TRANSPORT_H
