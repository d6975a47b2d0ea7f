/*
 * Starts emd_service under a temporary root and holds the constructor back until the log shows a
 * successful registration. Every harness of the process uses one bus but has its own root, log and
 * service process. The service, a second instance and emdctl all get their variables from
 * environment(), which is how they find the same bus and files.
 */
#include "ServiceHarness.h"

#include <csignal>
#include <cstdlib>
#include <stdexcept>


namespace emd::test {
namespace {

// The bus of this test process, stopped when the process exits.
PrivateBus* sharedBus() {
    static TempDir* directory = new TempDir();
    static PrivateBus* bus = [] {
        auto* created = new PrivateBus(directory->path());
        // The bus is deleted before the directory it was started in.
        std::atexit([] {
            delete bus;
            delete directory;
        });
        return created;
    }();
    return bus;
}

}  // namespace

ServiceHarness::ServiceHarness(const std::map<std::string, std::string>& extraEnv) : mExtraEnv(extraEnv) {
    mBus = sharedBus();
    startService();
}

void ServiceHarness::restartService() {
    mService->stop(SIGKILL);
    startService();
}

void ServiceHarness::startService() {
    // Emptied before the start: after a restart, the old log's lines would end the wait below
    // before the new process has registered.
    writeFile(mRoot.path() + "/emd_service.log", "");
    mService = std::make_unique<BackgroundProcess>(std::vector<std::string>{binDir() + "/emd_service"}, environment(),
                                                   mRoot.path(), mRoot.path() + "/emd_service.log");
    // Registration has ended, one way or the other, once the constructor is done.
    if (!waitUntil([&]() { return serviceLog().find("EmHidlService Done!") != std::string::npos; }) ||
        serviceLog().find("successful status=[0]") == std::string::npos) {
        throw std::runtime_error("emd_service did not register; log:\n" + serviceLog());
    }
}

// Stops the service but not the bus, which the next harness needs.
ServiceHarness::~ServiceHarness() { mService->stop(SIGKILL); }

std::map<std::string, std::string> ServiceHarness::environment() const {
    std::map<std::string, std::string> env = mExtraEnv;
    // Set after the copy, so extraEnv cannot override the root or the bus address.
    env["EMD_ROOT"] = mRoot.path();
    env["DBUS_SESSION_BUS_ADDRESS"] = mBus->address();
    return env;
}

std::string ServiceHarness::serviceLog() const { return readFile(mRoot.path() + "/emd_service.log"); }

std::unique_ptr<BackgroundProcess> ServiceHarness::startAnotherService(const std::string& logPath) const {
    return std::make_unique<BackgroundProcess>(std::vector<std::string>{binDir() + "/emd_service"}, environment(),
                                               mRoot.path(), logPath);
}

CommandResult ServiceHarness::emdctl(const std::vector<std::string>& args, const std::string& input) const {
    std::vector<std::string> argv{binDir() + "/emdctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, environment(), input);
}

}  // namespace emd::test
