// Service discovery of the host runtime, under the device runtime's names.
#ifndef HIDL_SERVICE_MANAGEMENT_H
#define HIDL_SERVICE_MANAGEMENT_H

#include <string>
#include <vector>

namespace android {
namespace hardware {

// The instance names under which a service of the interface named by
// descriptor ("package@version::IName", e.g. IFoo::descriptor) is registered,
// sorted: on the host, the bus names "<package>.<instance>" whose owner
// exports the interface at its object path. Empty when the bus cannot be
// reached. A process's bus names all lead to every object it exports, so a
// process that registers two interfaces under two names is listed under both
// for each (as getService finds it under both).
std::vector<std::string> getAllHalInstanceNames(const std::string& descriptor);

}  // namespace hardware
}  // namespace android

#endif  // HIDL_SERVICE_MANAGEMENT_H
