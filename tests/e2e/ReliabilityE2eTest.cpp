// The running service under load, faults and bad input: 20 concurrent
// clients, the service killed in the middle of replacing a file, and every
// operation given extreme arguments.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <dirent.h>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <emd_host/property_store.h>
#include <vendor/brixvale/hardware/engineermode/1.3/IEmd.h>

#include "BtVirt.h"
#include "ServiceHarness.h"

namespace emd::test {
namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::vendor::brixvale::hardware::engineermode::V1_0::IEmCallback;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmd;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmNfcResponse;
using Bytes = std::vector<uint8_t>;

// What the service passes to the callback of sendToServerWithCallBack, whatever text was sent.
constexpr char kGreeting[] = "I am HIDL service from EMd!";
constexpr int kClients = 20;
// The pool (20 with the main thread), one to spare, the NFC receive thread,
// and two for a sanitizer's own runtime.
constexpr size_t kServiceThreadBound = 20 + 1 + 1 + 2;
// Each pool thread opens its own bus connection on its first call out to a
// client, and a connection holds three descriptors (its socket and two eventfds).
constexpr size_t kPoolThreads = 20;
constexpr size_t kDescriptorsPerConnection = 3;
// Each stress client sends its own informational command (Core Vol 4, Part E,
// 7.4 and 7.3), so that an event handed to the wrong caller shows.
constexpr uint16_t kClientOpcodes[] = {
    0x1001,  // Read Local Version Information
    0x1009,  // Read BD_ADDR
    0x1005,  // Read Buffer Size
    0x1002,  // Read Local Supported Commands
    0x1003,  // Read Local Supported Features
    0x0c19,  // Read Scan Enable
};

// An HCI command packet without parameters: type 0x01, the opcode low byte first, length 0. 0x1009
// becomes 01 09 10 00.
Bytes commandFor(uint16_t opcode) { return {0x01, static_cast<uint8_t>(opcode & 0xff), static_cast<uint8_t>(opcode >> 8), 0x00}; }

// A successful Command Complete (Vol 4, Part E, 7.7.14) for opcode.
bool completes(const Bytes& event, uint16_t opcode) {
    // The size test comes first, as it keeps the indexes up to 6 in range. Byte 2 counts what
    // follows it: an answer to 0x1009 with a six-byte address has 10 there and 13 bytes in all.
    // Bytes 4 and 5 are the opcode, low byte first, and byte 6 is the status.
    return event.size() >= 7 && event.size() == 3u + event[2] && event[0] == 0x04 && event[1] == 0x0e &&
           (event[4] | (event[5] << 8)) == opcode && event[6] == 0x00;
}

// Keeps just the latest text. The service delivers before it answers the call that caused the
// delivery, so a client that has its own Callback can read last() as soon as its call returns.
class Callback : public IEmCallback {
  public:
    Return<bool> deliverToClient(const hidl_string& text) override {
        std::lock_guard<std::mutex> guard(mLock);
        mLast = text;
        return true;
    }
    std::string last() {
        std::lock_guard<std::mutex> guard(mLock);
        return mLast;
    }

  private:
    std::mutex mLock;
    std::string mLast;
};

// Joins the chunks in order of arrival, so a comparison does not depend on how the echo was split.
class Chunks : public IEmNfcResponse {
  public:
    Return<void> deliverNfcResponse(const hidl_vec<uint8_t>& chunk) override {
        std::lock_guard<std::mutex> guard(mLock);
        mBytes.insert(mBytes.end(), chunk.begin(), chunk.end());
        return ::android::hardware::Void();
    }
    Bytes bytes() {
        std::lock_guard<std::mutex> guard(mLock);
        return mBytes;
    }

  private:
    std::mutex mLock;
    Bytes mBytes;
};

struct Usage {
    size_t threads;
    size_t descriptors;
    long rssKb;
};

// Counts what readdir yields, "." and ".." included: the task directory of a process with 5
// threads gives 7. A directory that cannot be opened gives 0.
size_t countEntries(const std::string& path) {
    size_t n = 0;
    if (DIR* dir = opendir(path.c_str())) {
        while (readdir(dir) != nullptr) ++n;
        closedir(dir);
    }
    return n;
}

// Reads /proc, so the process need not cooperate. The 6 skips "VmRSS:"; atol then passes over the
// blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120. Without that line the value is
// 0.
Usage usageOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string status = readFile(proc + "/status");
    const size_t rss = status.find("VmRSS:");
    return {countEntries(proc + "/task"), countEntries(proc + "/fd"), rss == std::string::npos ? 0 : atol(status.c_str() + rss + 6)};
}

// What a process's descriptors lead to, counted by kind ("socket", "anon_inode:[eventfd]", a path).
std::string descriptorKinds(pid_t pid) {
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    std::map<std::string, int> kinds;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        // A descriptor may be closed between the listing and this read; with the error code that
        // gives an empty target instead of an exception.
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // Cut at the colon, so that socket:[4711] and socket:[4712] add up under "socket". A
        // target without a colon is counted under its full text.
        ++kinds[target.substr(0, target.find(':') == std::string::npos ? target.size() : target.find(':'))];
    }
    std::string text;
    for (const auto& [kind, count] : kinds) text += kind + " " + std::to_string(count) + "; ";
    return text;
}

// GNSS file contents a writer makes: a length-prefixed run of one byte, so a
// reader can tell a whole file from a torn one.
Bytes gnssContent(uint8_t fill, size_t size) {
    // The size must be at least 2 for the prefix to fit. The prefix holds the whole size, high
    // byte first, modulo 65536: 300 gives 01 2c and then 298 fill bytes.
    Bytes content(size, fill);
    content[0] = static_cast<uint8_t>(size >> 8);
    content[1] = static_cast<uint8_t>(size);
    return content;
}

// A mix of two writers' contents shows as a wrong length or as a second fill byte. Fewer than 3
// bytes count as torn, so an empty read, or a call that failed and left the vector empty, is
// reported as well.
bool isWholeGnssContent(const Bytes& content) {
    if (content.size() < 3) return false;
    if (((content[0] << 8) | content[1]) != static_cast<int>(content.size() & 0xffff)) return false;
    return std::all_of(content.begin() + 2, content.end(), [&](uint8_t b) { return b == content[2]; });
}

class UnderLoad : public ::testing::Test {
  protected:
    UnderLoad()
        : mHarness({{"EMD_BT_TRANSPORT", mEmulator.transport("bredrle")}, {"EMD_BT_TIMEOUT_MS", "2000"}}) {}

    // Must stay above mHarness: the constructor asks it for the transport that goes into the
    // service's environment, and members are initialised in the order of declaration. It also
    // outlives the service that way.
    BtVirt mEmulator;
    ServiceHarness mHarness;
};

TEST_F(UnderLoad, AnswersTwentyClientsMixingEveryKindOfOperationCorrectly) {
    // Length of the measured phase: 3 seconds unless the environment variable gives another
    // number. Text that is no number gives 0, and the warm-up is then the only load.
    const auto seconds = std::chrono::seconds(getenv("EMD_STRESS_SECONDS") ? atoi(getenv("EMD_STRESS_SECONDS")) : 3);
    // Four bytes, which is why the clients expect the listing "/data/mcf/a.bin:4;". The path in it
    // is the one the client asked for, without the harness's root.
    writeFile(mHarness.root() + "/data/mcf/a.bin", "1234");
    // Seeded with valid content, since a client may read before any has written and would report
    // an empty file as torn.
    writeFile(mHarness.root() + "/data/vendor/gps/MNL_Config.xml", std::string(reinterpret_cast<const char*>(gnssContent('s', 300).data()), 300));
    BackgroundProcess sim({binDir() + "/nfc_stack_sim"}, mHarness.environment(), "", mHarness.root() + "/sim.log");
    ASSERT_TRUE(waitUntil([&]() { return readFile(mHarness.root() + "/sim.log").find("serving") != std::string::npos; }));
    sp<IEmd> service = IEmd::getService("EmHidlServer");
    ASSERT_NE(service, nullptr);
    // Done once, before the clients start, because they all send their HCI commands through the
    // one controller.
    ASSERT_EQ(static_cast<int32_t>(service->btInit()), 0);

    std::atomic<int> wrong{0};
    std::atomic<int> calls{0};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    // Called from the client threads and the main thread. The count goes on after the list is
    // full, so a service that fails throughout still gives a readable message of 10 entries.
    auto fail = [&](const std::string& what) {
        ++wrong;
        std::lock_guard<std::mutex> guard(failuresLock);
        if (failures.size() < 10) failures.push_back(what);
    };
    // One phase of load: starts the clients, runs one NFC session on the calling thread beside
    // them, then waits for them all. It is run twice, so whatever it sets up must be undone or be
    // harmless to repeat.
    auto runClients = [&](std::chrono::steady_clock::duration length) {
        const auto end = std::chrono::steady_clock::now() + length;
        std::vector<std::thread> clients;
        for (int id = 0; id < kClients; ++id) {
            clients.emplace_back([&, id]() {
                sp<Callback> callback = new Callback();
                // 20 clients share 6 opcodes: ids 0, 6, 12 and 18 send 0x1001, ids 1, 7, 13 and 19
                // send 0x1009. Neighbouring ids differ, so an answer swapped between them is
                // noticed.
                const uint16_t opcode = kClientOpcodes[static_cast<size_t>(id) % std::size(kClientOpcodes)];
                // Seeded with the id: a client goes through the same sequence of operations in
                // each phase and each run, while the interleaving with the others varies.
                std::mt19937 random(static_cast<unsigned>(id));
                while (std::chrono::steady_clock::now() < end) {
                    ++calls;
                    switch (random() % 6) {
                        case 0: {
                            // A property name of its own per client, so the value read back cannot
                            // have been overwritten by another one. It is read in this process,
                            // past the service, which shows that the service really stored it.
                            const std::string value = "v" + std::to_string(id);
                            if (!service->setEmConfigure("vendor.stress." + std::to_string(id), value)) fail("setEmConfigure");
                            if (host::getProperty("vendor.stress." + std::to_string(id)) != value) fail("property value");
                            break;
                        }
                        case 1:
                            // The same callback also receives the listings of the default case, so
                            // a delivery that was dropped or went astray can show as the other
                            // kind of text.
                            if (!service->sendToServerWithCallBack("x", callback) || callback->last() != kGreeting) fail("callback");
                            break;
                        case 2: {
                            // Stays empty if the call fails, and completes() rejects an empty
                            // event; that is why the call's own status can be dropped.
                            Bytes event;
                            (void)service->btHciCommandRun(commandFor(opcode), [&](const hidl_vec<uint8_t>& e) { event.assign(e.begin(), e.end()); }).isOk();
                            if (!completes(event, opcode)) fail("btHciCommandRun " + std::to_string(opcode) + ": " + ::testing::PrintToString(event));
                            break;
                        }
                        case 3: {
                            // Fill and length both depend on the id: 'a' with 200 bytes for client
                            // 0, 't' with 219 for client 19. Parts of two writers' contents
                            // therefore never pass as one whole.
                            const Bytes content = gnssContent(static_cast<uint8_t>('a' + id), 200 + id);
                            if (!service->writeMnlConfigFile(content, {0})) fail("writeMnlConfigFile");
                            break;
                        }
                        case 4: {
                            Bytes content;
                            (void)service->readMnlConfigFile({0}, [&](const hidl_vec<uint8_t>& c) { content.assign(c.begin(), c.end()); }).isOk();
                            // Whose content it is does not matter, as other clients write all the
                            // time; it must just be one writer's, complete.
                            if (!isWholeGnssContent(content)) fail("readMnlConfigFile: torn content");
                            break;
                        }
                        default:
                            if (!service->getFilePathListWithCallBack("/data/mcf", callback) || callback->last() != "/data/mcf/a.bin:4;") {
                                fail("listing");
                            }
                            break;
                    }
                }
            });
        }
        // One NFC session at a time runs beside them: the bridge has one connection.
        sp<Chunks> chunks = new Chunks();
        (void)service->isNfcSupport();
        (void)service->setNfcResponseFunction(chunks).isOk();
        // Reports through fail() and carries on: an early return would destroy the running client
        // threads unjoined, which ends the process.
        if (!service->connect()) fail("connect");
        (void)service->sendNfcRequest(0, {0x5a, 0xa5}).isOk();
        // The collector is new in each phase, so exact equality holds: nothing from an earlier
        // session can be in it.
        if (!waitUntil([&]() { return chunks->bytes() == Bytes{0x5a, 0xa5}; })) fail("nfc echo");
        (void)service->disconnect().isOk();
        // The threads hold references to locals of this lambda, such as end, and must be finished
        // before it returns.
        for (std::thread& client : clients) client.join();
    };

    runClients(std::chrono::seconds(1));  // warm up: the pool reaches its size
    // Both readings are taken between phases, when no client is running, so that they compare an
    // idle service with an idle service.
    const Usage before = usageOf(mHarness.service().pid());
    runClients(seconds);
    const Usage after = usageOf(mHarness.service().pid());
    EXPECT_EQ(wrong, 0) << ::testing::PrintToString(failures);
    // Counts the warm-up's calls too. It guards against a run that passes because the clients
    // hardly did anything.
    EXPECT_GT(calls, 1000);
    EXPECT_TRUE(mHarness.service().running());
    // The pool may still grow to its size; nothing else may.
    EXPECT_LE(after.threads, std::max(before.threads, kServiceThreadBound)) << "before " << before.threads;
    // The allowance is 20 * 3 = 60 descriptors, for pool threads that first call a client during
    // the measured phase. A leak per call would exceed it within the many calls of a run; the
    // message then names the kinds of descriptors that are open.
    EXPECT_LE(after.descriptors, before.descriptors + kPoolThreads * kDescriptorsPerConnection)
        << descriptorKinds(mHarness.service().pid());
    // (The sanitizers' runtimes keep freed memory and history of their own;
    // the AddressSanitizer pass finds leaks itself.)
    if (!builtWithSanitizer()) {
        // Leaves 16 MiB for the allocator and for threads that start late.
        EXPECT_LT(after.rssKb, before.rssKb + 16 * 1024) << "RSS before " << before.rssKb << " kB";
    }
}

TEST(TheGnssFileUnderConcurrentClients, IsAlwaysReadWholeAndTakesEveryWrite) {
    const auto seconds = std::chrono::seconds(getenv("EMD_STRESS_SECONDS") ? atoi(getenv("EMD_STRESS_SECONDS")) : 3);
    constexpr int kWriters = 8;
    constexpr int kReaders = 3;
    ServiceHarness harness;
    const Bytes first = gnssContent('s', 300);
    // Gives the readers a whole file to find before the first write is done.
    writeFile(harness.root() + "/data/vendor/gps/MNL_Config.xml", std::string(first.begin(), first.end()));
    std::atomic<int> writes{0};
    std::atomic<int> failedWrites{0};
    std::atomic<int> reads{0};
    std::atomic<int> tornReads{0};
    const auto end = std::chrono::steady_clock::now() + seconds;
    // Each client calls on its own connection.
    std::vector<std::thread> clients;
    for (int w = 0; w < kWriters; ++w) {
        clients.emplace_back([&, w]() {
            sp<IEmd> service = IEmd::getService("EmHidlServer");
            for (size_t i = 0; service != nullptr && std::chrono::steady_clock::now() < end; ++i) {
                // The lengths of the writers do not overlap: writer 0 uses 200 to 249 bytes,
                // writer 1 uses 297 to 346, writer 7 uses 879 to 928. With i % 50 the length also
                // changes from one write to the next, so a leftover tail of a longer content would
                // show.
                const Bytes content = gnssContent(static_cast<uint8_t>('a' + w), 200 + static_cast<size_t>(w) * 97 + i % 50);
                if (!service->writeMnlConfigFile(content, {0})) ++failedWrites;
                ++writes;
            }
            // A writer that got no service skips its loop; counting that as a failure keeps it
            // from passing unnoticed. The readers do the same with tornReads.
            if (service == nullptr) ++failedWrites;
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        clients.emplace_back([&]() {
            sp<IEmd> service = IEmd::getService("EmHidlServer");
            while (service != nullptr && std::chrono::steady_clock::now() < end) {
                Bytes content;
                (void)service->readMnlConfigFile({0}, [&](const hidl_vec<uint8_t>& c) { content.assign(c.begin(), c.end()); }).isOk();
                // Also counts a failed call, which leaves the content empty.
                if (!isWholeGnssContent(content)) ++tornReads;
                ++reads;
            }
            if (service == nullptr) ++tornReads;
        });
    }
    for (std::thread& client : clients) client.join();
    std::printf("%d writes (%d failed), %d reads (%d torn)\n", writes.load(), failedWrites.load(), reads.load(), tornReads.load());
    EXPECT_EQ(failedWrites, 0) << "of " << writes;
    EXPECT_EQ(tornReads, 0) << "of " << reads;
    EXPECT_GT(writes, 0);
    EXPECT_GT(reads, 0);
}

TEST(AServiceKilledWhileReplacingTheGnssFile, LeavesTheWholeOldOrTheWholeNewContent) {
    ServiceHarness harness;
    const std::string path = harness.root() + "/data/vendor/gps/MNL_Config.xml";
    // Different in fill and in length, and large, so that a replacement takes time and a partial
    // one equals neither.
    const Bytes contents[2] = {gnssContent('o', 60000), gnssContent('n', 50000)};
    writeFile(path, std::string(contents[0].begin(), contents[0].end()));
    // A fixed seed repeats the same delays in each run of the test; where in a write the kill
    // falls still depends on scheduling.
    std::mt19937 random(7);
    constexpr int kRuns = 25;
    for (int run = 0; run < kRuns; ++run) {
        sp<IEmd> service;
        // Fetched anew in each run, because the handle from the run before leads to the killed
        // process. The assignment inside the condition keeps the handle that ended the wait.
        ASSERT_TRUE(waitUntil([&]() { return (service = IEmd::getService("EmHidlServer")) != nullptr; }));
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([&, w]() {
                while (!stop) {
                    // Two of the four writers write the old content and two the new, and the run
                    // number swaps them. isOk() looks at the transport alone: the loop ends when
                    // the process is gone, not when the service answers false.
                    if (!service->writeMnlConfigFile(contents[(w + run) % 2], {0}).isOk()) break;  // the service died
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));  // a random moment of the load
        // Comes before stop is set, so that the writers are still calling when the service goes
        // down.
        harness.restartService();
        stop = true;
        // The file is read after the join, when no writer is left that could change it.
        for (std::thread& writer : writers) writer.join();
        const std::string file = readFile(path);
        const Bytes content(file.begin(), file.end());
        ASSERT_TRUE(content == contents[0] || content == contents[1]) << "run " << run << ": " << content.size() << " bytes";
    }
    // The next write removes what the killed writers left beside the file.
    sp<IEmd> service;
    ASSERT_TRUE(waitUntil([&]() { return (service = IEmd::getService("EmHidlServer")) != nullptr; }));
    // One undisturbed write must leave the directory with the file alone, whatever the 25 kills
    // left there.
    ASSERT_TRUE(service->writeMnlConfigFile(contents[1], {0}));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(harness.root() + "/data/vendor/gps")) {
        names.push_back(entry.path().filename());
    }
    EXPECT_THAT(names, ::testing::ElementsAre("MNL_Config.xml"));
}

// ---- Bad input through the real service ----

class BadInput : public ::testing::Test {
  protected:
    // The harness is a member and is built before SetUp runs, so its service can be asked for
    // here.
    void SetUp() override {
        mService = IEmd::getService("EmHidlServer");
        ASSERT_NE(mService, nullptr);
    }
    // No controller is reachable: every Bluetooth operation gives its failure value at once.
    ServiceHarness mHarness{{{"EMD_BT_TRANSPORT", "unix:/nonexistent/controller"}}};
    sp<IEmd> mService;
};

TEST_F(BadInput, GivesTheDocumentedAnswerForExtremeIntegers) {
    for (int32_t v : {INT32_MIN, -1, 0, 1, 65536, INT32_MAX}) {
        // As the first argument 0 and 1 select tests that need the controller and fail with -1.
        // The other values, such as -1 or 65536, select none and give 0.
        EXPECT_EQ(static_cast<int32_t>(mService->btDoTest(v, v, v, v, v, v, v)), v == 0 || v == 1 || v == 2 ? -1 : 0) << v;
        // Here the first argument is a valid one and the extremes are in the other six, so the
        // answer is -1 for each v.
        for (int32_t kind : {0, 1, 2}) EXPECT_EQ(static_cast<int32_t>(mService->btDoTest(kind, v, v, v, v, v, v)), -1) << v;
        EXPECT_FALSE(mService->btStartNoSigRxTest(v, v, v, v)) << v;
        EXPECT_EQ(static_cast<int32_t>(mService->btStartRelayer(v, v)), -1) << v;
        // No NFC session is open; what is checked is that the call itself completes.
        ASSERT_TRUE(mService->sendNfcRequest(v, {1}).isOk());
    }
    EXPECT_EQ(static_cast<int32_t>(mService->btIsBLESupport()), -1);
    EXPECT_FALSE(mService->btIsBLEEnhancedSupport());
    EXPECT_EQ(static_cast<int32_t>(mService->btInit()), -1);
    int results = 0;
    // Size plus one tells two cases apart: 0 means the callback never ran, 1 that it got an empty
    // vector.
    ASSERT_TRUE(mService->btEndNoSigRxTest([&](const hidl_vec<int32_t>& r) { results = static_cast<int>(r.size()) + 1; }).isOk());
    EXPECT_EQ(results, 1) << "an empty result, delivered once";
}

TEST_F(BadInput, TakesByteVectorsOfAnySize) {
    writeFile(mHarness.root() + "/data/vendor/gps/MNL_Config.xml", "");
    for (size_t size : {size_t{0}, size_t{1}, size_t{255}, size_t{258}, size_t{4096}, size_t{1} << 20}) {
        Bytes data(size);
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
        int delivered = 0;
        // Adds 1 plus the size for each delivery, so the expected 1 means one delivery with no
        // bytes; a second empty one would give 2.
        ASSERT_TRUE(mService->btHciCommandRun(data, [&](const hidl_vec<uint8_t>& e) { delivered += 1 + static_cast<int>(e.size()); }).isOk());
        EXPECT_EQ(delivered, 1) << size;
        EXPECT_TRUE(mService->writeMnlConfigFile(data, {}) ) << size;
        Bytes back;
        // Written with an empty selector and read with {0}: both reach the same file, and the
        // bytes must come back unchanged, also for size 0 and for 1 MiB.
        ASSERT_TRUE(mService->readMnlConfigFile({0}, [&](const hidl_vec<uint8_t>& c) { back.assign(c.begin(), c.end()); }).isOk());
        EXPECT_EQ(back, data) << size;
        ASSERT_TRUE(mService->sendNfcRequest(0, data).isOk());
    }
}

TEST_F(BadInput, StoresControlBytesAndRefusesWhatTheStoreRefuses) {
    // The length is given explicitly: five bytes, namely a, newline, b, 0x01 and 0x7f. They must
    // come back from the store exactly so.
    EXPECT_TRUE(mService->setSmsFormat(std::string("a\nb\x01\x7f", 5)));
    EXPECT_EQ(host::getProperty("persist.vendor.radio.smsformat"), std::string("a\nb\x01\x7f", 5));
    // The store turns down a value of 4096 characters, and the caller learns it from the false.
    // genMdLogFilter below takes arguments of that same length.
    EXPECT_FALSE(mService->setSmsFormat(std::string(4096, 'x')));
    // Refused because of the name, as the value "1" is harmless: empty, with a slash, with a blank
    // or with a newline.
    for (const char* name : {"", "a/b", "../x", "a b", "x\ny"}) EXPECT_FALSE(mService->setEmConfigure(name, "1")) << name;
    EXPECT_TRUE(mService->genMdLogFilter(std::string(4096, '\x01'), std::string(4096, 'z')));
    EXPECT_FALSE(mService->sendToServer(std::string(4096, '\t')));
}

TEST_F(BadInput, ListsAHugePathAsNothingAndTakesLongSelectors) {
    class Last : public IEmCallback {
      public:
        Return<bool> deliverToClient(const hidl_string& text) override {
            mText = text;
            return true;
        }
        // Differs from the expected "", so that a callback that was never called cannot pass for
        // an empty listing. It needs no lock, since the test reads it after the call has returned.
        std::string mText = "unset";
    };
    sp<Last> last = new Last();
    // 5000 characters are more than Linux takes as a path (4096), so nothing can be opened. The
    // call still succeeds and delivers an empty text.
    EXPECT_TRUE(mService->getFilePathListWithCallBack(std::string(5000, 'p'), last));
    EXPECT_EQ(last->mText, "");
    writeFile(mHarness.root() + "/data/vendor/gps/MNL_Config.xml", "d");
    // The first element is 0 and the other 9999 are 1; the read must give the same file as the
    // plain {0} of the other tests.
    std::vector<int32_t> selector(10000, 1);
    selector[0] = 0;
    Bytes content;
    ASSERT_TRUE(mService->readMnlConfigFile(selector, [&](const hidl_vec<uint8_t>& c) { content.assign(c.begin(), c.end()); }).isOk());
    EXPECT_EQ(content, Bytes{'d'});
    EXPECT_TRUE(mHarness.service().running());
}

}  // namespace
}  // namespace emd::test
