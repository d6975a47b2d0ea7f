// The NFC bridge against raw socket I/O on the same simulator: relay
// throughput of a burst (1024-byte reads both ways), request-to-delivery
// latency against a raw round trip, and the CPU a connected, quiet bridge uses.
// Goals: throughput >= 0.5 of raw; latency <= 2x raw plus the callback's cost;
// idle CPU < 1%.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "DevicePath.h"
#include "NfcClient.h"
#include "NfcStackSim.h"
#include "BenchTable.h"
#include "TestSupport.h"

namespace {

using ::vendor::brixvale::hardware::engineermode::V1_3::IEmNfcResponse;
using ::vendor::brixvale::hardware::engineermode::V1_3::implementation::NfcClient;
using Clock = std::chrono::steady_clock;

constexpr size_t kBurstBytes = 64u << 20;
constexpr int kRoundTrips = 2000;
constexpr std::chrono::seconds kIdleTime(3);

class Counter : public IEmNfcResponse {
  public:
    ::android::hardware::Return<void> deliverNfcResponse(const ::android::hardware::hidl_vec<uint8_t>& response) override {
        std::lock_guard<std::mutex> guard(mLock);
        mBytes += response.size();
        mChanged.notify_all();
        return ::android::hardware::Void();
    }
    void waitFor(size_t bytes) {
        std::unique_lock<std::mutex> lock(mLock);
        mChanged.wait(lock, [&]() { return mBytes >= bytes; });
    }
    size_t bytes() {
        std::lock_guard<std::mutex> guard(mLock);
        return mBytes;
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    size_t mBytes = 0;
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

double rawBurstSeconds() {
    Sim sim({std::nullopt, kBurstBytes, 0});
    const auto start = Clock::now();
    const int fd = rawConnect();
    uint8_t buffer[NfcClient::kReadSize];
    for (size_t got = 0; got < kBurstBytes;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    const double took = seconds(Clock::now() - start);
    close(fd);
    return took;
}

double bridgeBurstSeconds() {
    Sim sim({std::nullopt, kBurstBytes, 0});
    ::android::sp<NfcClient> client = new NfcClient();
    ::android::sp<Counter> counter = new Counter();
    client->connect(counter);  // the burst starts as the connection is accepted
    const auto start = Clock::now();
    counter->waitFor(kBurstBytes);
    const double took = seconds(Clock::now() - start);
    client->disconnect();
    return took;
}

double rawRoundTripSeconds() {
    Sim sim({});
    const int fd = rawConnect();
    uint8_t byte = 1;
    const auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        (void)!write(fd, &byte, 1);
        (void)!read(fd, &byte, 1);
    }
    const double took = seconds(Clock::now() - start) / kRoundTrips;
    close(fd);
    return took;
}

double bridgeRoundTripSeconds() {
    Sim sim({});
    ::android::sp<NfcClient> client = new NfcClient();
    ::android::sp<Counter> counter = new Counter();
    client->connect(counter);
    const uint8_t byte = 1;
    const auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        client->request(0, &byte, 1);
        counter->waitFor(static_cast<size_t>(i) + 1);
    }
    const double took = seconds(Clock::now() - start) / kRoundTrips;
    client->disconnect();
    return took;
}

double callbackSeconds() {
    ::android::sp<Counter> counter = new Counter();
    const ::android::hardware::hidl_vec<uint8_t> chunk{1};
    const auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) (void)counter->deliverNfcResponse(chunk).isOk();
    return seconds(Clock::now() - start) / kRoundTrips;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double idleCpuPercent() {
    Sim sim({});
    ::android::sp<NfcClient> client = new NfcClient();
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
    const double raw = rawBurstSeconds();
    const double bridge = bridgeBurstSeconds();
    const double rawTrip = rawRoundTripSeconds();
    const double bridgeTrip = bridgeRoundTripSeconds();
    const double callback = callbackSeconds();
    const double idle = idleCpuPercent();
    emd::bench::row("NFC relay throughput (64 MiB burst)", emd::bench::rate(kBurstBytes / bridge / 1e6, "MB/s"),
                    "raw 1024-byte reads " + emd::bench::rate(kBurstBytes / raw / 1e6, "MB/s"), raw / bridge, ">= 0.5");
    emd::bench::row("NFC request-to-delivery latency", emd::bench::micros(bridgeTrip * 1e6),
                    "raw round trip + callback " + emd::bench::micros((rawTrip + callback) * 1e6),
                    bridgeTrip / (rawTrip + callback), "<= 2");
    emd::bench::row("NFC idle CPU, connected and quiet (%)", std::to_string(idle).substr(0, 5) + " %", "-", idle, "< 1 %");
    return 0;
}
