// Unix-socket client of the NFC stack: writes the client's requests and hands
// every chunk read back to the registered IEmNfcResponse, on its own thread.
#ifndef EMD_SERVICE_NFC_NFC_CLIENT_H
#define EMD_SERVICE_NFC_NFC_CLIENT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <utils/RefBase.h>
#include <vendor/brixvale/hardware/engineermode/1.3/IEmNfcResponse.h>

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {

class NfcClient : public virtual ::android::RefBase {
  public:
    static constexpr char kSocketPath[] = "/data/vendor/nfc_socket/bxvnfc_server";
    static constexpr char kEnableProperty[] = "vendor.nfc.nfcstackp.enable";
    static constexpr size_t kReadSize = 1024;

    // The pause before each connection attempt gives the NFC stack time to
    // start serving once the enable property is set.
    static constexpr std::chrono::milliseconds kConnectPause{2000};

    explicit NfcClient(std::chrono::milliseconds connectPause = kConnectPause);
    ~NfcClient() override;

    // Connects to the NFC stack and starts the receive thread; true when both
    // happened. False at once when already connected.
    bool connect(const ::android::sp<IEmNfcResponse>& response);

    // Entry of the receive thread; client is the NfcClient.
    static void runMainThread(void* client);

    // The receive loop: reads the socket and delivers every chunk.
    void receiving();

    // Writes one request to the socket; ins is not transmitted.
    void request(int32_t ins, const uint8_t* data, int32_t length);

    // Stops the receive thread and waits for it.
    void disconnect();

  private:
    void setEnabled(bool enabled);
    void wakeReceiver();
    void drainWakeups();
    // Joins a receive thread that has ended and closes its socket.
    void reapThread();
    // Closes the socket once no request is writing to it.
    void closeSocket();
    // Waits for the socket or a wake-up; the select result.
    int waitForInput(bool* socketReady);
    // Reads and delivers one chunk; false when the loop is to end.
    bool receiveChunk(uint8_t* buffer);

    const std::chrono::milliseconds mConnectPause;
    std::thread* mThread = nullptr;
    std::atomic<bool> mConnected{false};
    int32_t mSocket = -1;
    ::android::sp<IEmNfcResponse> mResponse;

    // Serialises connect and disconnect, so that at most one connection exists.
    std::mutex mLifecycle;
    // Writers hold it shared; closing the socket holds it exclusively, so no
    // write ever reaches a descriptor number that was closed and reused.
    std::shared_mutex mSocketUse;
    // Wakes the receive loop's select when disconnect clears the flag.
    int mWakeFd = -1;
};

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation

#endif  // EMD_SERVICE_NFC_NFC_CLIENT_H
