// Runs a program against the host stack that stands in for a flashed handset:
// a private bus with emd_service on it, BlueZ's controller emulator as the
// Bluetooth controller, the NFC stack simulator, and the device files the
// service works on, all under a fresh EMD_ROOT. The program inherits the
// stack's environment and this process's output; its exit status is this
// process's, or 1 when it left a property or the GNSS data file changed.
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
#include <map>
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
constexpr char kPropertyStore[] = "/dev/__properties__";
constexpr char kGnssDataFile[] = "/data/vendor/gps/MNL_Config.xml";
constexpr char kAbsent[] = "(absent)";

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

// Properties as a handset may hold them: the three that one command sets
// each with a value of its own (the first unset), and the NFC bridge's
// switch at "0", as any connection leaves it.
void seedProperties(const std::string& root) {
    const std::string store = root + kPropertyStore;
    std::filesystem::create_directories(store);
    writeFile(store + "/vendor.bxv.omx.vdec.log", "0");
    writeFile(store + "/vendor.bxv.omx.vdec.perf.log", "2");
    writeFile(store + "/vendor.nfc.nfcstackp.enable", "0");
}

// What the checks may change on a handset and must put back: every property
// and the GNSS data file.
std::map<std::string, std::string> changeableState(const std::string& root) {
    std::map<std::string, std::string> state;
    for (const auto& entry : std::filesystem::directory_iterator(root + kPropertyStore)) {
        const std::string name = entry.path().filename();
        if (name[0] == '.') continue;  // the store's temporaries
        const std::string value = readFile(entry.path());
        if (!value.empty()) state["property " + name] = value;  // an empty value reads as an unset one
    }
    const std::string gnss = root + kGnssDataFile;
    state["file " + std::string(kGnssDataFile)] = std::filesystem::exists(gnss) ? readFile(gnss) : kAbsent;
    return state;
}

// Reports every difference; true when there is none.
bool reportChanges(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
    std::map<std::string, std::string> all = before;
    all.insert(after.begin(), after.end());
    bool same = true;
    for (const auto& entry : all) {
        const auto was = before.find(entry.first);
        const auto is = after.find(entry.first);
        const std::string old = was == before.end() ? "" : was->second;
        const std::string now = is == after.end() ? "" : is->second;
        if (old == now) continue;
        fprintf(stderr, "the checks left %s changed: \"%s\" before, \"%s\" after\n", entry.first.c_str(), old.c_str(),
                now.c_str());
        same = false;
    }
    return same;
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
    seedProperties(service.root());
    const std::string nfcLog = service.root() + "/nfc_stack_sim.log";
    BackgroundProcess nfcStack({binDir() + "/nfc_stack_sim"}, service.environment(), "", nfcLog);
    if (!waitUntil([&]() { return readFile(nfcLog).find(kNfcReady) != std::string::npos; })) {
        fprintf(stderr, "nfc_stack_sim did not start:\n%s", readFile(nfcLog).c_str());
        return 1;
    }
    for (const auto& [name, value] : service.environment()) setenv(name.c_str(), value.c_str(), 1);
    // The host stack has a controller of its own: the Bluetooth checks run.
    setenv("EMD_ACCEPTANCE_BLUETOOTH", "1", 1);
    const std::map<std::string, std::string> before = changeableState(service.root());
    int status = runProgram(argv);
    if (!reportChanges(before, changeableState(service.root())) && status == 0) status = 1;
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
