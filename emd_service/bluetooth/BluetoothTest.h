// The Bluetooth test engine: stateless functions that turn the bt*
// operations into HCI command sequences on the engineering-test link.
#ifndef EMD_SERVICE_BLUETOOTH_BLUETOOTH_TEST_H
#define EMD_SERVICE_BLUETOOTH_BLUETOOTH_TEST_H

#include <cstdint>
#include <vector>

namespace BluetoothTest {

// Test control: 0 / -1 for the relayer start and the link open; fixed answers otherwise.
int startBtRelayer(int port, int speed);
int stopBtRelayer();
int init();
int uninit();
int pollingStart();
int pollingStop();
int isComboSupport();

// Capability probes: 1 / 0 (-1 when the link fails), and 1 / 0.
int isBLESupport();
int isBLEEnhancedSupport();

// RF tests: kind 0 transmitter test, 1 Device Under Test mode, 2 antenna switch; 0 or -1.
int doBtTest(int kind, int arg1, int arg2, int arg3, int arg4, int arg5, int arg6);

// Sends one HCI command packet as given and returns the event bytes of one read (empty on failure).
std::vector<uint8_t> hciCommandRun(const std::vector<uint8_t>& command);

// Non-signalling receiver test: start answers 1 / 0; end gives its four values (none on failure).
int startNoSigRxTest(int pattern, int pocketType, int freq, int address);
std::vector<int32_t> endNoSigRxTest();

}  // namespace BluetoothTest

#endif  // EMD_SERVICE_BLUETOOTH_BLUETOOTH_TEST_H
