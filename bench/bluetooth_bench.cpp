// btHciCommandRun (Read Local Supported Features) through the D-Bus binding,
// the engine and the test-link library against BlueZ's emulator, compared
// with (a) the same command written and read raw on the emulator's socket
// and (b) a bare D-Bus echo. Goal: engine and library add at most 20% over
// raw + echo; p99 under 2 ms. Then the same with the HCI trace on
// (EMD_BT_SNOOP): at most 5% over the untraced service. Its floor is what the
// contract alone costs: the raw round trip, one bare call and the log lines
// the engine must write for it (counted in the service's log), each at the
// cost of a line through the same sink (standard error to a file). Last, the
// state report of a service whose link is held by a read that waits: under
// 5 ms. Every answer is checked; a wrong one aborts the run.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <cutils/native_handle.h>
#include <sdbus-c++/sdbus-c++.h>

#include <hci/HciConstants.h>
#include <hidl/HostTransport.h>
#include <vendor/brixvale/hardware/engineermode/1.3/IEmd.h>

#include "BenchTable.h"
#include "BtSnoop.h"
#include "BtVirt.h"
#include "LogCost.h"
#include "ScriptedController.h"
#include "ServiceHarness.h"
#include <emd_base/UniqueFd.h>

namespace {

using Clock = std::chrono::steady_clock;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmd;

constexpr int kIterations = 3000;
constexpr int kTraceRounds = 5;
constexpr int kTraceRoundIterations = 1000;
constexpr int kLineCountCalls = 100;
constexpr int kReportCalls = 300;
constexpr double kReportGoalMicros = 5000;
constexpr size_t kByteLinePayload = 6;  // "%02x" and its blanks: the engine's usual line
constexpr size_t kReportChunk = 4096;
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

Stats measure(const std::function<void()>& once, int iterations = kIterations) {
    for (int i = 0; i < iterations / 10; ++i) once();  // warm up
    std::vector<double> times;
    times.reserve(static_cast<size_t>(iterations));
    for (int i = 0; i < iterations; ++i) {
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
Stats measureService(int iterations = kIterations) {
    ::android::sp<IEmd> service = IEmd::getService("EmHidlServer");
    expect(service != nullptr, "the service is there");
    expect(static_cast<int32_t>(service->btInit()) == 0, "btInit");
    return measure([&]() {
        bool right = false;
        const bool called = service->btHciCommandRun(kCommand, [&](const auto& event) {
            right = isFeaturesEvent(event.data(), event.size());
        }).isOk();
        expect(called && right, "btHciCommandRun");
    }, iterations);
}

// What the trace adds to one btHciCommandRun, measured alone: the command's
// record and its event's, written to a file.
Stats measureTraceRecords(const std::string& path) {
    bt_engine::snoop::Writer writer(path);
    const std::vector<uint8_t> event(kEventSize, 0x04);
    return measure([&]() {
        writer.record(bt_engine::snoop::Direction::kSent, kCommand.data(), kCommand.size());
        writer.record(bt_engine::snoop::Direction::kReceived, event.data(), event.size());
    });
}

// Log lines the service writes per btHciCommandRun, counted in its log.
double linesPerCommand(emd::test::ServiceHarness& harness) {
    ::android::sp<IEmd> service = IEmd::getService("EmHidlServer");
    expect(service != nullptr, "the service is there");
    const auto lines = [&]() {
        const std::string log = harness.serviceLog();
        return std::count(log.begin(), log.end(), '\n');
    };
    const auto before = lines();
    for (int i = 0; i < kLineCountCalls; ++i) {
        expect(service->btHciCommandRun(kCommand, [](const auto&) {}).isOk(), "btHciCommandRun");
    }
    emd::test::waitUntil([&]() { return lines() - before >= kLineCountCalls; });
    return static_cast<double>(lines() - before) / kLineCountCalls;
}

// One state report through a pipe, read whole; false when the call failed.
bool stateReport(IEmd& service, const std::vector<::android::hardware::hidl_string>& sections, std::string* report) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    const emd::UniqueFd readEnd(ends[0]);
    emd::UniqueFd writeEnd(ends[1]);
    native_handle_t* native = native_handle_create(1, 0);
    native->data[0] = writeEnd.get();
    const bool ok = service.debug(::android::hardware::hidl_handle(native), sections).isOk();
    native_handle_delete(native);
    writeEnd.reset();
    char chunk[kReportChunk];
    report->clear();
    for (ssize_t got; (got = read(readEnd.get(), chunk, sizeof(chunk))) > 0;) report->append(chunk, static_cast<size_t>(got));
    return ok;
}

// The whole report of a service whose link a btHciCommandRun holds, waiting
// for an answer that never comes.
Stats measureBusyReport() {
    emd::test::ScriptedController silent;
    silent.answer(emd::hci::kReset, {});
    emd::test::ServiceHarness harness({{"EMD_BT_TRANSPORT", silent.transport()}, {"EMD_BT_TIMEOUT_MS", "60000"}});
    ::android::sp<IEmd> service = IEmd::getService("EmHidlServer");
    expect(service != nullptr && static_cast<int32_t>(service->btInit()) == 0, "btInit on the silent controller");
    std::thread blocked([&]() { (void)service->btHciCommandRun({0x01, 0x03, 0x0c, 0x00}, [](const auto&) {}); });
    expect(emd::test::waitUntil([&]() { return silent.commands().size() == 1; }), "the read is under way");
    std::string report;
    const Stats stats = measure([&]() {
        expect(stateReport(*service, {}, &report) && report.find("busy: an operation holds the link") != std::string::npos,
               "a busy report");
    }, kReportCalls);
    expect(static_cast<int32_t>(service->btUninit()) == 0, "btUninit ends the read");
    blocked.join();
    return stats;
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

    const Stats bindingStats = measureService();
    const double lines = linesPerCommand(*harness);
    const double lineCost = emd::bench::serviceLogLineMicros(harness->root(), ANDROID_LOG_DEBUG, "EM/HIDL/BT", kByteLinePayload);
    const double floor = rawStats.mean + echoStats.mean + lines * lineCost;
    // Trace on and off in pairs of short rounds, each on a fresh service; the
    // median ratio of the pairs, as the machine's other load comes and goes.
    emd::test::TempDir traceDir;
    const std::string tracePath = traceDir.path() + "/em.log";
    std::vector<std::pair<double, Stats>> rounds;  // ratio, traced
    const auto measureWith = [&](bool traced) {
        delete harness;
        std::map<std::string, std::string> env = {{"EMD_BT_TRANSPORT", emulator.transport("bredrle")}};
        if (traced) env["EMD_BT_SNOOP"] = tracePath;
        harness = new emd::test::ServiceHarness(env);
        const Stats stats = measureService(kTraceRoundIterations);
        if (traced) expect(access(tracePath.c_str(), F_OK) == 0, "the trace was written");
        return stats;
    };
    for (int round = 0; round < kTraceRounds; ++round) {
        const bool tracedFirst = round % 2 == 0;  // the order alternates
        const Stats first = measureWith(tracedFirst);
        const Stats second = measureWith(!tracedFirst);
        const Stats& traced = tracedFirst ? first : second;
        const Stats& untraced = tracedFirst ? second : first;
        rounds.emplace_back(traced.mean / untraced.mean, traced);
    }
    const Stats recordStats = measureTraceRecords(traceDir.path() + "/records.log");
    expect(access((traceDir.path() + "/records.log").c_str(), F_OK) == 0, "the records were written");
    std::sort(rounds.begin(), rounds.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto& [traceRatio, tracedStats] = rounds[rounds.size() / 2];

    // The report's service takes the bus name: the last service goes first.
    delete harness;
    harness = nullptr;
    const Stats reportStats = measureBusyReport();

    char floorText[160];
    snprintf(floorText, sizeof(floorText), "%s: raw + bare echo + %.1f log lines x %.2f us",
             emd::bench::micros(floor).c_str(), lines, lineCost);
    emd::bench::rowWithFloor("btHciCommandRun through the service (mean)", emd::bench::micros(bindingStats.mean),
                             "raw " + emd::bench::micros(rawStats.mean) + " + bare echo " + emd::bench::micros(echoStats.mean),
                             bindingStats.mean / (rawStats.mean + echoStats.mean), floorText,
                             bindingStats.mean / floor, emd::bench::kFloorGoal);
    emd::bench::row("btHciCommandRun through the service (p99)", emd::bench::micros(bindingStats.p99), "2 ms",
                    bindingStats.p99 / 2000, "< 1 (p99 < 2 ms)");
    emd::bench::row("btHciCommandRun with the HCI trace on (mean, median of paired rounds)",
                    emd::bench::micros(tracedStats.mean), "trace off, same round", traceRatio, "<= 1.05");
    emd::bench::row("HCI trace records of one btHciCommandRun (mean)", emd::bench::micros(recordStats.mean),
                    "btHciCommandRun " + emd::bench::micros(bindingStats.mean), recordStats.mean / bindingStats.mean, "<= 0.05");
    emd::bench::row("state report (debug, all sections) of a service whose link a read holds (mean)",
                    emd::bench::micros(reportStats.mean) + ", p99 " + emd::bench::micros(reportStats.p99), "5 ms",
                    reportStats.mean / kReportGoalMicros, "< 1 (under 5 ms)");
    fflush(stdout);
    echoProxy.reset();
    ::android::hardware::host::shutdownTransport();
    delete harness;
    return 0;
}
