// The D-Bus transport of the host HIDL runtime.
//
// A process has one shared connection, which carries everything that must be
// reachable from outside: the registered service and the objects the process
// exports (client callbacks). Its messages are read by the call pool itself,
// one thread at a time (leader and followers, as binder threads read their
// driver): the leading thread polls the connection, takes every waiting
// message, runs the first call it took and sends the reply itself, then the
// others, then leads again. So a call runs on a pool thread, never on a
// thread that is reading the bus, and crosses no thread on its way in or
// out. When the leader is away longer than a short delay (a long call), a
// standby thread takes the lead and idle threads take the calls still queued
// (RpcPool::serve), so a 2-second call holds up the others by no more than
// that delay; short calls wake no other thread.
// sd-bus is not thread-safe: every use of the shared connection and of its
// messages happens under mBusLock (recursive: exporting an object while
// encoding a call takes it again). A reply that the socket cannot take at
// once stays queued in sd-bus; the replying thread wakes the leader, whose
// poll then waits for the socket to drain.
//
// Outgoing calls are made by the calling thread itself. A call that exports
// nothing goes on the thread's own connection (one per thread, made on its
// first call) as a blocking call, as a bare sd-bus client makes it. A call
// whose arguments name exported objects must come from the shared connection
// (the peer calls them back through it): it is sent there and the caller
// waits for the leader to hand it the reply.
//
// Exported objects are held weakly: when an object's last strong reference
// goes, its export is withdrawn (the D-Bus object is destroyed by the leader,
// outside any dispatch); a call that arrives meanwhile fails.
//
// Why this shape (bench/binding_bench.cpp, 2-core machine shared with other
// work, against a bare sdbus-c++ server and client on the same bus): one bus
// thread doing every bus operation (four thread crossings per call) cost
// 1.3-1.5 bare calls per call and 0.45-0.76 of the bare throughput with 20
// callers. With per-thread outgoing connections and replies sent by the pool
// thread, one crossing (bus thread -> pool) was left, and under load that one
// wake-up alone cost 1.7 bare calls and 0.78 of the throughput. Reading on the
// pool with an immediate hand-off of the lead still woke a thread per call;
// a hand-off timer armed per call cost ~11 us a call (timerfd_settime twice).
// Keeping the lead and letting a ticking standby take over long calls: one
// call 1.06-1.2x bare, 20 callers 0.9-1.06x.
#define LOG_TAG "hidl_dbus"

#include <hidl/DBusTransport.h>
#include <hidl/HostTransport.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <emd_host/root.h>
#include <log/log.h>

#include "RpcPool.h"

namespace android {
namespace hardware {
namespace details {
namespace {

using ::android::hidl::base::V1_0::IBase;

// Outgoing calls fail after this long without a reply (a hung peer).
constexpr uint64_t kCallTimeoutUsec = 120ull * 1000 * 1000;
constexpr char kFailedError[] = "org.freedesktop.DBus.Error.Failed";
constexpr int kMicrosPerMilli = 1000;

Status transportFailure(const std::string& why) {
    return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, why);
}

Status callFailure(const sdbus::Error& error) { return transportFailure(error.getName() + ": " + error.getMessage()); }

uint64_t nowMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// A call made on the shared connection: the bus thread hands its result to the caller.
struct PendingCall {
    std::unique_ptr<sdbus::IProxy> proxy;  // under mBusLock; released by the caller
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    Status status;

    void finish(Status result) {
        std::lock_guard<std::mutex> guard(lock);
        if (finished) return;
        status = std::move(result);
        finished = true;
        done.notify_one();
    }
};

class Bus : public CallSource, public std::enable_shared_from_this<Bus> {
  public:
    explicit Bus(std::unique_ptr<sdbus::IConnection> connection);
    ~Bus() override;
    // Stops reading, waits for the leader to leave and withdraws every object.
    void stop();
    std::function<void()> lead() override;

    status_t registerService(const std::string& busName, const std::string& objectPath, const std::string& interface,
                             const sp<IBase>& impl, std::vector<MethodEntry> methods);
    std::string exportObject(const sp<IBase>& object, const std::string& pathPrefix, const std::string& interface,
                             const std::function<std::vector<MethodEntry>()>& methods);
    void forget(const IBase* object);
    size_t exportedCount();
    Status call(const RemoteObject& remote, const std::string& method,
                const std::function<void(sdbus::MethodCall&)>& encode,
                const std::function<void(sdbus::MethodReply&)>& decode);

  private:
    struct Exported {
        wp<IBase> object;
        std::string path;
        std::unique_ptr<sdbus::IObject> busObject;
    };
    // A call being served. Its message must go under mBusLock and before
    // the connection, so it holds the bus.
    struct Incoming {
        std::shared_ptr<Bus> bus;
        sdbus::MethodCall call;
        ~Incoming() {
            std::lock_guard<std::recursive_mutex> guard(bus->mBusLock);
            call = sdbus::MethodCall();
        }
    };

    void wake();
    void lost(const sdbus::Error& error);
    bool stopping();
    // With mBusLock held: the poll set of the connection.
    sdbus::IConnection::PollData pollData();
    void waitForEvents(const sdbus::IConnection::PollData& data);
    void addMethods(sdbus::IObject& object, const std::string& interface, std::vector<MethodEntry> methods);
    void reply(const std::shared_ptr<Incoming>& incoming, const ReplyWriter& writer);
    void flushLater();
    void releaseAll();

    std::recursive_mutex mBusLock;  // the connection, its objects and messages
    std::unique_ptr<sdbus::IConnection> mConnection;
    std::vector<sp<IBase>> mServiceImpls;
    std::vector<std::unique_ptr<sdbus::IObject>> mServices;
    std::unordered_map<const IBase*, Exported> mExports;
    std::vector<std::unique_ptr<sdbus::IObject>> mWithdrawn;  // destroyed by the bus thread
    std::vector<std::shared_ptr<PendingCall>> mPending;
    std::vector<std::function<void()>>* mTaken = nullptr;  // the leader's, while it reads
    uint64_t mNextObject = 0;

    int mWakeFd = -1;
    std::atomic<bool> mStopping{false};
    std::mutex mLeadLock;
    std::condition_variable mLeadLeft;
    std::thread::id mLeader;  // none while nobody reads
};

Bus::Bus(std::unique_ptr<sdbus::IConnection> connection)
    : mConnection(std::move(connection)), mWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    LOG_ALWAYS_FATAL_IF(mWakeFd < 0, "eventfd: %s", strerror(errno));
}

Bus::~Bus() {
    stop();
    std::lock_guard<std::recursive_mutex> guard(mBusLock);
    mConnection.reset();
    close(mWakeFd);
}

void Bus::wake() {
    const uint64_t one = 1;
    (void)!write(mWakeFd, &one, sizeof(one));
}

bool Bus::stopping() { return mStopping.load(std::memory_order_acquire); }

void Bus::stop() {
    mStopping.store(true, std::memory_order_release);
    RpcPool::instance().detach(this);
    wake();
    {
        std::unique_lock<std::mutex> lock(mLeadLock);
        if (mLeader == std::this_thread::get_id()) return;  // the leader itself: it releases on its way out
        mLeadLeft.wait(lock, [this]() { return mLeader == std::thread::id(); });
    }
    releaseAll();
}

sdbus::IConnection::PollData Bus::pollData() { return mConnection->getEventLoopPollData(); }

void Bus::waitForEvents(const sdbus::IConnection::PollData& data) {
    int timeoutMs = -1;
    if (data.timeout_usec != UINT64_MAX) {
        const uint64_t now = nowMicros();
        timeoutMs = data.timeout_usec <= now ? 0
                                             : static_cast<int>((data.timeout_usec - now + kMicrosPerMilli - 1) / kMicrosPerMilli);
    }
    pollfd fds[2] = {{data.fd, data.events, 0}, {mWakeFd, POLLIN, 0}};
    while (poll(fds, 2, timeoutMs) < 0 && errno == EINTR) {
    }
    if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        (void)!read(mWakeFd, &count, sizeof(count));
    }
}

std::function<void()> Bus::lead() {
    {
        std::lock_guard<std::mutex> guard(mLeadLock);
        mLeader = std::this_thread::get_id();
    }
    std::vector<std::function<void()>> taken;
    while (taken.empty() && !stopping()) {
        sdbus::IConnection::PollData data;
        try {
            std::lock_guard<std::recursive_mutex> guard(mBusLock);
            mWithdrawn.clear();
            mTaken = &taken;
            while (mConnection->processPendingRequest()) {
            }
            mTaken = nullptr;
            data = pollData();
        } catch (const sdbus::Error& error) {
            {
                std::lock_guard<std::recursive_mutex> guard(mBusLock);
                mTaken = nullptr;
            }
            lost(error);
        }
        if (taken.empty() && !stopping()) waitForEvents(data);
    }
    for (size_t i = 1; i < taken.size(); ++i) RpcPool::instance().submitFromLeader(std::move(taken[i]));
    if (stopping()) RpcPool::instance().detach(this);
    {
        std::lock_guard<std::mutex> guard(mLeadLock);
        mLeader = std::thread::id();
        mLeadLeft.notify_all();
    }
    if (taken.empty()) return nullptr;
    return std::move(taken.front());
}

void Bus::lost(const sdbus::Error& error) {
    ALOGE("bus connection lost: %s", error.getMessage().c_str());
    mStopping.store(true, std::memory_order_release);
    // Nothing can be served any more: let joinRpcThreadpool return.
    RpcPool::instance().requestStop();
}

// The connection itself stays until the bus goes: messages still held by
// calls being served are released on it.
void Bus::releaseAll() {
    std::vector<sp<IBase>> impls;
    {
        std::lock_guard<std::recursive_mutex> guard(mBusLock);
        mExports.clear();
        mWithdrawn.clear();
        mServices.clear();
        for (const std::shared_ptr<PendingCall>& pending : mPending) {
            pending->finish(transportFailure("the transport shut down during the call"));
        }
        impls.swap(mServiceImpls);
    }
    // Dropped without the lock: their destructors may come back into the transport.
    impls.clear();
}

void Bus::addMethods(sdbus::IObject& object, const std::string& interface, std::vector<MethodEntry> methods) {
    for (MethodEntry& entry : methods) {
        auto decode = std::move(entry.decode);
        object.registerMethod(interface, entry.name, entry.inputSignature, entry.outputSignature,
                              [this, decode](sdbus::MethodCall call) {
                                  // Bus thread, mBusLock held.
                                  auto incoming = std::make_shared<Incoming>();
                                  incoming->bus = shared_from_this();
                                  incoming->call = std::move(call);
                                  Invocation invocation;
                                  try {
                                      invocation = decode(incoming->call);
                                  } catch (const sdbus::Error& bad) {
                                      ALOGW("bad call from %s: %s", incoming->call.getSender().c_str(),
                                            bad.getMessage().c_str());
                                      reply(incoming, nullptr);
                                      return;
                                  }
                                  std::function<void()> job = [incoming, invocation]() {
                                      incoming->bus->reply(incoming, invocation());
                                  };
                                  if (mTaken != nullptr) {
                                      mTaken->push_back(std::move(job));
                                  } else if (!RpcPool::instance().submit(std::move(job))) {
                                      reply(incoming, nullptr);
                                  }
                              });
    }
}

void Bus::reply(const std::shared_ptr<Incoming>& incoming, const ReplyWriter& writer) {
    std::lock_guard<std::recursive_mutex> guard(mBusLock);
    try {
        if (writer) {
            sdbus::MethodReply reply = incoming->call.createReply();
            writer(reply);
            reply.send();
        } else {
            incoming->call.createErrorReply(sdbus::Error(kFailedError, "the call failed in the service")).send();
        }
    } catch (const sdbus::Error& error) {
        ALOGW("cannot reply to %s: %s", incoming->call.getSender().c_str(), error.getMessage().c_str());
        // The caller still gets an answer (a result too big for a message, say).
        try {
            incoming->call.createErrorReply(sdbus::Error(kFailedError, "cannot reply: " + error.getMessage())).send();
        } catch (const sdbus::Error&) {
        }
    }
    // The message goes with the lock held: sd-bus counts its references unlocked.
    incoming->call = sdbus::MethodCall();
    flushLater();
}

void Bus::flushLater() {
    try {
        if (pollData().events & POLLOUT) wake();
    } catch (const sdbus::Error&) {
        wake();  // the bus thread finds out what is wrong
    }
}

status_t Bus::registerService(const std::string& busName, const std::string& objectPath, const std::string& interface,
                              const sp<IBase>& impl, std::vector<MethodEntry> methods) {
    std::lock_guard<std::recursive_mutex> guard(mBusLock);
    if (stopping()) return DEAD_OBJECT;
    // Kept whether or not the name is ours: the object may still be inside its constructor.
    mServiceImpls.push_back(impl);
    try {
        std::unique_ptr<sdbus::IObject> object = sdbus::createObject(*mConnection, objectPath);
        addMethods(*object, interface, std::move(methods));
        object->finishRegistration();
        mConnection->requestName(busName);
        mServices.push_back(std::move(object));
        return OK;
    } catch (const sdbus::Error& error) {
        ALOGE("cannot register %s: %s %s", busName.c_str(), error.getName().c_str(), error.getMessage().c_str());
        const std::string& name = error.getName();
        if (name.find("EEXIST") != std::string::npos || name.find("FileExists") != std::string::npos) return ALREADY_EXISTS;
        return UNKNOWN_ERROR;
    }
}

std::string Bus::exportObject(const sp<IBase>& object, const std::string& pathPrefix, const std::string& interface,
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
    exported.busObject->finishRegistration();
    std::string path = exported.path;
    mExports.emplace(object.get(), std::move(exported));
    return path;
}

void Bus::forget(const IBase* object) {
    std::lock_guard<std::recursive_mutex> guard(mBusLock);
    auto it = mExports.find(object);
    if (it == mExports.end()) return;
    // This may run inside a dispatch of the object itself: the bus thread destroys it later.
    mWithdrawn.push_back(std::move(it->second.busObject));
    mExports.erase(it);
    wake();
}

size_t Bus::exportedCount() {
    std::lock_guard<std::recursive_mutex> guard(mBusLock);
    return mExports.size();
}

Status Bus::call(const RemoteObject& remote, const std::string& method,
                 const std::function<void(sdbus::MethodCall&)>& encode,
                 const std::function<void(sdbus::MethodReply&)>& decode) {
    auto pending = std::make_shared<PendingCall>();
    {
        std::lock_guard<std::recursive_mutex> guard(mBusLock);
        if (stopping()) return transportFailure("the transport is shut down");
        try {
            pending->proxy = sdbus::createProxy(*mConnection, remote.destination, remote.path);
            sdbus::MethodCall call = pending->proxy->createMethodCall(remote.interface, method);
            encode(call);
            // Runs on the bus thread with mBusLock held, while the caller waits.
            std::weak_ptr<PendingCall> weak = pending;
            auto handler = [weak, &decode](sdbus::MethodReply& reply, const sdbus::Error* error) {
                std::shared_ptr<PendingCall> waiting = weak.lock();
                if (!waiting) return;
                Status status;
                if (error != nullptr) {
                    status = callFailure(*error);
                } else {
                    try {
                        decode(reply);
                    } catch (const sdbus::Error& bad) {
                        status = transportFailure("bad reply: " + bad.getMessage());
                    }
                }
                waiting->finish(std::move(status));
            };
            pending->proxy->callMethod(call, std::move(handler), kCallTimeoutUsec);
        } catch (const sdbus::Error& error) {
            pending->proxy.reset();
            return callFailure(error);
        }
        mPending.push_back(pending);
        // The reader's poll learns of the call's time-out (and of output to
        // flush) only when woken.
        wake();
    }
    {
        std::unique_lock<std::mutex> lock(pending->lock);
        pending->done.wait(lock, [&]() { return pending->finished; });
    }
    // The proxy goes outside any dispatch (the bus thread has left the handler once the lock is ours).
    std::lock_guard<std::recursive_mutex> guard(mBusLock);
    mPending.erase(std::find(mPending.begin(), mPending.end(), pending));
    pending->proxy.reset();
    return pending->status;
}

// The process's shared connection, made on first use.
std::mutex gBusLock;
std::shared_ptr<Bus> gBus;
std::atomic<bool> gShutDown{false};
std::string gLastError;

std::shared_ptr<Bus> currentBus() {
    RpcPool::instance();  // first: it arranges for the transport to be shut down at exit
    std::lock_guard<std::mutex> guard(gBusLock);
    if (gBus || gShutDown) return gBus;
    const std::string address = host::busAddress();
    try {
        gBus = std::make_shared<Bus>(sdbus::createSessionBusConnectionWithAddress(address));
        RpcPool::instance().attach(gBus);
        gLastError.clear();
    } catch (const sdbus::Error& error) {
        gLastError = "cannot connect to the bus at " + address + ": " + error.getMessage();
        ALOGE("%s", gLastError.c_str());
    }
    return gBus;
}

std::shared_ptr<Bus> existingBus() {
    std::lock_guard<std::mutex> guard(gBusLock);
    return gBus;
}

// The calling thread's own connection for calls that export nothing, with a
// proxy for the object it called last (a thread mostly calls one service).
struct ThreadConnection {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;  // goes before the connection
    std::string destination;
    std::string path;

    // The proxy for remote; null (and why) when the bus cannot be reached.
    sdbus::IProxy* proxyFor(const RemoteObject& remote, std::string* why) {
        if (!connection) {
            const std::string address = host::busAddress();
            try {
                connection = sdbus::createSessionBusConnectionWithAddress(address);
            } catch (const sdbus::Error& error) {
                *why = "cannot connect to the bus at " + address + ": " + error.getMessage();
                std::lock_guard<std::mutex> guard(gBusLock);
                gLastError = *why;
                return nullptr;
            }
        }
        if (!proxy || destination != remote.destination || path != remote.path) {
            proxy = sdbus::createProxy(*connection, remote.destination, remote.path);
            destination = remote.destination;
            path = remote.path;
        }
        return proxy.get();
    }
};

Status directCall(const RemoteObject& remote, const std::string& method,
                  const std::function<void(sdbus::MethodCall&)>& encode,
                  const std::function<void(sdbus::MethodReply&)>& decode) {
    thread_local ThreadConnection thread;
    std::string why;
    try {
        sdbus::IProxy* proxy = thread.proxyFor(remote, &why);
        if (proxy == nullptr) return transportFailure(why);
        sdbus::MethodCall call = proxy->createMethodCall(remote.interface, method);
        encode(call);
        sdbus::MethodReply reply = proxy->callMethod(call, kCallTimeoutUsec);
        try {
            decode(reply);
        } catch (const sdbus::Error& bad) {
            return transportFailure("bad reply: " + bad.getMessage());
        }
        return Status::ok();
    } catch (const sdbus::Error& error) {
        return callFailure(error);
    }
}

}  // namespace

std::string serviceBusName(const std::string& package, const std::string& instance) {
    return package + "." + instance;
}

status_t registerService(const std::string& busName, const std::string& objectPath, const std::string& interface,
                         const sp<IBase>& impl, std::vector<MethodEntry> methods) {
    std::shared_ptr<Bus> bus = currentBus();
    if (!bus) {
        // Keep the object as a registered one would be: it may still be inside its constructor.
        static std::mutex keepLock;
        static std::vector<sp<IBase>>* kept = new std::vector<sp<IBase>>();
        std::lock_guard<std::mutex> guard(keepLock);
        kept->push_back(impl);
        return DEAD_OBJECT;
    }
    return bus->registerService(busName, objectPath, interface, impl, std::move(methods));
}

bool isServiceRegistered(const std::string& busName) {
    bool owned = false;
    const Status status = invokeRemote(
        RemoteObject{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"}, "NameHasOwner",
        Route::kDirect, [&](sdbus::MethodCall& call) { call << busName; },
        [&](sdbus::MethodReply& reply) { reply >> owned; });
    return status.isOk() && owned;
}

std::string exportObject(const sp<IBase>& object, const std::string& pathPrefix, const std::string& interface,
                         const std::function<std::vector<MethodEntry>()>& methods) {
    std::shared_ptr<Bus> bus = currentBus();
    if (!bus) throw sdbus::Error(kFailedError, host::lastBusError());
    return bus->exportObject(object, pathPrefix, interface, methods);
}

void forgetExported(const IBase* object) {
    if (std::shared_ptr<Bus> bus = existingBus()) bus->forget(object);
}

Status invokeRemote(const RemoteObject& remote, const std::string& method, Route route,
                    const std::function<void(sdbus::MethodCall&)>& encode,
                    const std::function<void(sdbus::MethodReply&)>& decode) {
    if (gShutDown.load()) return transportFailure("the transport is shut down");
    if (route == Route::kDirect) return directCall(remote, method, encode, decode);
    std::shared_ptr<Bus> bus = currentBus();
    if (!bus) return transportFailure(host::lastBusError());
    return bus->call(remote, method, encode, decode);
}

}  // namespace details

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
    std::shared_ptr<details::Bus> bus = details::existingBus();
    return bus ? bus->exportedCount() : 0;
}

void shutdownTransport() {
    std::shared_ptr<details::Bus> bus;
    {
        std::lock_guard<std::mutex> guard(details::gBusLock);
        details::gShutDown = true;
        bus = std::move(details::gBus);
    }
    if (bus) bus->stop();
    details::RpcPool::instance().shutdown();
}

}  // namespace host
}  // namespace hardware
}  // namespace android
