// Host stand-in for the HIDL runtime's call results (libhidlbase's Status.h).
#ifndef HIDL_STATUS_H
#define HIDL_STATUS_H

#include <cstdint>
#include <string>
#include <utility>

namespace android {
namespace hardware {

// The transport outcome of one call.
class Status {
  public:
    enum Exception : int32_t {
        EX_NONE = 0,
        EX_ILLEGAL_ARGUMENT = -3,
        EX_ILLEGAL_STATE = -5,
        EX_TRANSACTION_FAILED = -129,
    };

    Status() = default;
    static Status ok() { return Status(); }
    static Status fromExceptionCode(int32_t exceptionCode, const std::string& message = {}) {
        return Status(exceptionCode, message);
    }

    bool isOk() const { return mException == EX_NONE; }
    int32_t exceptionCode() const { return mException; }
    const std::string& exceptionMessage() const { return mMessage; }
    std::string description() const;

  private:
    Status(int32_t exception, std::string message) : mException(exception), mMessage(std::move(message)) {}

    int32_t mException = EX_NONE;
    std::string mMessage;
};

namespace details {

// Shared part of Return<T>: a failed status must be looked at before the
// Return goes away, as on the device (an unchecked failure aborts).
class return_status {
  public:
    return_status() = default;
    explicit return_status(Status status) : mStatus(std::move(status)) {}
    return_status(return_status&& other) noexcept;
    return_status& operator=(return_status&& other) noexcept;
    return_status(const return_status&) = delete;
    return_status& operator=(const return_status&) = delete;
    ~return_status();

    bool isOk() const {
        mCheckedStatus = true;
        return mStatus.isOk();
    }
    bool isDeadObject() const {
        mCheckedStatus = true;
        return mStatus.exceptionCode() == Status::EX_TRANSACTION_FAILED;
    }
    std::string description() const {
        mCheckedStatus = true;
        return mStatus.description();
    }

  protected:
    void assertOk() const;

  private:
    Status mStatus;
    mutable bool mCheckedStatus = false;
};

}  // namespace details

template <typename T>
class Return : public details::return_status {
  public:
    Return(T value) : details::return_status(), mValue(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Return(const Status& status) : details::return_status(status), mValue() {}  // NOLINT(google-explicit-constructor)
    Return(Return&&) noexcept = default;
    Return& operator=(Return&&) noexcept = default;

    // The value; a failed call aborts here, as on the device.
    operator T() const {  // NOLINT(google-explicit-constructor)
        assertOk();
        return mValue;
    }
    T withDefault(T defaultValue) const { return isOk() ? mValue : defaultValue; }

  private:
    T mValue;
};

template <>
class Return<void> : public details::return_status {
  public:
    Return() : details::return_status() {}
    Return(const Status& status) : details::return_status(status) {}  // NOLINT(google-explicit-constructor)
    Return(Return&&) noexcept = default;
    Return& operator=(Return&&) noexcept = default;
};

inline Return<void> Void() { return Return<void>(); }

}  // namespace hardware
}  // namespace android

#endif  // HIDL_STATUS_H
