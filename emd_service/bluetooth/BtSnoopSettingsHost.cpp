// On the host the engine's HCI trace goes where EMD_BT_SNOOP names; off when
// unset. The device's twin, BtSnoopSettings.cpp, reads a vendor property.
#include <cstdlib>

#include "BtSnoop.h"

namespace bt_engine::snoop {

std::string configuredPath() {
    const char* path = getenv("EMD_BT_SNOOP");
    return path != nullptr ? path : "";
}

}  // namespace bt_engine::snoop
