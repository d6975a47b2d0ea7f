#include <cstdio>
#include <string>
#include <vector>

#include <hidl/HostTransport.h>

#include "emdctl.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int status = emdctl::run(args, stdin, stdout, stderr);
    ::android::hardware::host::shutdownTransport();
    return status;
}
