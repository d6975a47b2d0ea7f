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
// reached.
std::vector<std::string> getAllHalInstanceNames(const std::string& descriptor);

}  // namespace hardware
}  // namespace android

#endif  // HIDL_SERVICE_MANAGEMENT_H
