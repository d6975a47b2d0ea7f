// A thread that reports a failed start as a result (the device build has no
// exceptions), joined exactly once: by join(), or by its destructor.
#ifndef EMD_SERVICE_NFC_POSIX_THREAD_H
#define EMD_SERVICE_NFC_POSIX_THREAD_H

#include <pthread.h>

namespace emd {

class PosixThread {
  public:
    using Entry = void* (*)(void*);

    PosixThread() = default;
    PosixThread(PosixThread&& other) noexcept : mHandle(other.mHandle), mJoinable(other.mJoinable) {
        other.mJoinable = false;
    }
    // A thread still held here is joined first.
    PosixThread& operator=(PosixThread&& other) noexcept {
        if (this != &other) {
            join();
            mHandle = other.mHandle;
            mJoinable = other.mJoinable;
            other.mJoinable = false;
        }
        return *this;
    }
    PosixThread(const PosixThread&) = delete;
    PosixThread& operator=(const PosixThread&) = delete;
    ~PosixThread() { join(); }

    // Runs entry(argument) on a new thread; false, with nothing started, when
    // the system cannot make one. Only for a PosixThread that holds none.
    bool start(Entry entry, void* argument) {
        if (mJoinable) return false;
        mJoinable = pthread_create(&mHandle, nullptr, entry, argument) == 0;
        return mJoinable;
    }

    bool joinable() const { return mJoinable; }

    // True on the thread held here.
    bool isCurrent() const { return mJoinable && pthread_equal(mHandle, pthread_self()) != 0; }

    // Waits for the thread to end; nothing when none is held.
    void join() {
        if (!mJoinable) return;
        mJoinable = false;
        pthread_join(mHandle, nullptr);
    }

  private:
    pthread_t mHandle{};
    bool mJoinable = false;
};

}  // namespace emd

#endif  // EMD_SERVICE_NFC_POSIX_THREAD_H
