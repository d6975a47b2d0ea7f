// The D-Bus transport of the host HIDL runtime: one object per process owns
// the shared connection (SharedConnection: the registered service and the
// objects the process exports live on it), the call pool that reads it
// (RpcPool) and why the bus could not be reached. The generated glue and the
// public calls (DBusTransport.h, HostTransport.h, HidlTransportSupport.h)
// reach its one instance; its parts receive what they use.
//
// Lock order: a thread holding one of these locks takes only locks further
// down the list.
//  1. SharedConnection::mBusLock (recursive): the connection, its objects,
//     its messages and the exports. Encoding a call that passes an object
//     exports the object under it, which reaches 2.
//  2. Transport::mLock: the shared connection's pointer and the last bus
//     error. A new connection is attached to the pool under it (3).
//  3. RpcPool::mLock: the pool's queue, lead and threads. Taken under 1 when
//     the reader queues a call it read or a reply wakes its caller.
//  4. PendingCall::lock: the result of a call made on the shared connection.
//     Taken under 3 (a waiting caller asks whether its reply came) and under
//     1 (the reader hands the reply over).
//  5. SharedConnection::mHeldLock: the remote references this process
//     holds; taken under 1 while the reader reads a reference, nothing under it.
// Taken alone: SharedConnection::mReaderLock (who reads the connection) and
// SharedConnection::mProcessesLock (the processes behind unique names).
// No lock is held while an incoming call runs, while an exported object is
// let go, or while a caller waits for its reply.
#ifndef HIDL_TRANSPORT_H
#define HIDL_TRANSPORT_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <hidl/DBusTransport.h>

#include "RpcPool.h"
#include "TransportParts.h"

namespace android {
namespace hardware {
namespace details {

class SharedConnection;

class Transport : public BusErrorSink {
  public:
    // Made on first use and never destroyed (a reader may still stop the
    // pool while the process exits); once it has a pool it is shut down at
    // exit instead.
    static Transport& instance();

    // The call pool, made when first needed, which arranges for the
    // transport to be shut down at exit. A plain client (its calls export
    // nothing, so it cannot be called back) never needs one: it holds no
    // thread or descriptor of the runtime's but its calling threads' connections.
    RpcPool& pool();

    status_t registerService(const std::string& busName, const std::string& objectPath, const std::string& interface,
                             const sp<::android::hidl::base::V1_0::IBase>& impl, std::vector<MethodEntry> methods);
    std::string exportObject(const sp<::android::hidl::base::V1_0::IBase>& object, const std::string& pathPrefix,
                             const std::string& interface, const std::function<std::vector<MethodEntry>()>& methods);
    void forgetExported(const ::android::hidl::base::V1_0::IBase* object);
    Status invoke(const RemoteObject& remote, const std::string& method, Route route,
                  const std::function<void(sdbus::MethodCall&)>& encode,
                  const std::function<void(sdbus::MethodReply&)>& decode);
    size_t exportedCount();
    std::string lastBusError();
    void busUnreachable(const std::string& why) override;
    // Stops the shared connection and the pool; later calls fail.
    void shutdown();

  private:
    Transport() = default;
    // The shared connection, made on first use; null once shut down or when
    // the bus cannot be reached.
    std::shared_ptr<SharedConnection> currentBus();
    std::shared_ptr<SharedConnection> existingBus();

    std::once_flag mPoolMade;
    std::unique_ptr<RpcPool> mPool;
    std::mutex mLock;
    std::shared_ptr<SharedConnection> mBus;
    std::string mLastError;
    std::atomic<bool> mShutDown{false};
    // Set once the process has exported an object or registered a service:
    // from then on a peer may call into it while one of its threads waits.
    std::atomic<bool> mCallableBack{false};
};

}  // namespace details
}  // namespace hardware
}  // namespace android

#endif  // HIDL_TRANSPORT_H
