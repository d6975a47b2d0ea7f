// Device-build check only: hidl-gen's headers include the fast message queue
// descriptors; the engineer-mode package uses none.
#ifndef EMD_DEVICE_CHECK_MQ_DESCRIPTOR_H
#define EMD_DEVICE_CHECK_MQ_DESCRIPTOR_H

#include <hidl/HidlSupport.h>

#endif  // EMD_DEVICE_CHECK_MQ_DESCRIPTOR_H
