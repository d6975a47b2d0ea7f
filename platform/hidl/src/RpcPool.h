// The pool of threads that run incoming calls and read them (see serve()).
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
#include <thread>
#include <vector>

namespace android {
namespace hardware {
namespace details {

// Where incoming calls come from: one pool thread at a time leads, waiting
// for calls; it returns with one call to run (the others it found it has
// queued on the pool), or with none when it was woken for something else.
class CallSource {
  public:
    virtual ~CallSource() = default;
    virtual std::function<void()> lead() = 0;
};

class RpcPool {
  public:
    // A process that never sizes its pool (a client receiving callbacks) gets this many threads.
    static constexpr size_t kDefaultMaxThreads = 4;
    // The standby's tick while calls run: a call still running after one to
    // two ticks loses the lead to the standby.
    static constexpr std::chrono::microseconds kHandOffTick{1000};

    static RpcPool& instance();

    void configure(size_t maxThreads, bool callerWillJoin);
    // Queues a job; false once the pool is stopping.
    bool submit(std::function<void()> job);
    // Queues a call that the leading thread found beside the one it returns:
    // it runs them itself unless it is away longer than the hand-off delay.
    void submitFromLeader(std::function<void()> job);
    // From now on an idle thread leads source (a thread is started for it if none is idle).
    void attach(std::shared_ptr<CallSource> source);
    void detach(const CallSource* source);
    // The calling thread serves jobs until the pool stops.
    void join();
    // Makes every serving thread return once its current job is done; queued jobs are dropped.
    void requestStop();
    // requestStop, then joins the threads the pool started.
    void shutdown();

  private:
    // Who reads the source: nobody yet (anyone may lead), a leader, or a
    // leader away running the call it took (the standby may lead once the
    // hand-off timer fires).
    enum class Lead { kOpen, kHeld, kAway };

    RpcPool();
    void serve(std::unique_lock<std::mutex>& lock);
    // Leads until the source returns a call; then runs it with the lead away (mLock held on entry and exit).
    void leadAndRun(std::unique_lock<std::mutex>& lock);
    // The standby: waits until a leader has been away a whole tick (true) or the pool stops.
    bool standBy(std::unique_lock<std::mutex>& lock);
    void setTicking(bool ticking);
    // Starts a thread when none is idle and the pool is not at its size (mLock held).
    void growIfNoneIdle(size_t wanted);

    std::mutex mLock;
    std::condition_variable mWork;
    std::deque<std::function<void()>> mQueue;
    size_t mMaxThreads = kDefaultMaxThreads;
    bool mCallerWillJoin = false;
    size_t mIdle = 0;
    bool mStopping = false;
    std::shared_ptr<CallSource> mSource;
    Lead mLead = Lead::kOpen;
    bool mStandby = false;    // an idle thread waits on the ticks
    uint64_t mAwayCount = 0;  // how many times a leader went away running a call
    bool mTicking = false;
    int mTimerFd = -1;        // the standby's ticks
    int mStopFd = -1;       // wakes the standby when the pool stops
    std::vector<std::thread> mThreads;
};

}  // namespace details
}  // namespace hardware
}  // namespace android

#endif  // HIDL_RPC_POOL_H
