// The service object in-process: log lines, property writes and the
// callback channel, with the property API faked and no bus to register on.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EmHidlService.h"
#include "FakeProperties.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace vendor::brixvale::hardware::engineermode::V1_3::implementation {
namespace {

using ::android::hardware::Status;
using ::emd::test::LogCapture;
using ::emd::test::LogLine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace props = ::emd::test::fake_properties;

constexpr char kTag[] = "em_hidl";
constexpr char kInstance[] = "EmHidlServer";
constexpr char kGreeting[] = "I am HIDL service from EMd!";

// Expected log lines under the service's tag, for comparing priority, tag and text in one go.
LogLine info(const std::string& message) { return {ANDROID_LOG_INFO, kTag, message}; }
LogLine error(const std::string& message) { return {ANDROID_LOG_ERROR, kTag, message}; }

// A client callback that records what it receives.
class FakeCallback : public IEmCallback {
  public:
    // kAnswerFalse is a client that was reached and said no; kUnreachable is a call that failed in
    // transport. The service returns false for both, but logs an error just for the second.
    enum class Behaviour { kAnswerTrue, kAnswerFalse, kUnreachable };
    // destroyed may be null; otherwise the flag is set by the destructor, so it must outlive the
    // callback.
    explicit FakeCallback(Behaviour behaviour = Behaviour::kAnswerTrue, std::atomic<bool>* destroyed = nullptr)
        : mBehaviour(behaviour), mDestroyed(destroyed) {}
    ~FakeCallback() override {
        if (mDestroyed != nullptr) *mDestroyed = true;
    }

    Return<bool> deliverToClient(const hidl_string& data) override {
        {
            // The text is recorded before the behaviour is applied, so a delivery counts as
            // received even if the answer is false or an error. The lock is dropped before
            // answering.
            std::lock_guard<std::mutex> guard(mLock);
            mTexts.push_back(data);
        }
        if (mBehaviour == Behaviour::kUnreachable) {
            return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, "client is gone");
        }
        return mBehaviour == Behaviour::kAnswerTrue;
    }

    // Returns a copy made under the lock, because deliverToClient may run on another thread.
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> guard(mLock);
        return mTexts;
    }

  private:
    Behaviour mBehaviour;
    std::atomic<bool>* mDestroyed;
    std::mutex mLock;
    std::vector<std::string> mTexts;
};

class AServiceObject : public ::testing::Test {
  protected:
    void SetUp() override {
        // No bus answers here: registration fails fast, as a refused one would.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + mRoot.path() + "/no-bus.sock").c_str(), 1);
        // The fake property store sits behind free functions and isn't owned by the fixture, so
        // writes and refusals from an earlier test would remain without this.
        props::reset();
        mService = new EmHidlService(kInstance);
        // Drops the lines logged by the constructor, so tests can compare the complete log of
        // their own calls.
        mLog.clear();
    }

    ::emd::test::ScopedRoot mRoot;
    LogCapture mLog;
    // Declared last, so it is destroyed first, while the root and the log capture still exist.
    sp<EmHidlService> mService;
};

// Builds a second service under its own capture, since the fixture has cleared the lines of the
// first. The status is matched as any negative number, and the refused registration is logged as
// information, not as an error.
TEST_F(AServiceObject, LogsItsConstructionWithTheRefusedRegistration) {
    LogCapture log;
    sp<EmHidlService> service = new EmHidlService("Other");
    const std::vector<std::string> lines = log.messages(kTag);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "EmHidlService name = [Other]");
    EXPECT_THAT(lines[1], ::testing::MatchesRegex(
                              "EmHidlService\\(\\) registerAsService\\(\\) for name=\\[Other\\] failed status=\\[-[0-9]+\\]"));
    EXPECT_EQ(lines[2], "EmHidlService Done!");
    for (const LogLine& line : log.lines(kTag)) EXPECT_EQ(line.priority, ANDROID_LOG_INFO);
}

// A null name leaves two lines: no registration is tried and "EmHidlService Done!" is missing. The
// object still works, with its log prefix reduced to empty brackets.
TEST_F(AServiceObject, WithoutANameIsNotRegisteredAndHasAnEmptyPrefix) {
    LogCapture log;
    sp<EmHidlService> service = new EmHidlService(nullptr);
    EXPECT_THAT(log.lines(kTag), ElementsAre(info("EmHidlService name = [(null)]"), error("Paramter invalid")));
    log.clear();
    EXPECT_TRUE(service->setSmsFormat("1"));
    EXPECT_EQ(log.messages(kTag)[0], "[] setSmsFormat() data = [1]!!!!");
}

// The name serves two purposes with different limits: registration gets all 70 characters, while
// the log prefix is cut to 63.
TEST_F(AServiceObject, RegistersALongNameWholeButPrefixesLogLinesWithIts63FirstCharacters) {
    const std::string longName(70, 'n');
    LogCapture log;
    sp<EmHidlService> service = new EmHidlService(longName.c_str());
    EXPECT_THAT(log.messages(kTag)[1], ::testing::HasSubstr("for name=[" + longName + "]"));
    log.clear();
    service->sendToServer("x");
    EXPECT_EQ(log.messages(kTag)[0], "[" + longName.substr(0, 63) + "] sendToServer() data = [x]!!!!");
}

// ---- Property commands ----

struct PropertyCase {
    // A pointer to member, so one table can drive the whole family of setters through the same
    // tests.
    Return<bool> (EmHidlService::*operation)(const hidl_string&);
    // The name the service logs, which isn't always the method's: setEmUsbType logs "setEmUsbSet"
    // and setBypassEn logs "setEmBypassEn".
    const char* label;
    std::vector<std::string> properties;
};

// One row for each setter. The properties stand in the order they must be written;
// setOmxVdecLogEnable is the one with several, so it alone exercises order and partial refusal. A
// new setter needs its row here to be covered.
const PropertyCase kPropertyCases[] = {
    {&EmHidlService::setSmsFormat, "setSmsFormat", {"persist.vendor.radio.smsformat"}},
    {&EmHidlService::setCtIREngMode, "setCtIREngMode", {"persist.vendor.radio.ct.ir.engmode"}},
    {&EmHidlService::setTestSimCardType, "setTestSimCardType", {"persist.vendor.radio.testsim.cardtype"}},
    {&EmHidlService::setPreferGprsMode, "setPreferGprsMode", {"persist.vendor.radio.gprs.prefer"}},
    {&EmHidlService::setRadioCapabilitySwitchEnable, "setRadioCapabilitySwitchEnable", {"persist.vendor.radio.simswitch.emmode"}},
    {&EmHidlService::setDisableC2kCap, "setDisableC2kCap", {"persist.vendor.radio.disable_c2k_cap"}},
    {&EmHidlService::setImsTestMode, "setImsTestMode", {"persist.vendor.radio.imstestmode"}},
    {&EmHidlService::setDsbpSupport, "setDsbpSupport", {"persist.vendor.radio.bxv_dsbp_support"}},
    {&EmHidlService::setVolteMalPctid, "setVolteMalPctid", {"vendor.ril.volte.mal.pctid"}},
    {&EmHidlService::setMdResetDelay, "setMdResetDelay", {"vendor.brixvale.debug.md.reset.wait"}},
    {&EmHidlService::setWcnCoreDump, "setWcnCoreDump", {"persist.vendor.connsys.coredump.mode"}},
    {&EmHidlService::setOmxVencLogEnable, "setOmxVencLogEnable", {"vendor.bxv.omx.enable.venc.log"}},
    {&EmHidlService::setOmxVdecLogEnable, "setOmxVdecLogEnable",
     {"vendor.bxv.omx.enable.mvamgr.log", "vendor.bxv.omx.vdec.log", "vendor.bxv.omx.vdec.perf.log"}},
    {&EmHidlService::setVdecDriverLogEnable, "setVdecDriverLogEnable", {"vendor.bxv.vdec.log"}},
    {&EmHidlService::setSvpLogEnable, "setSvpLogEnable", {"vendor.bxv.vdectlc.log"}},
    {&EmHidlService::setOmxCoreLogEnable, "setOmxCoreLogEnable", {"vendor.bxv.omx.core.log"}},
    {&EmHidlService::setVencDriverLogEnable, "setVencDriverLogEnable", {"vendor.bxv.venc.h264.showlog"}},
    {&EmHidlService::setModemWarningEnable, "setModemWarningEnable", {"persist.vendor.radio.modem.warning"}},
    {&EmHidlService::setUsbPort, "setUsbPort", {"vendor.usb.port.mode"}},
    {&EmHidlService::setUsbOtgSwitch, "setUsbOtgSwitch", {"persist.vendor.usb.otg.switch"}},
    {&EmHidlService::setEmUsbValue, "setEmUsbValue", {"vendor.em.usb.value"}},
    {&EmHidlService::setEmUsbType, "setEmUsbSet", {"vendor.em.usb.set"}},
    {&EmHidlService::setBypassEn, "setEmBypassEn", {"vendor.em.usb.bypass.enable"}},
    {&EmHidlService::setBypassDis, "setEmBypassDis", {"vendor.em.usb.bypass.disable"}},
    {&EmHidlService::setBypassService, "setEmBypassService", {"vendor.em.usb.bypass.service"}},
    {&EmHidlService::setMoms, "setMoms", {"persist.vendor.sys.disable.moms"}},
};

// googletest finds this by argument lookup and prints the label on failure instead of the raw
// bytes of the struct.
void PrintTo(const PropertyCase& c, std::ostream* out) { *out << c.label; }

// Adds the parameter to the existing fixture, so each case starts from the same SetUp as the plain
// tests.
class APropertyCommand : public AServiceObject, public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(APropertyCommand, LogsItsLabelThenSetsEachPropertyInOrder) {
    const PropertyCase& c = GetParam();
    // The outer parentheses are needed: a call binds tighter than .*, so without them the member
    // pointer itself would be called.
    EXPECT_TRUE(((*mService).*c.operation)("v1"));
    EXPECT_THAT(mLog.lines(kTag), ElementsAre(info(std::string("[EmHidlServer] ") + c.label + "() data = [v1]!!!!")));
    std::vector<std::pair<std::string, std::string>> expected;
    for (const std::string& property : c.properties) expected.emplace_back(property, "v1");
    // Compares the full list of writes, so an extra, missing or reordered write fails as well as a
    // wrong value.
    EXPECT_EQ(props::writes(), expected);
}

TEST_P(APropertyCommand, PassesEmptyDataAsTheEmptyText) {
    const PropertyCase& c = GetParam();
    EXPECT_TRUE(((*mService).*c.operation)(""));
    for (const std::string& property : c.properties) EXPECT_EQ(props::get(property), "");
}

// Refuses the first property, so a setter that stopped at the first failure would leave the later
// ones unwritten. For setOmxVdecLogEnable all three writes must be tried, the last two must hold
// "v2", and the answer is still false.
TEST_P(APropertyCommand, ReportsARefusedWriteAfterMakingEveryWrite) {
    const PropertyCase& c = GetParam();
    props::refuse(c.properties.front());
    EXPECT_FALSE(((*mService).*c.operation)("v2"));
    // The fake counts refused attempts as writes too, which is what lets this check see that each
    // one was made.
    EXPECT_EQ(props::writes().size(), c.properties.size());
    // Starts at 1 because property 0 was refused. For setters with a single property the loop does
    // nothing.
    for (size_t i = 1; i < c.properties.size(); ++i) EXPECT_EQ(props::get(c.properties[i]), "v2");
    const std::vector<LogLine> lines = mLog.lines(kTag);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], info(std::string("[EmHidlServer] ") + c.label + "() data = [v2]!!!!"));
    EXPECT_EQ(lines[1], error("[EmHidlServer] property_set(" + c.properties.front() + ", v2) refused"));
}

// The label becomes the suffix of the test name, so labels must be unique and hold just letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(EveryCommand, APropertyCommand, ::testing::ValuesIn(kPropertyCases),
                         [](const ::testing::TestParamInfo<PropertyCase>& info) { return std::string(info.param.label); });

// This line names the property as well as the value and, unlike the fixed setters, carries no
// instance prefix.
TEST_F(AServiceObject, SetsANamedPropertyWithoutInstancePrefix) {
    EXPECT_TRUE(mService->setEmConfigure("persist.vendor.any", "on"));
    EXPECT_THAT(mLog.lines(kTag), ElementsAre(info("setEmConfigure() name = [persist.vendor.any],value = [on]!!!!")));
    EXPECT_EQ(props::get("persist.vendor.any"), "on");
}

// The refusal line does carry the instance prefix, although the request line before it has none.
TEST_F(AServiceObject, ReportsANamedPropertyTheStoreRefuses) {
    props::refuse("bad name");
    EXPECT_FALSE(mService->setEmConfigure("bad name", "on"));
    EXPECT_THAT(mLog.lines(kTag), ElementsAre(info("setEmConfigure() name = [bad name],value = [on]!!!!"),
                                              error("[EmHidlServer] property_set(bad name, on) refused")));
}

TEST_F(AServiceObject, GivesItsFixedAnswers) {
    EXPECT_TRUE(mService->genMdLogFilter("a", "b"));
    EXPECT_TRUE(mService->clearItemsforRsc());
    EXPECT_EQ(mService->isGauge30Support(), 1);
    EXPECT_EQ(mService->btIsComboSupport(), 1);
    // Checked between the calls on purpose: the four operations above must log nothing under any
    // tag, while btIsEmSupport below writes a line.
    EXPECT_THAT(mLog.lines(), IsEmpty());
    EXPECT_EQ(mService->btIsEmSupport(), 1);
    EXPECT_THAT(mLog.lines(kTag), ElementsAre(info("btIsEmSupport true")));
    EXPECT_THAT(props::writes(), IsEmpty());
}

// ---- Client callback channel ----

TEST_F(AServiceObject, AnswersFalseWhenNoCallbackIsRegistered) {
    // Having no callback is an ordinary state: the answer is false and the log line is
    // information, not an error.
    EXPECT_FALSE(mService->sendToServer("hello"));
    EXPECT_THAT(mLog.lines(kTag), ElementsAre(info("[EmHidlServer] sendToServer() data = [hello]!!!!"),
                                              info("[EmHidlServer] mLogCallback is null")));
}

// Passing null clears an earlier registration; the first callback must receive nothing from then
// on.
TEST_F(AServiceObject, TreatsAnEmptyRegistrationAsNone) {
    sp<FakeCallback> first = new FakeCallback();
    mService->setCallback(first);
    mService->setCallback(nullptr);
    EXPECT_FALSE(mService->sendToServer("x"));
    EXPECT_THAT(first->texts(), IsEmpty());
}

// A registration replaces the one before it. The client gets the fixed greeting, not the data
// sent, which goes just to the log.
TEST_F(AServiceObject, GreetsOnlyTheLastRegisteredCallback) {
    sp<FakeCallback> first = new FakeCallback();
    sp<FakeCallback> second = new FakeCallback();
    mService->setCallback(first);
    mService->setCallback(second);
    EXPECT_TRUE(mService->sendToServer("whatever the data"));
    EXPECT_THAT(first->texts(), IsEmpty());
    EXPECT_THAT(second->texts(), ElementsAre(kGreeting));
    EXPECT_THAT(mLog.lines(kTag), ElementsAre(info("[EmHidlServer] setCallback()"), info("[EmHidlServer] setCallback()"),
                                              info("[EmHidlServer] sendToServer() data = [whatever the data]!!!!")));
}

// The callback's own answer is handed back to the sender, both for the registered callback and for
// one passed in the call.
TEST_F(AServiceObject, ReturnsTheCallbacksAnswer) {
    mService->setCallback(new FakeCallback(FakeCallback::Behaviour::kAnswerFalse));
    EXPECT_FALSE(mService->sendToServer("x"));
    EXPECT_FALSE(mService->sendToServerWithCallBack("x", new FakeCallback(FakeCallback::Behaviour::kAnswerFalse)));
    EXPECT_TRUE(mService->sendToServerWithCallBack("x", new FakeCallback(FakeCallback::Behaviour::kAnswerTrue)));
}

// A callback passed in the call is used for that call alone. The second send shows that the
// registered one is still in place and was not greeted earlier.
TEST_F(AServiceObject, GreetsTheCallbackPassedInTheCallAndLeavesTheRegisteredOne) {
    sp<FakeCallback> registered = new FakeCallback();
    sp<FakeCallback> passed = new FakeCallback();
    mService->setCallback(registered);
    EXPECT_TRUE(mService->sendToServerWithCallBack("d", passed));
    EXPECT_THAT(passed->texts(), ElementsAre(kGreeting));
    EXPECT_THAT(registered->texts(), IsEmpty());
    EXPECT_TRUE(mService->sendToServer("d"));
    EXPECT_THAT(registered->texts(), ElementsAre(kGreeting));
}

// The same false answer as with no registration, but with its own log text, so the two cases can
// be told apart.
TEST_F(AServiceObject, RefusesAnEmptyCallbackInTheCall) {
    EXPECT_FALSE(mService->sendToServerWithCallBack("d", nullptr));
    EXPECT_THAT(mLog.lines(kTag), ElementsAre(info("[EmHidlServer] sendToServer() data = [d]!!!!"),
                                              info("[EmHidlServer] callback is null")));
}

TEST_F(AServiceObject, AnswersFalseAndLogsWhenTheClientCannotBeReached) {
    mService->setCallback(new FakeCallback(FakeCallback::Behaviour::kUnreachable));
    EXPECT_FALSE(mService->sendToServer("x"));
    EXPECT_FALSE(mService->sendToServerWithCallBack("x", new FakeCallback(FakeCallback::Behaviour::kUnreachable)));
    const std::vector<LogLine> lines = mLog.lines(kTag);
    ASSERT_EQ(lines.size(), 5u);  // setCallback, then two sends each with its failure
    for (size_t failure : {2u, 4u}) {
        EXPECT_EQ(lines[failure].priority, ANDROID_LOG_ERROR);
        EXPECT_THAT(lines[failure].message, ::testing::StartsWith("[EmHidlServer] deliverToClient failed: "));
    }
}

// A callback that holds its caller inside deliverToClient until released.
class BlockingCallback : public FakeCallback {
  public:
    explicit BlockingCallback(std::atomic<bool>* destroyed) : FakeCallback(Behaviour::kAnswerTrue, destroyed) {}
    // Signals that it has been entered, then waits. The wait gives up mGate while asleep, so
    // release can take it; the gate is unlocked again before the base class records the text and
    // answers.
    Return<bool> deliverToClient(const hidl_string& data) override {
        std::unique_lock<std::mutex> lock(mGate);
        mEntered = true;
        mChanged.notify_all();
        mChanged.wait(lock, [this]() { return mReleased; });
        lock.unlock();
        return FakeCallback::deliverToClient(data);
    }
    void waitUntilEntered() {
        std::unique_lock<std::mutex> lock(mGate);
        // The predicate makes the order of the threads irrelevant: if the callback was entered
        // before this call, it returns at once.
        mChanged.wait(lock, [this]() { return mEntered; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(mGate);
        mReleased = true;
        mChanged.notify_all();
    }

  private:
    std::mutex mGate;
    std::condition_variable mChanged;
    bool mEntered = false;
    bool mReleased = false;
};

// Replaces a callback while a delivery to it is under way. sendToServer must hold its own strong
// reference during the call, and must not hold a lock that setCallback needs, or this test would
// hang.
TEST_F(AServiceObject, KeepsTheCallbackItFoundAliveWhileAnotherThreadReplacesIt) {
    std::atomic<bool> destroyed{false};
    // A raw pointer on purpose: an sp here would keep the object alive by itself and the destroyed
    // flag would prove nothing.
    BlockingCallback* blocking = new BlockingCallback(&destroyed);
    mService->setCallback(blocking);  // the service holds the only strong reference
    bool answer = false;
    std::thread sender([&]() { answer = mService->sendToServer("x"); });
    // Without this the replacement could come before sendToServer has picked up its callback, and
    // the new one would be greeted instead.
    blocking->waitUntilEntered();
    mService->setCallback(new FakeCallback());
    // The service has let go of the callback by now, so what keeps it alive is the reference held
    // by the blocked send.
    EXPECT_FALSE(destroyed);
    blocking->release();
    // Joining comes before the last checks: answer is a plain bool written by the sender thread,
    // and the sender's reference is gone once sendToServer has returned.
    sender.join();
    EXPECT_TRUE(answer);
    EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace vendor::brixvale::hardware::engineermode::V1_3::implementation
