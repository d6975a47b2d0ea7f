// The D-Bus transport of the host HIDL runtime.
//
// sd-bus is not thread-safe, so one thread per process (the bus thread) owns
// the connection and does every bus operation: it decodes incoming calls and
// hands them to the call pool, sends the replies the pool produces, and sends
// outgoing calls for threads that wait on a future. Other threads only post
// tasks to it and wake it through an eventfd.
#define LOG_TAG "hidl_dbus"

#include <hidl/DBusTransport.h>
#include <hidl/HostTransport.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <future>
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

// Outgoing calls fail after this long without a reply (a hung peer).
constexpr uint64_t kCallTimeoutUsec = 120ull * 1000 * 1000;
constexpr char kFailedError[] = "org.freedesktop.DBus.Error.Failed";

Status transportFailure(const std::string& why) {
    return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, why);
}

class Bus : public std::enable_shared_from_this<Bus> {
  public:
    explicit Bus(std::unique_ptr<sdbus::IConnection> connection);
    ~Bus();
    void start();
    void stop();

    // Runs task on the bus thread; false when the bus is stopping.
    bool post(std::function<void()> task);
    bool onBusThread() const { return std::this_thread::get_id() == mThread.get_id(); }

    // Bus thread only.
    status_t registerService(const std::string& busName, const std::string& objectPath, const std::string& interface,
                             const sp<::android::hidl::base::V1_0::IBase>& impl, std::vector<MethodEntry> methods);
    std::string exportObject(const sp<::android::hidl::base::V1_0::IBase>& object, const std::string& pathPrefix,
                             const std::string& interface, const std::function<std::vector<MethodEntry>()>& methods);
    void startCall(const RemoteObject& remote, const std::string& method,
                   const std::function<void(sdbus::MethodCall&)>& encode,
                   const std::function<void(sdbus::MethodReply&)>& decode,
                   std::shared_ptr<std::promise<Status>> done);

  private:
    struct Exported {
        sp<::android::hidl::base::V1_0::IBase> object;
        std::string path;
        std::unique_ptr<sdbus::IObject> busObject;
    };
    struct InflightCall {
        std::unique_ptr<sdbus::IProxy> proxy;
        std::shared_ptr<std::promise<Status>> done;
    };

    void run();
    bool runTasks();
    void waitForEvents();
    void addMethods(sdbus::IObject& object, const std::string& interface, std::vector<MethodEntry> methods);
    void sendReply(uint64_t id, const ReplyWriter& writer);
    void releaseAll();

    std::unique_ptr<sdbus::IConnection> mConnection;
    int mWakeFd = -1;
    std::thread mThread;

    std::mutex mTaskLock;
    std::deque<std::function<void()>> mTasks;
    bool mStopping = false;

    // Bus thread only.
    uint64_t mNextId = 0;
    std::unordered_map<uint64_t, sdbus::MethodCall> mIncoming;
    std::unordered_map<uint64_t, InflightCall> mInflight;
    std::vector<std::unique_ptr<sdbus::IObject>> mServices;
    std::unordered_map<const ::android::hidl::base::V1_0::IBase*, Exported> mExports;
    uint64_t mNextObject = 0;
};

Bus::Bus(std::unique_ptr<sdbus::IConnection> connection)
    : mConnection(std::move(connection)), mWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    LOG_ALWAYS_FATAL_IF(mWakeFd < 0, "eventfd: %s", strerror(errno));
}

Bus::~Bus() {
    stop();
    close(mWakeFd);
}

void Bus::start() { mThread = std::thread([this]() { run(); }); }

void Bus::stop() {
    {
        std::lock_guard<std::mutex> guard(mTaskLock);
        mStopping = true;
    }
    const uint64_t one = 1;
    (void)!write(mWakeFd, &one, sizeof(one));
    if (mThread.joinable()) mThread.join();
}

bool Bus::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> guard(mTaskLock);
        if (mStopping) return false;
        mTasks.push_back(std::move(task));
    }
    const uint64_t one = 1;
    (void)!write(mWakeFd, &one, sizeof(one));
    return true;
}

bool Bus::runTasks() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> guard(mTaskLock);
        tasks.swap(mTasks);
    }
    for (auto& task : tasks) task();
    return !tasks.empty();
}

void Bus::waitForEvents() {
    const sdbus::IConnection::PollData data = mConnection->getEventLoopPollData();
    int timeoutMs = -1;
    if (data.timeout_usec != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
        timeoutMs = data.timeout_usec <= nowUsec ? 0 : static_cast<int>((data.timeout_usec - nowUsec + 999) / 1000);
    }
    pollfd fds[2] = {{data.fd, data.events, 0}, {mWakeFd, POLLIN, 0}};
    while (poll(fds, 2, timeoutMs) < 0 && errno == EINTR) {
    }
    if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        (void)!read(mWakeFd, &count, sizeof(count));
    }
}

void Bus::run() {
    try {
        for (;;) {
            while (mConnection->processPendingRequest()) {
            }
            const bool ranTasks = runTasks();
            {
                std::lock_guard<std::mutex> guard(mTaskLock);
                if (mStopping) break;
            }
            if (!ranTasks) waitForEvents();
        }
    } catch (const sdbus::Error& error) {
        ALOGE("bus connection lost: %s", error.getMessage().c_str());
        {
            std::lock_guard<std::mutex> guard(mTaskLock);
            mStopping = true;
        }
        // Nothing can be served any more: let joinRpcThreadpool return.
        RpcPool::instance().requestStop();
    }
    // Queued tasks are dropped: their waiters see a broken promise.
    {
        std::lock_guard<std::mutex> guard(mTaskLock);
        mTasks.clear();
    }
    releaseAll();
}

void Bus::releaseAll() {
    mInflight.clear();
    mIncoming.clear();
    mExports.clear();
    mServices.clear();
    mConnection.reset();
}

void Bus::addMethods(sdbus::IObject& object, const std::string& interface, std::vector<MethodEntry> methods) {
    std::weak_ptr<Bus> weakSelf = weak_from_this();
    for (MethodEntry& entry : methods) {
        auto decode = std::move(entry.decode);
        object.registerMethod(interface, entry.name, entry.inputSignature, entry.outputSignature,
                              [this, weakSelf, decode](sdbus::MethodCall call) {
                                  Invocation invocation = decode(call);
                                  const uint64_t id = mNextId++;
                                  mIncoming.emplace(id, std::move(call));
                                  const bool queued = RpcPool::instance().submit([weakSelf, id, invocation]() {
                                      ReplyWriter writer = invocation();
                                      if (auto self = weakSelf.lock()) {
                                          Bus* bus = self.get();
                                          bus->post([bus, id, writer]() { bus->sendReply(id, writer); });
                                      }
                                  });
                                  if (!queued) sendReply(id, nullptr);
                              });
    }
}

void Bus::sendReply(uint64_t id, const ReplyWriter& writer) {
    auto it = mIncoming.find(id);
    if (it == mIncoming.end()) return;
    try {
        if (writer) {
            sdbus::MethodReply reply = it->second.createReply();
            writer(reply);
            reply.send();
        } else {
            it->second.createErrorReply(sdbus::Error(kFailedError, "the call failed in the service")).send();
        }
    } catch (const sdbus::Error& error) {
        ALOGW("cannot reply to %s: %s", it->second.getSender().c_str(), error.getMessage().c_str());
    }
    mIncoming.erase(it);
}

status_t Bus::registerService(const std::string& busName, const std::string& objectPath, const std::string& interface,
                              const sp<::android::hidl::base::V1_0::IBase>& /*impl*/, std::vector<MethodEntry> methods) {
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

std::string Bus::exportObject(const sp<::android::hidl::base::V1_0::IBase>& object, const std::string& pathPrefix,
                              const std::string& interface,
                              const std::function<std::vector<MethodEntry>()>& methods) {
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

void Bus::startCall(const RemoteObject& remote, const std::string& method,
                    const std::function<void(sdbus::MethodCall&)>& encode,
                    const std::function<void(sdbus::MethodReply&)>& decode,
                    std::shared_ptr<std::promise<Status>> done) {
    try {
        std::unique_ptr<sdbus::IProxy> proxy = sdbus::createProxy(*mConnection, remote.destination, remote.path);
        sdbus::MethodCall call = proxy->createMethodCall(remote.interface, method);
        encode(call);
        const uint64_t id = mNextId++;
        proxy->callMethod(
            call,
            [this, id, &decode](sdbus::MethodReply& reply, const sdbus::Error* error) {
                auto it = mInflight.find(id);
                if (it == mInflight.end()) return;
                Status status;
                if (error != nullptr) {
                    status = transportFailure(error->getName() + ": " + error->getMessage());
                } else {
                    try {
                        decode(reply);
                    } catch (const sdbus::Error& bad) {
                        status = transportFailure("bad reply: " + bad.getMessage());
                    }
                }
                it->second.done->set_value(status);
                // The proxy is still inside this callback: release it after it returns.
                post([this, id]() { mInflight.erase(id); });
            },
            kCallTimeoutUsec);
        mInflight.emplace(id, InflightCall{std::move(proxy), std::move(done)});
    } catch (const sdbus::Error& error) {
        done->set_value(transportFailure(error.getName() + ": " + error.getMessage()));
    }
}

// The process's one bus, connected on first use.
std::mutex gBusLock;
std::shared_ptr<Bus> gBus;
bool gShutDown = false;
std::string gLastError;

std::shared_ptr<Bus> currentBus() {
    RpcPool::instance();  // first: it arranges for the transport to be shut down at exit
    std::lock_guard<std::mutex> guard(gBusLock);
    if (gBus || gShutDown) return gBus;
    const std::string address = host::busAddress();
    try {
        gBus = std::make_shared<Bus>(sdbus::createSessionBusConnectionWithAddress(address));
        gBus->start();
        gLastError.clear();
    } catch (const sdbus::Error& error) {
        gLastError = "cannot connect to the bus at " + address + ": " + error.getMessage();
        ALOGE("%s", gLastError.c_str());
    }
    return gBus;
}

// Runs fn on the bus thread and waits for its result; fallback when the bus is unusable.
template <typename T, typename Fn>
T onBusThread(Fn fn, T fallback) {
    std::shared_ptr<Bus> bus = currentBus();
    if (!bus) return fallback;
    if (bus->onBusThread()) return fn(*bus);
    auto result = std::make_shared<std::promise<T>>();
    std::future<T> future = result->get_future();
    Bus* raw = bus.get();
    if (!bus->post([raw, fn, result]() { result->set_value(fn(*raw)); })) return fallback;
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fallback;
    }
}

}  // namespace

std::string serviceBusName(const std::string& package, const std::string& instance) {
    return package + "." + instance;
}

status_t registerService(const std::string& busName, const std::string& objectPath, const std::string& interface,
                         const sp<::android::hidl::base::V1_0::IBase>& impl, std::vector<MethodEntry> methods) {
    // The methods hold the object; when registration fails they are dropped
    // here, so keep the object alive as a registered one would be (it may
    // still be inside its constructor).
    static std::mutex keepLock;
    static std::vector<sp<::android::hidl::base::V1_0::IBase>> kept;
    auto shared = std::make_shared<std::vector<MethodEntry>>(std::move(methods));
    const status_t status = onBusThread<status_t>(
        [busName, objectPath, interface, impl, shared](Bus& bus) {
            return bus.registerService(busName, objectPath, interface, impl, std::move(*shared));
        },
        DEAD_OBJECT);
    if (status != OK) {
        std::lock_guard<std::mutex> guard(keepLock);
        kept.push_back(impl);
    }
    return status;
}

bool isServiceRegistered(const std::string& busName) {
    bool owned = false;
    const Status status = invokeRemote(
        RemoteObject{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"}, "NameHasOwner",
        [&](sdbus::MethodCall& call) { call << busName; }, [&](sdbus::MethodReply& reply) { reply >> owned; });
    return status.isOk() && owned;
}

std::string exportObject(const sp<::android::hidl::base::V1_0::IBase>& object, const std::string& pathPrefix,
                         const std::string& interface, const std::function<std::vector<MethodEntry>()>& methods) {
    return onBusThread<std::string>(
        [&](Bus& bus) { return bus.exportObject(object, pathPrefix, interface, methods); }, "/");
}

Status invokeRemote(const RemoteObject& remote, const std::string& method,
                    const std::function<void(sdbus::MethodCall&)>& encode,
                    const std::function<void(sdbus::MethodReply&)>& decode) {
    std::shared_ptr<Bus> bus = currentBus();
    if (!bus) return transportFailure(host::lastBusError());
    auto done = std::make_shared<std::promise<Status>>();
    std::future<Status> future = done->get_future();
    Bus* raw = bus.get();
    if (!bus->post([raw, &remote, &method, &encode, &decode, done]() { raw->startCall(remote, method, encode, decode, done); })) {
        return transportFailure("the transport is shut down");
    }
    try {
        return future.get();
    } catch (const std::future_error&) {
        return transportFailure("the transport shut down during the call");
    }
}

}  // namespace details

namespace host {

std::string busAddress() {
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return address;
    return "unix:path=" + emd::host::root() + "/run/dbus.sock";
}

std::string lastBusError() {
    std::lock_guard<std::mutex> guard(details::gBusLock);
    return details::gLastError;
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
