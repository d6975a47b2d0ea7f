// btHciCommandRun (Read Local Supported Features) through the D-Bus binding,
// the engine and the test-link library against BlueZ's emulator, compared
// with (a) the same command written and read raw on the emulator's socket
// and (b) a bare D-Bus echo. Goal: engine and library add at most 20% over
// raw + echo; p99 under 2 ms.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include <hidl/HostTransport.h>
#include <vendor/brixvale/hardware/engineermode/1.3/IEmd.h>

#include "BenchTable.h"
#include "BtVirt.h"
#include "ServiceHarness.h"

namespace {

using Clock = std::chrono::steady_clock;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmd;

constexpr int kIterations = 3000;
const std::vector<uint8_t> kCommand = {0x01, 0x03, 0x10, 0x00};
constexpr size_t kEventSize = 15;

struct Stats {
    double mean;
    double p99;
};

Stats measure(const std::function<void()>& once) {
    for (int i = 0; i < kIterations / 10; ++i) once();  // warm up
    std::vector<double> times;
    times.reserve(kIterations);
    for (int i = 0; i < kIterations; ++i) {
        const auto start = Clock::now();
        once();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times) sum += t;
    return {sum / times.size(), times[static_cast<size_t>(times.size() * 0.99)]};
}

int connectUnix(const std::string& transport) {
    const std::string path = transport.substr(transport.find(':') + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    return fd;
}

}  // namespace

int main() {
    emd::test::BtVirt emulator;
    auto* harness = new emd::test::ServiceHarness({{"EMD_BT_TRANSPORT", emulator.transport("bredrle")}});
    emd::test::BackgroundProcess echo({emd::test::binDir() + "/emd_bench_echo_server"}, harness->environment());
    auto echoProxy = sdbus::createProxy(sdbus::createSessionBusConnection(), "emd.bench.Echo", "/emd/bench/Echo");
    emd::test::waitUntil([&]() {
        try {
            std::string reply;
            echoProxy->callMethod("Echo").onInterface("emd.bench.Echo").withArguments(std::string()).storeResultsTo(reply);
            return true;
        } catch (const sdbus::Error&) {
            return false;
        }
    });

    const int raw = connectUnix(emulator.transport("bredrle"));
    const Stats rawStats = measure([&]() {
        uint8_t event[64];
        (void)!write(raw, kCommand.data(), kCommand.size());
        for (size_t got = 0; got < kEventSize;) {
            const ssize_t n = read(raw, event + got, kEventSize - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    });
    close(raw);

    const Stats echoStats = measure([&]() {
        std::string reply;
        echoProxy->callMethod("Echo").onInterface("emd.bench.Echo").withArguments(std::string("01031000")).storeResultsTo(reply);
    });

    ::android::sp<IEmd> service = IEmd::getService("EmHidlServer");
    (void)static_cast<int32_t>(service->btInit());
    size_t delivered = 0;
    const Stats bindingStats = measure([&]() {
        (void)service->btHciCommandRun(kCommand, [&](const auto& event) { delivered = event.size(); }).isOk();
    });

    emd::bench::row("btHciCommandRun through the service (mean)", emd::bench::micros(bindingStats.mean),
                    "raw " + emd::bench::micros(rawStats.mean) + " + bare echo " + emd::bench::micros(echoStats.mean),
                    bindingStats.mean / (rawStats.mean + echoStats.mean), "<= 1.2");
    emd::bench::row("btHciCommandRun through the service (p99)", emd::bench::micros(bindingStats.p99), "2 ms",
                    bindingStats.p99 / 2000, "< 1 (p99 < 2 ms)");
    (void)delivered;
    fflush(stdout);
    service = nullptr;
    echoProxy.reset();
    ::android::hardware::host::shutdownTransport();
    delete harness;
    return 0;
}
