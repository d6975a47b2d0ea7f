// The D-Bus transport of the host HIDL runtime (Transport.h: what it owns,
// the lock order) and its public calls, each on the one instance.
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

#include "Transport.h"

#include <hidl/DBusTransport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/HostTransport.h>

#include <cstdlib>

#include <log/log.h>

#include "DirectCall.h"
#include "SharedConnection.h"

namespace android {
namespace hardware {
namespace details {

using ::android::hidl::base::V1_0::IBase;

Transport& Transport::instance() {
    static Transport* transport = new Transport();
    return *transport;
}

RpcPool& Transport::pool() {
    std::call_once(mPoolMade, [this]() {
        mPool = std::make_unique<RpcPool>();
        std::atexit([] { Transport::instance().shutdown(); });
    });
    return *mPool;
}

std::shared_ptr<SharedConnection> Transport::currentBus() {
    RpcPool& calls = pool();  // first: it arranges for the transport to be shut down at exit
    std::lock_guard<std::mutex> guard(mLock);
    if (mBus || mShutDown) return mBus;
    const std::string address = host::busAddress();
    try {
        mBus = std::make_shared<SharedConnection>(sdbus::createSessionBusConnectionWithAddress(address), calls,
                                                  *this);
        calls.attach(mBus);
        mLastError.clear();
    } catch (const sdbus::Error& error) {
        mLastError = "cannot connect to the bus at " + address + ": " + error.getMessage();
        ALOGE("%s", mLastError.c_str());
    }
    return mBus;
}

std::shared_ptr<SharedConnection> Transport::existingBus() {
    std::lock_guard<std::mutex> guard(mLock);
    return mBus;
}

void Transport::busUnreachable(const std::string& why) {
    std::lock_guard<std::mutex> guard(mLock);
    mLastError = why;
}

std::string Transport::lastBusError() {
    std::lock_guard<std::mutex> guard(mLock);
    return mLastError;
}

status_t Transport::registerService(const std::string& busName, const std::string& objectPath,
                                    const std::string& interface, const sp<IBase>& impl,
                                    std::vector<MethodEntry> methods) {
    std::shared_ptr<SharedConnection> bus = currentBus();
    if (!bus) return DEAD_OBJECT;  // refused: nothing keeps impl, as in libhidl
    const status_t status = bus->registerService(busName, objectPath, interface, impl, std::move(methods));
    if (status == OK) mCallableBack.store(true, std::memory_order_release);
    return status;
}

std::string Transport::exportObject(const sp<IBase>& object, const std::string& pathPrefix,
                                    const std::string& interface,
                                    const std::function<std::vector<MethodEntry>()>& methods) {
    std::shared_ptr<SharedConnection> bus = currentBus();
    if (!bus) throw sdbus::Error(kFailedError, lastBusError());
    std::string path = bus->exportObject(object, pathPrefix, interface, methods);
    mCallableBack.store(true, std::memory_order_release);
    return path;
}

void Transport::forgetExported(const IBase* object) {
    if (std::shared_ptr<SharedConnection> bus = existingBus()) bus->forget(object);
}

size_t Transport::exportedCount() {
    std::shared_ptr<SharedConnection> bus = existingBus();
    return bus ? bus->exportedCount() : 0;
}

Status Transport::invoke(const RemoteObject& remote, const std::string& method, Route route,
                         const std::function<void(sdbus::MethodCall&)>& encode,
                         const std::function<void(sdbus::MethodReply&)>& decode) {
    if (mShutDown.load()) return transportFailure("the transport is shut down");
    // A call of a process that can be called back waits on the shared
    // connection, so that the peer's calls back into this process (the call
    // chain coming back) can run on the waiting thread while no pool thread
    // is free; a process that cannot be called back makes its calls that
    // export nothing on the thread's own connection.
    if (route == Route::kDirect) {
        const bool callableBack =
            mCallableBack.load(std::memory_order_acquire) || RpcPool::runningAnIncomingCall();
        std::shared_ptr<SharedConnection> bus = callableBack ? existingBus() : nullptr;
        return bus ? bus->call(remote, method, encode, decode) : directCall(remote, method, encode, decode, *this);
    }
    std::shared_ptr<SharedConnection> bus = currentBus();
    if (!bus) return transportFailure(lastBusError());
    return bus->call(remote, method, encode, decode);
}

void Transport::shutdown() {
    std::shared_ptr<SharedConnection> bus;
    {
        std::lock_guard<std::mutex> guard(mLock);
        mShutDown = true;
        bus = std::move(mBus);
    }
    if (bus) bus->stop();
    pool().shutdown();
}

std::string serviceBusName(const std::string& package, const std::string& instance) {
    return package + "." + instance;
}

status_t registerService(const std::string& busName, const std::string& objectPath, const std::string& interface,
                         const sp<IBase>& impl, std::vector<MethodEntry> methods) {
    return Transport::instance().registerService(busName, objectPath, interface, impl, std::move(methods));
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
    return Transport::instance().exportObject(object, pathPrefix, interface, methods);
}

void forgetExported(const IBase* object) { Transport::instance().forgetExported(object); }

// From the reader of the connection the reference came in on, inside the
// connection library's dispatch: the connection is the one being read, which
// the transport may already have let go of while shutting down.
std::shared_ptr<const void> holdRemoteObject(const RemoteObject& remote) {
    std::shared_ptr<SharedConnection> bus = SharedConnection::reading();
    return bus ? bus->holdRemote(remote) : nullptr;
}

Status invokeRemote(const RemoteObject& remote, const std::string& method, Route route,
                    const std::function<void(sdbus::MethodCall&)>& encode,
                    const std::function<void(sdbus::MethodReply&)>& decode) {
    return Transport::instance().invoke(remote, method, route, encode, decode);
}

}  // namespace details

status_t configureRpcThreadpool(size_t maxThreads, bool callerWillJoin) {
    details::Transport::instance().pool().configure(maxThreads, callerWillJoin);
    return OK;
}

void joinRpcThreadpool() { details::Transport::instance().pool().join(); }

namespace host {

std::string lastBusError() { return details::Transport::instance().lastBusError(); }

size_t exportedObjectCount() { return details::Transport::instance().exportedCount(); }

void shutdownTransport() { details::Transport::instance().shutdown(); }

}  // namespace host
}  // namespace hardware
}  // namespace android
