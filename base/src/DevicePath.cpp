// The device's definition: a device path is the path itself.
#include <emd_base/DevicePath.h>

namespace emd {

std::string devicePath(const std::string& path) { return path; }

}  // namespace emd
