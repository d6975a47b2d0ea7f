#include <emd_host/root.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace emd::host {
namespace {

constexpr mode_t kDirectoryMode = 0755;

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

bool makeDirectories(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), kDirectoryMode) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

}  // namespace emd::host
