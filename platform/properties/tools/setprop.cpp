// setprop NAME VALUE: sets one property; exit 1 with the reason when refused.
#include <cstdio>
#include <cstring>
#include <string>

#include <emd_host/property_store.h>

namespace {

constexpr char kUsage[] =
    "usage: setprop NAME VALUE\n"
    "\n"
    "Sets a system property.\n";

}  // namespace

int main(int argc, char** argv) {
    // Help is recognised only as the sole argument; followed by a second word, "-h" is passed on
    // as a property name.
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    // An empty VALUE still counts as an argument, so setprop NAME "" gets past this check and sets
    // an empty value.
    if (argc != 3) {
        fputs(kUsage, stderr);
        return 1;
    }
    std::string why;
    if (!emd::host::setProperty(argv[1], argv[2], &why)) {
        fprintf(stderr, "setprop: failed to set property '%s' to '%s': %s\n", argv[1], argv[2], why.c_str());
        return 1;
    }
    return 0;
}
