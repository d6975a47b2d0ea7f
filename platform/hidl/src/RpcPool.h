// The pool of threads that run incoming calls.
#ifndef HIDL_RPC_POOL_H
#define HIDL_RPC_POOL_H

#include <condition_variable>
#include <cstddef>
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

    static RpcPool& instance();

    void configure(size_t maxThreads, bool callerWillJoin);
    // Queues a job; false once the pool is stopping.
    bool submit(std::function<void()> job);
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
    RpcPool() = default;
    void serve(std::unique_lock<std::mutex>& lock);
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
    bool mLeading = false;
    std::vector<std::thread> mThreads;
};

}  // namespace details
}  // namespace hardware
}  // namespace android

#endif  // HIDL_RPC_POOL_H
