#include "RpcPool.h"

#include <cstdlib>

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

void RpcPool::attach(std::shared_ptr<CallSource> source) {
    std::lock_guard<std::mutex> guard(mLock);
    mSource = std::move(source);
    growIfNoneIdle(1);
    mWork.notify_one();
}

void RpcPool::detach(const CallSource* source) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mSource.get() == source) mSource = nullptr;
}

// A thread runs queued jobs first; otherwise, when nobody leads, it leads
// and, once it returns with a call, hands the lead on before running it.
void RpcPool::serve(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        ++mIdle;
        mWork.wait(lock, [this]() { return mStopping || !mQueue.empty() || (mSource && !mLeading); });
        --mIdle;
        if (mStopping) return;
        std::function<void()> job;
        if (!mQueue.empty()) {
            job = std::move(mQueue.front());
            mQueue.pop_front();
        } else {
            mLeading = true;
            std::shared_ptr<CallSource> source = mSource;
            lock.unlock();
            job = source->lead();
            source = nullptr;
            lock.lock();
            mLeading = false;
            if (!job) continue;
            growIfNoneIdle(1);
            mWork.notify_one();
        }
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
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
}

void RpcPool::shutdown() {
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStopping = true;
        dropped.swap(mQueue);
        mWork.notify_all();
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
