// Bluetooth engineering-test library: an HCI link to the controller for
// test use, in H4 framing (host stand-in).
#ifndef EM_BT_H
#define EM_BT_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens the test link; true when it is ready (also when it already was: a
// live link stays open and only loses the packet under way, if any; a link
// whose peer has gone is opened afresh).
bool EM_BT_init(void);
// Closes the test link.
void EM_BT_deinit(void);
// Sends one whole packet (H4 type byte first); true when all of it was sent.
bool EM_BT_write(unsigned char* buffer, unsigned int length);
// Reads every whole packet already waiting, at least one, up to capacity
// bytes; false when none arrives within the read time-out (a packet still
// incomplete then is dropped) or the link fails.
bool EM_BT_read(unsigned char* buffer, unsigned int capacity, unsigned int* length);
// Polling of the controller; on the host the link is only read by EM_BT_read.
void EM_BT_polling_start(void);
void EM_BT_polling_stop(void);

// The host library has a few more calls; a device library need not have
// them, so they are declared apart: <emd_base/EmBtExtensions.h>.

#ifdef __cplusplus
}
#endif

#endif  // EM_BT_H
