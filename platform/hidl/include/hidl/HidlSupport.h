// Host stand-in for the HIDL runtime's data types (libhidlbase's HidlSupport.h).
#ifndef HIDL_HIDL_SUPPORT_H
#define HIDL_HIDL_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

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

}  // namespace hardware
}  // namespace android

#endif  // HIDL_HIDL_SUPPORT_H
