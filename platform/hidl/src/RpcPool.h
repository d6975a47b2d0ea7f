// The pool of threads that run incoming calls.
#ifndef HIDL_RPC_POOL_H
#define HIDL_RPC_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace android {
namespace hardware {
namespace details {

class RpcPool {
  public:
    // A process that never sizes its pool (a client receiving callbacks) gets this many threads.
    static constexpr size_t kDefaultMaxThreads = 4;

    static RpcPool& instance();

    void configure(size_t maxThreads, bool callerWillJoin);
    // Queues a job; false once the pool is stopping.
    bool submit(std::function<void()> job);
    // The calling thread serves jobs until the pool stops.
    void join();
    // Makes every serving thread return once its current job is done; queued jobs are dropped.
    void requestStop();
    // requestStop, then joins the threads the pool started.
    void shutdown();

  private:
    RpcPool() = default;
    void serve(std::unique_lock<std::mutex>& lock);

    std::mutex mLock;
    std::condition_variable mWork;
    std::deque<std::function<void()>> mQueue;
    size_t mMaxThreads = kDefaultMaxThreads;
    bool mCallerWillJoin = false;
    size_t mIdle = 0;
    bool mStopping = false;
    std::vector<std::thread> mThreads;
};

}  // namespace details
}  // namespace hardware
}  // namespace android

#endif  // HIDL_RPC_POOL_H
