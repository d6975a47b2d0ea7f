// The turns on the test link. Its log text is fixed; tests pin it.
#define LOG_TAG "EM/HIDL/BT"

#include "LinkTurns.h"

#include <climits>

#include <em_bt.h>
#include <emd_base/EmBtExtensions.h>
#include <log/log.h>

namespace bt_engine {
namespace {

// How long an operation waits for the link when the library does not say how
// long its reads wait (the usual read time-out of a test link).
constexpr int kDefaultLinkWaitMs = 2000;

}  // namespace

LinkTurns::Turn LinkTurns::take(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mLock);
    if (!mFree.wait_for(lock, wait, [this]() { return !mBusy; })) return Turn();
    mBusy = true;
    return Turn(this);
}

bool LinkTurns::taken() {
    std::lock_guard<std::mutex> guard(mLock);
    return mBusy;
}

void LinkTurns::give() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mBusy = false;
    }
    mFree.notify_one();
}

LinkTurns& linkTurns() {
    static LinkTurns turns;
    return turns;
}

int linkWaitMs() {
    const unsigned int libraryMs = EM_BT_timeout_ms != nullptr ? EM_BT_timeout_ms() : 0;
    if (libraryMs == 0) return kDefaultLinkWaitMs;
    return libraryMs > INT_MAX ? INT_MAX : static_cast<int>(libraryMs);
}

LinkTurns::Turn takeLink(const char* operation) {
    const int waitMs = linkWaitMs();
    LinkTurns::Turn turn = linkTurns().take(std::chrono::milliseconds(waitMs));
    if (!turn) ALOGE("Leave %s: another operation held the test link for %d ms; nothing was sent", operation, waitMs);
    return turn;
}

}  // namespace bt_engine
