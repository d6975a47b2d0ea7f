// getprop [NAME]: prints one property's value, or every property as "[name]: [value]".
#include <cstdio>

#include <emd_host/property_store.h>

int main(int argc, char** argv) {
    if (argc > 2) {
        fprintf(stderr, "usage: getprop [NAME]\n");
        return 1;
    }
    if (argc == 2) {
        printf("%s\n", emd::host::getProperty(argv[1]).value_or("").c_str());
        return 0;
    }
    for (const auto& [name, value] : emd::host::listProperties()) printf("[%s]: [%s]\n", name.c_str(), value.c_str());
    return 0;
}
