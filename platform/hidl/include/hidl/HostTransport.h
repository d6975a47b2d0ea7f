// Host-only controls of the D-Bus transport that stands in for hwbinder.
// Host tools and tests use these; device code never includes this header.
#ifndef HIDL_HOST_TRANSPORT_H
#define HIDL_HOST_TRANSPORT_H

#include <cstddef>
#include <string>

namespace android {
namespace hardware {
namespace host {

// The bus address in use: DBUS_SESSION_BUS_ADDRESS, or else the private bus
// under EMD_ROOT ("unix:path=$EMD_ROOT/run/dbus.sock", the path escaped as a
// D-Bus address needs: a space is %20).
std::string busAddress();

// Why the last attempt to reach the bus failed (empty when it did not).
std::string lastBusError();

// How many local objects this process has exported on the bus right now.
size_t exportedObjectCount();

// Stops reading the shared connection, stops the call pool and joins its
// threads; joinRpcThreadpool returns. Pending outgoing calls fail. Safe to
// call more than once.
void shutdownTransport();

}  // namespace host
}  // namespace hardware
}  // namespace android

#endif  // HIDL_HOST_TRANSPORT_H
