// The turns on the one test link: operations use the link one at a time, so
// that each reads the events of its own commands. A wait for a turn has an end.
#ifndef EMD_SERVICE_BLUETOOTH_LINK_TURNS_H
#define EMD_SERVICE_BLUETOOTH_LINK_TURNS_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace bt_engine {

// Who holds the link. (A mutex and a condition rather than a timed mutex,
// whose timed lock the thread sanitizer cannot follow.)
class LinkTurns {
  public:
    // One operation's turn, given back when it goes; empty when the wait for
    // it ended first.
    class Turn {
      public:
        Turn() = default;
        Turn(Turn&& other) noexcept : mTurns(other.mTurns) { other.mTurns = nullptr; }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (mTurns != nullptr) mTurns->give();
        }
        explicit operator bool() const { return mTurns != nullptr; }

      private:
        friend class LinkTurns;
        explicit Turn(LinkTurns* turns) : mTurns(turns) {}
        LinkTurns* mTurns = nullptr;
    };

    LinkTurns() = default;
    LinkTurns(const LinkTurns&) = delete;
    LinkTurns& operator=(const LinkTurns&) = delete;

    // A turn, or an empty one when none came within wait.
    Turn take(std::chrono::milliseconds wait);
    // Whether an operation holds the link now; never waits for it.
    bool taken();

  private:
    void give();

    std::mutex mLock;
    std::condition_variable mFree;
    bool mBusy = false;
};

// The turns on the process's one test link.
LinkTurns& linkTurns();

// How long an operation waits for the link: no longer than one read of it may
// take, so that calls queued behind a stalled controller answer their failure
// value then, instead of holding the caller (and its thread) for the whole queue.
int linkWaitMs();

// The link for one operation, or (after one error line naming the operation)
// an empty turn when another operation kept it past the wait.
LinkTurns::Turn takeLink(const char* operation);

}  // namespace bt_engine

#endif  // EMD_SERVICE_BLUETOOTH_LINK_TURNS_H
