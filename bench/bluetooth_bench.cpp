// btHciCommandRun (Read Local Supported Features) through the D-Bus binding,
// the engine and the test-link library against BlueZ's emulator, compared
// with (a) the same command written and read raw on the emulator's socket
// and (b) a bare D-Bus echo. Goal: engine and library add at most 20% over
// raw + echo; p99 under 2 ms. Then the same with the HCI trace on
// (EMD_BT_SNOOP): at most 5% over the untraced service. Every answer is
// checked; a wrong one aborts the run.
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
constexpr int kTraceRounds = 3;
const std::vector<uint8_t> kCommand = {0x01, 0x03, 0x10, 0x00};
constexpr size_t kEventSize = 15;
// Command Complete of Read Local Supported Features, up to its status.
const std::vector<uint8_t> kEventStart = {0x04, 0x0e, 0x0c, 0x01, 0x03, 0x10, 0x00};

void expect(bool answerIsRight, const char* what) {
    if (answerIsRight) return;
    fprintf(stderr, "bluetooth_bench: wrong answer: %s\n", what);
    abort();
}

bool isFeaturesEvent(const uint8_t* event, size_t size) {
    return size == kEventSize && std::equal(kEventStart.begin(), kEventStart.end(), event);
}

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

// btHciCommandRun through the service that is running now.
Stats measureService() {
    ::android::sp<IEmd> service = IEmd::getService("EmHidlServer");
    expect(service != nullptr, "the service is there");
    expect(static_cast<int32_t>(service->btInit()) == 0, "btInit");
    return measure([&]() {
        bool right = false;
        const bool called = service->btHciCommandRun(kCommand, [&](const auto& event) {
            right = isFeaturesEvent(event.data(), event.size());
        }).isOk();
        expect(called && right, "btHciCommandRun");
    });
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
        expect(write(raw, kCommand.data(), kCommand.size()) == static_cast<ssize_t>(kCommand.size()), "raw write");
        size_t got = 0;
        while (got < kEventSize) {
            const ssize_t n = read(raw, event + got, kEventSize - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        expect(isFeaturesEvent(event, got), "raw event");
    });
    close(raw);

    const Stats echoStats = measure([&]() {
        std::string reply;
        echoProxy->callMethod("Echo").onInterface("emd.bench.Echo").withArguments(std::string("01031000")).storeResultsTo(reply);
        expect(reply == "01031000", "echo");
    });

    // Trace off and on in turns, the best mean of each: the machine's other
    // load comes and goes between the rounds.
    Stats bindingStats = measureService();
    emd::test::TempDir traceDir;
    const std::string tracePath = traceDir.path() + "/em.log";
    Stats tracedStats{};
    for (int round = 0; round < kTraceRounds; ++round) {
        delete harness;
        harness = new emd::test::ServiceHarness(
            {{"EMD_BT_TRANSPORT", emulator.transport("bredrle")}, {"EMD_BT_SNOOP", tracePath}});
        const Stats traced = measureService();
        expect(access(tracePath.c_str(), F_OK) == 0, "the trace was written");
        delete harness;
        harness = new emd::test::ServiceHarness({{"EMD_BT_TRANSPORT", emulator.transport("bredrle")}});
        const Stats untraced = measureService();
        if (round == 0 || traced.mean < tracedStats.mean) tracedStats = traced;
        if (untraced.mean < bindingStats.mean) bindingStats = untraced;
    }

    emd::bench::row("btHciCommandRun through the service (mean)", emd::bench::micros(bindingStats.mean),
                    "raw " + emd::bench::micros(rawStats.mean) + " + bare echo " + emd::bench::micros(echoStats.mean),
                    bindingStats.mean / (rawStats.mean + echoStats.mean), "<= 1.2");
    emd::bench::row("btHciCommandRun through the service (p99)", emd::bench::micros(bindingStats.p99), "2 ms",
                    bindingStats.p99 / 2000, "< 1 (p99 < 2 ms)");
    emd::bench::row("btHciCommandRun with the HCI trace on (mean)", emd::bench::micros(tracedStats.mean),
                    "trace off " + emd::bench::micros(bindingStats.mean), tracedStats.mean / bindingStats.mean, "<= 1.05");
    fflush(stdout);
    echoProxy.reset();
    ::android::hardware::host::shutdownTransport();
    delete harness;
    return 0;
}
