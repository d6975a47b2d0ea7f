// On the device the HCI trace is turned on by a vendor property and written
// in a directory of its own under /data/vendor/ (emd_service.rc makes it).
#include <cutils/properties.h>

#include <cstring>

#include "BtSnoop.h"

namespace bt_engine::snoop {

constexpr char kEnableProperty[] = "persist.vendor.em.bt.snoop";
constexpr char kDevicePath[] = "/data/vendor/em_bt/em_btsnoop_hci.log";

std::string configuredPath() {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(kEnableProperty, value, "0");
    return strcmp(value, "1") == 0 ? kDevicePath : "";
}

}  // namespace bt_engine::snoop
