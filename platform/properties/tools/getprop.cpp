// getprop [NAME [DEFAULT]]: prints one property's value (DEFAULT, or an empty
// line, when it is unset or empty), or every property as "[name]: [value]".
#include <cstdio>
#include <cstring>
#include <string>

#include <emd_host/property_store.h>

namespace {

constexpr char kUsage[] =
    "usage: getprop [NAME [DEFAULT]]\n"
    "\n"
    "Gets a system property, or lists them all.\n"
    "With NAME, prints its value, or DEFAULT (an empty line without one) when it is unset or empty.\n";

bool isHelp(const char* arg) { return strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && isHelp(argv[1])) {
        fputs(kUsage, stdout);
        return 0;
    }
    // A property name never starts with '-': anything else is an option getprop lacks.
    if (argc > 3 || (argc > 1 && argv[1][0] == '-')) {
        fputs(kUsage, stderr);
        return 1;
    }
    if (argc >= 2) {
        // As on Android, an empty value counts as unset: a property cannot be removed.
        const std::string value = emd::host::getProperty(argv[1]).value_or("");
        printf("%s\n", value.empty() && argc == 3 ? argv[2] : value.c_str());
        return 0;
    }
    for (const auto& [name, value] : emd::host::listProperties()) printf("[%s]: [%s]\n", name.c_str(), value.c_str());
    return 0;
}
