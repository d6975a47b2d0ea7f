/*
 * Default answers of the root interface, given through the callback before the method returns, and
 * the hook that drops an object from the transport when its last strong reference goes.
 */
#include <android/hidl/base/1.0/IBase.h>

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

// The one-entry list is a temporary: a callback that needs it after returning must copy it.
Return<void> IBase::interfaceChain(interfaceChain_cb _hidl_cb) {
    _hidl_cb({descriptor});
    return Void();
}

Return<void> IBase::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    _hidl_cb(descriptor);
    return Void();
}

Return<void> IBase::debug(const hidl_handle& /*fd*/, const hidl_vec<hidl_string>& /*options*/) { return Void(); }

Return<void> IBase::ping() { return Void(); }

// Passes a bare pointer, since the strong count is already zero; with no shared connection open,
// forgetExported does nothing rather than connect.
void IBase::onLastStrongRef(const void* /*id*/) { ::android::hardware::details::forgetExported(this); }

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
