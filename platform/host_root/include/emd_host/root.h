// Where the device's root lies on the host (host builds only).
#ifndef EMD_HOST_ROOT_H
#define EMD_HOST_ROOT_H

#include <string>

namespace emd::host {

// EMD_ROOT, or ${XDG_STATE_HOME:-$HOME/.local/state}/emd/root when unset.
// Never ends with '/' unless it is "/".
std::string root();

// A device path as it lies on the host: under root(), as a chroot at root()
// sees it. ".", ".." and repeated slashes are resolved lexically and ".."
// never climbs above the root ("/.." is "/"), so no device path names a
// file outside it. A relative path is taken from the working directory when
// that lies inside the root, else from the root itself. Symbolic links are
// left to the file system, which follows them as the device does.
std::string hostPath(const std::string& devicePath);

// An absolute path with ".", ".." and repeated slashes resolved lexically,
// ".." stopping at "/".
std::string resolveLexically(const std::string& absolutePath);

// mkdir -p with mode 0755; true when the directory exists afterwards.
bool makeDirectories(const std::string& path);

}  // namespace emd::host

#endif  // EMD_HOST_ROOT_H
