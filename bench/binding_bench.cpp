// The D-Bus binding of IEmd against a bare sdbus-c++ echo on the same
// private bus: one call, a callback round trip, and 20 concurrent callers.
// Prints the ratios at the end (goal: <= 1.3 for one call, >= 0.8 of the
// echo's throughput with 20 callers).
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <sdbus-c++/sdbus-c++.h>

#include <hidl/HostTransport.h>
#include <vendor/brixvale/hardware/engineermode/1.3/IEmd.h>

#include "BenchTable.h"
#include "ServiceHarness.h"

namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::vendor::brixvale::hardware::engineermode::V1_0::IEmCallback;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmd;

constexpr int kConcurrentCallers = 20;

emd::test::ServiceHarness* gHarness = nullptr;

class Callback : public IEmCallback {
  public:
    Return<bool> deliverToClient(const hidl_string&) override { return true; }
};

// Each thread of a concurrent run has its own bare connection, as sd-bus requires.
std::unique_ptr<sdbus::IProxy> echoProxy() {
    return sdbus::createProxy(sdbus::createSessionBusConnection(), "emd.bench.Echo", "/emd/bench/Echo");
}

void BM_BareEcho(benchmark::State& state) {
    std::unique_ptr<sdbus::IProxy> proxy = echoProxy();
    std::string reply;
    for (auto _ : state) {
        proxy->callMethod("Echo").onInterface("emd.bench.Echo").withArguments(std::string("1")).storeResultsTo(reply);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Binding_isGauge30Support(benchmark::State& state) {
    sp<IEmd> service = IEmd::getService("EmHidlServer");
    for (auto _ : state) benchmark::DoNotOptimize(static_cast<int32_t>(service->isGauge30Support()));
    state.SetItemsProcessed(state.iterations());
}

void BM_Binding_setSmsFormat(benchmark::State& state) {
    sp<IEmd> service = IEmd::getService("EmHidlServer");
    for (auto _ : state) benchmark::DoNotOptimize(static_cast<bool>(service->setSmsFormat("1")));
    state.SetItemsProcessed(state.iterations());
}

void BM_Binding_sendToServerRoundTrip(benchmark::State& state) {
    sp<IEmd> service = IEmd::getService("EmHidlServer");
    sp<Callback> callback = new Callback();
    (void)service->setCallback(callback).isOk();
    for (auto _ : state) benchmark::DoNotOptimize(static_cast<bool>(service->sendToServer("1")));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareEcho)->UseRealTime();
BENCHMARK(BM_Binding_isGauge30Support)->UseRealTime();
BENCHMARK(BM_Binding_setSmsFormat)->UseRealTime();
BENCHMARK(BM_Binding_sendToServerRoundTrip)->UseRealTime();
BENCHMARK(BM_BareEcho)->Threads(kConcurrentCallers)->UseRealTime();
BENCHMARK(BM_Binding_isGauge30Support)->Threads(kConcurrentCallers)->UseRealTime();


}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    gHarness = new emd::test::ServiceHarness();
    auto echo = std::make_unique<emd::test::BackgroundProcess>(
        std::vector<std::string>{emd::test::binDir() + "/emd_bench_echo_server"}, gHarness->environment());
    emd::test::waitUntil([]() {
        try {
            std::string reply;
            echoProxy()->callMethod("Echo").onInterface("emd.bench.Echo").withArguments(std::string("")).storeResultsTo(reply);
            return true;
        } catch (const sdbus::Error&) {
            return false;
        }
    });
    emd::bench::Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const std::string threads = "/real_time/threads:" + std::to_string(kConcurrentCallers);
    const double bare = reporter.time("BM_BareEcho/real_time") / 1e3;  // ns to us
    const std::pair<const char*, const char*> calls[] = {{"BM_Binding_isGauge30Support", "isGauge30Support"},
                                                         {"BM_Binding_setSmsFormat", "setSmsFormat"},
                                                         {"BM_Binding_sendToServerRoundTrip", "sendToServer with callback"}};
    for (const auto& [name, operation] : calls) {
        const double mine = reporter.time(std::string(name) + "/real_time") / 1e3;
        emd::bench::row(std::string("binding: ") + operation + " (time per call)", emd::bench::micros(mine),
                        "bare sdbus-c++ echo " + emd::bench::micros(bare), mine / bare, "<= 1.3");
    }
    const double mineRate = reporter.rate("BM_Binding_isGauge30Support" + threads);
    const double bareRate = reporter.rate("BM_BareEcho" + threads);
    emd::bench::row("binding: 20 concurrent callers (throughput)", emd::bench::rate(mineRate, "calls/s"),
                    "bare echo " + emd::bench::rate(bareRate, "calls/s"), mineRate / bareRate, ">= 0.8");

    echo.reset();
    ::android::hardware::host::shutdownTransport();
    delete gHarness;
    return 0;
}
