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
#include <memory>
#include <mutex>
#include <string>

#include <emd_base/DevicePath.h>
#include <emd_base/UniqueFd.h>
#include <log/log.h>


// How writers and readers meet:
// - Writers of this process take turns (gWriters); they gain nothing from racing.
// - A writer replaces the data copy by renaming a complete new file over it,
//   so a reader, in any process, opens either the whole old file or the whole
//   new one. It writes through the existing file instead only where a new file
//   could not take the old one's place unseen (other owner, group, mode or
//   label, more than one link, a symlink, a directory it may not change or
//   read); it then holds the file's exclusive lock, and this service's readers
//   hold it shared while they read.
// - Each temporary (target.new.PID.N) is locked by its writer until the
//   rename; one that can be locked has no writer left and is removed. A writer
//   holds the directory's lock shared from creating its temporary to locking
//   it, and the removal runs under the directory's exclusive lock, so it never
//   meets a temporary in that window. A removal that cannot take the lock at
//   once is left to a later write.
namespace emd::config_files {
namespace {

constexpr mode_t kNewFileMode = 0666;  // as fopen "w" creates it, before the umask
// The longest text one log entry holds; the log cuts anything longer, so no
// more of the content is formatted.
constexpr size_t kLogPayloadMax = 4068;
constexpr char kTemporaryInfix[] = ".new.";
constexpr char kSecurityLabel[] = "security.selinux";
// New temporaries a writer tries before it gives up; a name may still be taken
// by one that a killed writer left.
constexpr int kTemporaryAttempts = 3;
constexpr mode_t kPermissionBits = 07777;

std::mutex gWriters;
std::atomic<TemporaryCreatedHook> gTemporaryCreatedHook{nullptr};

std::string pathFor(const std::vector<int32_t>& selector) {
    return devicePath(selector.front() == kVendorCopySelector ? kVendorMnlConfig : kDataMnlConfig);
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

int lockFile(int fd, int operation) {
    int result = 0;
    do {
        result = flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Holds a flock(2) lock on a descriptor that outlives it.
class FileLock {
  public:
    FileLock(int fd, int operation) : mFd(lockFile(fd, operation) == 0 ? fd : -1) {}
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
        if (mFd >= 0) flock(mFd, LOCK_UN);
    }
    bool held() const { return mFd >= 0; }

  private:
    const int mFd;
};

std::string directoryOf(const std::string& path) {
    std::string copy = path;
    return dirname(copy.data());
}

std::string nameOf(const std::string& path) {
    std::string copy = path;
    return basename(copy.data());
}

// The data copy, reached through its directory.
struct Target {
    std::string path;
    std::string name;
    UniqueFd directory;
};

// A name beside the target that no other writer in this process or another
// uses: NAME.new.PID.N.
std::string temporaryName(const std::string& targetName) {
    static std::atomic<unsigned> counter{0};
    return targetName + kTemporaryInfix + std::to_string(getpid()) + "." + std::to_string(counter++);
}

// Removes the temporaries of writers that were killed before their rename,
// whatever the number in their name (process numbers are reused, after a
// reboot above all).
void removeStaleTemporaries(const Target& target) {
    const FileLock exclusive(target.directory.get(), LOCK_EX | LOCK_NB);
    if (!exclusive.held()) return;  // a writer of another process is creating its temporary
    UniqueFd listingFd(openat(target.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listingFd.get() < 0) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(listingFd.get()), closedir);
    if (listing == nullptr) return;
    listingFd.release();  // the listing owns it now
    const std::string prefix = target.name + kTemporaryInfix;
    while (const dirent* entry = readdir(listing.get())) {
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        const UniqueFd fd(openat(target.directory.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() >= 0 && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) unlinkat(target.directory.get(), entry->d_name, 0);
    }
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
bool indistinguishable(const Target& target, const struct stat& old, int fd) {
    struct stat fresh {};
    if (!S_ISREG(old.st_mode) || old.st_nlink != 1 || fstat(fd, &fresh) != 0) return false;
    return fresh.st_uid == old.st_uid && fresh.st_gid == old.st_gid &&
           (fresh.st_mode & kPermissionBits) == (old.st_mode & kPermissionBits) &&
           securityLabel(target.path.c_str(), -1) == securityLabel(nullptr, fd);
}

// Writes content through the existing file, as fopen "w" does: a symlink is
// followed, links and ownership are kept.
// Anything but a regular file at the path (a FIFO, a device) is refused: the
// open never blocks and nothing is truncated before that is known.
bool writeInPlace(const Target& target, const uint8_t* content, size_t size) {
    UniqueFd fd(open(target.path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, kNewFileMode));
    struct stat status {};
    if (fd.get() < 0 || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        ALOGE("MNL config file open error");
        return false;
    }
    // Readers of this service wait until the file is whole again; the lock
    // goes with the descriptor's close.
    (void)lockFile(fd.get(), LOCK_EX);
    bool ok = ftruncate(fd.get(), 0) == 0 && fcntl(fd.get(), F_SETFL, 0) == 0 && writeAll(fd.get(), content, size) &&
              fsync(fd.get()) == 0;
    int error = ok ? 0 : errno;
    const int closed = fd.closeReporting();
    if (ok && closed != 0) {
        ok = false;
        error = closed;
    }
    if (!ok) ALOGE("MNL config file write error: %s", strerror(error));
    return ok;
}

// A writer's new file beside the target, locked until the writer is done.
struct Temporary {
    std::string name;
    UniqueFd fd;
    // A second descriptor that holds the lock, so that fd's close can be
    // checked before the rename.
    UniqueFd lock;
};

enum class Creation { kCreated, kNotPermitted, kFailed };

// Creates and locks a new temporary, holding the directory's shared lock from
// its creation to its lock.
Creation createLockedTemporary(const Target& target, Temporary* temporary) {
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        const FileLock shared(target.directory.get(), LOCK_SH);
        if (!shared.held()) continue;
        temporary->name = temporaryName(target.name);
        temporary->fd.reset(openat(target.directory.get(), temporary->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                   kNewFileMode));
        if (temporary->fd.get() < 0) {
            if (errno == EACCES || errno == EPERM) return Creation::kNotPermitted;
            continue;  // the name is taken, or the system is short of something for a moment
        }
        if (const TemporaryCreatedHook hook = gTemporaryCreatedHook.load()) {
            hook((directoryOf(target.path) + "/" + temporary->name).c_str());
        }
        if (lockFile(temporary->fd.get(), LOCK_EX | LOCK_NB) == 0) {
            temporary->lock.reset(dup(temporary->fd.get()));
            if (temporary->lock.get() >= 0) return Creation::kCreated;
        }
        temporary->fd.reset();
        unlinkat(target.directory.get(), temporary->name.c_str(), 0);
    }
    return Creation::kFailed;
}

enum class Replacement { kReplaced, kFailed, kNotUnseen };

// Writes content to a new file and renames it over the target; old is the
// target's status, or null when there is none. kNotUnseen when a new file
// would differ from the old one in what readers see, and then nothing was
// changed.
Replacement replaceByRename(const Target& target, const struct stat* old, const uint8_t* content, size_t size) {
    Temporary temporary;
    switch (createLockedTemporary(target, &temporary)) {
        case Creation::kCreated:
            break;
        case Creation::kNotPermitted:
            return Replacement::kNotUnseen;
        case Creation::kFailed:
            ALOGE("MNL config file open error");
            return Replacement::kFailed;
    }
    const int directory = target.directory.get();
    if (old != nullptr && (fchmod(temporary.fd.get(), old->st_mode & kPermissionBits) != 0 ||
                           !indistinguishable(target, *old, temporary.fd.get()))) {
        unlinkat(directory, temporary.name.c_str(), 0);
        return Replacement::kNotUnseen;
    }
    bool ok = writeAll(temporary.fd.get(), content, size) && fsync(temporary.fd.get()) == 0;
    int error = ok ? 0 : errno;
    const int closed = temporary.fd.closeReporting();
    if (ok && closed != 0) {
        ok = false;
        error = closed;
    }
    if (ok && renameat(directory, temporary.name.c_str(), directory, target.name.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ALOGE("MNL config file write error: %s", strerror(error));
        unlinkat(directory, temporary.name.c_str(), 0);
        return Replacement::kFailed;
    }
    fsync(directory);  // makes the rename itself durable
    return Replacement::kReplaced;
}

// Opens a regular file for reading as fopen "r" does; null for anything else
// (a FIFO, a device, a directory). The open never blocks: a FIFO with no
// writer is refused at once instead of waiting for one.
FILE* openForReading(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0 || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    if (fcntl(fd.get(), F_SETFL, 0) != 0) return nullptr;
    FILE* file = fdopen(fd.get(), "r");
    if (file != nullptr) fd.release();  // the stream owns it now
    return file;
}

}  // namespace

void setTemporaryCreatedHook(TemporaryCreatedHook hook) { gTemporaryCreatedHook = hook; }

std::vector<uint8_t> readMnlConfig(const std::vector<int32_t>& selector) {
    ALOGE("enter readMnlConfigFile");
    if (selector.empty()) return {};
    FILE* file = openForReading(pathFor(selector));
    if (file == nullptr) {
        ALOGE("MNL config file open error");
        return {};
    }
    ALOGE("ifs open success");
    // Waits out a write through the file itself; released by the close.
    (void)lockFile(fileno(file), LOCK_SH);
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
    const std::lock_guard<std::mutex> turn(gWriters);
    Target target;
    target.path = devicePath(kDataMnlConfig);
    target.name = nameOf(target.path);
    target.directory.reset(open(directoryOf(target.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (target.directory.get() < 0) {
        // A directory this service may search but not read cannot be locked,
        // so no temporary is made there: the file is written through.
        if (errno == EACCES) return writeInPlace(target, content, size);
        ALOGE("MNL config file open error");
        return false;
    }
    removeStaleTemporaries(target);
    struct stat old {};
    const bool exists = fstatat(target.directory.get(), target.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    // A file this service may not write is never replaced (a symlink is
    // judged by the file it leads to, when the write opens it).
    if (exists && !S_ISLNK(old.st_mode) && faccessat(target.directory.get(), target.name.c_str(), W_OK, 0) != 0) {
        ALOGE("MNL config file open error");
        return false;
    }
    switch (replaceByRename(target, exists ? &old : nullptr, content, size)) {
        case Replacement::kReplaced:
            return true;
        case Replacement::kFailed:
            return false;
        case Replacement::kNotUnseen:
            break;
    }
    if (!exists) {
        ALOGE("MNL config file open error");
        return false;
    }
    return writeInPlace(target, content, size);
}

}  // namespace emd::config_files
