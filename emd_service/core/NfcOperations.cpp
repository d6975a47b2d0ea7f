// The NFC operations of the service: they drive the one NfcClient.
// Log and print texts are fixed, typos included; tests pin them.
#define LOG_TAG "em_hidl"

#include "EmHidlService.h"

#include <log/log.h>

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {

// Hands out a strong reference taken under mLock, so the caller can use the client after the lock
// is released and the object stays alive meanwhile. Null until isNfcSupport has created the
// client.
sp<NfcClient> EmHidlService::nfcClient() {
    std::lock_guard<std::mutex> guard(mLock);
    return mNfc;
}

Return<int32_t> EmHidlService::isNfcSupport() {
    return tracked(__func__, [&] {
        ALOGI("isNfcSupport true");
        std::lock_guard<std::mutex> guard(mLock);
        // Created on the first call and kept by later ones. The other operations here don't create
        // a client, so before this call they log an error and do nothing more.
        if (mNfc == nullptr) mNfc = new NfcClient(mNfcConnectPause);
        return int32_t{1};
    });
}

Return<void> EmHidlService::setNfcResponseFunction(const sp<IEmNfcResponse>& response) {
    ::emd::state::OperationScope scope(mState, __func__);
    // Declared outside the locked block on purpose: if the service held the last reference to the
    // old response, its destructor runs when this goes out of scope, after mLock is free.
    sp<IEmNfcResponse> previous;
    {
        std::lock_guard<std::mutex> guard(mLock);
        previous = mNfcResponse;
        mNfcResponse = response;
    }
    return ::android::hardware::Void();
}

Return<bool> EmHidlService::connect() {
    return tracked(__func__, [&] { return connectNfc(); });
}

bool EmHidlService::connectNfc() {
    sp<IEmNfcResponse> response;
    sp<NfcClient> nfc;
    {
        // Client and response are read under one lock so they belong together. The connect call
        // itself runs unlocked, so a slow connect doesn't hold up other users of mLock.
        std::lock_guard<std::mutex> guard(mLock);
        nfc = mNfc;
        response = mNfcResponse;
    }
    if (nfc == nullptr) {
        ALOGE("mNfc is NULL");
        return false;
    }
    return nfc->connect(response);
}

Return<void> EmHidlService::disconnect() {
    ::emd::state::OperationScope scope(mState, __func__);
    sp<NfcClient> nfc = nfcClient();
    if (nfc == nullptr) {
        ALOGE("mNfc is NULL");
    } else {
        nfc->disconnect();
    }
    return ::android::hardware::Void();
}

Return<void> EmHidlService::sendNfcRequest(int32_t ins, const hidl_vec<uint8_t>& detail) {
    ::emd::state::OperationScope scope(mState, __func__);
    sp<NfcClient> nfc;
    bool hasResponse = false;
    {
        std::lock_guard<std::mutex> guard(mLock);
        nfc = mNfc;
        hasResponse = mNfcResponse != nullptr;
    }
    // Stricter than connectNfc, which passes on a null response: a request is dropped unless a
    // response receiver is registered.
    if (nfc == nullptr || !hasResponse) {
        ALOGE("mNfc or mNfcResponse is NULL");
        return ::android::hardware::Void();
    }
    nfc->request(ins, detail.data(), static_cast<int32_t>(detail.size()));
    return ::android::hardware::Void();
}

}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation
