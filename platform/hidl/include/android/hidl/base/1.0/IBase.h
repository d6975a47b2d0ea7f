// Host stand-in for the HIDL base interface android.hidl.base@1.0::IBase:
// what a client of the host transport can reach of it.
#ifndef ANDROID_HIDL_BASE_V1_0_IBASE_H
#define ANDROID_HIDL_BASE_V1_0_IBASE_H

#include <functional>

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

struct IBase : virtual public ::android::RefBase {
    static const char* descriptor;

    virtual bool isRemote() const { return false; }

    using interfaceChain_cb = std::function<void(const ::android::hardware::hidl_vec<::android::hardware::hidl_string>&)>;
    virtual ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb);

    using interfaceDescriptor_cb = std::function<void(const ::android::hardware::hidl_string&)>;
    virtual ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb);

    // Writes diagnostics to the handle's first descriptor, for the duration
    // of the call only; options may be empty. A local object writes nothing
    // unless it overrides this (the one base method an interface may).
    virtual ::android::hardware::Return<void> debug(const ::android::hardware::hidl_handle& fd,
                                                    const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options);

    // A proxy asks its peer; a local object answers at once.
    virtual ::android::hardware::Return<void> ping();

    virtual ~IBase() {}

  protected:
    // The transport withdraws the object from the bus when its last strong reference goes.
    void onLastStrongRef(const void* id) override;
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android

#endif  // ANDROID_HIDL_BASE_V1_0_IBASE_H
