/*
 * Passes the arguments after the program name to one emdctl run and keeps its status until the
 * transport is stopped.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "EmdctlPlatform.h"
#include "emdctl.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    emdctl::startTransport();
    const int status = emdctl::run(args, stdin, stdout, stderr);
    emdctl::stopTransport();
    return status;
}
