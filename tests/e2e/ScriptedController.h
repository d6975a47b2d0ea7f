// A Bluetooth controller of the test's own making, served on a Unix socket
// (EMD_BT_TRANSPORT=unix:PATH), that misbehaves on demand: it answers each
// command as scripted (noise around an event, a second event that comes
// late), or with a plain Command Complete, and sends unsolicited bytes
// whenever the test says so.
#ifndef TESTS_E2E_SCRIPTED_CONTROLLER_H
#define TESTS_E2E_SCRIPTED_CONTROLLER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace emd::test {

class ScriptedController {
  public:
    using Bytes = std::vector<uint8_t>;
    // One piece of an answer, sent `after` the previous piece.
    struct Piece {
        Bytes bytes;
        std::chrono::milliseconds after{0};
    };

    ScriptedController();
    ~ScriptedController();
    ScriptedController(const ScriptedController&) = delete;
    ScriptedController& operator=(const ScriptedController&) = delete;

    std::string transport() const { return "unix:" + mPath; }
    // The answer to every later command with this opcode.
    void answer(uint16_t opcode, std::vector<Piece> pieces);
    // Sends bytes to the connected link now (events nobody asked for, noise).
    void inject(const Bytes& bytes);
    // The commands received so far, whole.
    std::vector<Bytes> commands() const;
    // True when every scripted piece has gone out.
    bool idle() const { return mPending.load() == 0; }

    // A Command Complete with status 0 and no return parameters (Core Vol 4, Part E, 7.7.14).
    static Bytes commandComplete(uint16_t opcode);
    // A Command Status with status 0 (Vol 4, Part E, 7.7.15).
    static Bytes commandStatus(uint16_t opcode);

  private:
    struct Timed {
        std::chrono::steady_clock::time_point at;
        Bytes bytes;
    };
    void run();
    void takeCommands(Bytes& partial, const uint8_t* data, size_t size, std::vector<Timed>& outgoing);
    void sendToLink(const Bytes& bytes);

    TempDir mDir;
    std::string mPath;
    int mListener = -1;
    int mStop = -1;
    int mWake = -1;  // injected bytes are waiting
    int mLink = -1;
    mutable std::mutex mLock;
    std::map<uint16_t, std::vector<Piece>> mScript;
    std::vector<Bytes> mCommands;
    std::vector<Bytes> mInjected;
    std::atomic<int> mPending{0};
    std::thread mThread;
};

}  // namespace emd::test

#endif  // TESTS_E2E_SCRIPTED_CONTROLLER_H
