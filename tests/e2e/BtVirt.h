// BlueZ's controller emulator (btvirt) for one test run: its fixed /tmp
// socket paths land in a directory of this run, through a private mount
// namespace, so runs never meet.
#ifndef TESTS_E2E_BT_VIRT_H
#define TESTS_E2E_BT_VIRT_H

#include <memory>
#include <string>

#include "TestSupport.h"

namespace emd::test {

class BtVirt {
  public:
    // emulator: the program run as btvirt; one given by its path is copied
    // into this run's directory, where the namespace can reach it.
    explicit BtVirt(const std::string& emulator = "btvirt");
    // EMD_BT_TRANSPORT for one emulated controller: "bredrle", "bredr" or "le".
    std::string transport(const std::string& controller) const;
    // Stops the emulator (a controller that went away) and starts it again;
    // start returns once every controller accepts connections.
    void stop();
    void start();

  private:
    std::string socketPath(const std::string& kind) const;

    TempDir mDir;
    std::string mEmulator;
    std::unique_ptr<BackgroundProcess> mProcess;
};

}  // namespace emd::test

#endif  // TESTS_E2E_BT_VIRT_H
