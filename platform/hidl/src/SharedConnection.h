// The process's shared connection: the registered services and the objects
// the process exports live on it, the call pool reads it, and calls whose
// arguments name exported objects are made on it.
#ifndef HIDL_SHARED_CONNECTION_H
#define HIDL_SHARED_CONNECTION_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <emd_base/EventFd.h>
#include <hidl/DBusTransport.h>

#include "RpcPool.h"
#include "TransportParts.h"

namespace android {
namespace hardware {
namespace details {

struct PendingCall;

// The pool reads it and runs its incoming calls; why a call finds the bus
// unreachable goes to errors. Both outlive it.
class SharedConnection : public CallSource, public std::enable_shared_from_this<SharedConnection> {
  public:
    SharedConnection(std::unique_ptr<sdbus::IConnection> connection, RpcPool& pool, BusErrorSink& errors);
    ~SharedConnection() override;
    // Stops reading, waits for the reader to leave and withdraws every object.
    void stop();
    IncomingCall lead(const std::function<bool()>& enough) override;
    void interrupt() override;
    void recheck() override { wake(); }

    status_t registerService(const std::string& busName, const std::string& objectPath, const std::string& interface,
                             const sp<::android::hidl::base::V1_0::IBase>& impl, std::vector<MethodEntry> methods);
    std::string exportObject(const sp<::android::hidl::base::V1_0::IBase>& object, const std::string& pathPrefix,
                             const std::string& interface, const std::function<std::vector<MethodEntry>()>& methods);
    void forget(const ::android::hidl::base::V1_0::IBase* object);
    size_t exportedCount();
    // This process's remote strong reference on remote's object (see holdRemoteObject).
    std::shared_ptr<const void> holdRemote(const RemoteObject& remote);
    // The connection whose incoming call the calling thread is reading; null
    // on a thread that reads none.
    static std::shared_ptr<SharedConnection> reading();
    // Sends the call and waits for its reply, reading the connection itself while nobody else does.
    Status call(const RemoteObject& remote, const std::string& method,
                const std::function<void(sdbus::MethodCall&)>& encode,
                const std::function<void(sdbus::MethodReply&)>& decode);

  private:
    struct Exported {
        wp<::android::hidl::base::V1_0::IBase> object;
        std::string path;
        std::unique_ptr<sdbus::IObject> busObject;
        // The remote strong references: how many each holder (a peer's
        // unique name) took; while there are any, held keeps the object.
        std::map<std::string, uint32_t> holders;
        sp<::android::hidl::base::V1_0::IBase> held;
    };
    struct Incoming;
    struct HeldRemote;
    using ReferenceChange = void (SharedConnection::*)(const ::android::hidl::base::V1_0::IBase* key,
                                                       const std::string& path, const std::string& holder);

    void wake();
    void lost(const sdbus::Error& error);
    static IncomingCall dropping(std::vector<sp<::android::hidl::base::V1_0::IBase>> objects);
    bool stopping();
    void waitForEvents(const sdbus::IConnection::PollData& data);
    void addMethods(sdbus::IObject& object, const std::string& interface, std::vector<MethodEntry> methods);
    void reply(const std::shared_ptr<Incoming>& incoming, const ReplyWriter& writer);
    void flushLater();
    void releaseAll();
    // The exporter's side of remote references, on the reader (mBusLock held).
    void addReferenceMethods(sdbus::IObject& object, const ::android::hidl::base::V1_0::IBase* key,
                             const std::string& path);
    void acquired(const ::android::hidl::base::V1_0::IBase* key, const std::string& path, const std::string& holder);
    void released(const ::android::hidl::base::V1_0::IBase* key, const std::string& path, const std::string& holder);
    void holderGone(const std::string& holder);
    void watchHolders();
    // The holder's side: the last token of a remote reference went.
    void dropRemote(const std::string& destination, const std::string& path);
    // Sends acquire or release to an exported object, expecting no reply.
    void sendReferenceChange(const std::string& destination, const std::string& path, const char* change);
    // The ID of the process behind a bus name, as the bus tells it; 0 when
    // unknown. Unique names (never reused) are remembered.
    uint32_t processOf(const std::string& name);

    RpcPool& mPool;
    BusErrorSink& mErrors;
    // The locks below stand in the transport's lock order (Transport.h).
    std::recursive_mutex mBusLock;  // the connection, its objects and messages
    std::unique_ptr<sdbus::IConnection> mConnection;
    std::vector<sp<::android::hidl::base::V1_0::IBase>> mServiceImpls;
    std::vector<std::unique_ptr<sdbus::IObject>> mServices;
    std::unordered_map<const ::android::hidl::base::V1_0::IBase*, Exported> mExports;
    std::vector<std::unique_ptr<sdbus::IObject>> mWithdrawn;  // destroyed by the reader, outside any dispatch
    // Objects no remote reference holds any more: the reader hands them to
    // the pool, which lets them go as an incoming call (dropping).
    std::vector<sp<::android::hidl::base::V1_0::IBase>> mReleased;
    std::vector<std::shared_ptr<PendingCall>> mPending;
    std::vector<IncomingCall>* mTaken = nullptr;  // the reader's, while it reads
    uint64_t mNextObject = 0;

    emd::EventFd mWake;  // wakes the reader's poll
    std::atomic<bool> mStopping{false};
    std::mutex mProcessesLock;
    std::unordered_map<std::string, uint32_t> mProcessOfUniqueName;

    // The remote references this process holds, by exporter and path.
    std::mutex mHeldLock;
    std::map<std::pair<std::string, std::string>, std::weak_ptr<HeldRemote>> mHeldRemotes;

    std::mutex mReaderLock;
    std::condition_variable mReaderLeft;
    std::thread::id mReader;  // none while nobody reads
};

}  // namespace details
}  // namespace hardware
}  // namespace android

#endif  // HIDL_SHARED_CONNECTION_H
