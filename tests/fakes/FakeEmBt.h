// Scripted stand-in for the Bluetooth engineering-test and relayer libraries,
// linked into engine unit tests in their place: records every write and
// answers reads from a queue (an empty queue fails the read, as a time-out).
#ifndef TESTS_FAKES_FAKE_EM_BT_H
#define TESTS_FAKES_FAKE_EM_BT_H

#include <cstdint>
#include <string>
#include <vector>

namespace emd::test::fake_em_bt {

void reset();
// The next read succeeds with these bytes; reportedLength overrides the
// length it reports (a misbehaving library).
void queueRead(const std::vector<uint8_t>& bytes);
void queueReadReporting(const std::vector<uint8_t>& bytes, unsigned int reportedLength);
// The next read fails.
void queueReadFailure();
// Writes fail from the given write on (0 = the next one); -1: never.
void failWritesFrom(int index);
void setInitResult(bool result);
// While held, every read waits before it takes its answer, until released
// (reset releases too); readsWaiting counts the reads waiting now.
void holdReads();
void releaseReads();
int readsWaiting();
void setRelayerStartResult(bool result);
// What the library says its reads and writes wait, in ms (reset: 2000).
void setTimeoutMs(unsigned int timeoutMs);

std::vector<std::vector<uint8_t>> writes();
int readsMade();
// Writes and reads in order: 'W' / 'R' succeeded, 'w' / 'r' failed.
std::string sequence();
// Calls other than reads and writes, in order: "init", "deinit", "polling_start",
// "polling_stop", "relayer_start PORT SPEED", "relayer_exit".
std::vector<std::string> calls();

}  // namespace emd::test::fake_em_bt

#endif  // TESTS_FAKES_FAKE_EM_BT_H
