// Where the device's root lies on the host (host builds only).
#ifndef EMD_HOST_ROOT_H
#define EMD_HOST_ROOT_H

#include <string>

namespace emd::host {

// EMD_ROOT, or ${XDG_STATE_HOME:-$HOME/.local/state}/emd/root when unset.
// Never ends with '/' unless it is "/".
std::string root();

// An absolute device path as it lies on the host: under root(). Relative
// paths are returned unchanged.
std::string hostPath(const std::string& devicePath);

// mkdir -p with mode 0755; true when the directory exists afterwards.
bool makeDirectories(const std::string& path);

}  // namespace emd::host

#endif  // EMD_HOST_ROOT_H
