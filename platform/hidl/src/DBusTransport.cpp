// The D-Bus transport of the host HIDL runtime: its public calls.
//
// A process has one shared connection (SharedConnection.cpp), which carries
// everything that must be reachable from outside: the registered service and
// the objects the process exports (client callbacks). The call pool
// (RpcPool.cpp) reads it and runs the incoming calls.
//
// Outgoing calls are made by the calling thread itself. A call that exports
// nothing goes on the thread's own connection (DirectCall.cpp), unless the
// process can be called back (it has exported an object or registered a
// service) or the thread is running an incoming call. A call whose arguments name exported
// objects must come from the shared connection (the peer calls them back
// through it), and so must a call made while running an incoming call (the
// peer's calls back into this process may have to run on the waiting
// thread): it is sent there, and the caller waits for its reply, reading the
// connection itself while no pool thread does. A plain call of a process
// that can be called back goes there too, for the same reason: binder runs
// the call chain coming back on the waiting thread, whichever thread made
// the call. A process that has exported nothing cannot be called back, so
// its plain calls keep the direct path.
// Every outgoing call ends within kCallTimeoutUsec.
//
// Why this shape (one bus thread, a thread per call and hand-off timers were
// each measured and dropped): bench/RESULTS.md, "How the host transport got
// its shape".
#define LOG_TAG "hidl_dbus"

#include <hidl/DBusTransport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/HostTransport.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <emd_host/root.h>
#include <log/log.h>

#include "DirectCall.h"
#include "SharedConnection.h"
#include "TransportParts.h"

namespace android {
namespace hardware {
namespace details {
namespace {

using ::android::hidl::base::V1_0::IBase;

// The process's shared connection, made on first use.
std::mutex gBusLock;
std::shared_ptr<SharedConnection> gBus;
std::atomic<bool> gShutDown{false};
// Set once the process has exported an object or registered a service:
// from then on a peer may call into it while one of its threads waits.
std::atomic<bool> gCallableBack{false};
std::string gLastError;

std::shared_ptr<SharedConnection> currentBus() {
    callPool();  // first: it arranges for the transport to be shut down at exit
    std::lock_guard<std::mutex> guard(gBusLock);
    if (gBus || gShutDown) return gBus;
    const std::string address = host::busAddress();
    try {
        gBus = std::make_shared<SharedConnection>(sdbus::createSessionBusConnectionWithAddress(address));
        callPool().attach(gBus);
        gLastError.clear();
    } catch (const sdbus::Error& error) {
        gLastError = "cannot connect to the bus at " + address + ": " + error.getMessage();
        ALOGE("%s", gLastError.c_str());
    }
    return gBus;
}

std::shared_ptr<SharedConnection> existingBus() {
    std::lock_guard<std::mutex> guard(gBusLock);
    return gBus;
}

}  // namespace

RpcPool& callPool() {
    // Never destroyed: a reader may still stop it while the process exits.
    // The transport's threads are joined at exit instead.
    static RpcPool* pool = [] {
        auto* created = new RpcPool();
        std::atexit([] { host::shutdownTransport(); });
        return created;
    }();
    return *pool;
}

void recordBusError(const std::string& why) {
    std::lock_guard<std::mutex> guard(gBusLock);
    gLastError = why;
}

std::string serviceBusName(const std::string& package, const std::string& instance) {
    return package + "." + instance;
}

status_t registerService(const std::string& busName, const std::string& objectPath, const std::string& interface,
                         const sp<IBase>& impl, std::vector<MethodEntry> methods) {
    std::shared_ptr<SharedConnection> bus = currentBus();
    if (!bus) return DEAD_OBJECT;  // refused: nothing keeps impl, as in libhidl
    const status_t status = bus->registerService(busName, objectPath, interface, impl, std::move(methods));
    if (status == OK) gCallableBack.store(true, std::memory_order_release);
    return status;
}

bool isServiceRegistered(const std::string& busName) {
    bool owned = false;
    const Status status = invokeRemote(
        RemoteObject{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", nullptr}, "NameHasOwner",
        Route::kDirect, [&](sdbus::MethodCall& call) { call << busName; },
        [&](sdbus::MethodReply& reply) { reply >> owned; });
    return status.isOk() && owned;
}

std::string exportObject(const sp<IBase>& object, const std::string& pathPrefix, const std::string& interface,
                         const std::function<std::vector<MethodEntry>()>& methods) {
    std::shared_ptr<SharedConnection> bus = currentBus();
    if (!bus) throw sdbus::Error(kFailedError, host::lastBusError());
    std::string path = bus->exportObject(object, pathPrefix, interface, methods);
    gCallableBack.store(true, std::memory_order_release);
    return path;
}

void forgetExported(const IBase* object) {
    if (std::shared_ptr<SharedConnection> bus = existingBus()) bus->forget(object);
}

// From the reader of the connection the reference came in on, inside the
// connection library's dispatch: gBusLock (taken before it) is not taken here.
std::shared_ptr<const void> holdRemoteObject(const RemoteObject& remote) {
    std::shared_ptr<SharedConnection> bus = SharedConnection::reading();
    return bus ? bus->holdRemote(remote) : nullptr;
}

Status invokeRemote(const RemoteObject& remote, const std::string& method, Route route,
                    const std::function<void(sdbus::MethodCall&)>& encode,
                    const std::function<void(sdbus::MethodReply&)>& decode) {
    if (gShutDown.load()) return transportFailure("the transport is shut down");
    // A call of a process that can be called back waits on the shared
    // connection, so that the peer's calls back into this process (the call
    // chain coming back) can run on the waiting thread while no pool thread
    // is free; a process that cannot be called back makes its calls that
    // export nothing on the thread's own connection.
    if (route == Route::kDirect) {
        const bool callableBack =
            gCallableBack.load(std::memory_order_acquire) || RpcPool::runningAnIncomingCall();
        std::shared_ptr<SharedConnection> bus = callableBack ? existingBus() : nullptr;
        return bus ? bus->call(remote, method, encode, decode) : directCall(remote, method, encode, decode);
    }
    std::shared_ptr<SharedConnection> bus = currentBus();
    if (!bus) return transportFailure(host::lastBusError());
    return bus->call(remote, method, encode, decode);
}

}  // namespace details

status_t configureRpcThreadpool(size_t maxThreads, bool callerWillJoin) {
    details::callPool().configure(maxThreads, callerWillJoin);
    return OK;
}

void joinRpcThreadpool() { details::callPool().join(); }

namespace host {

namespace {

// A value in a D-Bus address: every byte but [-0-9A-Za-z_/.\\*] as %XX, so that
// a path with a space, ',', ';' or '=' stays one value.
std::string escapedAddressValue(const std::string& value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string escaped;
    for (char c : value) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (isalnum(byte) || strchr("-_/.\\*", c) != nullptr) {
            escaped += c;
        } else {
            escaped += '%';
            escaped += kDigits[byte >> 4];
            escaped += kDigits[byte & 0xf];
        }
    }
    return escaped;
}

}  // namespace

std::string busAddress() {
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return address;
    return "unix:path=" + escapedAddressValue(emd::host::root() + "/run/dbus.sock");
}

std::string lastBusError() {
    std::lock_guard<std::mutex> guard(details::gBusLock);
    return details::gLastError;
}

size_t exportedObjectCount() {
    std::shared_ptr<details::SharedConnection> bus = details::existingBus();
    return bus ? bus->exportedCount() : 0;
}

void shutdownTransport() {
    std::shared_ptr<details::SharedConnection> bus;
    {
        std::lock_guard<std::mutex> guard(details::gBusLock);
        details::gShutDown = true;
        bus = std::move(details::gBus);
    }
    if (bus) bus->stop();
    details::callPool().shutdown();
}

}  // namespace host
}  // namespace hardware
}  // namespace android
