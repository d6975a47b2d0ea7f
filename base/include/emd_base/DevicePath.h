// Where an absolute device path lies for this build: the path itself on the
// device; under EMD_ROOT on the host, whose build links its own definition.
#ifndef EMD_BASE_DEVICE_PATH_H
#define EMD_BASE_DEVICE_PATH_H

#include <string>

namespace emd {

// Relative paths are returned unchanged.
std::string devicePath(const std::string& path);

}  // namespace emd

#endif  // EMD_BASE_DEVICE_PATH_H
