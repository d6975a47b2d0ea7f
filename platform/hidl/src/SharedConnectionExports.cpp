// The shared connection's exports and the remote references on them.
//
// Remote references, as binder keeps strong references across processes: a
// process that receives an object reference (a path on the sender's
// connection) takes a remote strong reference on it with `acquire` on the
// object's interface android.hidl.base.References, sent from this connection
// while reading the call that carried it, and gives it back with `release`
// when its last proxy of that object goes. Neither expects a reply, so a
// holder never waits on the exporter. The exporter applies them on the
// reader, in the order they came: the acquire comes from the connection that
// will answer the call carrying the reference, so it is applied before that
// answer, while the caller still holds the object. While any holder has one,
// the exporter keeps a strong reference on the object; when a holder's
// unique name leaves the bus (NameOwnerChanged), its references go, as binder
// drops a dead process's. Exported objects are otherwise held weakly: when an
// object's last strong reference goes (its own holders' and the remote ones),
// its export is withdrawn at once (a call that arrives afterwards fails) and
// the D-Bus object is destroyed by the reader, outside any dispatch.
// Limits: a reference to a registered service takes none (the registry holds
// the service for the life of the process); should the bus announce that a
// holder left before it delivers that holder's last acquire, the reference
// stays until the exporter shuts down (the bus delivers a connection's
// messages before the announcement of its departure).
#define LOG_TAG "hidl_dbus"

#include "SharedConnection.h"

#include <log/log.h>

namespace android::hardware::details {

using ::android::hidl::base::V1_0::IBase;

namespace {

// Remote references: the interface every exported object has for them, and
// the bus's word that a name left it.
constexpr char kReferencesInterface[] = "android.hidl.base.References";
constexpr char kAcquire[] = "acquire";
constexpr char kRelease[] = "release";
constexpr char kNameLeftRule[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg2=''";

}  // namespace

// A remote reference this process holds: the last proxy made from it releases it.
struct SharedConnection::HeldRemote {
    std::weak_ptr<SharedConnection> bus;
    std::string destination;
    std::string path;
    ~HeldRemote() {
        if (std::shared_ptr<SharedConnection> holder = bus.lock()) holder->dropRemote(destination, path);
    }
};

// Before anyone can hold a reference on this process's objects.
void SharedConnection::watchHolders() {
    mConnection->addMatch(
        kNameLeftRule,
        [this](sdbus::Message& message) {
            // On the reader, mBusLock held.
            std::string name;
            std::string oldOwner;
            std::string newOwner;
            try {
                message >> name >> oldOwner >> newOwner;
            } catch (const sdbus::Error&) {
                return;
            }
            if (newOwner.empty()) holderGone(name);
        },
        sdbus::floating_slot);
}

std::string SharedConnection::exportObject(const sp<IBase>& object, const std::string& pathPrefix,
                                           const std::string& interface,
                                           const std::function<std::vector<MethodEntry>()>& methods) {
    std::lock_guard<std::recursive_mutex> guard(mBusLock);
    if (stopping()) throw sdbus::Error(kFailedError, "the transport is shut down");
    auto it = mExports.find(object.get());
    if (it != mExports.end()) return it->second.path;
    Exported exported;
    exported.object = object;
    exported.path = pathPrefix + "/" + std::to_string(++mNextObject);
    exported.busObject = sdbus::createObject(*mConnection, exported.path);
    addMethods(*exported.busObject, interface, methods());
    addReferenceMethods(*exported.busObject, object.get(), exported.path);
    exported.busObject->finishRegistration();
    std::string path = exported.path;
    mExports.emplace(object.get(), std::move(exported));
    return path;
}

void SharedConnection::forget(const IBase* object) {
    std::lock_guard<std::recursive_mutex> guard(mBusLock);
    auto it = mExports.find(object);
    if (it == mExports.end()) return;
    // This may run inside a dispatch of the object itself: the reader destroys it later.
    mWithdrawn.push_back(std::move(it->second.busObject));
    mExports.erase(it);
    wake();
}

void SharedConnection::addReferenceMethods(sdbus::IObject& object, const IBase* key, const std::string& path) {
    struct ReferenceMethod {
        const char* name;
        ReferenceChange change;
    };
    static constexpr ReferenceMethod kMethods[] = {{kAcquire, &SharedConnection::acquired},
                                                   {kRelease, &SharedConnection::released}};
    for (const ReferenceMethod& method : kMethods) {
        object.registerMethod(kReferencesInterface, method.name, "", "",
                              [this, key, path, change = method.change](sdbus::MethodCall call) {
                                  // On the reader, mBusLock held: in the order the holder sent them.
                                  (this->*change)(key, path, call.getSender());
                                  if (!call.doesntExpectReply()) call.createReply().send();
                              });
    }
}

// The key names the export only while its path matches: a withdrawn D-Bus
// object may still be dispatched, and its object's address reused.
void SharedConnection::acquired(const IBase* key, const std::string& path, const std::string& holder) {
    auto it = mExports.find(key);
    if (it == mExports.end() || it->second.path != path) return;
    Exported& exported = it->second;
    if (!exported.held) exported.held = exported.object.promote();
    if (!exported.held) return;  // its last reference is going
    ++exported.holders[holder];
}

void SharedConnection::released(const IBase* key, const std::string& path, const std::string& holder) {
    auto it = mExports.find(key);
    if (it == mExports.end() || it->second.path != path) return;
    Exported& exported = it->second;
    auto held = exported.holders.find(holder);
    if (held == exported.holders.end()) return;
    if (--held->second == 0) exported.holders.erase(held);
    if (exported.holders.empty() && exported.held) mReleased.push_back(std::move(exported.held));
}

void SharedConnection::holderGone(const std::string& holder) {
    for (auto& entry : mExports) {
        Exported& exported = entry.second;
        if (exported.holders.erase(holder) == 0) continue;
        if (exported.holders.empty() && exported.held) mReleased.push_back(std::move(exported.held));
    }
}

std::shared_ptr<const void> SharedConnection::holdRemote(const RemoteObject& remote) {
    std::shared_ptr<HeldRemote> held;
    {
        std::lock_guard<std::mutex> guard(mHeldLock);
        std::weak_ptr<HeldRemote>& slot = mHeldRemotes[{remote.destination, remote.path}];
        held = slot.lock();
        if (held) return held;
        held = std::make_shared<HeldRemote>();
        held->bus = weak_from_this();
        held->destination = remote.destination;
        held->path = remote.path;
        slot = held;
    }
    sendReferenceChange(remote.destination, remote.path, kAcquire);
    return held;
}

void SharedConnection::dropRemote(const std::string& destination, const std::string& path) {
    {
        std::lock_guard<std::mutex> guard(mHeldLock);
        auto slot = mHeldRemotes.find({destination, path});
        // A new token may have taken the slot since this one's count reached zero.
        if (slot != mHeldRemotes.end() && slot->second.expired()) mHeldRemotes.erase(slot);
    }
    sendReferenceChange(destination, path, kRelease);
}

void SharedConnection::sendReferenceChange(const std::string& destination, const std::string& path,
                                           const char* change) {
    std::lock_guard<std::recursive_mutex> guard(mBusLock);
    if (stopping()) return;
    try {
        std::unique_ptr<sdbus::IProxy> proxy = sdbus::createProxy(*mConnection, destination, path);
        sdbus::MethodCall call = proxy->createMethodCall(kReferencesInterface, change);
        call.dontExpectReply();
        call.send(0);
    } catch (const sdbus::Error& error) {
        ALOGW("cannot %s %s on %s: %s", change, path.c_str(), destination.c_str(), error.getMessage().c_str());
    }
    flushLater();
}

size_t SharedConnection::exportedCount() {
    std::lock_guard<std::recursive_mutex> guard(mBusLock);
    return mExports.size();
}

}  // namespace android::hardware::details
