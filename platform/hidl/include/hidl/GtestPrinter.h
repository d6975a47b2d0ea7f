// Names the cases of a test suite parameterised by instance name, as the
// device runtime's header of the same name does: "<index>_<instance>", every
// character that may not appear in a test name replaced by '_'.
#ifndef HIDL_GTEST_PRINTER_H
#define HIDL_GTEST_PRINTER_H

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace android {
namespace hardware {

static inline std::string PrintInstanceNameToString(const testing::TestParamInfo<std::string>& info) {
    // The index keeps the names unique when two instances differ only in replaced characters.
    std::string name = std::to_string(info.index) + "/" + info.param;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

}  // namespace hardware
}  // namespace android

#endif  // HIDL_GTEST_PRINTER_H
