// The real service on a private bus, called through getService and emdctl.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <mutex>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <emd_host/property_store.h>
#include <hidl/HostTransport.h>
#include <vendor/brixvale/hardware/engineermode/1.3/IEmd.h>

#include "ServiceHarness.h"

namespace emd::test {
namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::testing::HasSubstr;
using ::vendor::brixvale::hardware::engineermode::V1_0::IEmCallback;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmd;

constexpr char kGreeting[] = "I am HIDL service from EMd!";
constexpr char kBusName[] = "vendor.brixvale.hardware.engineermode.EmHidlServer";
constexpr char kObjectPath[] = "/vendor/brixvale/hardware/engineermode/IEmd";
constexpr char kInterface[] = "vendor.brixvale.hardware.engineermode.IEmd";

// One method in introspection XML: name, then the signature of its in and of its out arguments.
using IntrospectedMethod = std::tuple<std::string, std::string, std::string>;

// The value of one attribute of a tag, or "" if the tag lacks it. The blank in front of the key
// keeps a longer name with the same ending from matching.
std::string attribute(const std::string& tag, const std::string& name) {
    const std::string key = " " + name + "=\"";
    const size_t at = tag.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return tag.substr(start, tag.find('"', start) - start);
}

// The text of each element of one kind ("<arg", "<method") in text, from its start to its '>'.
std::vector<std::pair<size_t, std::string>> tagsOf(const std::string& text, const std::string& open) {
    std::vector<std::pair<size_t, std::string>> tags;
    // The blank after the name keeps elements whose names merely begin the same way out of the
    // result. The offset is kept beside the tag so that methodsOf can go on to the element's body.
    for (size_t at = text.find(open + " "); at != std::string::npos; at = text.find(open + " ", at + 1)) {
        tags.emplace_back(at, text.substr(at, text.find('>', at) + 1 - at));
    }
    return tags;
}

// The methods of one interface of an introspection document, in document order.
std::vector<IntrospectedMethod> methodsOf(const std::string& xml, const std::string& interface) {
    const size_t start = xml.find("<interface name=\"" + interface + "\"");
    if (start == std::string::npos) return {};
    // Cut at the closing tag, so that methods of the interfaces after this one are not taken in.
    const std::string body = xml.substr(start, xml.find("</interface>", start) - start);
    std::vector<IntrospectedMethod> methods;
    for (const auto& [at, tag] : tagsOf(body, "<method")) {
        std::string in;
        std::string out;
        // A self-closing method has no arguments. Without this test the search for "</method>"
        // would run on into the next method and credit its arguments to this one.
        if (tag.size() < 2 || tag[tag.size() - 2] != '/') {  // not <method .../>
            const std::string args = body.substr(at, body.find("</method>", at) - at);
            // Types are joined in document order, so arguments of type s and o give "so". One
            // without a direction counts as in, which is the D-Bus default for methods.
            for (const auto& arg : tagsOf(args, "<arg")) {
                (attribute(arg.second, "direction") == "out" ? out : in) += attribute(arg.second, "type");
            }
        }
        methods.emplace_back(attribute(tag, "name"), in, out);
    }
    return methods;
}

// Resident memory of this test process, not of the service. The second number in statm counts
// pages: 300 pages of 4096 bytes give 1200 kB.
size_t residentKb() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

// Keeps the texts it is handed. The lock is needed because a delivery may run on a pool thread
// while the test reads them.
class RecordingCallback : public IEmCallback {
  public:
    Return<bool> deliverToClient(const hidl_string& data) override {
        std::lock_guard<std::mutex> guard(mLock);
        mTexts.push_back(data);
        return true;
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> guard(mLock);
        return mTexts;
    }

  private:
    std::mutex mLock;
    std::vector<std::string> mTexts;
};

// All tests of the suite share one service process, so a registered callback, properties and log
// lines outlive the test that made them. A test that depends on the registered callback has to set
// or clear it first.
class TheRunningService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sHarness = new ServiceHarness(); }
    static void TearDownTestSuite() {
        delete sHarness;
        sHarness = nullptr;
    }
    // A fatal failure here makes gtest skip the test body, so the tests can use mService without
    // checking it.
    void SetUp() override { mService = IEmd::getService("EmHidlServer"); ASSERT_NE(mService, nullptr); }

    static ServiceHarness* sHarness;
    sp<IEmd> mService;
};

ServiceHarness* TheRunningService::sHarness = nullptr;

TEST_F(TheRunningService, LogsASuccessfulRegistration) {
    const std::string log = sHarness->serviceLog();
    EXPECT_THAT(log, HasSubstr("em_hidl_service_main runs start"));
    EXPECT_THAT(log, HasSubstr("EmHidlService() registerAsService() for name=[EmHidlServer] successful status=[0]"));
    EXPECT_THAT(log, HasSubstr("EmHidlService Done!"));
}

TEST_F(TheRunningService, SetsPropertiesThroughTheBinding) {
    EXPECT_TRUE(mService->setOmxVdecLogEnable("1"));
    // One call sets all three properties. They are read back in this process, while the service
    // that wrote them runs in another.
    for (const char* name : {"vendor.bxv.omx.enable.mvamgr.log", "vendor.bxv.omx.vdec.log", "vendor.bxv.omx.vdec.perf.log"}) {
        EXPECT_EQ(emd::host::getProperty(name), "1") << name;
    }
    // Refused input comes back as an ordinary false: here a name with blanks, then a value of 92
    // characters.
    EXPECT_FALSE(mService->setEmConfigure("a name with blanks", "1"));
    EXPECT_FALSE(mService->setSmsFormat(std::string(92, 'x')));
}

// The call back comes while this thread waits for the send: on the waiting
// thread itself, as binder hands a nested call, or on a free pool thread.
TEST_F(TheRunningService, CallsTheClientBackBeforeTheSendReturns) {
    sp<RecordingCallback> callback = new RecordingCallback();
    ASSERT_TRUE(mService->setCallback(callback).isOk());
    EXPECT_TRUE(mService->sendToServer("ping"));
    // Compared without waiting, as the text must be there when the send returns. Comparing the
    // whole list also catches a second delivery.
    EXPECT_EQ(callback->texts(), std::vector<std::string>{kGreeting});
    sp<RecordingCallback> passed = new RecordingCallback();
    EXPECT_TRUE(mService->sendToServerWithCallBack("ping", passed));
    EXPECT_EQ(passed->texts(), std::vector<std::string>{kGreeting});
    // A callback passed with the call is used in place of the registered one, which still has just
    // its text from the first send.
    EXPECT_EQ(callback->texts().size(), 1u);
}

TEST_F(TheRunningService, DeliversVectorResultsThroughTheResultCallbackOnce) {
    int calls = 0;
    // The lambda captures a local by reference and is counted right after the call, so it has to
    // run before the call returns. Counting catches both a missing and a repeated delivery.
    ASSERT_TRUE(mService->btEndNoSigRxTest([&](const hidl_vec<int32_t>&) { ++calls; }).isOk());
    EXPECT_EQ(calls, 1);
}

TEST_F(TheRunningService, AnswersEmdctlCalls) {
    CommandResult set = sHarness->emdctl({"setSmsFormat", "1"});
    EXPECT_EQ(set.exitStatus, 0) << set.err;
    EXPECT_EQ(set.out, "true\n");
    EXPECT_EQ(emd::host::getProperty("persist.vendor.radio.smsformat"), "1");
    // An integer result is printed as a number, where a bool is printed as a word.
    EXPECT_EQ(sHarness->emdctl({"isGauge30Support"}).out, "1\n");
    EXPECT_EQ(sHarness->emdctl({"clearItemsforRsc"}).out, "true\n");
    EXPECT_EQ(sHarness->emdctl({"genMdLogFilter", "a", "b"}).out, "true\n");
}

TEST_F(TheRunningService, CallsEmdctlsCallbackInAScript) {
    // With no arguments emdctl takes its operations from standard input, one on a line. Both run
    // in one process, so the callback from the first line is still alive when the second triggers
    // it.
    CommandResult script = sHarness->emdctl({}, "setCallback\nsendToServer hi\n");
    EXPECT_EQ(script.exitStatus, 0) << script.err;
    // setCallback prints nothing, and the delivery comes out ahead of the result of the send that
    // caused it.
    EXPECT_EQ(script.out, std::string("deliverToClient: ") + kGreeting + "\ntrue\n");
}

TEST_F(TheRunningService, AnswersFalseOnceTheRegisteredClientHasExitedAndStaysUp) {
    // This emdctl process has ended when the call returns, which leaves the service holding a
    // callback whose owner is gone.
    ASSERT_EQ(sHarness->emdctl({"setCallback"}).exitStatus, 0);
    CommandResult send = sHarness->emdctl({"sendToServer", "hi"});
    // The exit status tells whether the call was made, not what it answered, so a false still ends
    // with 0.
    EXPECT_EQ(send.exitStatus, 0);
    EXPECT_EQ(send.out, "false\n");
    EXPECT_TRUE(sHarness->service().running());
    EXPECT_THAT(sHarness->serviceLog(), HasSubstr("[EmHidlServer] deliverToClient failed: "));
    // A further call shows that the service still answers after the failed delivery, beyond its
    // process being alive.
    EXPECT_EQ(sHarness->emdctl({"setSmsFormat", "2"}).out, "true\n");
}

TEST_F(TheRunningService, PassesNullCallbacksOnRequest) {
    EXPECT_EQ(sHarness->emdctl({"--null-callback", "sendToServerWithCallBack", "x"}).out, "false\n");
    EXPECT_THAT(sHarness->serviceLog(), HasSubstr("[EmHidlServer] callback is null"));
}

TEST_F(TheRunningService, AnswersBusctl) {
    std::map<std::string, std::string> env = sHarness->environment();
    // busctl knows nothing of the HIDL binding, so this checks the plain D-Bus face of the
    // service: names, path and signature. It prints the type ahead of the value, hence "b true".
    CommandResult result = runCommand({"busctl", "--address=" + env["DBUS_SESSION_BUS_ADDRESS"], "call",
                                       "vendor.brixvale.hardware.engineermode.EmHidlServer",
                                       "/vendor/brixvale/hardware/engineermode/IEmd",
                                       "vendor.brixvale.hardware.engineermode.IEmd", "setSmsFormat", "s", "1"},
                                      env);
    EXPECT_EQ(result.out, "b true\n") << result.err;
}

TEST_F(TheRunningService, PublishesTheInterfaceThatBusctlSeesItServe) {
    // Two descriptions are compared: the XML file published with the build and what the running
    // service reports about itself.
    const std::string published = readFile(std::string(EMD_INTERFACE_XML_DIR) + "/" + kInterface + ".xml");
    std::map<std::string, std::string> env = sHarness->environment();
    CommandResult live = runCommand({"busctl", "--address=" + env["DBUS_SESSION_BUS_ADDRESS"], "introspect",
                                     "--xml-interface", kBusName, kObjectPath},
                                    env);
    ASSERT_EQ(live.exitStatus, 0) << live.err;
    const std::vector<IntrospectedMethod> methods = methodsOf(published, kInterface);
    // Fatal, because the at() calls below throw on a shorter list.
    ASSERT_EQ(methods.size(), 56u) << "the 55 operations and the base interface's debug";
    EXPECT_EQ(methods.at(19), IntrospectedMethod("btHciCommandRun", "ay", "ay")) << "in .hal order";
    EXPECT_EQ(methods.back(), IntrospectedMethod("debug", "has", "")) << "its descriptor as a Unix fd, then its options";
    std::vector<IntrospectedMethod> served = methodsOf(live.out, kInterface);
    // Sorted as a copy, since the check by position at the end still needs the document order.
    std::vector<IntrospectedMethod> sorted = methods;
    std::sort(sorted.begin(), sorted.end());  // the service lists its methods by name
    std::sort(served.begin(), served.end());
    EXPECT_EQ(sorted, served);
    // The callback travels as an object path, the o after the string's s.
    EXPECT_EQ(methods.at(2), IntrospectedMethod("sendToServerWithCallBack", "so", "b"));
}

// The service lets each passed callback go once its call is over, and the
// client's object and its export go with it; one the service holds stays.
TEST_F(TheRunningService, ReleasesEachCallbackTheClientDrops) {
    constexpr int kWarmUpCalls = 1000;
    constexpr int kCalls = 10000;
    auto exportedCount = []() { return ::android::hardware::host::exportedObjectCount(); };
    // The local reference ends with the lambda, so after each call nothing on the client's side
    // but the export can keep the object alive.
    auto callWithAFreshCallback = [&]() {
        sp<RecordingCallback> callback = new RecordingCallback();
        return mService->sendToServerWithCallBack("x", callback) && callback->texts().size() == 1;
    };
    // Drops a callback that an earlier test may have left registered; it could keep the count from
    // reaching 0.
    ASSERT_TRUE(mService->setCallback(nullptr).isOk());
    // Lets one-time allocations and caches settle, so that the memory reading below is a fair
    // base.
    for (int i = 0; i < kWarmUpCalls; ++i) ASSERT_TRUE(callWithAFreshCallback());
    // Polled, because the service's release reaches this process some time after the call has
    // returned.
    ASSERT_TRUE(waitUntil([&]() { return exportedCount() == 0; })) << exportedCount() << " still exported";
    const size_t rss = residentKb();
    // With 10000 calls and a limit of 2048 kB, a leak of about 210 bytes a call is enough to fail
    // the test.
    for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(callWithAFreshCallback()) << "call " << i;
    EXPECT_TRUE(waitUntil([&]() { return exportedCount() == 0; })) << exportedCount() << " still exported";
    // (The sanitizers' runtimes keep freed memory of their own.)
    constexpr size_t kGrowthKb = 2048;
    if (!builtWithSanitizer()) {
        EXPECT_LT(residentKb(), rss + kGrowthKb) << "RSS before " << rss << " kB";
    }
    ASSERT_TRUE(mService->setCallback(new RecordingCallback()).isOk());  // held by the service alone
    // Read at once, as the object has to be exported before its path can be sent to the service.
    EXPECT_EQ(exportedCount(), 1u) << "a held callback stays exported";
    EXPECT_TRUE(mService->sendToServer("x"));
    ASSERT_TRUE(mService->setCallback(nullptr).isOk());
    EXPECT_TRUE(waitUntil([&]() { return exportedCount() == 0; })) << "a callback the service let go stays exported";
}

TEST_F(TheRunningService, KeepsRunningWhenASecondInstanceIsRefused) {
    const std::string log = sHarness->root() + "/second.log";
    std::unique_ptr<BackgroundProcess> second = sHarness->startAnotherService(log);
    // This line is logged whether or not registration worked, so it marks the end of the attempt
    // and not its success.
    ASSERT_TRUE(waitUntil([&]() { return readFile(log).find("EmHidlService Done!") != std::string::npos; }));
    EXPECT_THAT(readFile(log), ::testing::ContainsRegex("registerAsService\\(\\) for name=\\[EmHidlServer\\] failed status=\\[-[0-9]+\\]"));
    // A refused instance keeps running instead of exiting, and the call below shows that the first
    // one still owns the name and answers.
    EXPECT_TRUE(second->running());
    EXPECT_EQ(sHarness->emdctl({"isGauge30Support"}).out, "1\n");
}

TEST_F(TheRunningService, ReplacesAndReadsTheGnssFileAndListsThroughEmdctl) {
    // The file starts with other content, so reading back the new bytes proves that it was
    // replaced and not added to.
    writeFile(sHarness->root() + "/data/vendor/gps/MNL_Config.xml", "old");
    EXPECT_EQ(sHarness->emdctl({"writeMnlConfigFile", "3c613e", "0"}).out, "true\n");
    EXPECT_EQ(sHarness->emdctl({"readMnlConfigFile", "0"}).out, "3c613e\n");
    // The empty argument is a list without entries, not a missing argument. The result is empty
    // too and prints as a bare line end.
    EXPECT_EQ(sHarness->emdctl({"readMnlConfigFile", ""}).out, "\n") << "an explicit empty selector";
    writeFile(sHarness->root() + "/vendor/etc/MNL_Config.xml", "v");
    // File contents are printed in hex: the single byte "v" is 76.
    EXPECT_EQ(sHarness->emdctl({"readMnlConfigFile", "1"}).out, "76\n") << "relative to the service's working directory";

    writeFile(sHarness->root() + "/data/mcf/m.mcfota", "12345");
    // Each entry is the path, a colon, the size in bytes and a semicolon; the five bytes of
    // "12345" give ":5;".
    EXPECT_EQ(sHarness->emdctl({"getFilePathListWithCallBack", "/data/mcf"}).out,
              "deliverToClient: /data/mcf/m.mcfota:5;\ntrue\n");
    EXPECT_EQ(sHarness->emdctl({"--null-callback", "getFilePathListWithCallBack", "/data/mcf"}).out, "false\n");
}

// One faulty command line, the exit status it must give and a part of what it must print on
// standard error.
struct UsageCase {
    std::vector<std::string> args;
    int exitStatus;
    std::string errorPart;
};

TEST_F(TheRunningService, RejectsBadEmdctlArguments) {
    // 4294967296 is 2 to the power of 32, which would turn into 0 if it were cut to 32 bits, so
    // the range has to be checked before narrowing. "010" has valid digits but half a byte too
    // few, while "0g" has a bad digit.
    const UsageCase cases[] = {
        {{"noSuchOperation"}, 2, "unknown operation 'noSuchOperation'"},
        {{"btDoTest", "1", "x", "0", "0", "0", "0", "0"}, 2, "ARG1: malformed value 'x'"},
        {{"btDoTest", "1"}, 2, "missing argument ARG1"},
        {{"setSmsFormat", "1", "2"}, 2, "too many arguments"},
        {{"btHciCommandRun", "0g"}, 2, "INPUT: malformed value '0g'"},
        {{"btHciCommandRun", "010"}, 2, "INPUT: odd number of hex digits '010'"},
        {{"readMnlConfigFile", "1,,2"}, 2, "FILE_IDX: malformed value '1,,2'"},
        {{"btStartRelayer", "1", "4294967296"}, 2, "SPEED: outside int32 (-2147483648 to 2147483647): '4294967296'"},
        {{"--bogus"}, 2, "unknown option '--bogus'"},
    };
    for (const UsageCase& c : cases) {
        CommandResult result = sHarness->emdctl(c.args);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.args[0];
        EXPECT_THAT(result.err, HasSubstr(c.errorPart)) << c.args[0];
        // Nothing on standard output, so a script cannot take an error text for a result.
        EXPECT_EQ(result.out, "") << c.args[0];
    }
}

TEST_F(TheRunningService, ListsEveryOperationInEmdctlsHelp) {
    CommandResult help = sHarness->emdctl({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    // The line end of the heading stays in the cut text, because the search below needs it to find
    // the first entry. Without the heading substr() throws and the test fails.
    const std::string list = help.out.substr(help.out.find("Operations:\n"));
    size_t operations = 0;
    size_t summaries = 0;
    // Each match starts at a line end, so a line is visited once however deep it is indented.
    for (size_t at = list.find("\n  "); at != std::string::npos; at = list.find("\n  ", at + 1)) {
        // An operation's line, then the line on what it does, further in.
        const bool summary = list.compare(at, 7, "\n      ") == 0 && list[at + 7] != ' ' && list[at + 7] != '\n';
        // An indented line that is not exactly six blanks deep counts as an operation, so a stray
        // one upsets the total of 55.
        summary ? ++summaries : ++operations;
    }
    EXPECT_EQ(operations, 55u);
    EXPECT_EQ(summaries, 55u);
    EXPECT_THAT(help.out, HasSubstr("  btDoTest KIND:int32 ARG1:int32 ARG2:int32 ARG3:int32 ARG4:int32 ARG5:int32 ARG6:int32 -> int32\n"));
    EXPECT_THAT(help.out, HasSubstr("  writeMnlConfigFile CONTENT:hex FILE_IDX:int32-list -> bool\n"));
}

TEST(EmdctlWithoutAService, ExitsWithOneAndSaysWhy) {
    ScopedRoot root;
    // No bus listens at this path, so the connection itself fails.
    const std::map<std::string, std::string> noBus{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root.path() + "/none.sock"}};
    CommandResult result = runCommand({binDir() + "/emdctl", "setSmsFormat", "1"}, noBus);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.err, HasSubstr("is not reachable on the bus unix:path=" + root.path() + "/none.sock"));

    // Now the bus is there but no service has registered on it, which must give a different
    // message. Both cases end with 1, while bad arguments end with 2.
    PrivateBus bus(root.path());
    result = runCommand({binDir() + "/emdctl", "setSmsFormat", "1"}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.err, HasSubstr("the service EmHidlServer is not reachable"));
}

}  // namespace
}  // namespace emd::test

namespace emd::test {
namespace {

TEST(TheServiceProcess, EndsItsMainWithStatusZeroWhenTheBusGoesAway) {
    ScopedRoot root;
    // A bus of its own, since killing the one shared by the harnesses would break the other tests
    // in this process.
    auto bus = std::make_unique<PrivateBus>(root.path());
    const std::string log = root.path() + "/service.log";
    BackgroundProcess service({binDir() + "/emd_service"}, {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}}, root.path(), log);
    // The bus may go away once registration is over; earlier, the test would see a failed start
    // instead.
    ASSERT_TRUE(waitUntil([&]() { return readFile(log).find("EmHidlService Done!") != std::string::npos; }));
    bus->kill();
    ASSERT_TRUE(waitUntil([&]() { return !service.running(); }));
    // The wait above has seen the process end by itself, so the status is the one its main
    // returned and not the mark of SIGKILL.
    EXPECT_EQ(service.stop(SIGKILL), 0);
    EXPECT_THAT(readFile(log), HasSubstr("em_hidl_service_main runs end"));
}

}  // namespace
}  // namespace emd::test
