#define LOG_TAG "em_hidl"

#include "MnlConfigFile.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <log/log.h>

#include "DevicePath.h"

namespace emd::config_files {
namespace {

constexpr mode_t kNewFileMode = 0666;  // as fopen "w" creates it, before the umask
// The longest text one log entry holds; the log cuts anything longer, so no
// more of the content is formatted.
constexpr size_t kLogPayloadMax = 4068;

std::string pathFor(const std::vector<int32_t>& selector) {
    return selector.front() == kVendorCopySelector ? kVendorMnlConfig : devicePath(kDataMnlConfig);
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A name beside target that no other writer in this process or another uses.
std::string temporaryPathBeside(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    return target + ".new." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

// Makes the rename itself durable.
void syncDirectoryOf(const std::string& path) {
    std::string copy = path;
    const int fd = open(dirname(copy.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

std::vector<uint8_t> readMnlConfig(const std::vector<int32_t>& selector) {
    ALOGE("enter readMnlConfigFile");
    if (selector.empty()) return {};
    FILE* file = fopen(pathFor(selector).c_str(), "r");
    if (file == nullptr) {
        ALOGE("MNL config file open error");
        return {};
    }
    ALOGE("ifs open success");
    long end = -1;
    if (fseek(file, 0, SEEK_END) == 0) end = ftell(file);
    const int32_t length = end >= 0 && end <= INT32_MAX ? static_cast<int32_t>(end) : -1;
    ALOGE("MNL config file length: %d", length);
    std::vector<uint8_t> content;
    if (length > 0 && fseek(file, 0, SEEK_SET) == 0) {
        content.resize(static_cast<size_t>(length));
        content.resize(fread(content.data(), 1, content.size(), file));
    }
    // Only the bytes actually read are shown and delivered.
    const char* text = content.empty() ? "" : reinterpret_cast<const char*>(content.data());
    const size_t shown = content.size() < kLogPayloadMax ? content.size() : kLogPayloadMax;
    ALOGE("MNL config file content: %.*s", static_cast<int>(shown), text);
    fclose(file);
    return content;
}

bool writeMnlConfig(const uint8_t* content, size_t size) {
    const std::string target = devicePath(kDataMnlConfig);
    struct stat old {};
    const bool exists = stat(target.c_str(), &old) == 0;
    const std::string temporary = temporaryPathBeside(target);
    const int fd = (exists && access(target.c_str(), W_OK) != 0)
                       ? -1
                       : open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (fd < 0) {
        ALOGE("MNL config file open error");
        return false;
    }
    bool ok = writeAll(fd, content, size) && fsync(fd) == 0;
    if (ok && exists) ok = fchmod(fd, old.st_mode & 07777) == 0;
    if (close(fd) != 0) ok = false;
    if (ok) ok = rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        ALOGE("MNL config file write error: %s", strerror(errno));
        unlink(temporary.c_str());
        return false;
    }
    syncDirectoryOf(target);
    return true;
}

}  // namespace emd::config_files
