#include "DirectCall.h"

#include <memory>

#include <hidl/HostTransport.h>

namespace android {
namespace hardware {
namespace details {
namespace {

// The calling thread's own connection, made on its first call, with a proxy
// for the object it called last (a thread mostly calls one service).
struct ThreadConnection {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;  // goes before the connection
    std::string destination;
    std::string path;

    // The proxy for remote; null (and why) when the bus cannot be reached.
    sdbus::IProxy* proxyFor(const RemoteObject& remote, BusErrorSink& errors, std::string* why) {
        if (!connection) {
            const std::string address = host::busAddress();
            try {
                connection = sdbus::createSessionBusConnectionWithAddress(address);
            } catch (const sdbus::Error& error) {
                *why = "cannot connect to the bus at " + address + ": " + error.getMessage();
                errors.busUnreachable(*why);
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

}  // namespace

Status directCall(const RemoteObject& remote, const std::string& method,
                  const std::function<void(sdbus::MethodCall&)>& encode,
                  const std::function<void(sdbus::MethodReply&)>& decode, BusErrorSink& errors) {
    thread_local ThreadConnection thread;
    std::string why;
    try {
        sdbus::IProxy* proxy = thread.proxyFor(remote, errors, &why);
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

}  // namespace details
}  // namespace hardware
}  // namespace android
