// setprop NAME VALUE: sets one property; exit 1 with the reason when refused.
#include <cstdio>
#include <string>

#include <emd_host/property_store.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: setprop NAME VALUE\n");
        return 1;
    }
    std::string why;
    if (!emd::host::setProperty(argv[1], argv[2], &why)) {
        fprintf(stderr, "setprop: failed to set property '%s' to '%s': %s\n", argv[1], argv[2], why.c_str());
        return 1;
    }
    return 0;
}
