#include <emd_host/property_store.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>

#include <cutils/properties.h>
#include <emd_base/UniqueFd.h>
#include <emd_host/root.h>
#include <log/log.h>

namespace emd::host {
namespace {

constexpr char kStorePath[] = "/dev/__properties__";

// bionic's property area (system_properties/prop_area.h, prop_info.h):
// every object in it is aligned to 4 bytes.
constexpr size_t kAreaAlignment = 4;
// prop_area's header: bytes_used, serial, magic, version and 28 reserved words.
constexpr size_t kAreaHeaderBytes = 4 * sizeof(uint32_t) + 28 * sizeof(uint32_t);
constexpr size_t kAreaDataBytes = kPropertyAreaSize - kAreaHeaderBytes;
// prop_bt, a trie node: namelen, prop, left, right, children, then the name and its NUL.
constexpr size_t kTrieNodeBytes = 5 * sizeof(uint32_t);
// prop_info: serial and a PROP_VALUE_MAX value (a long value's offset shares
// it), then the name and its NUL.
constexpr size_t kPropValueMax = kPropertyValueMax + 1;
constexpr size_t kRecordBytes = sizeof(uint32_t) + kPropValueMax;
// A new area holds the trie's root and the dirty backup value area.
constexpr size_t kNewAreaBytes = kTrieNodeBytes + ((kPropValueMax + kAreaAlignment - 1) / kAreaAlignment) * kAreaAlignment;

struct ContextEntry {
    const char* name;
    const char* context;
    bool exact;
};

// The product's property_contexts (sepolicy/property_contexts), generated at build time.
constexpr ContextEntry kContexts[] = {
#include "property_contexts.inc"
};

size_t aligned(size_t bytes) { return (bytes + kAreaAlignment - 1) / kAreaAlignment * kAreaAlignment; }

// What the area holds for one more property beside the trie nodes.
size_t recordBytes(const std::string& name, size_t valueLength) {
    const size_t longValue = valueLength >= kPropValueMax ? aligned(valueLength + 1) : 0;
    return aligned(kRecordBytes + name.size() + 1) + longValue;
}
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
    const emd::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string value;
    char buffer[256];
    for (;;) {
        const ssize_t n = read(fd.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        value.append(buffer, static_cast<size_t>(n));
    }
    return value;
}

// Holds an exclusive flock(2) on the store's directory: stores wait for one
// another, so two processes never both take an area's last room.
class StoreLock {
  public:
    explicit StoreLock(const std::string& directory) : mFd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (mFd.get() >= 0) {
            while (flock(mFd.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }

  private:
    const emd::UniqueFd mFd;
};

// The properties stored in context, each with its value's length.
std::vector<std::pair<std::string, size_t>> storedIn(const std::string& directory, const std::string& context) {
    std::vector<std::pair<std::string, size_t>> properties;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return properties;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat status {};
        if (!checkPropertyName(name).empty() || propertyContext(name) != context) continue;
        if (stat((directory + "/" + name).c_str(), &status) == 0) properties.emplace_back(name, static_cast<size_t>(status.st_size));
    }
    closedir(listing);
    return properties;
}

// Why the context's area cannot take a new property, or empty when it can.
std::string checkAreaRoom(const std::string& directory, const std::string& name, size_t valueLength) {
    if (access((directory + "/" + name).c_str(), F_OK) == 0) return {};  // an update takes no more room
    const std::string context = propertyContext(name);
    std::vector<std::pair<std::string, size_t>> properties = storedIn(directory, context);
    const size_t used = propertyAreaBytes(properties);
    properties.emplace_back(name, valueLength);
    const size_t needed = propertyAreaBytes(properties);
    if (needed <= kAreaDataBytes) return {};
    return "the property area of " + context + " is full: " + std::to_string(used) + " of " +
           std::to_string(kAreaDataBytes) + " bytes used, " + std::to_string(needed - used) + " more needed";
}

}  // namespace

std::string propertyContext(const std::string& name) {
    const ContextEntry* longestPrefix = nullptr;
    for (const ContextEntry& entry : kContexts) {
        if (entry.exact) {
            if (name == entry.name) return entry.context;
        } else if (name.rfind(entry.name, 0) == 0 &&
                   (longestPrefix == nullptr || strlen(entry.name) > strlen(longestPrefix->name))) {
            longestPrefix = &entry;
        }
    }
    return longestPrefix != nullptr ? longestPrefix->context : kDefaultPropertyContext;
}

size_t propertyAreaBytes(const std::vector<std::pair<std::string, size_t>>& properties) {
    // One trie node per distinct run of name components from the start:
    // "a.b.c" goes through the nodes of "a", "a.b" and "a.b.c".
    std::set<std::string> nodes;
    size_t bytes = kNewAreaBytes;
    for (const auto& [name, valueLength] : properties) {
        for (size_t dot = name.find('.');; dot = name.find('.', dot + 1)) {
            const std::string path = name.substr(0, dot);
            if (nodes.insert(path).second) {
                const size_t start = path.rfind('.');
                const size_t componentLength = start == std::string::npos ? path.size() : path.size() - start - 1;
                bytes += aligned(kTrieNodeBytes + componentLength + 1);
            }
            if (dot == std::string::npos) break;
        }
        bytes += recordBytes(name, valueLength);
    }
    return bytes;
}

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
    emd::UniqueFd fd;
    if (reason.empty()) {
        fd.reset(mkostemp(temporary.data(), O_CLOEXEC));
        if (fd.get() < 0) reason = "cannot write in " + directory + ": " + strerror(errno);
    }
    if (fd.get() >= 0) {
        const bool written = fchmod(fd.get(), kFileMode) == 0 && writeAll(fd.get(), value);
        if (fd.closeReporting() != 0 || !written) reason = "cannot write the value: " + std::string(strerror(errno));
        const std::string target = directory + "/" + name;
        const StoreLock storing(directory);
        if (reason.empty()) reason = checkAreaRoom(directory, name, value.size());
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
    std::string why;
    if (emd::host::setProperty(key, value, &why)) return 0;
    // The property service logs each refusal, as init does on the device.
    __android_log_print(ANDROID_LOG_ERROR, "init", "Unable to set property '%s': %s", key, why.c_str());
    return -1;
}

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    std::optional<std::string> stored;
    if (key != nullptr) stored = emd::host::getProperty(key);
    std::string text = stored ? *stored : (default_value != nullptr ? default_value : "");
    if (text.size() > PROPERTY_VALUE_MAX - 1) text.resize(PROPERTY_VALUE_MAX - 1);
    memcpy(value, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}
