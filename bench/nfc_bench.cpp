// The NFC bridge against raw socket I/O on the same simulator: relay
// throughput of a burst (1024-byte reads both ways), request-to-delivery
// latency against a raw relay of the same shape (a reader thread that reads
// the socket and wakes the requester), and the CPU a connected, quiet bridge
// uses. Every answer is checked; a wrong one aborts the run.
// Goals: throughput >= 0.5 of raw; latency <= 1.3x the raw relay; idle CPU < 1%.
// Floors: what the receive loop's contract costs without the bridge, on a
// reader thread of the same shape: each pass clears the 1024-byte buffer,
// waits for the socket to be readable, reads, writes its "read size: %d" line
// and hands a new vector of the bytes read to the same response callback.
// Goal: within 1.2 of the floor. While the bridge and its floor run, this
// process logs as the service does (debug lines shown, standard error to a
// file), so both write the line the contract requires; every side's clock
// starts before its connect.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <emd_base/DevicePath.h>
#include <log/log.h>

#include "NfcClient.h"
#include "NfcStackSim.h"
#include "BenchTable.h"
#include "LogCost.h"
#include "TestSupport.h"

namespace {

using ::vendor::brixvale::hardware::engineermode::V1_3::IEmNfcResponse;
using ::vendor::brixvale::hardware::engineermode::V1_3::implementation::NfcClient;
using Clock = std::chrono::steady_clock;

constexpr size_t kBurstBytes = 64u << 20;
constexpr int kRoundTrips = 2000;
constexpr std::chrono::seconds kIdleTime(3);
constexpr int kLatencyRounds = 7;
constexpr int kBurstRounds = 3;
// The bridge's pause before it connects is not what is measured here.
constexpr std::chrono::milliseconds kNoConnectPause(0);
constexpr int kReadableWaitMs = 1000;
constexpr uint8_t kRequestByte = 0x5a;

void check(bool right, const char* what) {
    if (right) return;
    // Standard error is the log's file while the sides run.
    printf("nfc_bench: wrong answer from %s\n", what);
    fflush(stdout);
    abort();
}

class Counter : public IEmNfcResponse {
  public:
    // expected: the value of every byte delivered, when it is known.
    explicit Counter(std::optional<uint8_t> expected = std::nullopt) : mExpected(expected) {}
    ::android::hardware::Return<void> deliverNfcResponse(const ::android::hardware::hidl_vec<uint8_t>& response) override {
        if (mExpected) {
            check(std::all_of(response.begin(), response.end(), [&](uint8_t b) { return b == *mExpected; }),
                  "the bridge's delivery");
        }
        std::lock_guard<std::mutex> guard(mLock);
        mBytes += response.size();
        // Only the delivery the waiter waits for wakes it: a wake-up per
        // chunk would be this consumer's cost, not the relay's.
        if (mBytes >= mAwaited) mChanged.notify_all();
        return ::android::hardware::Void();
    }
    void waitFor(size_t bytes) {
        std::unique_lock<std::mutex> lock(mLock);
        mAwaited = bytes;
        mChanged.wait(lock, [&]() { return mBytes >= bytes; });
    }
    size_t bytes() {
        std::lock_guard<std::mutex> guard(mLock);
        return mBytes;
    }

  private:
    const std::optional<uint8_t> mExpected;
    std::mutex mLock;
    std::condition_variable mChanged;
    size_t mBytes = 0;
    size_t mAwaited = 0;
};

class Sim {
  public:
    explicit Sim(emd::tools::SimOptions options) : mSim(emd::devicePath(NfcClient::kSocketPath), std::move(options)) {
        mSim.listen();
        mThread = std::thread([this]() { mSim.serve(); });
    }
    ~Sim() {
        mSim.stop();
        mThread.join();
    }

  private:
    emd::tools::NfcStackSim mSim;
    std::thread mThread;
};

int rawConnect() {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", emd::devicePath(NfcClient::kSocketPath).c_str());
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    return fd;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The receive loop's contract alone, on fd, until the stack closes its end:
// clear, wait until readable, read, log the read, deliver the bytes read.
void contractReceiveLoop(int fd, const ::android::sp<IEmNfcResponse>& response) {
    uint8_t buffer[NfcClient::kReadSize];
    for (;;) {
        memset(buffer, 0, sizeof(buffer));
        pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, kReadableWaitMs) <= 0) continue;
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        __android_log_print(ANDROID_LOG_DEBUG, "EM/HIDL/NFC", "read size: %d", static_cast<int>(got));
        if (got == 0 || (got < 0 && errno != EAGAIN)) return;
        if (got < 0) continue;
        const ::android::hardware::hidl_vec<uint8_t> chunk(buffer, buffer + got);
        (void)response->deliverNfcResponse(chunk);
    }
}

// A non-blocking connection to the simulator, as the bridge's.
int contractConnect() {
    const int fd = rawConnect();
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

double rawBurstSeconds() {
    Sim sim({std::nullopt, kBurstBytes, 0});
    const auto start = Clock::now();
    const int fd = rawConnect();
    uint8_t buffer[NfcClient::kReadSize];
    size_t got = 0;
    while (got < kBurstBytes) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    const double took = seconds(Clock::now() - start);
    close(fd);
    check(got == kBurstBytes, "the raw burst");
    return took;
}

double contractBurstSeconds() {
    Sim sim({std::nullopt, kBurstBytes, 0});
    ::android::sp<Counter> counter = new Counter();
    const auto start = Clock::now();
    const int fd = contractConnect();
    std::thread receiver(contractReceiveLoop, fd, counter);
    counter->waitFor(kBurstBytes);
    const double took = seconds(Clock::now() - start);
    shutdown(fd, SHUT_RDWR);  // ends the loop's wait
    receiver.join();
    close(fd);
    check(counter->bytes() == kBurstBytes, "the contract's burst");
    return took;
}

double bridgeBurstSeconds() {
    Sim sim({std::nullopt, kBurstBytes, 0});
    ::android::sp<NfcClient> client = new NfcClient(kNoConnectPause);
    ::android::sp<Counter> counter = new Counter();
    const auto start = Clock::now();
    client->connect(counter);  // the burst starts as the connection is accepted
    counter->waitFor(kBurstBytes);
    const double took = seconds(Clock::now() - start);
    client->disconnect();
    check(counter->bytes() == kBurstBytes, "the bridge's burst");
    return took;
}

// The raw relay: a reader thread reads the socket and wakes the requester,
// the shape the bridge's receive thread has, without the bridge.
double rawRelayRoundTripSeconds() {
    Sim sim({});
    const int fd = rawConnect();
    std::mutex lock;
    std::condition_variable arrived;
    size_t received = 0;
    std::thread reader([&]() {
        uint8_t buffer[NfcClient::kReadSize];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n <= 0) return;
            check(std::all_of(buffer, buffer + n, [](uint8_t b) { return b == kRequestByte; }), "the raw relay");
            std::lock_guard<std::mutex> guard(lock);
            received += static_cast<size_t>(n);
            arrived.notify_all();
        }
    });
    const uint8_t byte = kRequestByte;
    const auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        (void)!write(fd, &byte, 1);
        std::unique_lock<std::mutex> guard(lock);
        arrived.wait(guard, [&]() { return received >= static_cast<size_t>(i) + 1; });
    }
    const double took = seconds(Clock::now() - start) / kRoundTrips;
    shutdown(fd, SHUT_RDWR);  // ends the reader's read
    reader.join();
    close(fd);
    check(received == kRoundTrips, "the raw relay's count");
    return took;
}

double contractRoundTripSeconds() {
    Sim sim({});
    ::android::sp<Counter> counter = new Counter(kRequestByte);
    const int fd = contractConnect();
    std::thread receiver(contractReceiveLoop, fd, counter);
    const uint8_t byte = kRequestByte;
    const auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        (void)!write(fd, &byte, 1);
        counter->waitFor(static_cast<size_t>(i) + 1);
    }
    const double took = seconds(Clock::now() - start) / kRoundTrips;
    shutdown(fd, SHUT_RDWR);
    receiver.join();
    close(fd);
    check(counter->bytes() == kRoundTrips, "the contract's count");
    return took;
}

double bridgeRoundTripSeconds() {
    Sim sim({});
    ::android::sp<NfcClient> client = new NfcClient(kNoConnectPause);
    ::android::sp<Counter> counter = new Counter(kRequestByte);
    client->connect(counter);
    const uint8_t byte = kRequestByte;
    const auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        client->request(0, &byte, 1);
        counter->waitFor(static_cast<size_t>(i) + 1);
    }
    const double took = seconds(Clock::now() - start) / kRoundTrips;
    client->disconnect();
    check(counter->bytes() == kRoundTrips, "the bridge's count");
    return took;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double idleCpuPercent() {
    Sim sim({});
    ::android::sp<NfcClient> client = new NfcClient(kNoConnectPause);
    ::android::sp<Counter> counter = new Counter();
    client->connect(counter);
    const double before = cpuSeconds();
    std::this_thread::sleep_for(kIdleTime);  // measuring what a quiet connection costs
    const double used = cpuSeconds() - before;
    client->disconnect();
    return 100.0 * used / std::chrono::duration<double>(kIdleTime).count();
}

}  // namespace

int main() {
    emd::test::ScopedRoot root;
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
    std::optional<emd::bench::StderrToFile> serviceLog(std::in_place, root.path() + "/nfc-bench.log");
    // Alternating rounds, each side's best: load from elsewhere falls on all.
    double raw = 1e9;
    double contract = 1e9;
    double bridge = 1e9;
    for (int round = 0; round < kBurstRounds; ++round) {
        raw = std::min(raw, rawBurstSeconds());
        contract = std::min(contract, contractBurstSeconds());
        bridge = std::min(bridge, bridgeBurstSeconds());
    }
    double relayTrip = 1e9;
    double contractTrip = 1e9;
    double bridgeTrip = 1e9;
    for (int round = 0; round < kLatencyRounds; ++round) {
        relayTrip = std::min(relayTrip, rawRelayRoundTripSeconds());
        contractTrip = std::min(contractTrip, contractRoundTripSeconds());
        bridgeTrip = std::min(bridgeTrip, bridgeRoundTripSeconds());
    }
    const double idle = idleCpuPercent();
    serviceLog.reset();
    char burstFloorText[200];
    snprintf(burstFloorText, sizeof(burstFloorText),
             "%s: per read, clear + wait until readable + read + log line + new vector + callback",
             emd::bench::rate(kBurstBytes / contract / 1e6, "MB/s").c_str());
    char tripFloorText[200];
    snprintf(tripFloorText, sizeof(tripFloorText), "%s: one write, then the same loop", emd::bench::micros(contractTrip * 1e6).c_str());
    emd::bench::rowWithFloor("NFC relay throughput (64 MiB burst)", emd::bench::rate(kBurstBytes / bridge / 1e6, "MB/s"),
                             "raw 1024-byte reads " + emd::bench::rate(kBurstBytes / raw / 1e6, "MB/s"), raw / bridge,
                             burstFloorText, contract / bridge, "floor >= 0.83 (time <= 1.2); reference >= 0.5");
    emd::bench::rowWithFloor("NFC request-to-delivery latency", emd::bench::micros(bridgeTrip * 1e6),
                             "raw relay (reader thread wakes the requester) " + emd::bench::micros(relayTrip * 1e6),
                             bridgeTrip / relayTrip, tripFloorText, bridgeTrip / contractTrip,
                             std::string(emd::bench::kFloorGoal) + "; reference <= 1.3");
    emd::bench::row("NFC idle CPU, connected and quiet (%)", std::to_string(idle).substr(0, 5) + " %", "-", idle, "< 1 %");
    return 0;
}
