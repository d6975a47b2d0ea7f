// Whole-file access to the GNSS configuration file, as raw bytes.
#ifndef EMD_SERVICE_CONFIG_FILES_MNL_CONFIG_FILE_H
#define EMD_SERVICE_CONFIG_FILES_MNL_CONFIG_FILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "FileReplacement.h"

namespace emd::config_files {

// Selector value that picks the read-only vendor copy; any other picks the data copy.
constexpr int32_t kVendorCopySelector = 1;
constexpr char kVendorMnlConfig[] = "vendor/etc/MNL_Config.xml";
constexpr char kDataMnlConfig[] = "/data/vendor/gps/MNL_Config.xml";

// Gives the elements a vector grows by no value until they are written: a
// whole-file read then fills its buffer straight from the file, with no pass
// clearing megabytes that the read overwrites at once.
template <typename T>
class UnclearedAllocator : public std::allocator<T> {
  public:
    template <typename U>
    struct rebind {
        using other = UnclearedAllocator<U>;
    };
    UnclearedAllocator() = default;
    template <typename U>
    UnclearedAllocator(const UnclearedAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor)

    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

// The bytes of a file as read.
using FileBytes = std::vector<uint8_t, UnclearedAllocator<uint8_t>>;

// The bytes of the copy that selector's first element picks; empty when the
// selector is empty or the file cannot be read.
FileBytes readMnlConfig(const std::vector<int32_t>& selector);

// Replaces the data copy with content, unseen by its readers where a new file
// can take its place (replaceFile). False, with the step logged, when any
// step fails.
bool writeMnlConfig(const uint8_t* content, size_t size);

}  // namespace emd::config_files

#endif  // EMD_SERVICE_CONFIG_FILES_MNL_CONFIG_FILE_H
