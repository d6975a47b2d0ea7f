// Service discovery over the bus: a registered instance is a bus name
// "<package>.<instance>" whose owner exports the interface's object.
#define LOG_TAG "hidl_dbus"

#include <hidl/ServiceManagement.h>

#include <algorithm>
#include <memory>

#include <log/log.h>
#include <sdbus-c++/sdbus-c++.h>

#include <hidl/HostTransport.h>

namespace android {
namespace hardware {
namespace {

constexpr char kBusService[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kIntrospectable[] = "org.freedesktop.DBus.Introspectable";

// The parts of "package@version::IName" that name the service on the bus.
struct BusNaming {
    std::string package;
    std::string objectPath;  // "/" + package with '/' for '.', "/", IName
    std::string interface;   // package "." IName
};

bool parseDescriptor(const std::string& descriptor, BusNaming* naming) {
    const size_t at = descriptor.find('@');
    const size_t colons = descriptor.find("::", at == std::string::npos ? 0 : at);
    if (at == std::string::npos || at == 0 || colons == std::string::npos || colons + 2 == descriptor.size()) {
        return false;
    }
    const std::string name = descriptor.substr(colons + 2);
    naming->package = descriptor.substr(0, at);
    std::string path = naming->package;
    std::replace(path.begin(), path.end(), '.', '/');
    naming->objectPath = "/" + path + "/" + name;
    naming->interface = naming->package + "." + name;
    return true;
}

// True when the owner of busName exports naming's interface at its object path.
bool exportsInterface(sdbus::IConnection& connection, const std::string& busName, const BusNaming& naming) {
    auto proxy = sdbus::createProxy(connection, busName, naming.objectPath);
    std::string xml;
    proxy->callMethod("Introspect").onInterface(kIntrospectable).storeResultsTo(xml);
    return xml.find("<interface name=\"" + naming.interface + "\"") != std::string::npos;
}

}  // namespace

std::vector<std::string> getAllHalInstanceNames(const std::string& descriptor) {
    BusNaming naming;
    if (!parseDescriptor(descriptor, &naming)) {
        ALOGE("not an interface descriptor: %s", descriptor.c_str());
        return {};
    }
    std::unique_ptr<sdbus::IConnection> connection;
    std::vector<std::string> names;
    try {
        connection = sdbus::createSessionBusConnectionWithAddress(host::busAddress());
        auto bus = sdbus::createProxy(*connection, kBusService, kBusPath);
        bus->callMethod("ListNames").onInterface(kBusService).storeResultsTo(names);
    } catch (const sdbus::Error& error) {
        ALOGE("cannot list the services on %s: %s", host::busAddress().c_str(), error.getMessage().c_str());
        return {};
    }
    const std::string prefix = naming.package + ".";
    std::vector<std::string> instances;
    for (const std::string& name : names) {
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        try {
            if (exportsInterface(*connection, name, naming)) instances.push_back(name.substr(prefix.size()));
        } catch (const sdbus::Error& error) {
            // Gone since the listing, or not a service of this runtime.
            ALOGD("%s does not answer for %s: %s", name.c_str(), naming.interface.c_str(), error.getMessage().c_str());
        }
    }
    std::sort(instances.begin(), instances.end());
    return instances;
}

}  // namespace hardware
}  // namespace android
