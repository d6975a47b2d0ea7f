#include <android/hidl/base/1.0/IBase.h>

#include <unistd.h>

#include <hidl/DBusTransport.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;

const char* IBase::descriptor("android.hidl.base@1.0::IBase");

Return<void> IBase::interfaceChain(interfaceChain_cb _hidl_cb) {
    _hidl_cb({descriptor});
    return Void();
}

Return<void> IBase::debug(const hidl_handle& /*fd*/, const hidl_vec<hidl_string>& /*options*/) { return Void(); }

Return<void> IBase::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    _hidl_cb(descriptor);
    return Void();
}

// The host transport carries no hashes: the chain is reported empty.
Return<void> IBase::getHashChain(getHashChain_cb _hidl_cb) {
    _hidl_cb({});
    return Void();
}

Return<void> IBase::setHALInstrumentation() { return Void(); }

// A local object never dies before its holders; remote death is not tracked on the host.
Return<bool> IBase::linkToDeath(const sp<::android::hardware::hidl_death_recipient>& /*recipient*/, uint64_t /*cookie*/) {
    return !isRemote();
}

Return<void> IBase::ping() { return Void(); }

Return<void> IBase::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    DebugInfo info;
    info.pid = getpid();
    info.ptr = 0;
    info.arch = sizeof(void*) == 8 ? DebugInfo::Architecture::IS_64BIT : DebugInfo::Architecture::IS_32BIT;
    _hidl_cb(info);
    return Void();
}

Return<void> IBase::notifySyspropsChanged() { return Void(); }

Return<bool> IBase::unlinkToDeath(const sp<::android::hardware::hidl_death_recipient>& /*recipient*/) {
    return !isRemote();
}

void IBase::onLastStrongRef(const void* /*id*/) { ::android::hardware::details::forgetExported(this); }

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
