/*
 * Keeps properties in a map behind one mutex, with a separate log of write attempts. A write
 * passes through the log, then the refusal check, then the store, and last the test's hook. State
 * persists across tests until reset clears it.
 */
#include "FakeProperties.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <cutils/properties.h>

namespace emd::test::fake_properties {
namespace {

std::mutex gLock;
std::map<std::string, std::string> gValues;
std::set<std::string> gRefused;
std::vector<std::pair<std::string, std::string>> gWrites;
std::function<void(const std::string&, const std::string&)> gHook;

}  // namespace

void reset() {
    std::lock_guard<std::mutex> guard(gLock);
    gValues.clear();
    gRefused.clear();
    gWrites.clear();
    gHook = nullptr;
}

void onWrite(std::function<void(const std::string& name, const std::string& value)> hook) {
    std::lock_guard<std::mutex> guard(gLock);
    gHook = std::move(hook);
}

void refuse(const std::string& name) {
    std::lock_guard<std::mutex> guard(gLock);
    gRefused.insert(name);
}

std::vector<std::pair<std::string, std::string>> writes() {
    std::lock_guard<std::mutex> guard(gLock);
    return gWrites;
}

std::optional<std::string> get(const std::string& name) {
    std::lock_guard<std::mutex> guard(gLock);
    auto it = gValues.find(name);
    if (it == gValues.end()) return std::nullopt;
    return it->second;
}

}  // namespace emd::test::fake_properties

using namespace emd::test::fake_properties;

// Returns 0 when the value is stored and -1 when the name is refused, in which case an earlier
// value stays in place. The hook runs in both cases.
extern "C" int property_set(const char* key, const char* value) {
    std::function<void(const std::string&, const std::string&)> hook;
    int result = 0;
    {
        std::lock_guard<std::mutex> guard(gLock);
        gWrites.emplace_back(key, value);
        // Copied under the lock so that the call below stays valid even if the hook is replaced or
        // removed meanwhile.
        hook = gHook;
        if (gRefused.count(key) != 0) {
            result = -1;
        } else {
            gValues[key] = value;
        }
    }
    if (hook) hook(key, value);  // outside the lock: the hook may look at the store
    return result;
}

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    std::lock_guard<std::mutex> guard(gLock);
    auto it = gValues.find(key);
    // The default applies only to a name that is absent; a stored empty value is returned as
    // empty. A null default reads as empty text.
    std::string text = it != gValues.end() ? it->second : (default_value != nullptr ? default_value : "");
    // Leaves room for the terminating NUL, so at most PROPERTY_VALUE_MAX bytes reach the caller's
    // buffer. The returned length is that of the shortened text.
    text.resize(std::min<size_t>(text.size(), PROPERTY_VALUE_MAX - 1));
    memcpy(value, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}
