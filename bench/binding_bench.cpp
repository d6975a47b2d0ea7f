// The D-Bus binding of IEmd side by side with a bare sdbus-c++ server and
// client on the same private bus: one call (from a client that has exported
// nothing, and again once it has exported a callback), sendToServer with its
// callback (two round trips, against a bare call whose handler calls the bare
// client back), 20 concurrent callers, each on its own connection as separate
// client processes would be, and readMnlConfigFile of a 4 MiB file (against
// one read of the file plus one bare call answering 4 MiB). The sides run in
// alternating rounds, so that load from elsewhere on the machine falls on
// all, and each side's figure is its best round (the least disturbed one).
// Every answer is checked; a wrong one aborts the run.
// Goals: one call, sendToServer and the 4 MiB read within 1.2 of their
// floors (one bare call; a bare call whose handler calls the client back; one
// read of the file into a new buffer plus one bare call answering its size;
// each with the log lines the service must write); 20 callers >= 0.9x the
// bare server's calls per second.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include <hidl/HostTransport.h>
#include <vendor/brixvale/hardware/engineermode/1.3/IEmd.h>

#include <emd_base/UniqueFd.h>

#include "BenchTable.h"
#include "EchoBytes.h"
#include "LogCost.h"
#include "MnlConfigFile.h"
#include "ServiceHarness.h"

namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::vendor::brixvale::hardware::engineermode::V1_0::IEmCallback;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmd;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 21;
constexpr int kCallsPerRound = 150;
constexpr int kConcurrentCallers = 20;
constexpr auto kConcurrentWindow = std::chrono::milliseconds(400);
constexpr char kEchoName[] = "emd.bench.Echo";
constexpr char kEchoPath[] = "/emd/bench/Echo";
constexpr char kEchoText[] = "1";
constexpr char kClientPath[] = "/emd/bench/Client";
constexpr char kClientInterface[] = "emd.bench.Client";
constexpr char kGreeting[] = "I am HIDL service from EMd!";
// The GNSS read: a file of this size, fewer calls a round (each moves it whole).
constexpr size_t kConfigSize = 4u << 20;
constexpr int kBulkCallsPerRound = 3;

void check(bool right, const char* what) {
    if (right) return;
    fprintf(stderr, "binding_bench: wrong answer from %s\n", what);
    abort();
}

class Callback : public IEmCallback {
  public:
    Return<bool> deliverToClient(const hidl_string& data) override {
        check(data == kGreeting, "deliverToClient");
        ++mCalls;
        return true;
    }
    int calls() const { return mCalls; }

  private:
    std::atomic<int> mCalls{0};
};

// A bare client: its own connection and proxy, as sd-bus requires per thread.
class BareClient {
  public:
    BareClient()
        : mConnection(sdbus::createSessionBusConnection()), mProxy(sdbus::createProxy(*mConnection, kEchoName, kEchoPath)) {}
    void call() {
        std::string reply;
        mProxy->callMethod("Echo").onInterface(kEchoName).withArguments(std::string(kEchoText)).storeResultsTo(reply);
        check(reply == kEchoText, "the bare echo");
    }
    // A bare call answering count bytes.
    void bytes(uint32_t count) {
        std::vector<uint8_t> reply;
        mProxy->callMethod(emd::bench::kEchoBytesMethod)
            .onInterface(kEchoName)
            .withArguments(count)
            .storeResultsTo(reply);
        check(emd::bench::looksLikePattern(reply.data(), reply.size(), count), "the bare bytes call");
    }

  private:
    std::unique_ptr<sdbus::IConnection> mConnection;
    std::unique_ptr<sdbus::IProxy> mProxy;
};

// A bare client whose calls the server calls back: its object answers Deliver
// on the connection's own event-loop thread while the calling thread waits,
// the shape of a HIDL client with one pool thread.
class BareCallbackClient {
  public:
    BareCallbackClient()
        : mConnection(sdbus::createSessionBusConnection()),
          mObject(sdbus::createObject(*mConnection, kClientPath)),
          mProxy(sdbus::createProxy(*mConnection, kEchoName, kEchoPath)) {
        mObject->registerMethod("Deliver").onInterface(kClientInterface).implementedAs([this](const std::string& text) {
            check(text == kGreeting, "the bare call back");
            ++mDeliveries;
            return true;
        });
        mObject->finishRegistration();
        mConnection->enterEventLoopAsync();
    }
    ~BareCallbackClient() { mConnection->leaveEventLoop(); }
    void call() {
        bool delivered = false;
        mProxy->callMethod("CallBack")
            .onInterface(kEchoName)
            .withArguments(sdbus::ObjectPath(kClientPath), std::string(kGreeting))
            .storeResultsTo(delivered);
        check(delivered, "the bare call with its call back");
    }
    int deliveries() const { return mDeliveries; }

  private:
    std::unique_ptr<sdbus::IConnection> mConnection;
    std::unique_ptr<sdbus::IObject> mObject;
    std::unique_ptr<sdbus::IProxy> mProxy;
    std::atomic<int> mDeliveries{0};
};

void callGauge(const sp<IEmd>& service) { check(service->isGauge30Support().withDefault(0) == 1, "isGauge30Support"); }

void readConfig(const sp<IEmd>& service) {
    bool answered = false;
    const auto status = service->readMnlConfigFile(hidl_vec<int32_t>{0}, [&answered](const hidl_vec<uint8_t>& data) {
        answered = emd::bench::looksLikePattern(data.data(), data.size(), kConfigSize);
    });
    check(status.isOk() && answered, "readMnlConfigFile");
}

// What the read's answer needs at least on the service's side: the file read
// whole into a new buffer of its size (the answer is a vector of its own).
void readFileWhole(const std::string& path) {
    const emd::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kConfigSize]);
    const ssize_t got = fd.get() >= 0 ? read(fd.get(), buffer.get(), kConfigSize) : -1;
    check(got == static_cast<ssize_t>(kConfigSize) &&
              emd::bench::looksLikePattern(buffer.get(), kConfigSize, kConfigSize),
          "the raw read of the file");
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double lowest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
double highest(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

// Microseconds per call of `call`, over one round of `calls`.
double timePerCall(const std::function<void()>& call, int calls = kCallsPerRound) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) call();
    return micros(Clock::now() - start) / calls;
}

// Calls per second of kConcurrentCallers threads, each set up by `prepare`
// (its connection) and then calling until the window closes.
double concurrentRate(const std::function<std::function<void()>()>& prepare) {
    std::mutex lock;
    std::condition_variable ready;
    int prepared = 0;
    bool go = false;
    std::atomic<long> calls{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < kConcurrentCallers; ++t) {
        callers.emplace_back([&]() {
            std::function<void()> call = prepare();
            call();  // the connection is made before the window
            std::unique_lock<std::mutex> guard(lock);
            ++prepared;
            ready.notify_all();
            ready.wait(guard, [&]() { return go; });
            guard.unlock();
            while (!stop.load(std::memory_order_relaxed)) {
                call();
                calls.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    {
        std::unique_lock<std::mutex> guard(lock);
        ready.wait(guard, [&]() { return prepared == kConcurrentCallers; });
        go = true;
        ready.notify_all();
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(kConcurrentWindow);  // the measuring window
    const long counted = calls.load();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (std::thread& caller : callers) caller.join();
    return counted / seconds;
}

struct Pair {
    std::vector<double> mine;
    std::vector<double> bare;
    std::vector<double> other;  // a third side, when there is one
};

// Runs every side kRounds times, rotating which goes first.
Pair sideBySide(const std::function<double()>& mine, const std::function<double()>& bare,
                const std::function<double()>& other = nullptr) {
    Pair pair;
    const std::vector<std::pair<const std::function<double()>*, std::vector<double>*>> sides = {
        {&mine, &pair.mine}, {&bare, &pair.bare}, {&other, &pair.other}};
    for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < sides.size(); ++i) {
            const auto& [run, results] = sides[(static_cast<size_t>(round) + i) % sides.size()];
            if (*run) results->push_back((*run)());
        }
    }
    return pair;
}

// The log lines the service writes per call: their count and their mean
// message length.
struct LogLoad {
    double lines;
    size_t payload;
};

// A service log line: tag, priority, date, time, pid and tid before the message.
constexpr int kLogLineFieldsBeforeMessage = 6;

LogLoad logPerCall(emd::test::ServiceHarness& harness, const std::function<void()>& call, int calls) {
    const auto lines = [&]() {
        const std::string log = harness.serviceLog();
        return std::count(log.begin(), log.end(), '\n');
    };
    const size_t logStart = harness.serviceLog().size();
    const auto before = lines();
    for (int i = 0; i < calls; ++i) call();
    // The log file may trail the answers by a moment.
    emd::test::waitUntil([&]() { return lines() - before >= calls; }, std::chrono::milliseconds(500));
    const std::string written = harness.serviceLog().substr(logStart);
    size_t count = 0;
    size_t messageBytes = 0;
    for (size_t start = 0, end = 0; (end = written.find('\n', start)) != std::string::npos; start = end + 1) {
        size_t message = start;
        for (int field = 0; field < kLogLineFieldsBeforeMessage && message < end; ++field) {
            message = written.find(' ', message);
            message = message == std::string::npos || message > end ? end : message + 1;
        }
        messageBytes += end - message;
        ++count;
    }
    return {static_cast<double>(count) / calls, count == 0 ? 0 : messageBytes / count};
}

// Log lines the service writes per call of call, counted in its log.
double linesPerCall(emd::test::ServiceHarness& harness, const std::function<void()>& call) {
    constexpr int kCalls = 100;
    return logPerCall(harness, call, kCalls).lines;
}

// "F us: CALLS + L log lines x C us".
std::string floorText(double floor, const char* calls, double lines, double lineCost) {
    char text[200];
    snprintf(text, sizeof(text), "%s: %s + %.1f log lines x %.2f us", emd::bench::micros(floor).c_str(), calls, lines,
             lineCost);
    return text;
}

constexpr size_t kEntryLinePayload = 48;  // "[EmHidlServer] sendToServer() data = [1]!!!!"

}  // namespace

int main() {
    auto* harness = new emd::test::ServiceHarness();
    for (const auto& [name, value] : harness->environment()) setenv(name.c_str(), value.c_str(), 1);
    auto echo = std::make_unique<emd::test::BackgroundProcess>(
        std::vector<std::string>{emd::test::binDir() + "/emd_bench_echo_server"}, harness->environment());
    emd::test::waitUntil([]() {
        try {
            BareClient().call();
            return true;
        } catch (const sdbus::Error&) {
            return false;
        }
    });

    sp<IEmd> service = IEmd::getService("EmHidlServer");
    check(service != nullptr, "getService");
    BareClient bare;
    for (int i = 0; i < kCallsPerRound; ++i) {  // warm up both sides
        bare.call();
        callGauge(service);
    }

    const double lineCost = emd::bench::serviceLogLineMicros(harness->root(), ANDROID_LOG_INFO, "em_hidl", kEntryLinePayload);
    const double gaugeLines = linesPerCall(*harness, [&]() { callGauge(service); });
    const double gaugeLogMicros = gaugeLines * lineCost;

    // A client that has exported nothing: its calls go on the calling thread's own connection.
    const Pair one = sideBySide([&]() { return timePerCall([&]() { callGauge(service); }); },
                                [&]() { return timePerCall([&]() { bare.call(); }); });
    const double gaugeFloor = lowest(one.bare) + gaugeLogMicros;
    emd::bench::rowWithFloor("binding: isGauge30Support (time per call)", emd::bench::micros(lowest(one.mine)),
                             "bare sdbus-c++ call " + emd::bench::micros(lowest(one.bare)),
                             lowest(one.mine) / lowest(one.bare), floorText(gaugeFloor, "1 bare call", gaugeLines, lineCost),
                             lowest(one.mine) / gaugeFloor, emd::bench::kFloorGoal);

    const Pair many = sideBySide(
        [&]() {
            return concurrentRate([&]() -> std::function<void()> { return [&]() { callGauge(service); }; });
        },
        [&]() {
            return concurrentRate([&]() -> std::function<void()> {
                auto client = std::make_shared<BareClient>();
                return [client]() { client->call(); };
            });
        });
    emd::bench::row("binding: 20 concurrent callers, a connection each (throughput)",
                    emd::bench::rate(highest(many.mine), "calls/s"),
                    "bare server " + emd::bench::rate(highest(many.bare), "calls/s"),
                    highest(many.mine) / highest(many.bare), ">= 0.9");

    // From here the client can be called back: its plain calls wait on the
    // shared connection, where the service's call back may run on the caller.
    sp<Callback> callback = new Callback();
    check(service->setCallback(callback).isOk(), "setCallback");
    const double sendLines =
        linesPerCall(*harness, [&]() { check(service->sendToServer("1").withDefault(false), "sendToServer"); });

    const Pair exported = sideBySide([&]() { return timePerCall([&]() { callGauge(service); }); },
                                     [&]() { return timePerCall([&]() { bare.call(); }); });
    const double exportedFloor = lowest(exported.bare) + gaugeLogMicros;
    emd::bench::rowWithFloor("binding: isGauge30Support from a client with a callback (time per call)",
                             emd::bench::micros(lowest(exported.mine)),
                             "bare sdbus-c++ call " + emd::bench::micros(lowest(exported.bare)),
                             lowest(exported.mine) / lowest(exported.bare),
                             floorText(exportedFloor, "1 bare call", gaugeLines, lineCost), lowest(exported.mine) / exportedFloor,
                             emd::bench::kFloorGoal);

    const int before = callback->calls();
    BareCallbackClient bareWithCallBack;
    const Pair send = sideBySide(
        [&]() { return timePerCall([&]() { check(service->sendToServer("1").withDefault(false), "sendToServer"); }); },
        [&]() { return timePerCall([&]() { bare.call(); }); },
        [&]() { return timePerCall([&]() { bareWithCallBack.call(); }); });
    check(callback->calls() - before == kRounds * kCallsPerRound, "the callback count");
    check(bareWithCallBack.deliveries() == kRounds * kCallsPerRound, "the bare call back count");
    // Its contract is two round trips, the second inside the first: the call,
    // and within it the service's call of the client's callback, answered on
    // another thread of the client while the caller waits. Its floor is that
    // shape made bare (two separate bare calls leave out the hand-over to the
    // answering thread and the wait inside the call); the reference is the
    // one bare call it was set beside before.
    const double sendFloor = lowest(send.other) + sendLines * lineCost;
    emd::bench::rowWithFloor("binding: sendToServer with its callback (time per call)",
                             emd::bench::micros(lowest(send.mine)),
                             "one bare sdbus-c++ call " + emd::bench::micros(lowest(send.bare)),
                             lowest(send.mine) / lowest(send.bare),
                             floorText(sendFloor, "a bare call whose handler calls the client back", sendLines, lineCost),
                             lowest(send.mine) / sendFloor, emd::bench::kFloorGoal);

    // readMnlConfigFile of a 4 MiB file: its contract is one read of the file
    // whole and one answer carrying it, so its floor is one read into a new
    // buffer plus one bare call answering 4 MiB, plus its log lines.
    const std::string configPath = harness->root() + emd::config_files::kDataMnlConfig;
    {
        const std::vector<uint8_t> pattern = emd::bench::patternBytes(kConfigSize);
        emd::test::writeFile(configPath, std::string(pattern.begin(), pattern.end()));
    }
    const auto bulkBytes = static_cast<uint32_t>(kConfigSize);
    readConfig(service);  // warm up every side
    bare.bytes(bulkBytes);
    readFileWhole(configPath);
    const LogLoad readLog = logPerCall(*harness, [&]() { readConfig(service); }, kBulkCallsPerRound);
    const double readLineCost =
        emd::bench::serviceLogLineMicros(harness->root(), ANDROID_LOG_ERROR, "em_hidl", readLog.payload);
    const Pair bulk =
        sideBySide([&]() { return timePerCall([&]() { readConfig(service); }, kBulkCallsPerRound); },
                   [&]() { return timePerCall([&]() { bare.bytes(bulkBytes); }, kBulkCallsPerRound); },
                   [&]() { return timePerCall([&]() { readFileWhole(configPath); }, kBulkCallsPerRound); });
    const double bareAndRead = lowest(bulk.bare) + lowest(bulk.other);
    const double bulkFloor = bareAndRead + readLog.lines * readLineCost;
    emd::bench::rowWithFloor(
        "readMnlConfigFile, 4 MiB, through the service (time per call)", emd::bench::micros(lowest(bulk.mine)),
        "bare sdbus-c++ call answering 4 MiB " + emd::bench::micros(lowest(bulk.bare)) + " + one read() " +
            emd::bench::micros(lowest(bulk.other)),
        lowest(bulk.mine) / bareAndRead,
        floorText(bulkFloor, "1 read() into a new buffer + 1 bare call answering 4 MiB", readLog.lines, readLineCost),
        lowest(bulk.mine) / bulkFloor, emd::bench::kFloorGoal);

    echo.reset();
    service = nullptr;
    callback = nullptr;
    ::android::hardware::host::shutdownTransport();
    delete harness;
    return 0;
}
