// Test doubles around the NFC stack's socket client, shared by the client's
// own tests and the service's NFC operation tests: a recording IEmNfcResponse
// and the NFC stack simulator served on a thread at the client's socket path.
#ifndef EMD_SERVICE_NFC_TEST_NFC_TEST_DOUBLES_H
#define EMD_SERVICE_NFC_TEST_NFC_TEST_DOUBLES_H

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <emd_base/DevicePath.h>
#include "NfcClient.h"
#include "NfcStackSim.h"

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation::test {

// The client's IEmNfcResponse: records every delivery; may play a dead client.
class FakeResponse : public IEmNfcResponse {
  public:
    explicit FakeResponse(bool reachable = true) : mReachable(reachable) {}
    ::android::hardware::Return<void> deliverNfcResponse(const ::android::hardware::hidl_vec<uint8_t>& response) override {
        std::lock_guard<std::mutex> guard(mLock);
        mChunks.emplace_back(response.begin(), response.end());
        if (!mReachable) return ::android::hardware::Status::fromExceptionCode(::android::hardware::Status::EX_TRANSACTION_FAILED, "client is gone");
        return ::android::hardware::Void();
    }
    std::vector<std::vector<uint8_t>> chunks() {
        std::lock_guard<std::mutex> guard(mLock);
        return mChunks;
    }

  private:
    bool mReachable;
    std::mutex mLock;
    std::vector<std::vector<uint8_t>> mChunks;
};

// An NFC stack simulator served on its own thread.
class SimThread {
  public:
    explicit SimThread(emd::tools::SimOptions options)
        : mSim(::emd::devicePath(NfcClient::kSocketPath), std::move(options)) {
        EXPECT_TRUE(mSim.listen());
        mThread = std::thread([this]() { mSim.serve(); });
    }
    ~SimThread() {
        mSim.stop();
        mThread.join();
    }
    emd::tools::NfcStackSim& sim() { return mSim; }

  private:
    emd::tools::NfcStackSim mSim;
    std::thread mThread;
};

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation::test

#endif  // EMD_SERVICE_NFC_TEST_NFC_TEST_DOUBLES_H
