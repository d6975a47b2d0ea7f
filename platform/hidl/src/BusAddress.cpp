// Where the host runtime finds the bus.
#include <hidl/HostTransport.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <emd_host/root.h>

namespace android {
namespace hardware {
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

}  // namespace host
}  // namespace hardware
}  // namespace android
