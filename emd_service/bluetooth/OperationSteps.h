// The steps of each operation of the Bluetooth test engine, with their exact
// texts (typos included; tests pin them): what each write and read logs, and
// the line that ends the operation when one fails.
#ifndef EMD_SERVICE_BLUETOOTH_OPERATION_STEPS_H
#define EMD_SERVICE_BLUETOOTH_OPERATION_STEPS_H

#include <android/log.h>

#include "LinkExchange.h"

namespace bt_engine::steps {

// Describes, as constants, what LinkExchange does for each write and read: the failure line, the
// dump, and whether the buffer is zeroed first. TestEngine hands a step with a write to exchange
// together with its packet, and a step without one to readStep. The failure lines double as
// switches, since a null one skips that half of the step. Where a step reads without
// clearBeforeRead, the operation has cleared the event itself beforehand. Dump headers are format
// strings given the byte count as their one argument, so they can hold no other conversion than a
// single %d.
inline constexpr Dump kWriteDump = {.header = "EM_BT_write:",
                                    .headerPriority = ANDROID_LOG_DEBUG,
                                    .bytePriority = ANDROID_LOG_DEBUG,
                                    .format = ByteFormat::kFourBlanks};
// The %d takes the length after Event::read has capped it at the buffer size, so it matches the
// number of byte lines that follow.
inline constexpr Dump kRfReadDump = {.header = "EM_BT_read:length = %d",
                                     .headerPriority = ANDROID_LOG_ERROR,
                                     .bytePriority = ANDROID_LOG_ERROR,
                                     .format = ByteFormat::kFourBlanks};
// Unlike kRfReadDump, the header has no %d; the count is still passed to it and goes unused.
inline constexpr Dump kRxReadDump = {.header = "EM_BT_read:",
                                     .headerPriority = ANDROID_LOG_ERROR,
                                     .bytePriority = ANDROID_LOG_ERROR,
                                     .format = ByteFormat::kFourBlanks};

// The buffer is not cleared here because isBLESupport clears it right before this, its only step.
inline constexpr Step kLeProbe = {
    .writeFailure = "Leave isBLESupport() due to EM_BT_write() failure...  (4) \n",
    .writeDump = kWriteDump,
    .readFailure = "Leave isBLESupport() due to EM_BT_read() fail...  (4)\n",
    .clearBeforeRead = false,
    .readDump = {.header = "EM_BT_read: event length = %d",
                 .headerPriority = ANDROID_LOG_ERROR,
                 .bytePriority = ANDROID_LOG_ERROR,
                 .format = ByteFormat::kFourBlanks},
};
// With kNoDump the write leaves no trace in the log, not even its bytes: runStep passes a count of
// 0 when a write dump has no header. On the read, the header goes out at error priority and the
// bytes at debug, so a log filtered to errors shows the length alone.
inline constexpr Step kEnhancedProbe = {
    .writeFailure = "EM_BT_write() failure\n",
    .writeDump = kNoDump,
    .readFailure = "EM_BT_read() failure\n",
    .clearBeforeRead = false,
    .readDump = {.header = "EM_BT_read: event length = %d",
                 .headerPriority = ANDROID_LOG_ERROR,
                 .bytePriority = ANDROID_LOG_DEBUG,
                 .format = ByteFormat::kThreeBlanks},
};

// Shared by the preface and the main command, so this line alone does not tell which write failed.
inline constexpr char kTxWriteFailure[] = "Leave process_txtest() due to EM_BT_write() failure...\n";
// Shared by three reads: the preface's, the main command's and the second one of kTxSecondRead.
inline constexpr char kTxReadFailure[] = "Leave process_txtest() due to EM_BT_read() failure...\n";
// The preface and the main command.
inline constexpr Step kTxCommand = {.writeFailure = kTxWriteFailure,
                                    .writeDump = kWriteDump,
                                    .readFailure = kTxReadFailure,
                                    .clearBeforeRead = true,
                                    .readDump = kRfReadDump};
// The null write line lets readStep run this without a packet. Clearing first means the second
// event replaces the first in the buffer, with none of the first one's bytes left behind a shorter
// second.
inline constexpr Step kTxSecondRead = {.writeFailure = nullptr,
                                       .writeDump = kNoDump,
                                       .readFailure = kTxReadFailure,
                                       .clearBeforeRead = true,
                                       .readDump = kRfReadDump};

// `process_modetest` (Device Under Test mode): the reads share the buffer, cleared once.
inline constexpr Step kModePower = {
    .writeFailure = "Leave process_modetest() due to power_write EM_BT_write() failure... (3)\n",
    .writeDump = kNoDump,
    .readFailure = "Leave process_modetest() due to power_write EM_BT_read() failure. (3)\n",
    .clearBeforeRead = false,
    .readDump = {.header = "Power EM_BT_read:",
                 .headerPriority = ANDROID_LOG_ERROR,
                 .bytePriority = ANDROID_LOG_ERROR,
                 .format = ByteFormat::kFourBlanks},
};
// Since the buffer is not cleared between the mode steps, bytes of an earlier, longer event can
// remain past the new one. The dump stops at the length of the latest read and does not show them.
inline constexpr Step kModeDut = {.writeFailure = "Leave process_modetest() due to EM_BT_write() failure... (2)\n",
                                  .writeDump = kWriteDump,
                                  .readFailure = "Leave process_modetest() due to EM_BT_read() failure... (2)\n",
                                  .clearBeforeRead = false,
                                  .readDump = kRfReadDump};
// The (3) also appears in the lines of kModePower; the word power_write there is what tells the
// two apart in a log.
inline constexpr Step kModeScan = {.writeFailure = "Leave process_modetest() due to EM_BT_write() failure... (3)\n",
                                   .writeDump = kWriteDump,
                                   .readFailure = "Leave process_modetest() due to EM_BT_read() failure. (3)\n",
                                   .clearBeforeRead = false,
                                   .readDump = kRfReadDump};
// Last of the mode steps. When it fails the operation ends with an error, but no step takes back
// the commands already sent.
inline constexpr Step kModeFilter = {.writeFailure = "Leave process_modetest() due to EM_BT_write() failure...  (4) \n",
                                     .writeDump = kWriteDump,
                                     .readFailure = "Leave process_modetest() due to EM_BT_read() fail...  (4)\n",
                                     .clearBeforeRead = false,
                                     .readDump = kRfReadDump};

// The null read line makes runStep succeed as soon as the packet is written. The reply is left to
// kAntennaReadBack, which switchAnt runs only on request.
inline constexpr Step kAntennaWrite = {.writeFailure = "Leave switchAnt() due to EM_BT_write() failure...\n",
                                       .writeDump = kNoDump,
                                       .readFailure = nullptr,
                                       .clearBeforeRead = false,
                                       .readDump = kNoDump};
// Must clear the buffer itself, as switchAnt does not. The null header drops only the header line:
// for a read, unlike a write, the bytes are dumped all the same, at debug priority.
inline constexpr Step kAntennaReadBack = {.writeFailure = nullptr,
                                          .writeDump = kNoDump,
                                          .readFailure = "EM_BT_read() failure\n",
                                          .clearBeforeRead = true,
                                          .readDump = {.header = nullptr,
                                                       .headerPriority = ANDROID_LOG_DEBUG,
                                                       .bytePriority = ANDROID_LOG_DEBUG,
                                                       .format = ByteFormat::kThreeBlanks}};

// `hciCommandRun`: its write dump comes before the write.
inline constexpr Step kRawCommand = {
    .writeFailure = "EM_BT_write call failed, Leave BtTest_HCICommandRun()...\n",
    .writeDump = kNoDump,
    .readFailure = "EM_BT_read call failed, Leave BtTest_HCICommandRun()...\n",
    .clearBeforeRead = false,
    .readDump = {.header = "EM_BT_read:  event length = %d",
                 .headerPriority = ANDROID_LOG_DEBUG,
                 .bytePriority = ANDROID_LOG_DEBUG,
                 .format = ByteFormat::kPlain},
};

// Used by the reads of both the start and the end of the receive test, so the operation has to be
// told from the lines around it.
inline constexpr char kRxReadFailure[] = "Leave BtTest_NoSigRxTest() due to EM_BT_read() failure...\n";
// Clears the buffer before reading, which is why startNoSigRxTest can pass in an event it has not
// initialised.
inline constexpr Step kRxStart = {.writeFailure = "Leave BtTest_NoSigRxTest() due to EM_BT_write() failure...\n",
                                  .writeDump = kWriteDump,
                                  .readFailure = kRxReadFailure,
                                  .clearBeforeRead = true,
                                  .readDump = kRxReadDump};
// Runs only when the first event has the length that announces another, and overwrites that first
// event.
inline constexpr Step kRxStartSecondRead = {.writeFailure = nullptr,
                                            .writeDump = kNoDump,
                                            .readFailure = kRxReadFailure,
                                            .clearBeforeRead = true,
                                            .readDump = kRxReadDump};
// The (2) in the write line sets it apart from the one of kRxStart. The clearing matters for more
// than the log here, because the results are decoded from this buffer.
inline constexpr Step kRxEnd = {.writeFailure = "Leave BtTest_NoSigRxTest() due to EM_BT_write(2) failure...\n",
                                .writeDump = kWriteDump,
                                .readFailure = kRxReadFailure,
                                .clearBeforeRead = true,
                                .readDump = kRxReadDump};

}  // namespace bt_engine::steps

#endif  // EMD_SERVICE_BLUETOOTH_OPERATION_STEPS_H
