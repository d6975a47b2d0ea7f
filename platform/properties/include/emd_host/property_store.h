// The host property store behind property_set/property_get (host builds only).
//
// Each property is one file under $EMD_ROOT/dev/__properties__, replaced
// atomically on every write, so every process sees whole values. The store
// applies the device's rules: a name is non-empty, made of letters, digits
// and "_-.:@", and neither starts nor ends with '.' nor holds "..";
// a value is at most 91 bytes except for ro.* properties, which are set once
// and may be longer, up to kReadOnlyValueMax; a new property is refused once
// the property area of its context cannot hold it.
#ifndef EMD_HOST_PROPERTY_STORE_H
#define EMD_HOST_PROPERTY_STORE_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emd::host {

constexpr size_t kPropertyValueMax = 91;
// Every property lives in the property area of its context (the SELinux
// context property_contexts gives its name), a 128 KiB mapping (bionic's
// PA_SIZE, system_properties/prop_area.cpp) that also holds the area's
// header, its name trie and every other property of the context, long ro.*
// values included. No value as long as the area itself (with its NUL) fits;
// and, as on the device, a new property is refused once its context's area
// cannot hold it (see propertyAreaBytes).
constexpr size_t kPropertyAreaSize = 128 * 1024;
constexpr size_t kReadOnlyValueMax = kPropertyAreaSize - 1;
// The context of the names property_contexts does not list.
constexpr char kDefaultPropertyContext[] = "u:object_r:default_prop:s0";

// The context a property's name belongs to: an exact entry of the product's
// property_contexts, else its longest prefix entry, else the default.
std::string propertyContext(const std::string& name);

// The bytes a property area that holds these properties (name, value length)
// has used, laid out as bionic lays it out: the area's header and the trie's
// root, a trie node per name component, a record per property and the
// value of a long one beside it.
size_t propertyAreaBytes(const std::vector<std::pair<std::string, size_t>>& properties);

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
