/*
 * Renders a status as text and makes an unchecked HIDL failure fatal, with the duty to check
 * travelling along when a return_status is moved.
 */
#include <hidl/Status.h>

#include <log/log.h>

namespace android {
namespace hardware {

std::string Status::description() const {
    if (isOk()) return "No error";
    // Exception -3 with message "gone" gives "Status(-3): gone".
    std::string text = "Status(" + std::to_string(mException) + ")";
    if (!mMessage.empty()) text += ": " + mMessage;
    return text;
}

namespace details {

return_status::return_status(return_status&& other) noexcept
    : mStatus(std::move(other.mStatus)), mCheckedStatus(other.mCheckedStatus) {
    // The source's exception code may survive the move, so without this its destructor could abort
    // over a failure now owned here.
    other.mCheckedStatus = true;
}

return_status& return_status::operator=(return_status&& other) noexcept {
    if (this != &other) {
        // Runs before the overwrite, which would otherwise silently lose a failure held here.
        assertOk();
        mStatus = std::move(other.mStatus);
        mCheckedStatus = other.mCheckedStatus;
        other.mCheckedStatus = true;
    }
    return *this;
}

return_status::~return_status() {
    if (!mCheckedStatus && !mStatus.isOk()) {
        LOG_ALWAYS_FATAL("Failed HIDL return status not checked: %s", mStatus.description().c_str());
    }
}

void return_status::assertOk() const {
    if (!isOk()) {
        LOG_ALWAYS_FATAL("Attempted to retrieve value from failed HIDL call: %s", mStatus.description().c_str());
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android
