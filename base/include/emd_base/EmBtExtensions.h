// Extensions of the host's Bluetooth engineering-test library, beyond what
// em_bt.h declares. A device library need not have them (its em_bt.h does
// not declare them either), so they are declared here, weak: a caller tests
// each for NULL before calling it.
#ifndef EMD_BASE_EM_BT_EXTENSIONS_H
#define EMD_BASE_EM_BT_EXTENSIONS_H

#ifdef __cplusplus
extern "C" {
#endif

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

#endif  // EMD_BASE_EM_BT_EXTENSIONS_H
