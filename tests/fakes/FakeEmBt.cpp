/*
 * Implements the C entry points the engine links against on top of shared state that a test
 * scripts beforehand and inspects afterwards. Queued reads are consumed front to back, while
 * writes, reads and control calls leave their traces in separate logs. One mutex guards the queue
 * and those logs, so engine threads and the test thread can use them at once. Held reads block on
 * a condition variable tied to that mutex. Call reset before each scenario, since the state lives
 * for the whole process.
 */
#include "FakeEmBt.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include <bt_relayer.h>
#include <em_bt.h>
#include <emd_base/EmBtExtensions.h>

namespace emd::test::fake_em_bt {
namespace {

struct Read {
    bool ok;
    std::vector<uint8_t> bytes;
    unsigned int reportedLength;
};

std::mutex gLock;
std::deque<Read> gReads;
std::vector<std::vector<uint8_t>> gWrites;
std::vector<std::string> gCalls;
int gReadsMade = 0;
std::string gSequence;
// An absolute position in gWrites, not a countdown; -1 turns write failures off.
int gFailWritesFrom = -1;
bool gInitResult = true;
bool gRelayerResult = true;
bool gReadsHeld = false;
int gReadsWaiting = 0;
std::condition_variable gReadsReleased;
constexpr unsigned int kDefaultTimeoutMs = 2000;
std::atomic<unsigned int> gTimeoutMs{kDefaultTimeoutMs};

// Takes gLock itself, so a caller must not already hold it: the mutex is not recursive.
void record(const std::string& call) {
    std::lock_guard<std::mutex> guard(gLock);
    gCalls.push_back(call);
}

}  // namespace

void reset() {
    std::lock_guard<std::mutex> guard(gLock);
    gReads.clear();
    gWrites.clear();
    gCalls.clear();
    gReadsMade = 0;
    gSequence.clear();
    gFailWritesFrom = -1;
    gInitResult = true;
    gRelayerResult = true;
    gReadsHeld = false;
    // A read still held here wakes only once the lock is free, after the clearing, so it counts
    // towards the new run. It also lowers gReadsWaiting itself, which is why that counter is not
    // zeroed.
    gReadsReleased.notify_all();
    gTimeoutMs = kDefaultTimeoutMs;
}

void queueRead(const std::vector<uint8_t>& bytes) { queueReadReporting(bytes, static_cast<unsigned int>(bytes.size())); }

void queueReadReporting(const std::vector<uint8_t>& bytes, unsigned int reportedLength) {
    std::lock_guard<std::mutex> guard(gLock);
    gReads.push_back({true, bytes, reportedLength});
}

void queueReadFailure() {
    std::lock_guard<std::mutex> guard(gLock);
    gReads.push_back({false, {}, 0});
}

void failWritesFrom(int index) {
    std::lock_guard<std::mutex> guard(gLock);
    // Turns the relative index into an absolute one: with 3 writes recorded, index 1 gives 4, so
    // the next write succeeds and the one after it fails.
    gFailWritesFrom = index < 0 ? -1 : static_cast<int>(gWrites.size()) + index;
}

void setInitResult(bool result) { gInitResult = result; }

void holdReads() {
    std::lock_guard<std::mutex> guard(gLock);
    gReadsHeld = true;
}

void releaseReads() {
    std::lock_guard<std::mutex> guard(gLock);
    gReadsHeld = false;
    gReadsReleased.notify_all();
}

int readsWaiting() {
    std::lock_guard<std::mutex> guard(gLock);
    return gReadsWaiting;
}
void setRelayerStartResult(bool result) { gRelayerResult = result; }
void setTimeoutMs(unsigned int timeoutMs) { gTimeoutMs = timeoutMs; }

std::vector<std::vector<uint8_t>> writes() {
    std::lock_guard<std::mutex> guard(gLock);
    return gWrites;
}

std::string sequence() {
    std::lock_guard<std::mutex> guard(gLock);
    return gSequence;
}

int readsMade() {
    std::lock_guard<std::mutex> guard(gLock);
    return gReadsMade;
}

std::vector<std::string> calls() {
    std::lock_guard<std::mutex> guard(gLock);
    return gCalls;
}

}  // namespace emd::test::fake_em_bt

using namespace emd::test::fake_em_bt;

extern "C" {

bool EM_BT_init(void) {
    record("init");
    return gInitResult;
}

void EM_BT_deinit(void) { record("deinit"); }

bool EM_BT_write(unsigned char* buffer, unsigned int length) {
    std::lock_guard<std::mutex> guard(gLock);
    const bool fails = gFailWritesFrom >= 0 && static_cast<int>(gWrites.size()) >= gFailWritesFrom;
    // Failed writes are recorded too, which keeps the size growing, so every later write stays
    // past the threshold.
    gWrites.emplace_back(buffer, buffer + length);
    gSequence += fails ? 'w' : 'W';
    return !fails;
}

bool EM_BT_read(unsigned char* buffer, unsigned int capacity, unsigned int* length) {
    std::unique_lock<std::mutex> guard(gLock);
    ++gReadsWaiting;
    // Waiting gives up gLock, so the test can still queue answers, poll readsWaiting and release
    // the read.
    gReadsReleased.wait(guard, [] { return !gReadsHeld; });
    --gReadsWaiting;
    ++gReadsMade;
    if (gReads.empty() || !gReads.front().ok) {
        // A scripted failure is used up by one read, whereas an empty queue goes on failing.
        // Either way buffer and length stay untouched.
        if (!gReads.empty()) gReads.pop_front();
        gSequence += 'r';
        return false;
    }
    const Read read = gReads.front();
    gReads.pop_front();
    gSequence += 'R';
    // The copy stops at capacity but the length is reported as scripted: 600 queued bytes with a
    // capacity of 512 copy 512 and can still report 600.
    if (!read.bytes.empty()) memcpy(buffer, read.bytes.data(), std::min<size_t>(read.bytes.size(), capacity));
    *length = read.reportedLength;
    return true;
}

// The host library's extension: how long its reads and writes wait.
unsigned int EM_BT_timeout_ms(void) { return gTimeoutMs.load(); }

void EM_BT_polling_start(void) { record("polling_start"); }
void EM_BT_polling_stop(void) { record("polling_stop"); }

bool RELAYER_start(int port, int speed) {
    record("relayer_start " + std::to_string(port) + " " + std::to_string(speed));
    return gRelayerResult;
}

void RELAYER_exit(void) { record("relayer_exit"); }

}  // extern "C"
