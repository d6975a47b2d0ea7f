// A wake-up signal that a poll can watch: wake() from any thread makes the
// descriptor readable until drain() takes every wake-up pending. Neither
// call blocks; the descriptor is closed on exec.
#ifndef EMD_BASE_EVENT_FD_H
#define EMD_BASE_EVENT_FD_H

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include <emd_base/UniqueFd.h>

namespace emd {

class EventFd {
  public:
    // valid() says whether the descriptor could be made (errno says why not).
    EventFd() : mFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    bool valid() const { return mFd.get() >= 0; }
    // The descriptor to poll for POLLIN; -1 when it could not be made.
    int get() const { return mFd.get(); }

    void wake() const {
        const uint64_t one = 1;
        if (valid()) (void)!write(mFd.get(), &one, sizeof(one));
    }

    void drain() const {
        uint64_t count = 0;
        if (valid()) (void)!read(mFd.get(), &count, sizeof(count));
    }

  private:
    UniqueFd mFd;
};

}  // namespace emd

#endif  // EMD_BASE_EVENT_FD_H
