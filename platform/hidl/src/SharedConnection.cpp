// The shared connection is read by the call pool itself, one thread at a
// time (RpcPool.cpp states the rules): the reader takes every waiting
// message; the first call it took it runs itself and replies to, the others
// go to the pool. So an incoming call runs on a pool thread, never on a
// thread that is reading, and crosses no thread on its way in or out.
// A caller waiting for the reply of a call made here reads the connection
// itself while no pool thread does, as sd-bus's own blocking call would, and
// runs the calls that come back from the process it called while no pool
// thread is free (the nested-call rule, RpcPool.cpp): each call read carries
// its sender's unique name, and the bus tells which process is behind it.
//
// sd-bus is not thread-safe: every use of the connection and of its messages
// happens under mBusLock (recursive: exporting an object while encoding a
// call takes it again). A reply that the socket cannot take at once stays
// queued in sd-bus; the replying thread wakes the reader, whose poll then
// waits for the socket to drain.
//
// The objects the connection exports and the remote references on them:
// SharedConnectionExports.cpp.
#define LOG_TAG "hidl_dbus"

#include "SharedConnection.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <log/log.h>

#include "DirectCall.h"

namespace android {
namespace hardware {
namespace details {

using ::android::hidl::base::V1_0::IBase;

namespace {

constexpr int kMicrosPerMilli = 1000;
// Past this many, the remembered processes of unique names are forgotten.
constexpr size_t kMaxRememberedProcesses = 1024;

// The connection whose incoming call this thread is reading the arguments of.
thread_local SharedConnection* tReading = nullptr;

uint64_t nowMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

// A call made on the shared connection: the reader hands its result to the
// caller, whom the pool wakes.
struct PendingCall {
    explicit PendingCall(RpcPool& waitingIn) : pool(waitingIn) {}

    RpcPool& pool;
    std::unique_ptr<sdbus::IProxy> proxy;  // under mBusLock; released by the caller
    std::mutex lock;
    bool finished = false;
    Status status;

    void finish(Status result) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (finished) return;
            status = std::move(result);
            finished = true;
        }
        pool.notifyWaiters();
    }
    bool isFinished() {
        std::lock_guard<std::mutex> guard(lock);
        return finished;
    }
};

// A call being served. Its message must go under mBusLock and before the
// connection, so it holds the connection.
struct SharedConnection::Incoming {
    std::shared_ptr<SharedConnection> bus;
    sdbus::MethodCall call;
    ~Incoming() {
        std::lock_guard<std::recursive_mutex> guard(bus->mBusLock);
        call = sdbus::MethodCall();
    }
};

SharedConnection::SharedConnection(std::unique_ptr<sdbus::IConnection> connection, RpcPool& pool,
                                   BusErrorSink& errors)
    : mPool(pool), mErrors(errors), mConnection(std::move(connection)) {
    LOG_ALWAYS_FATAL_IF(!mWake.valid(), "eventfd: %s", strerror(errno));
    watchHolders();
}

SharedConnection::~SharedConnection() {
    stop();
    std::lock_guard<std::recursive_mutex> guard(mBusLock);
    mConnection.reset();
}

void SharedConnection::wake() { mWake.wake(); }

bool SharedConnection::stopping() { return mStopping.load(std::memory_order_acquire); }

void SharedConnection::interrupt() {
    mStopping.store(true, std::memory_order_release);
    wake();
}

void SharedConnection::stop() {
    interrupt();
    mPool.detach(this);
    {
        std::unique_lock<std::mutex> lock(mReaderLock);
        if (mReader == std::this_thread::get_id()) return;  // the reader itself: it releases on its way out
        mReaderLeft.wait(lock, [this]() { return mReader == std::thread::id(); });
    }
    releaseAll();
}

void SharedConnection::waitForEvents(const sdbus::IConnection::PollData& data) {
    int timeoutMs = -1;
    if (data.timeout_usec != UINT64_MAX) {
        const uint64_t now = nowMicros();
        timeoutMs = data.timeout_usec <= now ? 0
                                             : static_cast<int>((data.timeout_usec - now + kMicrosPerMilli - 1) / kMicrosPerMilli);
    }
    pollfd fds[2] = {{data.fd, data.events, 0}, {mWake.get(), POLLIN, 0}};
    while (poll(fds, 2, timeoutMs) < 0 && errno == EINTR) {
    }
    if (fds[1].revents & POLLIN) mWake.drain();
}

IncomingCall SharedConnection::lead(const std::function<bool()>& enough) {
    {
        std::lock_guard<std::mutex> guard(mReaderLock);
        mReader = std::this_thread::get_id();
    }
    std::vector<IncomingCall> taken;
    bool done = false;
    while (taken.empty() && !done && !stopping()) {
        sdbus::IConnection::PollData data;
        std::vector<sp<IBase>> released;
        try {
            std::lock_guard<std::recursive_mutex> guard(mBusLock);
            mWithdrawn.clear();
            mTaken = &taken;
            while (mConnection->processPendingRequest()) {
            }
            mTaken = nullptr;
            released.swap(mReleased);
            data = mConnection->getEventLoopPollData();
        } catch (const sdbus::Error& error) {
            {
                std::lock_guard<std::recursive_mutex> guard(mBusLock);
                mTaken = nullptr;
            }
            lost(error);
        }
        if (!released.empty()) taken.push_back(dropping(std::move(released)));
        done = enough && enough();
        if (taken.empty() && !done && !stopping()) waitForEvents(data);
    }
    for (size_t i = 1; i < taken.size(); ++i) mPool.submitFromLeader(std::move(taken[i]));
    if (stopping()) mPool.detach(this);
    {
        std::lock_guard<std::mutex> guard(mReaderLock);
        mReader = std::thread::id();
        mReaderLeft.notify_all();
    }
    if (taken.empty()) return {};
    return std::move(taken.front());
}

// The objects no remote reference holds any more are let go as an incoming
// call is run: their destructors are the client's code, which may call out
// (and so wait for a reader) like any code that runs an incoming call.
IncomingCall SharedConnection::dropping(std::vector<sp<IBase>> objects) {
    return IncomingCall{[objects = std::move(objects)]() mutable { objects.clear(); }, std::string()};
}

void SharedConnection::lost(const sdbus::Error& error) {
    ALOGE("bus connection lost: %s", error.getMessage().c_str());
    mStopping.store(true, std::memory_order_release);
    // Nothing can be served any more: let joinRpcThreadpool return.
    mPool.requestStop();
}

// The connection itself stays until the object goes: messages still held by
// calls being served are released on it.
void SharedConnection::releaseAll() {
    std::vector<sp<IBase>> impls;
    {
        std::lock_guard<std::recursive_mutex> guard(mBusLock);
        impls.swap(mReleased);
        for (auto& entry : mExports) {
            if (entry.second.held) impls.push_back(std::move(entry.second.held));
        }
        mExports.clear();
        mWithdrawn.clear();
        mServices.clear();
        for (const std::shared_ptr<PendingCall>& pending : mPending) {
            pending->finish(transportFailure("the transport shut down during the call"));
        }
        impls.insert(impls.end(), mServiceImpls.begin(), mServiceImpls.end());
        mServiceImpls.clear();
    }
    // Dropped without the lock: their destructors may come back into the transport.
    impls.clear();
}

void SharedConnection::addMethods(sdbus::IObject& object, const std::string& interface,
                                  std::vector<MethodEntry> methods) {
    for (MethodEntry& entry : methods) {
        auto decode = std::move(entry.decode);
        object.registerMethod(interface, entry.name, entry.inputSignature, entry.outputSignature,
                              [this, decode](sdbus::MethodCall call) {
                                  // On the reader, mBusLock held.
                                  auto incoming = std::make_shared<Incoming>();
                                  incoming->bus = shared_from_this();
                                  incoming->call = std::move(call);
                                  Invocation invocation;
                                  tReading = this;
                                  try {
                                      invocation = decode(incoming->call);
                                      tReading = nullptr;
                                  } catch (const sdbus::Error& bad) {
                                      tReading = nullptr;
                                      ALOGW("bad call from %s: %s", incoming->call.getSender().c_str(),
                                            bad.getMessage().c_str());
                                      reply(incoming, nullptr);
                                      return;
                                  }
                                  std::function<void()> job = [incoming, invocation = std::move(invocation)]() {
                                      incoming->bus->reply(incoming, invocation());
                                  };
                                  std::string origin = incoming->call.getSender();
                                  if (mTaken != nullptr) {
                                      mTaken->push_back(IncomingCall{std::move(job), std::move(origin)});
                                  } else if (!mPool.submit(std::move(job), std::move(origin))) {
                                      reply(incoming, nullptr);
                                  }
                              });
    }
}

void SharedConnection::reply(const std::shared_ptr<Incoming>& incoming, const ReplyWriter& writer) {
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

void SharedConnection::flushLater() {
    try {
        if (mConnection->getEventLoopPollData().events & POLLOUT) wake();
    } catch (const sdbus::Error&) {
        wake();  // the reader finds out what is wrong
    }
}

status_t SharedConnection::registerService(const std::string& busName, const std::string& objectPath,
                                           const std::string& interface, const sp<IBase>& impl,
                                           std::vector<MethodEntry> methods) {
    std::lock_guard<std::recursive_mutex> guard(mBusLock);
    if (stopping()) return DEAD_OBJECT;
    try {
        std::unique_ptr<sdbus::IObject> object = sdbus::createObject(*mConnection, objectPath);
        addMethods(*object, interface, std::move(methods));
        object->finishRegistration();
        mConnection->requestName(busName);
        mServices.push_back(std::move(object));
        // Held until shutdown, as the service manager holds a registered
        // service; a refused registration keeps nothing, as libhidl keeps
        // nothing: the caller's reference is then the only one.
        mServiceImpls.push_back(impl);
        return OK;
    } catch (const sdbus::Error& error) {
        ALOGE("cannot register %s: %s %s", busName.c_str(), error.getName().c_str(), error.getMessage().c_str());
        const std::string& name = error.getName();
        if (name.find("EEXIST") != std::string::npos || name.find("FileExists") != std::string::npos) return ALREADY_EXISTS;
        return UNKNOWN_ERROR;
    }
}

std::shared_ptr<SharedConnection> SharedConnection::reading() {
    return tReading != nullptr ? tReading->shared_from_this() : nullptr;
}

Status SharedConnection::call(const RemoteObject& remote, const std::string& method,
                              const std::function<void(sdbus::MethodCall&)>& encode,
                              const std::function<void(sdbus::MethodReply&)>& decode) {
    auto pending = std::make_shared<PendingCall>(mPool);
    {
        std::lock_guard<std::recursive_mutex> guard(mBusLock);
        if (stopping()) return transportFailure("the transport is shut down");
        try {
            pending->proxy = sdbus::createProxy(*mConnection, remote.destination, remote.path);
            sdbus::MethodCall call = pending->proxy->createMethodCall(remote.interface, method);
            encode(call);
            // Runs on the reader with mBusLock held, while the caller waits.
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
        // A reader's poll learns of the call's time-out (and of output to
        // flush) only when woken.
        wake();
    }
    // The call chain coming back: a call from the process this call went to.
    uint32_t awaited = 0;
    const FromAwaitedPeer fromPeer = [this, &remote, &awaited](const std::string& origin) {
        if (awaited == 0) awaited = processOf(remote.destination);
        return awaited != 0 && processOf(origin) == awaited;
    };
    const bool answered = mPool.awaitReply([&pending]() { return pending->isFinished(); }, fromPeer);
    // The proxy goes outside any dispatch: once the lock is ours, the reader
    // has left the handler, and a call still pending is dropped with it.
    std::lock_guard<std::recursive_mutex> guard(mBusLock);
    mPending.erase(std::find(mPending.begin(), mPending.end(), pending));
    pending->proxy.reset();
    if (!answered && !pending->isFinished()) return transportFailure("the transport shut down during the call");
    return pending->status;
}

uint32_t SharedConnection::processOf(const std::string& name) {
    const bool unique = !name.empty() && name.front() == ':';
    if (unique) {
        std::lock_guard<std::mutex> guard(mProcessesLock);
        auto known = mProcessOfUniqueName.find(name);
        if (known != mProcessOfUniqueName.end()) return known->second;
    }
    uint32_t process = 0;
    const Status status = directCall(
        RemoteObject{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", nullptr},
        "GetConnectionUnixProcessID", [&](sdbus::MethodCall& call) { call << name; },
        [&](sdbus::MethodReply& reply) { reply >> process; }, mErrors);
    if (!status.isOk()) return 0;
    if (unique) {
        std::lock_guard<std::mutex> guard(mProcessesLock);
        if (mProcessOfUniqueName.size() >= kMaxRememberedProcesses) mProcessOfUniqueName.clear();
        mProcessOfUniqueName.emplace(name, process);
    }
    return process;
}

}  // namespace details
}  // namespace hardware
}  // namespace android
