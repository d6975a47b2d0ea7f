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
    BtVirt();
    // EMD_BT_TRANSPORT for one emulated controller: "bredrle", "bredr" or "le".
    std::string transport(const std::string& controller) const;
    // Stops the emulator (a controller that went away) and starts it again.
    void stop();
    void start();

  private:
    TempDir mDir;
    std::unique_ptr<BackgroundProcess> mProcess;
};

}  // namespace emd::test

#endif  // TESTS_E2E_BT_VIRT_H
