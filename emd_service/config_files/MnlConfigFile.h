// Whole-file access to the GNSS configuration file, as raw bytes.
#ifndef EMD_SERVICE_CONFIG_FILES_MNL_CONFIG_FILE_H
#define EMD_SERVICE_CONFIG_FILES_MNL_CONFIG_FILE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FileReplacement.h"

namespace emd::config_files {

// Selector value that picks the read-only vendor copy; any other picks the data copy.
constexpr int32_t kVendorCopySelector = 1;
constexpr char kVendorMnlConfig[] = "vendor/etc/MNL_Config.xml";
constexpr char kDataMnlConfig[] = "/data/vendor/gps/MNL_Config.xml";

// The bytes of the copy that selector's first element picks; empty when the
// selector is empty or the file cannot be read.
std::vector<uint8_t> readMnlConfig(const std::vector<int32_t>& selector);

// Replaces the data copy with content, unseen by its readers where a new file
// can take its place (replaceFile). False, with the step logged, when any
// step fails.
bool writeMnlConfig(const uint8_t* content, size_t size);

}  // namespace emd::config_files

#endif  // EMD_SERVICE_CONFIG_FILES_MNL_CONFIG_FILE_H
