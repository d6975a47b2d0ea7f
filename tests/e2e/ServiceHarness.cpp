#include "ServiceHarness.h"

#include <csignal>
#include <stdexcept>


namespace emd::test {

ServiceHarness::ServiceHarness(const std::map<std::string, std::string>& extraEnv) : mExtraEnv(extraEnv) {
    mBus = std::make_unique<PrivateBus>(mRoot.path());
    startService();
}

void ServiceHarness::restartService() {
    mService->stop(SIGKILL);
    startService();
}

void ServiceHarness::startService() {
    writeFile(mRoot.path() + "/emd_service.log", "");
    mService = std::make_unique<BackgroundProcess>(std::vector<std::string>{binDir() + "/emd_service"}, environment(),
                                                   mRoot.path(), mRoot.path() + "/emd_service.log");
    // Registration has ended, one way or the other, once the constructor is done.
    if (!waitUntil([&]() { return serviceLog().find("EmHidlService Done!") != std::string::npos; }) ||
        serviceLog().find("successful status=[0]") == std::string::npos) {
        throw std::runtime_error("emd_service did not register; log:\n" + serviceLog());
    }
}

ServiceHarness::~ServiceHarness() {
    mService->stop(SIGKILL);
    mBus->kill();
}

std::map<std::string, std::string> ServiceHarness::environment() const {
    std::map<std::string, std::string> env = mExtraEnv;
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
