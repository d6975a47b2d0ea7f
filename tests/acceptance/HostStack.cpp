// Runs a program against the host stack that stands in for a flashed handset:
// a private bus with emd_service on it, BlueZ's controller emulator as the
// Bluetooth controller, the NFC stack simulator, and the device files the
// service works on, all under a fresh EMD_ROOT. The program inherits the
// stack's environment and this process's output; its exit status is this
// process's.
//
// Usage: emd_acceptance_host_stack PROGRAM [ARG...]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BtVirt.h"
#include "ServiceHarness.h"
#include "TestSupport.h"

namespace emd::test {
namespace {

// The controller the service's Bluetooth engine talks to: dual mode, as a handset's.
constexpr char kController[] = "bredrle";
constexpr char kNfcReady[] = "serving";
constexpr size_t kModemFileSize = 512;

// The files a handset's integration leaves for the service: the GNSS data
// file and a modem configuration directory with entries of every kind.
void seedDeviceFiles(const std::string& root) {
    std::filesystem::create_directories(root + "/data/vendor/gps");
    writeFile(root + "/data/vendor/gps/MNL_Config.xml",
              "<mnl_config>\n  <nmea_output>1</nmea_output>\n</mnl_config>\n");
    const std::string modem = root + "/mnt/vendor/mdota";
    std::filesystem::create_directories(modem + "/op01");
    std::filesystem::create_directories(modem + "/.cache");
    writeFile(modem + "/md1.bin", std::string(kModemFileSize, '\x5a'));
    writeFile(modem + "/general.mcfota", "mcf");
    writeFile(modem + "/readme.txt", "not listed");
}

// Runs argv with this process's environment and output; its exit status.
int runProgram(char** argv) {
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[0], argv);
        perror(argv[0]);
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return 1;
    if (WIFSIGNALED(status)) fprintf(stderr, "%s ended by signal %d\n", argv[0], WTERMSIG(status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int runAgainstHostStack(char** argv) {
    BtVirt controller;
    ServiceHarness service({{"EMD_BT_TRANSPORT", controller.transport(kController)}});
    seedDeviceFiles(service.root());
    const std::string nfcLog = service.root() + "/nfc_stack_sim.log";
    BackgroundProcess nfcStack({binDir() + "/nfc_stack_sim"}, service.environment(), "", nfcLog);
    if (!waitUntil([&]() { return readFile(nfcLog).find(kNfcReady) != std::string::npos; })) {
        fprintf(stderr, "nfc_stack_sim did not start:\n%s", readFile(nfcLog).c_str());
        return 1;
    }
    for (const auto& [name, value] : service.environment()) setenv(name.c_str(), value.c_str(), 1);
    // The host stack has a controller of its own: the Bluetooth checks run.
    setenv("EMD_ACCEPTANCE_BLUETOOTH", "1", 1);
    const int status = runProgram(argv);
    if (status != 0) fprintf(stderr, "emd_service's log:\n%s", service.serviceLog().c_str());
    return status;
}

}  // namespace
}  // namespace emd::test

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    try {
        return emd::test::runAgainstHostStack(argv + 1);
    } catch (const std::exception& error) {
        fprintf(stderr, "the host stack did not start: %s\n", error.what());
        return 1;
    }
}
