// The call pool: threads that read incoming calls from a CallSource and run
// them, as binder's looper threads read their driver.
//
// Rules (each holds whenever mLock is free):
// - At most one thread reads the source (mLead == kHeld): a pool thread, or
//   a caller waiting for its reply in awaitReply. Nobody reads while the
//   lead is kOpen or kAway.
// - The thread that read a call runs it itself, with the lead "away"; when
//   it is done it runs the calls it found beside it and reads again, so a
//   short call wakes no other thread. Only the thread that went away may take
//   the lead back that way (mAwayCount tells its absence from a later one).
// - The standby is one thread that is not idle (mStandby): while a leader is
//   away, an idle thread becomes the standby before it takes queued calls.
//   The standby waits on a
//   periodic tick that runs while a leader is away, and on mWake. It takes
//   the lead when the lead has been away through a whole tick (a long call),
//   or at once when the lead is open; it leaves to run a queued call while
//   no leader is away. The ticks stop at the first tick that finds the lead
//   held. The ticks and the lead opening wake it; mWork wakes
//   idle threads; mReplies wakes callers in awaitReply.
// - Growth, as binder's: whenever a leader goes away and no thread stands
//   by, or calls are queued with fewer threads idle, threads start until
//   enough are idle or starting, never past mMaxThreads (the caller that
//   joins counts as one). So a call already read waits for a thread only
//   while the pool is at its maximum (then calls already read go before
//   reading more: a call submitted while a pool thread reads makes it stop
//   reading when no thread is left to run the call), and a long call holds up
//   the others by two ticks at most.
// - No wait without an end: idle threads, the standby and waiting callers
//   are woken by requestStop; a leader is woken through the source's
//   interrupt(). A caller waiting for a reply reads the source itself while
//   nobody else does, so its reply (or its time-out, which the source
//   bounds) comes even when every pool thread is busy.
// - Nested calls, as binder runs them: while a thread waits for the reply of
//   a call it made, a call from the peer it waits on (the call chain coming
//   back: a callback passed with the very call, or one the peer makes while
//   handling it) runs on the waiting thread when no pool thread is free to
//   run it (the pool at its maximum, none idle or starting). Any other call
//   waits for a pool thread, as before. Binder sees the chain in its
//   transaction stack; D-Bus carries none, so the host goes by process: each
//   call carries its sender's connection (IncomingCall::origin), and the
//   caller's fromPeer tells whether that connection belongs to the process
//   the call went to (the shared connection asks the bus for both processes'
//   IDs: a peer answers on other connections than the one its name is on).
//   Limits: any call from that process counts as the chain, a call from one
//   of its other threads included (binder would leave that one to the pool);
//   only a caller waiting here takes nested calls: a call made on the shared
//   connection (one that passes an object, any call made while running an
//   incoming call, and every call of a process that has exported an object
//   or registered a service). Only a process that has exported nothing, and
//   so cannot be called back, makes its plain calls on the calling thread's
//   own connection.
// - Jobs run and are destroyed without mLock: they may take the transport's
//   locks. Where mLock stands among them: the lock order at the top of
//   Transport.h.
#include "RpcPool.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <log/log.h>

namespace android {
namespace hardware {
namespace details {

namespace {

// How many incoming calls the calling thread is running (a nested call runs
// inside the one that waits).
thread_local int tIncomingCalls = 0;

void runIncoming(const std::function<void()>& job) {
    ++tIncomingCalls;
    job();
    --tIncomingCalls;
}

}  // namespace

bool RpcPool::runningAnIncomingCall() { return tIncomingCalls > 0; }

RpcPool::RpcPool() : mTimerFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    LOG_ALWAYS_FATAL_IF(mTimerFd.get() < 0 || !mWake.valid(), "call pool: %s", strerror(errno));
}

RpcPool::~RpcPool() { shutdown(); }

void RpcPool::configure(size_t maxThreads, bool callerWillJoin) {
    std::lock_guard<std::mutex> guard(mLock);
    mMaxThreads = maxThreads > 0 ? maxThreads : 1;
    mCallerWillJoin = callerWillJoin;
}

void RpcPool::growFor(size_t wanted) {
    const size_t reservedForCaller = mCallerWillJoin ? 1 : 0;
    while (!mStopping && mIdle + mStarting < wanted && mThreads.size() + reservedForCaller < mMaxThreads) {
        ++mStarting;
        mThreads.emplace_back([this]() {
            std::unique_lock<std::mutex> lock(mLock);
            --mStarting;
            serve(lock);
        });
    }
}

bool RpcPool::submit(std::function<void()> job, std::string origin) {
    std::shared_ptr<CallSource> reading;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mStopping) return false;  // job is destroyed after the guard: unlocked
        mQueue.push_back(IncomingCall{std::move(job), std::move(origin)});
        growFor(mQueue.size());
        mWork.notify_one();
        if (queuedWaitForAThread()) {
            mReplies.notify_all();  // a waiting caller may run it, if it comes from its peer
            if (mLead == Lead::kHeld) reading = mSource;
        }
    }
    if (reading) reading->recheck();  // at the maximum: the reader runs the call instead
    return true;
}

bool RpcPool::queuedWaitForAThread() const { return mQueue.size() > mIdle + mStarting; }

bool RpcPool::readerShouldRunQueued() {
    std::lock_guard<std::mutex> guard(mLock);
    return queuedWaitForAThread();
}

void RpcPool::submitFromLeader(IncomingCall call) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mStopping) return;  // a call refused is destroyed after the guard: unlocked
    mQueue.push_back(std::move(call));
    if (queuedWaitForAThread()) mReplies.notify_all();  // a waiting caller may run it
}

void RpcPool::attach(std::shared_ptr<CallSource> source) {
    std::lock_guard<std::mutex> guard(mLock);
    mSource = std::move(source);
    openLead();
}

void RpcPool::detach(const CallSource* source) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mSource.get() == source) mSource = nullptr;
}

size_t RpcPool::startedThreads() {
    std::lock_guard<std::mutex> guard(mLock);
    return mThreads.size();
}

void RpcPool::setTicking(bool ticking) {
    itimerspec when{};
    if (ticking) {
        when.it_value.tv_nsec = std::chrono::nanoseconds(kHandOffTick).count();
        when.it_interval = when.it_value;
    }
    timerfd_settime(mTimerFd.get(), 0, &when, nullptr);
    mTicking = ticking;
}

void RpcPool::wakeStandby() { mWake.wake(); }

void RpcPool::openLead() {
    mLead = Lead::kOpen;
    if (mStandby) wakeStandby();
    growFor(mQueue.size() + (mStandby || !mSource ? 0 : 1));  // and one more to read
    mWork.notify_all();
    mReplies.notify_all();
}

void RpcPool::serve(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        ++mIdle;
        mWork.wait(lock, [this]() {
            return mStopping || !mQueue.empty() || (mSource && (mLead == Lead::kOpen || !mStandby));
        });
        --mIdle;
        if (mStopping) return;
        const bool standbyWanted = mSource && !mStandby && mLead != Lead::kOpen;
        if (!mQueue.empty() && !(standbyWanted && mLead == Lead::kAway)) {
            runQueued(lock);
        } else if (mSource && mLead == Lead::kOpen) {
            leadAndRun(lock);
        } else if (standbyWanted && standBy(lock)) {
            growFor(mQueue.size());  // the calls the away leader left queued
            if (mQueue.size() > mIdle + mStarting) {
                runQueued(lock);  // at the maximum: calls already read go first
            } else {
                leadAndRun(lock);
            }
        }
    }
}

void RpcPool::runQueued(std::unique_lock<std::mutex>& lock) {
    std::function<void()> job = std::move(mQueue.front().run);
    mQueue.pop_front();
    lock.unlock();
    runIncoming(job);
    job = nullptr;
    lock.lock();
}

bool RpcPool::standBy(std::unique_lock<std::mutex>& lock) {
    mStandby = true;
    uint64_t awaySeen = 0;
    bool lead = mLead == Lead::kOpen;
    // A queued call goes first while nobody is away (a caller waiting for
    // its reply reads and queued it).
    while (!lead && !mStopping && mSource && (mQueue.empty() || mLead == Lead::kAway)) {
        lock.unlock();
        pollfd fds[2] = {{mTimerFd.get(), POLLIN, 0}, {mWake.get(), POLLIN, 0}};
        while (poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        uint64_t ticks = 0;
        (void)!read(mTimerFd.get(), &ticks, sizeof(ticks));
        mWake.drain();
        lock.lock();
        if (mLead == Lead::kOpen) {
            lead = true;
        } else if (mLead == Lead::kHeld) {
            if (mTicking) setTicking(false);
            awaySeen = 0;
        } else if (awaySeen == mAwayCount) {
            lead = true;
        } else {
            awaySeen = mAwayCount;
        }
    }
    mStandby = false;
    mWork.notify_all();  // another idle thread becomes the standby; idle threads take queued calls
    return lead && !mStopping && mSource;
}

void RpcPool::leadAndRun(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        mLead = Lead::kHeld;
        std::shared_ptr<CallSource> source = mSource;
        lock.unlock();
        std::function<void()> job = source ? source->lead([this]() { return readerShouldRunQueued(); }).run : nullptr;
        source = nullptr;
        lock.lock();
        if (!job) {
            openLead();
            return;
        }
        mLead = Lead::kAway;
        const uint64_t away = ++mAwayCount;
        mReplies.notify_all();        // a waiting caller may read now
        if (!mStandby) growFor(1);    // someone must stand by
        if (!mTicking) setTicking(true);
        for (;;) {
            lock.unlock();
            runIncoming(job);
            job = nullptr;
            lock.lock();
            if (mLead != Lead::kAway || mAwayCount != away || mStopping || !mSource) return;
            if (mQueue.empty()) break;
            job = std::move(mQueue.front().run);
            mQueue.pop_front();
        }
    }
}

std::vector<std::string> RpcPool::originsToCheck(const std::set<std::string>& checked) const {
    std::vector<std::string> origins;
    for (const IncomingCall& queued : mQueue) {
        if (queued.origin.empty() || checked.count(queued.origin) != 0) continue;
        if (std::find(origins.begin(), origins.end(), queued.origin) == origins.end()) origins.push_back(queued.origin);
    }
    return origins;
}

bool RpcPool::runNestedCall(std::unique_lock<std::mutex>& lock, const FromAwaitedPeer& fromPeer,
                            std::set<std::string>& fromPeerOrigins, std::set<std::string>& otherOrigins) {
    if (!queuedWaitForAThread()) return false;
    std::set<std::string> checked = fromPeerOrigins;
    checked.insert(otherOrigins.begin(), otherOrigins.end());
    const std::vector<std::string> origins = originsToCheck(checked);
    if (!origins.empty()) {
        lock.unlock();
        for (const std::string& origin : origins) (fromPeer(origin) ? fromPeerOrigins : otherOrigins).insert(origin);
        lock.lock();
        return true;  // the reply may have come meanwhile: the caller looks again
    }
    auto nested = std::find_if(mQueue.begin(), mQueue.end(), [&](const IncomingCall& queued) {
        return fromPeerOrigins.count(queued.origin) != 0;
    });
    if (nested == mQueue.end()) return false;
    std::function<void()> job = std::move(nested->run);
    mQueue.erase(nested);
    lock.unlock();
    runIncoming(job);
    job = nullptr;
    lock.lock();
    return true;
}

bool RpcPool::awaitReply(const std::function<bool()>& done, const FromAwaitedPeer& fromPeer) {
    // What fromPeer said of each origin, so that it is asked once.
    std::set<std::string> fromPeerOrigins;
    std::set<std::string> otherOrigins;
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        if (done()) return true;
        if (mStopping) return false;
        if (fromPeer && runNestedCall(lock, fromPeer, fromPeerOrigins, otherOrigins)) continue;
        if (!mSource || mLead == Lead::kHeld) {
            mReplies.wait(lock);
            continue;
        }
        // Nobody reads: read until the reply comes or a call is found. An
        // away leader leaves the calls it queued to other threads then.
        mLead = Lead::kHeld;
        if (!mQueue.empty()) {
            growFor(mQueue.size());
            mWork.notify_all();
        }
        std::shared_ptr<CallSource> source = mSource;
        lock.unlock();
        IncomingCall call = source->lead(done);
        source = nullptr;
        lock.lock();
        const bool queued = call.run && !mStopping;
        if (queued) mQueue.push_front(std::move(call));
        openLead();
        if (!queued && call.run) {  // the pool is stopping
            lock.unlock();
            call = IncomingCall{};
            lock.lock();
        }
    }
}

void RpcPool::notifyWaiters() {
    std::lock_guard<std::mutex> guard(mLock);
    mReplies.notify_all();
}

void RpcPool::join() {
    std::unique_lock<std::mutex> lock(mLock);
    serve(lock);
}

void RpcPool::requestStop() {
    std::deque<IncomingCall> dropped;  // destroyed unlocked: jobs release what they hold
    std::shared_ptr<CallSource> source;
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStopping = true;
        mWork.notify_all();
        mReplies.notify_all();
        wakeStandby();
        dropped.swap(mQueue);
        source = mSource;
    }
    if (source) source->interrupt();
}

void RpcPool::shutdown() {
    requestStop();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(mLock);
        threads.swap(mThreads);
    }
    for (std::thread& thread : threads) {
        LOG_ALWAYS_FATAL_IF(thread.get_id() == std::this_thread::get_id(),
                            "the call pool cannot be shut down from one of its threads");
        thread.join();
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android
