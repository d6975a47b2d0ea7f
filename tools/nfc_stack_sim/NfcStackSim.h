// Host stand-in for the NFC stack: serves its Unix socket, one client at a
// time, and answers every chunk it reads (an echo unless a fixed reply is set).
#ifndef TOOLS_NFC_STACK_SIM_NFC_STACK_SIM_H
#define TOOLS_NFC_STACK_SIM_NFC_STACK_SIM_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <emd_base/EventFd.h>
#include <emd_base/UniqueFd.h>

namespace emd::tools {

struct SimOptions {
    std::optional<std::vector<uint8_t>> reply;  // answer to every request; echo when unset
    size_t burstBytes = 0;                      // sent to each client as soon as it connects
    size_t closeAfterRequests = 0;              // close the connection after this many; 0: never
    std::chrono::milliseconds readPause{0};     // pause before each read, as a stack that reads slowly
};

class NfcStackSim {
  public:
    NfcStackSim(std::string socketPath, SimOptions options);
    ~NfcStackSim();
    NfcStackSim(const NfcStackSim&) = delete;
    NfcStackSim& operator=(const NfcStackSim&) = delete;

    // Binds and listens (replacing a stale socket file); false with errno on failure.
    bool listen();
    // Serves clients until stop(); returns at once when listen() failed.
    void serve();
    // Makes serve() return; safe from any thread or a signal handler.
    void stop();

    // What the clients sent, one entry per read, and how many connected.
    std::vector<std::vector<uint8_t>> requests() const;
    size_t connections() const;

  private:
    void serveClient(int client);
    // Sends the whole of data; false when the client is gone, takes nothing
    // for a long while, or the simulator is stopped meanwhile.
    bool sendAll(int client, const uint8_t* data, size_t size);
    // Waits out the read pause; false when stopped meanwhile.
    bool pauseBeforeRead();
    // Waits for fd to become readable; false when stopped.
    bool waitReadable(int fd);

    std::string mPath;
    SimOptions mOptions;
    UniqueFd mListener;
    const EventFd mStop;
    mutable std::mutex mLock;
    std::vector<std::vector<uint8_t>> mRequests;
    size_t mConnections = 0;
};

}  // namespace emd::tools

#endif  // TOOLS_NFC_STACK_SIM_NFC_STACK_SIM_H
