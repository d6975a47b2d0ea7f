/*
 * Maps device paths to host paths below one root directory, which is read from the environment on
 * each call. A path becomes absolute first, is then resolved as plain text, and only then gets the
 * root in front, so ".." is used up before it could step out of the root. Relative paths need the
 * working directory, translated to its place under the root.
 */
#include <emd_host/root.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace emd::host {
namespace {

constexpr mode_t kDirectoryMode = 0755;

std::string fromEnvironment(const char* name) {
    // Unset and set-but-empty variables both come back as "", so root() falls through to its next
    // choice for either.
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

// Whether path is top or lies beneath it.
bool isWithin(const std::string& path, const std::string& top) {
    if (top == "/") return !path.empty() && path.front() == '/';
    // The '/' after top matters: "/x/rootsibling" starts with "/x/root" but is not inside it.
    return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

// The working directory as the device sees it: its place under top, or "/"
// when the process works outside the root.
std::string deviceWorkingDirectory(const std::string& top) {
    std::vector<char> buffer(PATH_MAX);
    if (getcwd(buffer.data(), buffer.size()) == nullptr) return "/";
    const std::string cwd = buffer.data();
    // getcwd gives the directory with its links resolved: so must the root be.
    std::string realTop = top;
    // When realpath fails, the root is compared as it was spelled.
    if (char* resolved = realpath(top.c_str(), nullptr)) {
        realTop = resolved;
        free(resolved);
    }
    if (!isWithin(cwd, realTop)) return "/";
    // With the root at "/r", "/r/vendor" becomes "//vendor"; resolveLexically later drops the
    // doubled slash.
    return realTop == "/" ? cwd : "/" + cwd.substr(realTop.size());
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

std::string resolveLexically(const std::string& absolutePath) {
    std::vector<std::string> components;
    // A last component without a slash ends at size(), which puts start past the end and stops the
    // loop.
    for (size_t start = 0; start <= absolutePath.size();) {
        size_t end = absolutePath.find('/', start);
        if (end == std::string::npos) end = absolutePath.size();
        const std::string component = absolutePath.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (!components.empty()) components.pop_back();
            continue;
        }
        components.push_back(component);
    }
    std::string resolved;
    for (const std::string& component : components) resolved += "/" + component;
    return resolved.empty() ? "/" : resolved;
}

std::string hostPath(const std::string& devicePath) {
    // An empty path stays empty instead of turning into the root directory.
    if (devicePath.empty()) return devicePath;
    const std::string top = root();
    std::string absolute = devicePath;
    if (devicePath.front() != '/') absolute = deviceWorkingDirectory(top) + "/" + devicePath;
    const std::string resolved = resolveLexically(absolute);
    // Putting "/" in front here would double the leading slash.
    if (top == "/") return resolved;
    return resolved == "/" ? top : top + resolved;
}

bool makeDirectories(const std::string& path) {
    // The search starts at 1 to skip the leading slash: "/a/b" makes "/a", then "/a/b" once no
    // slash is left.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), kDirectoryMode) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

}  // namespace emd::host
