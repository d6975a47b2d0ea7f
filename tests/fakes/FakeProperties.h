// In-memory stand-in for property_set/property_get, linked into unit tests
// in place of the property store: records every write in order and refuses
// the names a test chooses.
#ifndef TESTS_FAKES_FAKE_PROPERTIES_H
#define TESTS_FAKES_FAKE_PROPERTIES_H

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emd::test::fake_properties {

void reset();
// Writes to name are refused from now on.
void refuse(const std::string& name);
// Every write attempted (refused ones included), in order.
std::vector<std::pair<std::string, std::string>> writes();
std::optional<std::string> get(const std::string& name);
// Runs hook on the writing thread after each write is recorded (none: no hook);
// reset() removes it.
void onWrite(std::function<void(const std::string& name, const std::string& value)> hook);

}  // namespace emd::test::fake_properties

#endif  // TESTS_FAKES_FAKE_PROPERTIES_H
