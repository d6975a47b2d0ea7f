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

// Extensions of the host's library. A device library need not have them, so
// they are declared weak: a caller tests each for NULL before calling it.
//
// The packets the link drops are handed to a listener (the engine's HCI
// trace), called with no lock held; NULL removes it.
typedef void (*EM_BT_dropped_packet_listener)(const unsigned char* packet, unsigned int length);
void EM_BT_set_dropped_packet_listener(EM_BT_dropped_packet_listener listener) __attribute__((weak));
// How long a read or a write of the link waits for the controller, in ms.
unsigned int EM_BT_timeout_ms(void) __attribute__((weak));
// For the engine's state report: the transport text in force (copied into
// buffer, cut to capacity - 1 bytes and terminated; its length returned) and
// what the link has dropped so far.
unsigned int EM_BT_get_transport(char* buffer, unsigned int capacity) __attribute__((weak));
void EM_BT_get_drop_counts(unsigned long long* packets, unsigned long long* bytes) __attribute__((weak));

#ifdef __cplusplus
}
#endif

#endif  // EM_BT_H
