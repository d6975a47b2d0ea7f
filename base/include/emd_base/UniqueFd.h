// A file descriptor with one owner, closed when the owner goes.
#ifndef EMD_BASE_UNIQUE_FD_H
#define EMD_BASE_UNIQUE_FD_H

#include <unistd.h>

#include <cerrno>

namespace emd {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : mFd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : mFd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return mFd; }

    // Gives the descriptor up without closing it.
    int release() {
        const int fd = mFd;
        mFd = -1;
        return fd;
    }

    // Closes the descriptor held (if any) and takes fd.
    void reset(int fd = -1) {
        if (mFd >= 0) close(mFd);
        mFd = fd;
    }

    // Closes the descriptor held now and says how that went: 0, or the errno
    // of a close that failed (a file system reporting a lost write late).
    int closeReporting() {
        const int fd = release();
        return fd < 0 || close(fd) == 0 ? 0 : errno;
    }

  private:
    int mFd = -1;
};

}  // namespace emd

#endif  // EMD_BASE_UNIQUE_FD_H
