// The pool of threads that read incoming calls and run them (rules at the
// top of RpcPool.cpp).
#ifndef HIDL_RPC_POOL_H
#define HIDL_RPC_POOL_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <emd_base/EventFd.h>
#include <emd_base/UniqueFd.h>

namespace android {
namespace hardware {
namespace details {

// A call read from a source: what runs it, and the peer that sent it (the
// connection a caller waiting for a reply compares with the one it waits
// on; empty when not known).
struct IncomingCall {
    std::function<void()> run;
    std::string origin;
};

// Tells whether a call from origin comes from the peer a caller waits on
// (the call chain coming back). Called without the pool's lock; it may ask
// the bus, once per origin and wait.
using FromAwaitedPeer = std::function<bool(const std::string& origin)>;

// Where incoming calls come from. One thread at a time leads: it reads the
// source until it finds a call, which lead() returns (the others it found it
// queues with RpcPool::submitFromLeader), or until enough() holds after a
// read (a caller waiting for its reply, or a pool thread that must run
// queued calls instead), or until interrupt(). enough() may take the pool's
// lock (the pool calls the source only without it).
class CallSource {
  public:
    virtual ~CallSource() = default;
    // A call with no run when it found none.
    virtual IncomingCall lead(const std::function<bool()>& enough) = 0;
    // The pool is stopping: a lead() in progress returns soon, later ones at once.
    virtual void interrupt() = 0;
    // A lead() in progress looks at its enough() again soon.
    virtual void recheck() = 0;
};

class RpcPool {
  public:
    // A process that never sizes its pool (a client receiving callbacks) gets
    // this many threads: hwbinder's one looper.
    static constexpr size_t kDefaultMaxThreads = 1;
    // The standby's tick while calls run: a call still running after one to
    // two ticks loses the lead to the standby.
    static constexpr std::chrono::microseconds kHandOffTick{1000};

    RpcPool();
    ~RpcPool();  // shutdown()
    RpcPool(const RpcPool&) = delete;
    RpcPool& operator=(const RpcPool&) = delete;

    void configure(size_t maxThreads, bool callerWillJoin);
    // Queues a job; false once the pool is stopping.
    bool submit(std::function<void()> job, std::string origin = {});
    // Queues a call that the leading thread found beside the one it returns:
    // it runs them itself unless it is away longer than the hand-off delay.
    void submitFromLeader(IncomingCall call);
    // From now on the pool's threads read source (a thread is started for it if none is idle).
    void attach(std::shared_ptr<CallSource> source);
    void detach(const CallSource* source);
    // The calling thread waits until done() holds, reading the source itself
    // while no other thread reads it; the calls it reads go to the pool. A
    // call that fromPeer recognises runs on the calling thread while no pool
    // thread is free to run it (the nested-call rule at the top of
    // RpcPool.cpp). done() runs with and without the pool's lock; whoever
    // makes it true calls notifyWaiters(). False when the pool stops first.
    bool awaitReply(const std::function<bool()>& done, const FromAwaitedPeer& fromPeer = nullptr);
    void notifyWaiters();
    // Whether the calling thread is running an incoming call (a pool job).
    static bool runningAnIncomingCall();
    // The calling thread serves jobs until the pool stops.
    void join();
    // Makes every serving thread return once its current job is done; queued jobs are dropped.
    void requestStop();
    // requestStop, then joins the threads the pool started (never from one of them).
    void shutdown();
    // Threads the pool has started (the joining caller not counted).
    size_t startedThreads();

  private:
    // Who reads the source: nobody (anyone may lead), a reader, or a leader
    // away running the call it took (the standby takes over after a tick).
    enum class Lead { kOpen, kHeld, kAway };

    void serve(std::unique_lock<std::mutex>& lock);
    void runQueued(std::unique_lock<std::mutex>& lock);
    // Leads until the source returns a call; then runs it with the lead away (mLock held on entry and exit).
    void leadAndRun(std::unique_lock<std::mutex>& lock);
    // Lets anyone lead: idle threads, the standby, callers waiting for a reply.
    void openLead();
    // The standby: true when it should lead (the leader has been away a whole tick, or the lead is open).
    bool standBy(std::unique_lock<std::mutex>& lock);
    void setTicking(bool ticking);
    void wakeStandby();
    // Starts threads until `wanted` are idle or starting, within the maximum (mLock held).
    void growFor(size_t wanted);
    // More calls are queued than threads are idle or starting (mLock held).
    bool queuedWaitForAThread() const;
    // A pool thread's enough(): it stops reading to run the queued calls.
    bool readerShouldRunQueued();
    // The origins a waiting caller should check, each once (mLock held).
    std::vector<std::string> originsToCheck(const std::set<std::string>& checked) const;
    // Runs, on the calling thread, a queued call from the awaited peer that
    // no thread is free to run, or first asks fromPeer (without mLock) about
    // the origins not asked yet; false when it did neither (mLock held on
    // entry and exit).
    bool runNestedCall(std::unique_lock<std::mutex>& lock, const FromAwaitedPeer& fromPeer,
                       std::set<std::string>& fromPeerOrigins, std::set<std::string>& otherOrigins);

    std::mutex mLock;
    std::condition_variable mWork;     // idle threads
    std::condition_variable mReplies;  // callers in awaitReply
    std::deque<IncomingCall> mQueue;
    size_t mMaxThreads = kDefaultMaxThreads;
    bool mCallerWillJoin = false;
    size_t mIdle = 0;
    size_t mStarting = 0;
    bool mStopping = false;
    std::shared_ptr<CallSource> mSource;
    Lead mLead = Lead::kOpen;
    bool mStandby = false;    // a thread waits on the ticks
    uint64_t mAwayCount = 0;  // how many times a leader went away running a call
    bool mTicking = false;
    emd::UniqueFd mTimerFd;  // the standby's ticks
    emd::EventFd mWake;      // wakes the standby: the lead is open, or the pool stops
    std::vector<std::thread> mThreads;
};

}  // namespace details
}  // namespace hardware
}  // namespace android

#endif  // HIDL_RPC_POOL_H
