#include <emd_host/root.h>

#include <cstdlib>

namespace emd::host {
namespace {

std::string fromEnvironment(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

std::string root() {
    std::string path = fromEnvironment("EMD_ROOT");
    if (path.empty()) {
        std::string state = fromEnvironment("XDG_STATE_HOME");
        if (state.empty()) state = fromEnvironment("HOME") + "/.local/state";
        path = state + "/emd/root";
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string hostPath(const std::string& devicePath) {
    if (devicePath.empty() || devicePath.front() != '/') return devicePath;
    const std::string top = root();
    return top == "/" ? devicePath : top + devicePath;
}

}  // namespace emd::host
