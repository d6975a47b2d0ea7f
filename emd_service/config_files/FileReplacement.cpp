#include "FileReplacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <emd_base/UniqueFd.h>

// How writers and readers meet:
// - Writers of this process take turns (gWriters); they gain nothing from racing.
// - A writer replaces the file by renaming a complete new file over it, so a
//   reader, in any process, opens either the whole old file or the whole new
//   one. It writes through the existing file instead only where a new file
//   could not take the old one's place unseen (other owner, group, mode or
//   label, more than one link, a symlink, a directory it may not change or
//   read); it then holds the file's exclusive lock, and readers that want a
//   whole file hold it shared while they read.
// - Each temporary (target.new.PID.N) is locked by its writer until the
//   rename; one that can be locked has no writer left and is removed. A writer
//   holds the directory's lock shared from creating its temporary to locking
//   it, and the removal runs under the directory's exclusive lock, so it never
//   meets a temporary in that window. A removal that cannot take the lock at
//   once is left to a later write.
namespace emd::config_files {
namespace {

constexpr mode_t kNewFileMode = 0666;  // as fopen "w" creates it, before the umask
constexpr char kTemporaryInfix[] = ".new.";
constexpr char kSecurityLabel[] = "security.selinux";
// New temporaries a writer tries before it gives up; a name may still be taken
// by one that a killed writer left.
constexpr int kTemporaryAttempts = 3;
constexpr mode_t kPermissionBits = 07777;

std::mutex gWriters;
std::atomic<TemporaryCreatedHook> gTemporaryCreatedHook{nullptr};

constexpr ReplaceResult kReplaced{ReplaceResult::Outcome::kReplaced};
constexpr ReplaceResult kOpenFailed{ReplaceResult::Outcome::kOpenFailed};

ReplaceResult writeFailed(int error) { return {ReplaceResult::Outcome::kWriteFailed, error}; }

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

// The file to replace, reached through its directory.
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
ReplaceResult writeInPlace(const Target& target, const uint8_t* content, size_t size) {
    UniqueFd fd(open(target.path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, kNewFileMode));
    struct stat status {};
    if (fd.get() < 0 || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return kOpenFailed;
    // Readers wait until the file is whole again; the lock goes with the
    // descriptor's close.
    (void)lockFile(fd.get(), LOCK_EX);
    bool ok = ftruncate(fd.get(), 0) == 0 && fcntl(fd.get(), F_SETFL, 0) == 0 && writeAll(fd.get(), content, size) &&
              fsync(fd.get()) == 0;
    int error = ok ? 0 : errno;
    const int closed = fd.closeReporting();
    if (ok && closed != 0) {
        ok = false;
        error = closed;
    }
    return ok ? kReplaced : writeFailed(error);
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

// Writes content to a new file and renames it over the target; old is the
// target's status, or null when there is none. None when a new file would
// differ from the old one in what readers see, and then nothing was changed.
std::optional<ReplaceResult> replaceByRename(const Target& target, const struct stat* old, const uint8_t* content,
                                             size_t size) {
    Temporary temporary;
    switch (createLockedTemporary(target, &temporary)) {
        case Creation::kCreated:
            break;
        case Creation::kNotPermitted:
            return std::nullopt;
        case Creation::kFailed:
            return kOpenFailed;
    }
    const int directory = target.directory.get();
    if (old != nullptr && (fchmod(temporary.fd.get(), old->st_mode & kPermissionBits) != 0 ||
                           !indistinguishable(target, *old, temporary.fd.get()))) {
        unlinkat(directory, temporary.name.c_str(), 0);
        return std::nullopt;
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
        unlinkat(directory, temporary.name.c_str(), 0);
        return writeFailed(error);
    }
    fsync(directory);  // makes the rename itself durable
    return kReplaced;
}

}  // namespace

int lockFile(int fd, int operation) {
    int result = 0;
    do {
        result = flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

void setTemporaryCreatedHook(TemporaryCreatedHook hook) { gTemporaryCreatedHook = hook; }

ReplaceResult replaceFile(const std::string& path, const uint8_t* content, size_t size) {
    const std::lock_guard<std::mutex> turn(gWriters);
    Target target;
    target.path = path;
    target.name = nameOf(target.path);
    target.directory.reset(open(directoryOf(target.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (target.directory.get() < 0) {
        // A directory the caller may search but not read cannot be locked,
        // so no temporary is made there: the file is written through.
        if (errno == EACCES) return writeInPlace(target, content, size);
        return kOpenFailed;
    }
    removeStaleTemporaries(target);
    struct stat old {};
    const bool exists = fstatat(target.directory.get(), target.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    // A file the caller may not write is never replaced (a symlink is judged
    // by the file it leads to, when the write opens it).
    if (exists && !S_ISLNK(old.st_mode) && faccessat(target.directory.get(), target.name.c_str(), W_OK, 0) != 0) {
        return kOpenFailed;
    }
    if (const std::optional<ReplaceResult> renamed = replaceByRename(target, exists ? &old : nullptr, content, size)) {
        return *renamed;
    }
    if (!exists) return kOpenFailed;
    return writeInPlace(target, content, size);
}

}  // namespace emd::config_files
