// Bluetooth relayer library: relays HCI traffic between an outside tester
// and the controller (host stand-in).
#ifndef BT_RELAYER_H
#define BT_RELAYER_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Listens for one tester on 127.0.0.1:port and relays H4 both ways between it
// and the controller (speed is the UART baud when the controller link is a
// serial line). False when already running, or the port or link cannot be had.
bool RELAYER_start(int port, int speed);
// Stops relaying and waits for the relayer to end.
void RELAYER_exit(void);

#ifdef __cplusplus
}
#endif

#endif  // BT_RELAYER_H
