// Unix-socket client of the NFC stack: writes the client's requests and hands
// every chunk read back to the registered IEmNfcResponse, on its own thread.
#ifndef EMD_SERVICE_NFC_NFC_CLIENT_H
#define EMD_SERVICE_NFC_NFC_CLIENT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <utils/RefBase.h>
#include <vendor/brixvale/hardware/engineermode/1.3/IEmNfcResponse.h>

#include <emd_base/EventFd.h>
#include <emd_base/UniqueFd.h>

#include "PosixThread.h"

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {

// Threads: connect, request and disconnect run on pool threads, the deliveries
// on the receive thread. No lock is held while sleeping, joining or
// delivering, so a delivery handler may call any operation: a connect or
// disconnect that finds another one under way answers at once (connect with
// false). A disconnect waits for the delivery in progress; a handler that
// calls disconnect itself therefore waits for its own delivery.
class NfcClient : public virtual ::android::RefBase {
  public:
    static constexpr char kSocketPath[] = "/data/vendor/nfc_socket/bxvnfc_server";
    static constexpr char kEnableProperty[] = "vendor.nfc.nfcstackp.enable";
    static constexpr size_t kReadSize = 1024;

    // The pause before each connection attempt gives the NFC stack time to
    // start serving once the enable property is set.
    static constexpr std::chrono::milliseconds kConnectPause{2000};
    // How long a request waits for the NFC stack to take more of its bytes
    // once the socket's buffer is full: a stack that takes none for this
    // long loses the rest of the request, and the request says so.
    static constexpr std::chrono::milliseconds kDrainWait{2000};

    explicit NfcClient(std::chrono::milliseconds connectPause = kConnectPause,
                       std::chrono::milliseconds drainWait = kDrainWait);
    ~NfcClient() override;

    // Connects to the NFC stack and starts the receive thread; true when both
    // happened. False at once when already connected, or while another
    // connect or a disconnect is under way.
    bool connect(const ::android::sp<IEmNfcResponse>& response);

    // Entry of the receive thread; client is the NfcClient.
    static void runMainThread(void* client);

    // The receive loop: reads the socket and delivers every chunk.
    void receiving();

    // Writes one request to the socket, whole: waits for the socket to drain
    // while the stack reads, up to drainWait at a time, and logs how much
    // went out when it could not send it all. ins is not transmitted.
    void request(int32_t ins, const uint8_t* data, int32_t length);

    // Stops the receive thread and waits for it. Returns at once while
    // another connect or disconnect is under way.
    void disconnect();

    // What the client has done so far, for the service's state report. Taken
    // without waiting: while a connect or disconnect is under way, busy is
    // set and the rest is what was recorded before it.
    struct Status {
        bool busy = false;
        bool connected = false;
        bool receiving = false;  // the receive thread is in its loop
        uint64_t requestsSent = 0;
        uint64_t bytesReceived = 0;
        uint64_t responsesDelivered = 0;
        std::string lastError;  // empty when nothing failed yet
    };
    Status status();

  private:
    // One connect's or disconnect's claim on the lifecycle.
    struct LifecycleClaim {
        bool claimed = false;       // false when another connect or disconnect holds it
        bool wasConnected = false;  // (disconnect) the flag it cleared was set
        ::emd::PosixThread previous;  // the receive thread taken out of mThread, if any
    };

    // Claims the lifecycle for one connect or disconnect; releaseLifecycle
    // ends the claim.
    LifecycleClaim claimLifecycle(bool forConnect);
    void releaseLifecycle();
    // Joins a receive thread taken out of mThread, then closes its socket;
    // nothing when thread holds none.
    void reap(::emd::PosixThread thread);
    // The receive thread's start routine: runMainThread.
    static void* receiveThreadEntry(void* client);
    // Sets up and connects the socket; its descriptor, or -1 after logging why not.
    int openConnection();
    bool startReceiver(int socket);

    void setEnabled(bool enabled);
    // Replaces the socket descriptor (closing the old one) once no request is writing to it.
    void replaceSocket(int socket);
    // Waits for the socket or a wake-up; the poll result.
    int waitForInput(bool* socketReady);
    // Reads and delivers one chunk; false when the loop is to end.
    bool receiveChunk(uint8_t* buffer);
    // Sends the bytes, waiting up to drainWait each time the socket is full;
    // how many went out, and why not all in *why (the stack took no more
    // in time, or the client disconnected).
    size_t sendWhole(const uint8_t* data, size_t length, const char** why);
    // Remembers the last failure for status(): what, and the errno's text
    // when error is not 0.
    void noteError(const char* what, int error = 0);
    void noteError(std::string text);

    const std::chrono::milliseconds mConnectPause;
    const std::chrono::milliseconds mDrainWait;
    ::emd::PosixThread mThread;
    std::atomic<bool> mConnected{false};
    ::emd::UniqueFd mSocket;
    ::android::sp<IEmNfcResponse> mResponse;

    // Guards mThread and mLifecycleBusy; held only for a few steps, never
    // across a sleep, a join or a delivery. mResponse is replaced only by the
    // connect that holds the claim, while no receive thread runs.
    std::mutex mLifecycle;
    // Set while one connect or disconnect works outside the lock, so that at
    // most one connection exists and mThread is joined exactly once.
    bool mLifecycleBusy = false;
    // One request goes out at a time, whole, so the bytes of requests from
    // several pool threads never interleave. Taken before mSocketUse.
    std::mutex mRequestTurn;
    // Writers hold it shared; closing the socket holds it exclusively, so no
    // write ever reaches a descriptor number that was closed and reused.
    std::shared_mutex mSocketUse;
    // Wakes the receive loop's poll, and a request waiting for the socket to
    // drain, when disconnect clears the flag; when it could not be made,
    // connect refuses.
    const ::emd::EventFd mWake;

    // For status(): counters written as the client works, read without a lock.
    std::atomic<bool> mReceiving{false};
    std::atomic<uint64_t> mRequestsSent{0};
    std::atomic<uint64_t> mBytesReceived{0};
    std::atomic<uint64_t> mResponsesDelivered{0};
    // Guards mLastError; a leaf, held only to copy it.
    std::mutex mErrorLock;
    std::string mLastError;
};

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation

#endif  // EMD_SERVICE_NFC_NFC_CLIENT_H
