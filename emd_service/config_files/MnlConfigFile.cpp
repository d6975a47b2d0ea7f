// Log and print texts are fixed, typos included; tests pin them.
#define LOG_TAG "em_hidl"

#include "MnlConfigFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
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

constexpr char kTemporaryInfix[] = ".new.";
constexpr char kSecurityLabel[] = "security.selinux";

// A name beside target that no other writer in this process or another uses:
// target.new.PID.N.
std::string temporaryPathBeside(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    return target + kTemporaryInfix + std::to_string(getpid()) + "." + std::to_string(counter++);
}

std::string directoryOf(const std::string& path) {
    std::string copy = path;
    return dirname(copy.data());
}

// Makes the rename itself durable.
void syncDirectoryOf(const std::string& path) {
    const int fd = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Removes the temporaries of writers that were killed before their rename.
// A writer holds a lock on its temporary until the rename, so one that can
// be locked has no writer, whatever the number in its name (process numbers
// are reused, after a reboot above all).
void removeStaleTemporaries(const std::string& target) {
    std::string copy = target;
    const std::string prefix = std::string(basename(copy.data())) + kTemporaryInfix;
    const std::string directoryPath = directoryOf(target);
    DIR* directory = opendir(directoryPath.c_str());
    if (directory == nullptr) return;
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string path = directoryPath + "/" + name;
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(path.c_str());
        close(fd);
    }
    closedir(directory);
}

// The file's security label; empty when it has none or labels are not supported.
std::string securityLabel(const char* path, int fd) {
    char label[256];
    const ssize_t got = path != nullptr ? lgetxattr(path, kSecurityLabel, label, sizeof(label))
                                        : fgetxattr(fd, kSecurityLabel, label, sizeof(label));
    return got > 0 ? std::string(label, static_cast<size_t>(got)) : std::string();
}

// True when the new file on fd could take the old file's place without a
// reader noticing: the old is a regular file with one link, and both have the
// same owner, group, mode and security label.
bool indistinguishable(const std::string& target, const struct stat& old, int fd) {
    struct stat fresh {};
    if (!S_ISREG(old.st_mode) || old.st_nlink != 1 || fstat(fd, &fresh) != 0) return false;
    return fresh.st_uid == old.st_uid && fresh.st_gid == old.st_gid && (fresh.st_mode & 07777) == (old.st_mode & 07777) &&
           securityLabel(target.c_str(), -1) == securityLabel(nullptr, fd);
}

// Writes content through the existing file, as fopen "w" does: a symlink is
// followed, links and ownership are kept.
// Anything but a regular file at the path (a FIFO, a device) is refused: the
// open never blocks and nothing is truncated before that is known.
bool writeInPlace(const std::string& target, const uint8_t* content, size_t size) {
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, kNewFileMode);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (fd >= 0) close(fd);
        ALOGE("MNL config file open error");
        return false;
    }
    bool ok = ftruncate(fd, 0) == 0 && fcntl(fd, F_SETFL, 0) == 0 && writeAll(fd, content, size) && fsync(fd) == 0;
    const int error = errno;
    if (close(fd) != 0 && ok) ok = false;
    if (!ok) ALOGE("MNL config file write error: %s", strerror(ok ? errno : error));
    return ok;
}

// Creates a new temporary beside target and locks it; the lock marks it as in
// use until the rename. Returns the descriptor that holds the lock (a second
// one, so that *fd can be closed, and its close checked, before the rename),
// or -1. Another writer's clean-up may take a temporary between its creation
// and its lock: then it is gone, and another is made.
int createLockedTemporary(const std::string& target, std::string* temporary, int* fd) {
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        *temporary = temporaryPathBeside(target);
        *fd = open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
        if (*fd < 0) return -1;
        struct stat status {};
        if (flock(*fd, LOCK_EX) == 0 && fstat(*fd, &status) == 0 && status.st_nlink > 0) {
            const int lockFd = dup(*fd);
            if (lockFd >= 0) return lockFd;
            close(*fd);
            unlink(temporary->c_str());
            return -1;
        }
        close(*fd);
    }
    return -1;
}

// Writes content to a new file and renames it over target; old is the
// target's status, or null when there is none. *replaceable is false when
// the new file would differ from the old one in what readers see, and then
// nothing was changed.
bool writeByRename(const std::string& target, const struct stat* old, const uint8_t* content, size_t size,
                   bool* replaceable) {
    *replaceable = true;
    std::string temporary;
    int fd = -1;
    const int lockFd = createLockedTemporary(target, &temporary, &fd);
    if (lockFd < 0) {
        *replaceable = false;
        return false;
    }
    if (old != nullptr && (fchmod(fd, old->st_mode & 07777) != 0 || !indistinguishable(target, *old, fd))) {
        *replaceable = false;
        close(fd);
        unlink(temporary.c_str());
        close(lockFd);
        return false;
    }
    bool ok = writeAll(fd, content, size) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok) ok = rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        ALOGE("MNL config file write error: %s", strerror(errno));
        unlink(temporary.c_str());
    }
    close(lockFd);
    if (!ok) return false;
    syncDirectoryOf(target);
    return true;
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
    removeStaleTemporaries(target);
    struct stat old {};
    const bool exists = lstat(target.c_str(), &old) == 0;
    // A file this service may not write is never replaced (a symlink is
    // judged by the file it leads to, when the write opens it).
    if (exists && !S_ISLNK(old.st_mode) && access(target.c_str(), W_OK) != 0) {
        ALOGE("MNL config file open error");
        return false;
    }
    bool replaceable = false;
    const bool written = writeByRename(target, exists ? &old : nullptr, content, size, &replaceable);
    if (replaceable) return written;
    if (!exists) {
        ALOGE("MNL config file open error");
        return false;
    }
    return writeInPlace(target, content, size);
}

}  // namespace emd::config_files
