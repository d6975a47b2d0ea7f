// Device-build check only: the limits from bionic's system_properties.h that
// libcutils' properties.h builds on.
#ifndef EMD_DEVICE_CHECK_SYSTEM_PROPERTIES_H
#define EMD_DEVICE_CHECK_SYSTEM_PROPERTIES_H

#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92

#endif  // EMD_DEVICE_CHECK_SYSTEM_PROPERTIES_H
