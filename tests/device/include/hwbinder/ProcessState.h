// Stand-in for the device runtime's hwbinder process state (exported by
// libhidlbase), which the host runtime does not have: what the vendor
// programs call of it.
#ifndef EMD_DEVICE_CHECK_HWBINDER_PROCESS_STATE_H
#define EMD_DEVICE_CHECK_HWBINDER_PROCESS_STATE_H

#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

namespace android {
namespace hardware {

class ProcessState : public virtual RefBase {
  public:
    static sp<ProcessState> self();
    void startThreadPool();
};

}  // namespace hardware
}  // namespace android

#endif  // EMD_DEVICE_CHECK_HWBINDER_PROCESS_STATE_H
