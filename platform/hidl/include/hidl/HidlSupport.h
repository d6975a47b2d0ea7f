// Host stand-in for the HIDL runtime's data types (libhidlbase's HidlSupport.h).
#ifndef HIDL_HIDL_SUPPORT_H
#define HIDL_HIDL_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <cutils/native_handle.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

namespace android {
namespace hidl::base::V1_0 {
struct IBase;
}  // namespace hidl::base::V1_0

namespace hardware {

// A string as HIDL carries it: bytes with a length, never null.
class hidl_string {
  public:
    hidl_string() = default;
    hidl_string(const char* text) : mBuffer(text != nullptr ? text : "") {}  // NOLINT(google-explicit-constructor)
    hidl_string(const char* text, size_t length) : mBuffer(text != nullptr ? std::string(text, length) : std::string()) {}
    hidl_string(const std::string& text) : mBuffer(text) {}  // NOLINT(google-explicit-constructor)

    const char* c_str() const { return mBuffer.c_str(); }
    size_t size() const { return mBuffer.size(); }
    bool empty() const { return mBuffer.empty(); }
    operator std::string() const { return mBuffer; }  // NOLINT(google-explicit-constructor)

    bool operator==(const hidl_string& other) const { return mBuffer == other.mBuffer; }
    bool operator!=(const hidl_string& other) const { return mBuffer != other.mBuffer; }
    bool operator==(const char* other) const { return other != nullptr && mBuffer == other; }

  private:
    std::string mBuffer;
};

// A vector as HIDL carries it. data() is null for an empty vector.
template <typename T>
class hidl_vec {
  public:
    using value_type = T;
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    hidl_vec() = default;
    explicit hidl_vec(size_t size) : mBuffer(size) {}
    hidl_vec(std::initializer_list<T> list) : mBuffer(list) {}
    hidl_vec(const std::vector<T>& other) : mBuffer(other) {}  // NOLINT(google-explicit-constructor)
    hidl_vec(std::vector<T>&& other) : mBuffer(std::move(other)) {}  // NOLINT(google-explicit-constructor)
    template <typename InputIterator>
    hidl_vec(InputIterator first, InputIterator last) : mBuffer(first, last) {}

    // Copies the elements; this stand-in never shares a caller's buffer.
    void setToExternal(T* data, size_t size, bool /*shouldOwn*/ = false) {
        mBuffer.assign(data, data + size);
    }

    T* data() { return mBuffer.empty() ? nullptr : mBuffer.data(); }
    const T* data() const { return mBuffer.empty() ? nullptr : mBuffer.data(); }
    size_t size() const { return mBuffer.size(); }
    void resize(size_t size) { mBuffer.resize(size); }

    T& operator[](size_t index) { return mBuffer[index]; }
    const T& operator[](size_t index) const { return mBuffer[index]; }

    iterator begin() { return mBuffer.begin(); }
    iterator end() { return mBuffer.end(); }
    const_iterator begin() const { return mBuffer.begin(); }
    const_iterator end() const { return mBuffer.end(); }

    operator std::vector<T>() const { return mBuffer; }  // NOLINT(google-explicit-constructor)

    bool operator==(const hidl_vec& other) const { return mBuffer == other.mBuffer; }
    bool operator!=(const hidl_vec& other) const { return mBuffer != other.mBuffer; }

  private:
    std::vector<T> mBuffer;
};

// A native handle as HIDL carries it, with libhidl's ownership rules: a
// handle given by pointer is borrowed (setTo(handle, true) makes it owned);
// a copy clones the handle (its descriptors duplicated) and owns the clone;
// a move keeps whatever the source had. An owned handle is closed and
// deleted with its holder.
class hidl_handle {
  public:
    hidl_handle() = default;
    ~hidl_handle() { freeHandle(); }
    hidl_handle(const native_handle_t* handle) : mHandle(handle) {}  // NOLINT(google-explicit-constructor)
    hidl_handle(const hidl_handle& other) { *this = other; }
    hidl_handle(hidl_handle&& other) noexcept { *this = std::move(other); }

    hidl_handle& operator=(const hidl_handle& other) {
        if (this == &other) return *this;
        freeHandle();
        if (other.mHandle != nullptr) {
            mHandle = native_handle_clone(other.mHandle);
            mOwnsHandle = mHandle != nullptr;
        }
        return *this;
    }
    hidl_handle& operator=(const native_handle_t* handle) {
        freeHandle();
        mHandle = handle;
        return *this;
    }
    hidl_handle& operator=(hidl_handle&& other) noexcept {
        if (this == &other) return *this;
        freeHandle();
        mHandle = other.mHandle;
        mOwnsHandle = other.mOwnsHandle;
        other.mHandle = nullptr;
        other.mOwnsHandle = false;
        return *this;
    }

    void setTo(native_handle_t* handle, bool shouldOwn = false) {
        freeHandle();
        mHandle = handle;
        mOwnsHandle = shouldOwn;
    }

    const native_handle_t* operator->() const { return mHandle; }
    operator const native_handle_t*() const { return mHandle; }  // NOLINT(google-explicit-constructor)
    const native_handle_t* getNativeHandle() const { return mHandle; }

  private:
    void freeHandle() {
        if (mOwnsHandle && mHandle != nullptr) {
            native_handle_t* owned = const_cast<native_handle_t*>(mHandle);
            native_handle_close(owned);
            native_handle_delete(owned);
        }
        mHandle = nullptr;
        mOwnsHandle = false;
    }

    const native_handle_t* mHandle = nullptr;
    bool mOwnsHandle = false;
};

}  // namespace hardware
}  // namespace android

#endif  // HIDL_HIDL_SUPPORT_H
