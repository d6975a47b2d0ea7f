// Opens the descriptor behind an EMD_BT_TRANSPORT text.
#ifndef PLATFORM_BT_TRANSPORT_H
#define PLATFORM_BT_TRANSPORT_H

#include <string>

#include <emd_base/BoundedWrite.h>

namespace emd::bt {

constexpr char kDefaultTransport[] = "unix:/tmp/bt-server-bredrle";
constexpr int kDefaultBaud = 115200;
constexpr int kDefaultTimeoutMs = 2000;

// The transport text in force: EMD_BT_TRANSPORT or the default.
std::string configuredTransport();

// How long one wait on a peer may last, in milliseconds: EMD_BT_TIMEOUT_MS
// (a read of the test link waiting for a whole packet, a write or a relayer
// send waiting for the peer to take the bytes, a connect waiting for the
// controller to take the connection), or the default.
int linkTimeoutMs();

// Opens the link that the transport text names:
//   unix:PATH             a Unix stream socket (BlueZ's emulator serves these)
//   tcp:HOST:PORT         a TCP connection
//   serial:DEVICE[@BAUD]  a UART in raw mode (H4), baudOverride > 0 wins over BAUD
//   hci:INDEX             the Linux HCI user channel of controller INDEX
//   fd:N                  a copy of inherited descriptor N (tests hand in a socket pair)
// Returns the descriptor, or -1 with *error set.
int openTransport(const std::string& transport, int baudOverride, std::string* error);

// Why a write to a peer of the link (the controller, a tester) stopped
// short, for a log line: "the peer took nothing more for 2000 ms", "closed
// meanwhile", or the error.
std::string whyUnsent(const WriteOutcome& outcome, int timeoutMs);

}  // namespace emd::bt

#endif  // PLATFORM_BT_TRANSPORT_H
