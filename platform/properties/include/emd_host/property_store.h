// The host property store behind property_set/property_get (host builds only).
//
// Each property is one file under $EMD_ROOT/dev/__properties__, replaced
// atomically on every write, so every process sees whole values. The store
// applies the device's rules: a name is non-empty, made of letters, digits
// and "_-.:@", and neither starts nor ends with '.' nor holds "..";
// a value is at most 91 bytes except for ro.* properties, which are set once
// and may be longer, up to kReadOnlyValueMax.
#ifndef EMD_HOST_PROPERTY_STORE_H
#define EMD_HOST_PROPERTY_STORE_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emd::host {

constexpr size_t kPropertyValueMax = 91;
// A long ro.* value is kept inside the property area of its context, a
// 128 KiB mapping (bionic's PA_SIZE) that also holds the area's header, the
// name trie and the other properties: no value as long as the area itself
// (with its NUL) fits, so the store refuses those. (The device refuses
// somewhat shorter values too, once the area is partly used.)
constexpr size_t kPropertyAreaSize = 128 * 1024;
constexpr size_t kReadOnlyValueMax = kPropertyAreaSize - 1;

// The directory of the store.
std::string propertyDirectory();

// Why a name is refused, or empty when it is acceptable.
std::string checkPropertyName(const std::string& name);

// Sets a property; on refusal returns false and says why in *why.
bool setProperty(const std::string& name, const std::string& value, std::string* why);

// The value, or nothing when the property is unset.
std::optional<std::string> getProperty(const std::string& name);

// Every property, sorted by name.
std::vector<std::pair<std::string, std::string>> listProperties();

}  // namespace emd::host

#endif  // EMD_HOST_PROPERTY_STORE_H
