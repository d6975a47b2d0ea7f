#include "RpcPool.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <hidl/HidlTransportSupport.h>
#include <hidl/HostTransport.h>
#include <log/log.h>

namespace android {
namespace hardware {
namespace details {

RpcPool& RpcPool::instance() {
    // Never destroyed: the bus thread may still stop it while the process
    // exits. The transport's threads are joined at exit instead.
    static RpcPool* pool = [] {
        auto* created = new RpcPool();
        std::atexit([] { host::shutdownTransport(); });
        return created;
    }();
    return *pool;
}

RpcPool::RpcPool()
    : mTimerFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      mStopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    LOG_ALWAYS_FATAL_IF(mTimerFd < 0 || mStopFd < 0, "call pool: %s", strerror(errno));
}

void RpcPool::configure(size_t maxThreads, bool callerWillJoin) {
    std::lock_guard<std::mutex> guard(mLock);
    mMaxThreads = maxThreads > 0 ? maxThreads : 1;
    mCallerWillJoin = callerWillJoin;
}

void RpcPool::growIfNoneIdle(size_t wanted) {
    const size_t reservedForCaller = mCallerWillJoin ? 1 : 0;
    if (mIdle < wanted && mThreads.size() + reservedForCaller < mMaxThreads) {
        mThreads.emplace_back([this]() {
            std::unique_lock<std::mutex> lock(mLock);
            serve(lock);
        });
    }
}

bool RpcPool::submit(std::function<void()> job) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mStopping) return false;
    mQueue.push_back(std::move(job));
    growIfNoneIdle(mQueue.size());
    mWork.notify_one();
    return true;
}

void RpcPool::submitFromLeader(std::function<void()> job) {
    std::lock_guard<std::mutex> guard(mLock);
    if (!mStopping) mQueue.push_back(std::move(job));
}

void RpcPool::attach(std::shared_ptr<CallSource> source) {
    std::lock_guard<std::mutex> guard(mLock);
    mSource = std::move(source);
    mLead = Lead::kOpen;
    growIfNoneIdle(1);
    mWork.notify_all();
}

void RpcPool::detach(const CallSource* source) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mSource.get() == source) mSource = nullptr;
}

void RpcPool::setTicking(bool ticking) {
    itimerspec when{};
    if (ticking) {
        when.it_value.tv_nsec = std::chrono::nanoseconds(kHandOffTick).count();
        when.it_interval = when.it_value;
    }
    timerfd_settime(mTimerFd, 0, &when, nullptr);
    mTicking = ticking;
}

// Incoming calls are read by the pool's own threads, one at a time: the
// leader waits on the source, and returns with a call that it runs itself.
// While it runs the call the lead is away; the same thread then runs the
// other calls it found and leads again, and no other thread is woken (short
// calls cost what they cost a single-threaded server). The standby, an idle
// thread, ticks while calls run (a periodic timer: arming a timer per call
// costs more than a short call here); when a leader has been away a whole
// tick it takes the lead and wakes the idle threads for the calls still
// queued, so a long call holds up the calls behind it by two ticks at most.
// The ticks stop at the first tick that finds the leader reading.
void RpcPool::serve(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        ++mIdle;
        mWork.wait(lock, [this]() {
            return mStopping || !mQueue.empty() || (mSource && (mLead == Lead::kOpen || !mStandby));
        });
        --mIdle;
        if (mStopping) return;
        if (!mQueue.empty()) {
            std::function<void()> job = std::move(mQueue.front());
            mQueue.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        } else if (mLead == Lead::kOpen) {
            leadAndRun(lock);
        } else if (standBy(lock) && mSource && mLead == Lead::kAway && !mStopping) {
            growIfNoneIdle(mQueue.size());  // the calls the away leader left queued
            leadAndRun(lock);
        }
    }
}

bool RpcPool::standBy(std::unique_lock<std::mutex>& lock) {
    mStandby = true;
    uint64_t awaySeen = 0;
    bool takeOver = false;
    while (!takeOver && !mStopping) {
        lock.unlock();
        pollfd fds[2] = {{mTimerFd, POLLIN, 0}, {mStopFd, POLLIN, 0}};
        while (poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        uint64_t ticks = 0;
        (void)!read(mTimerFd, &ticks, sizeof(ticks));
        lock.lock();
        if (mLead != Lead::kAway) {
            if (mTicking) setTicking(false);
            awaySeen = 0;
        } else if (awaySeen == mAwayCount) {
            takeOver = mSource != nullptr;
        } else {
            awaySeen = mAwayCount;
        }
    }
    mStandby = false;
    mWork.notify_all();  // another idle thread becomes the standby; idle threads take queued calls
    return takeOver;
}

void RpcPool::leadAndRun(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        mLead = Lead::kHeld;
        std::shared_ptr<CallSource> source = mSource;
        lock.unlock();
        std::function<void()> job = source ? source->lead() : nullptr;
        source = nullptr;
        lock.lock();
        if (!job) {
            mLead = Lead::kOpen;
            mWork.notify_all();
            return;
        }
        mLead = Lead::kAway;
        ++mAwayCount;
        if (!mStandby) growIfNoneIdle(1);  // someone must stand by
        if (!mTicking) setTicking(true);
        for (;;) {
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            if (mLead != Lead::kAway || mStopping || !mSource) return;  // the standby leads now
            if (mQueue.empty()) break;
            job = std::move(mQueue.front());
            mQueue.pop_front();
        }
    }
}

void RpcPool::join() {
    std::unique_lock<std::mutex> lock(mLock);
    serve(lock);
}

void RpcPool::requestStop() {
    std::deque<std::function<void()>> dropped;  // destroyed unlocked: jobs release what they hold
    std::lock_guard<std::mutex> guard(mLock);
    mStopping = true;
    dropped.swap(mQueue);
    mWork.notify_all();
    const uint64_t one = 1;
    (void)!write(mStopFd, &one, sizeof(one));
}

void RpcPool::shutdown() {
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStopping = true;
        dropped.swap(mQueue);
        mWork.notify_all();
        const uint64_t one = 1;
        (void)!write(mStopFd, &one, sizeof(one));
        threads.swap(mThreads);
    }
    for (std::thread& thread : threads) {
        LOG_ALWAYS_FATAL_IF(thread.get_id() == std::this_thread::get_id(), "the call pool cannot be shut down from one of its threads");
        thread.join();
    }
}

}  // namespace details

status_t configureRpcThreadpool(size_t maxThreads, bool callerWillJoin) {
    details::RpcPool::instance().configure(maxThreads, callerWillJoin);
    return OK;
}

void joinRpcThreadpool() { details::RpcPool::instance().join(); }

}  // namespace hardware
}  // namespace android
