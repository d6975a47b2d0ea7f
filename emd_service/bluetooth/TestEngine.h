// The Bluetooth test engine: free functions that turn the `bt*` operations
// into HCI command sequences on the engineering-test link.
// The interface calls this engine the module `BluetoothTest`; it is what the operations call.
#ifndef EMD_SERVICE_BLUETOOTH_TEST_ENGINE_H
#define EMD_SERVICE_BLUETOOTH_TEST_ENGINE_H

#include <cstdint>
#include <string>
#include <vector>

namespace bt_engine {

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

// The RF tests of `btDoTest`: `kind` 0 runs `process_txtest`, 1
// `process_modetest`, 2 `switchAnt`; 0 for success, -1 for failure (any other
// kind answers 0 and sends nothing). What arg1 to arg6 mean depends on the kind:
//
// | arg | kind 0, transmitter test         | kind 1, Device Under Test mode    | kind 2, antenna switch                  |
// |-----|----------------------------------|-----------------------------------|-----------------------------------------|
// | 1   | test-scenario index, 0 to 4      | power level 0 to 9 (others: 7);   | antenna selector: 1 gives selector      |
// |     |                                  | -1 sends no power command         | byte 1, any other value 0               |
// | 2   | hopping selector, 0 or more (4   | ignored                           | 1 = read the reply back and check it;   |
// |     | and up send the vendor preface)  |                                   | other values = do not read              |
// | 3   | packet-type index, 0 to 26       | ignored                           | ignored                                 |
// | 4   | length of test data (low 16 bits)| ignored                           | ignored                                 |
// | 5   | transmit channel (low 8 bits)    | ignored                           | ignored                                 |
// | 6   | ignored                          | ignored                           | ignored                                 |
int doBtTest(int kind, int arg1, int arg2, int arg3, int arg4, int arg5, int arg6);

// `hciCommandRun`: sends one HCI command packet as given and returns the event
// bytes of one read (empty on failure).
std::vector<uint8_t> hciCommandRun(const std::vector<uint8_t>& command);

// Non-signalling receiver test: `startNoSigRxTest` answers 1 / 0;
// `endNoSigRxTest` gives its four values (none on failure).
// pattern: test-scenario index 0 to 4; pocketType: packet-type index 0 to 11;
// freq: receive channel (low 8 bits); address: placed whole, most significant byte first.
int startNoSigRxTest(int pattern, int pocketType, int freq, int address);
std::vector<int32_t> endNoSigRxTest();

// What the engine knows of the test link and the relayer, for the service's
// state report. Taken without waiting: while an operation holds the link,
// busy is set and the figures are those recorded so far.
struct LinkStatus {
    bool busy = false;
    bool open = false;             // btInit succeeded and no btUninit since
    std::string transport;         // empty when the library cannot say
    std::string tracePath;         // empty when the HCI trace is off
    bool traceStopped = false;     // the trace could not start or write its file, and stopped
    uint64_t packetsWritten = 0;
    uint64_t eventsRead = 0;
    bool dropsKnown = false;       // the library counts what its link dropped
    uint64_t packetsDropped = 0;
    uint64_t bytesDropped = 0;
    int32_t lastOpcode = -1;       // -1: no command sent yet
    int32_t lastStatus = -1;       // -1: no Command Complete or Command Status read yet
    bool relayerRunning = false;   // started by btStartRelayer and not stopped since
    int32_t relayerPort = -1;
};
LinkStatus linkStatus();

}  // namespace bt_engine

#endif  // EMD_SERVICE_BLUETOOTH_TEST_ENGINE_H
