// Runs the real emd_service on a private bus under a temporary EMD_ROOT.
#ifndef TESTS_E2E_SERVICE_HARNESS_H
#define TESTS_E2E_SERVICE_HARNESS_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace emd::test {

class ServiceHarness {
  public:
    // Starts the service on the process's private bus (started with the first
    // harness: this process's own connection to a bus is made once); extraEnv
    // is added to the service's environment.
    explicit ServiceHarness(const std::map<std::string, std::string>& extraEnv = {});
    ~ServiceHarness();

    const std::string& root() const { return mRoot.path(); }
    std::map<std::string, std::string> environment() const;
    std::string serviceLog() const;
    BackgroundProcess& service() { return *mService; }
    // Starts one more service process on the same bus, logging to logPath.
    std::unique_ptr<BackgroundProcess> startAnotherService(const std::string& logPath) const;

    // Kills the service (SIGKILL) and starts it again on the same bus.
    void restartService();

    // Runs emdctl with arguments (and standard input) in the service's environment.
    CommandResult emdctl(const std::vector<std::string>& args, const std::string& input = {}) const;

  private:
    void startService();

    ScopedRoot mRoot;
    PrivateBus* mBus;  // shared by every harness of the process
    std::map<std::string, std::string> mExtraEnv;
    std::unique_ptr<BackgroundProcess> mService;
};

}  // namespace emd::test

#endif  // TESTS_E2E_SERVICE_HARNESS_H
