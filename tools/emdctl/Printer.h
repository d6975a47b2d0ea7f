// emdctl's output: result lines from the calling thread and callback lines
// from callback threads, each printed whole; callback lines are counted for
// the script's await.
#ifndef TOOLS_EMDCTL_PRINTER_H
#define TOOLS_EMDCTL_PRINTER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace emdctl {

class Printer {
  public:
    explicit Printer(FILE* out) : mOut(out) {}
    void line(const std::string& text) {
        std::lock_guard<std::mutex> guard(mLock);
        fprintf(mOut, "%s\n", text.c_str());
        fflush(mOut);
    }
    // A callback's line; counted for await.
    void delivery(const std::string& text) {
        line(text);
        std::lock_guard<std::mutex> guard(mLock);
        ++mDeliveries;
        mDelivered.notify_all();
    }
    // Waits until count deliveries have printed in all, for at most timeout;
    // the number printed by then.
    int64_t awaitDeliveries(int64_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(mLock);
        mDelivered.wait_for(guard, timeout, [&]() { return mDeliveries >= count; });
        return mDeliveries;
    }

  private:
    std::mutex mLock;
    std::condition_variable mDelivered;
    int64_t mDeliveries = 0;
    FILE* mOut;
};

}  // namespace emdctl

#endif  // TOOLS_EMDCTL_PRINTER_H
