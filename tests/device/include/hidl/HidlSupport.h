// Device-build check only: the host runtime's data types plus the two things
// the device runtime's HidlSupport.h also provides and hidl-gen's headers use
// (android::status_t and the interface type tag).
#ifndef EMD_DEVICE_CHECK_HIDL_SUPPORT_H
#define EMD_DEVICE_CHECK_HIDL_SUPPORT_H

#include_next <hidl/HidlSupport.h>

#include <utils/Errors.h>

namespace android::hardware::details {
struct i_tag {};
}  // namespace android::hardware::details

#endif  // EMD_DEVICE_CHECK_HIDL_SUPPORT_H
