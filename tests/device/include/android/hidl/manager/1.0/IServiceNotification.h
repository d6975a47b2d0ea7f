// Device-build check only: hidl-gen's headers name the service manager's
// notification interface in registerForNotifications; the service never calls it.
#ifndef EMD_DEVICE_CHECK_ISERVICE_NOTIFICATION_H
#define EMD_DEVICE_CHECK_ISERVICE_NOTIFICATION_H

namespace android::hidl::manager::V1_0 {
struct IServiceNotification;
}  // namespace android::hidl::manager::V1_0

#endif  // EMD_DEVICE_CHECK_ISERVICE_NOTIFICATION_H
