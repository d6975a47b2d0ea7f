/*
 * Returns the given path unchanged, as a string of the caller's own.
 */
#include "DevicePath.h"

namespace emd {

std::string devicePath(const std::string& path) { return path; }

}  // namespace emd
