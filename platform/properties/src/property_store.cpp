#include <emd_host/property_store.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <cutils/properties.h>
#include <emd_host/root.h>

namespace emd::host {
namespace {

constexpr char kStorePath[] = "/dev/__properties__";
constexpr char kReadOnlyPrefix[] = "ro.";
constexpr char kNameSymbols[] = "_-.:@";
constexpr mode_t kFileMode = 0644;

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && strchr(kNameSymbols, c) != nullptr);
}

bool isReadOnly(const std::string& name) { return name.rfind(kReadOnlyPrefix, 0) == 0; }

bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> readFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string value;
    char buffer[256];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        value.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return value;
}

}  // namespace

std::string propertyDirectory() { return hostPath(kStorePath); }

std::string checkPropertyName(const std::string& name) {
    if (name.empty()) return "the name is empty";
    if (!std::all_of(name.begin(), name.end(), isNameChar)) return "the name holds a character other than letters, digits and _-.:@";
    if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos) {
        return "the name starts or ends with '.' or holds \"..\"";
    }
    return {};
}

bool setProperty(const std::string& name, const std::string& value, std::string* why) {
    std::string reason = checkPropertyName(name);
    const size_t valueMax = isReadOnly(name) ? kReadOnlyValueMax : kPropertyValueMax;
    if (reason.empty() && value.size() > valueMax) {
        reason = "the value is longer than " + std::to_string(valueMax) + " bytes";
    }
    const std::string directory = propertyDirectory();
    if (reason.empty() && !makeDirectories(directory)) reason = "cannot create " + directory + ": " + strerror(errno);
    std::string temporary = directory + "/.new.XXXXXX";
    int fd = -1;
    if (reason.empty()) {
        fd = mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) reason = "cannot write in " + directory + ": " + strerror(errno);
    }
    if (fd >= 0) {
        const bool written = fchmod(fd, kFileMode) == 0 && writeAll(fd, value);
        if (close(fd) != 0 || !written) reason = "cannot write the value: " + std::string(strerror(errno));
        const std::string target = directory + "/" + name;
        if (reason.empty()) {
            // A read-only property is set once: link() refuses an existing target.
            const int placed = isReadOnly(name) ? link(temporary.c_str(), target.c_str())
                                                : rename(temporary.c_str(), target.c_str());
            if (placed != 0) {
                reason = errno == EEXIST ? "a read-only property is set only once" : "cannot store the value: " + std::string(strerror(errno));
            }
        }
        unlink(temporary.c_str());
    }
    if (!reason.empty() && why != nullptr) *why = reason;
    return reason.empty();
}

std::optional<std::string> getProperty(const std::string& name) {
    if (!checkPropertyName(name).empty()) return std::nullopt;
    return readFile(propertyDirectory() + "/" + name);
}

std::vector<std::pair<std::string, std::string>> listProperties() {
    std::vector<std::pair<std::string, std::string>> properties;
    DIR* directory = opendir(propertyDirectory().c_str());
    if (directory == nullptr) return properties;
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (!checkPropertyName(name).empty()) continue;  // temporary files and "." / ".."
        if (auto value = getProperty(name)) properties.emplace_back(name, *value);
    }
    closedir(directory);
    std::sort(properties.begin(), properties.end());
    return properties;
}

}  // namespace emd::host

extern "C" int property_set(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return -1;
    return emd::host::setProperty(key, value, nullptr) ? 0 : -1;
}

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    std::optional<std::string> stored;
    if (key != nullptr) stored = emd::host::getProperty(key);
    std::string text = stored ? *stored : (default_value != nullptr ? default_value : "");
    if (text.size() > PROPERTY_VALUE_MAX - 1) text.resize(PROPERTY_VALUE_MAX - 1);
    memcpy(value, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}
