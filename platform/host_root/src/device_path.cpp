// The host's definition of the service's device-path seam: absolute device
// paths resolve under EMD_ROOT.
#include <emd_base/DevicePath.h>

#include <emd_host/root.h>

namespace emd {

std::string devicePath(const std::string& path) { return host::hostPath(path); }

}  // namespace emd
