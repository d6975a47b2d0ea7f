// Acceptance of an integrated emd_service: every check calls IEmd 1.3 as the
// engineer-mode application does, on every registered instance, and reads the
// outcome back through the platform (properties, files, sockets). A failure
// names the integration fault it points to: a service not registered, a
// policy denial, a missing property context, a wrong socket path.
//
// The Bluetooth checks reset the controller: they run only with
// EMD_ACCEPTANCE_BLUETOOTH=1 in the environment or --bluetooth on the command
// line, and only with the Bluetooth stack off.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <emd_base/DevicePath.h>
#include <emd_base/UniqueFd.h>
#include <cutils/native_handle.h>
#include <cutils/properties.h>
#include <hidl/ServiceManagement.h>
#include <vendor/brixvale/hardware/engineermode/1.3/IEmd.h>

#include "AcceptancePlatform.h"

namespace emd::acceptance {
namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::vendor::brixvale::hardware::engineermode::V1_0::IEmCallback;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmd;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmNfcResponse;

// The service delivers this text whatever it was sent: the checks send "acceptance" and expect the
// greeting back.
constexpr char kGreeting[] = "I am HIDL service from EMd!";
// A path as the device names it. Code that opens or tests it in this process passes it through
// emd::devicePath first, while messages show it as it stands here.
constexpr char kNfcSocket[] = "/data/vendor/nfc_socket/bxvnfc_server";
constexpr char kNfcEnableProperty[] = "vendor.nfc.nfcstackp.enable";
// Bytes the NFC stack's test server does not know, which it echoes.
const std::vector<uint8_t> kNfcRequest = {0x01, 0x02, 0xa0, 0x5a};
constexpr char kGnssDataFile[] = "/data/vendor/gps/MNL_Config.xml";
// Passed as the only element of the selector list in both the read and the write, so that the two
// calls address the same file.
constexpr int32_t kGnssDataSelector = 0;
constexpr char kModemConfigDir[] = "/mnt/vendor/mdota";
// A listing of exactly this many characters is taken as cut short, since its last entry may be
// incomplete.
constexpr size_t kListingMaxChars = 10239;
// Stands where a file's size would. A file that the service cannot open is listed with -1, so the
// two cases stay apart.
constexpr char kDirectoryMark[] = "-2";
constexpr char kBluetoothSwitch[] = "EMD_ACCEPTANCE_BLUETOOTH";
constexpr char kBluetoothFlag[] = "--bluetooth";
// Run by the dead-client check in a process of its own: registers a callback, then ends.
constexpr char kVanishingClientFlag[] = "--register-callback-and-exit";
// The longest time that a check waits for a delivery. It is spent in full only when the expected
// data does not come.
constexpr std::chrono::seconds kDeliveryDeadline(10);

// Set by main before the tests run and read in the SetUp of the Bluetooth fixture.
bool gBluetoothRequested = false;

// What a failed call means, whatever the operation.
std::string transportFault(const std::string& operation, const std::string& description) {
    return operation + " failed in transport (" + description +
           "): the service died during the call, or the policy denies this client binder calls to "
           "hal_engineermode_server (hal_client_domain)";
}

// What a wrong fixed answer means: another build of the service answers.
constexpr char kNotThisService[] =
        ": the service registered under this instance is not this emd_service (another package claims the "
        "instance in the VINTF manifest, or an older emd_service is installed)";

// A Return must be asked isOk before its value is used: libhidl ends the process when the value of
// a failed call is taken or its status is dropped unchecked. The ASSERT form returns from the
// function it stands in, so it fits only void functions, and inside a helper it leaves just that
// helper.
#define ASSERT_CALL_OK(operation, ret) ASSERT_TRUE((ret).isOk()) << transportFault(operation, (ret).description())
// For destructors and for functions that return a value, where an ASSERT does not compile, and for
// checks whose failure should not stop the steps that follow.
#define EXPECT_CALL_OK(operation, ret) EXPECT_TRUE((ret).isOk()) << transportFault(operation, (ret).description())

// Values delivered to a callback, waited for with a deadline.
template <typename T>
class Inbox {
  public:
    // Runs on a callback thread while the test waits on its own. The inner block releases the lock
    // before the notification, so the woken thread does not run straight into a held mutex.
    void add(T value) {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mItems.push_back(std::move(value));
        }
        mChanged.notify_all();
    }
    // Waits until done(items) holds or the deadline passes; returns the items then.
    std::vector<T> waitFor(const std::function<bool(const std::vector<T>&)>& done) {
        std::unique_lock<std::mutex> lock(mLock);
        // The predicate is tested before the first wait too, so items that came early are not
        // missed. It runs with mLock held and must not call back into this Inbox. After a timeout
        // the items so far are returned, and the caller's comparison then shows what is lacking.
        mChanged.wait_for(lock, kDeliveryDeadline, [&]() { return done(mItems); });
        return mItems;
    }
    // Returns a copy without waiting. It suits calls where the service must have delivered before
    // its own answer comes back.
    std::vector<T> items() {
        std::lock_guard<std::mutex> guard(mLock);
        return mItems;
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<T> mItems;
};

// Keeps each text in an Inbox because the calls arrive on a thread other than the test's. The
// object is reference-counted and has to be held in an sp.
class RecordingCallback : public IEmCallback {
  public:
    Return<bool> deliverToClient(const hidl_string& text) override {
        mTexts.add(text);
        return true;
    }
    Inbox<std::string> mTexts;
};

class RecordingNfcResponse : public IEmNfcResponse {
  public:
    Return<void> deliverNfcResponse(const hidl_vec<uint8_t>& response) override {
        // The bytes are copied because the argument belongs to the caller and is good only during
        // this call.
        mChunks.add(std::vector<uint8_t>(response.begin(), response.end()));
        return Void();
    }
    Inbox<std::vector<uint8_t>> mChunks;
};

// An unset property and an empty one both come back as "", so the checks treat the two alike.
std::string property(const char* name) {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(name, value, "");
    return value;
}

// Two digits a byte, high half first: 0x5a gives "5a", and kNfcRequest gives "0102a05a".
std::string hex(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return text;
}

// ---------------------------------------------------------------------------
// Registration

TEST(TheEngineerModeService, IsRegistered) {
    // This test takes no parameter, so it runs even when no instance is listed. The suites below
    // then have no cases at all, and this is the check that fails.
    EXPECT_FALSE(::android::hardware::getAllHalInstanceNames(IEmd::descriptor).empty())
            << "no instance of " << IEmd::descriptor
            << " is registered: emd_service is not running (PRODUCT_PACKAGES, its init .rc), it died at start, or "
               "its registration was refused (the VINTF fragment emd_service.xml missing from the manifest, no "
               "hwservice_contexts entry for IEmd, or the policy denies hal_engineermode_server add_hwservice)";
}

// The parameter is an instance name, and SetUp binds mService to it before each check. A fatal
// failure in SetUp keeps GoogleTest from running the test body, so the bodies use mService without
// testing it for null.
class TheIntegratedService : public ::testing::TestWithParam<std::string> {
  protected:
    // tryGetService, not getService: on the device the instances listed are
    // those the VINTF manifest declares, and getService waits without end
    // for a declared instance that never registers.
    void SetUp() override {
        mService = IEmd::tryGetService(GetParam());
        ASSERT_NE(mService, nullptr) << "IEmd/" << GetParam()
                                     << " is declared but no service is registered under it: emd_service is not "
                                        "started (PRODUCT_PACKAGES, its init .rc) or died, its add_hwservice was "
                                        "refused, or the policy denies this client find on the hwservice";
    }

    sp<IEmd> mService;
};

// ---------------------------------------------------------------------------
// Property commands: each sets its properties, read back through the property
// API; the old values are put back afterwards.

using PropertySetter = std::function<Return<bool>(IEmd&, const std::string&)>;

// A property named by the client through setEmConfigure: one that the
// service's policy lets it set.
constexpr char kConfiguredProperty[] = "vendor.bxv.omx.core.log";

// One row of the property check: the name shown in messages, the call that sets, and the
// properties that must all read the one value passed to that call.
struct PropertyCommand {
    const char* operation;
    PropertySetter set;
    std::vector<const char*> properties;
};

// The name in messages and the method called both come from op, so they cannot drift apart. The
// remaining arguments become the list of properties.
#define FIXED_PROPERTY_COMMAND(op, ...) \
    PropertyCommand { #op, [](IEmd& s, const std::string& v) { return s.op(v); }, { __VA_ARGS__ } }

// Two rows, setOmxCoreLogEnable and setEmConfigure, set the same property. That works because the
// check restores the old values after each row, before it goes on to the next.
const std::vector<PropertyCommand>& propertyCommands() {
    static const std::vector<PropertyCommand> commands = {
            FIXED_PROPERTY_COMMAND(setSmsFormat, "persist.vendor.radio.smsformat"),
            FIXED_PROPERTY_COMMAND(setCtIREngMode, "persist.vendor.radio.ct.ir.engmode"),
            FIXED_PROPERTY_COMMAND(setTestSimCardType, "persist.vendor.radio.testsim.cardtype"),
            FIXED_PROPERTY_COMMAND(setPreferGprsMode, "persist.vendor.radio.gprs.prefer"),
            FIXED_PROPERTY_COMMAND(setRadioCapabilitySwitchEnable, "persist.vendor.radio.simswitch.emmode"),
            FIXED_PROPERTY_COMMAND(setDisableC2kCap, "persist.vendor.radio.disable_c2k_cap"),
            FIXED_PROPERTY_COMMAND(setImsTestMode, "persist.vendor.radio.imstestmode"),
            FIXED_PROPERTY_COMMAND(setDsbpSupport, "persist.vendor.radio.bxv_dsbp_support"),
            FIXED_PROPERTY_COMMAND(setVolteMalPctid, "vendor.ril.volte.mal.pctid"),
            FIXED_PROPERTY_COMMAND(setMdResetDelay, "vendor.brixvale.debug.md.reset.wait"),
            FIXED_PROPERTY_COMMAND(setWcnCoreDump, "persist.vendor.connsys.coredump.mode"),
            FIXED_PROPERTY_COMMAND(setOmxVencLogEnable, "vendor.bxv.omx.enable.venc.log"),
            FIXED_PROPERTY_COMMAND(setOmxVdecLogEnable, "vendor.bxv.omx.enable.mvamgr.log", "vendor.bxv.omx.vdec.log",
                                   "vendor.bxv.omx.vdec.perf.log"),
            FIXED_PROPERTY_COMMAND(setVdecDriverLogEnable, "vendor.bxv.vdec.log"),
            FIXED_PROPERTY_COMMAND(setSvpLogEnable, "vendor.bxv.vdectlc.log"),
            FIXED_PROPERTY_COMMAND(setOmxCoreLogEnable, "vendor.bxv.omx.core.log"),
            FIXED_PROPERTY_COMMAND(setVencDriverLogEnable, "vendor.bxv.venc.h264.showlog"),
            FIXED_PROPERTY_COMMAND(setModemWarningEnable, "persist.vendor.radio.modem.warning"),
            FIXED_PROPERTY_COMMAND(setUsbPort, "vendor.usb.port.mode"),
            FIXED_PROPERTY_COMMAND(setUsbOtgSwitch, "persist.vendor.usb.otg.switch"),
            FIXED_PROPERTY_COMMAND(setEmUsbValue, "vendor.em.usb.value"),
            FIXED_PROPERTY_COMMAND(setEmUsbType, "vendor.em.usb.set"),
            FIXED_PROPERTY_COMMAND(setBypassEn, "vendor.em.usb.bypass.enable"),
            FIXED_PROPERTY_COMMAND(setBypassDis, "vendor.em.usb.bypass.disable"),
            FIXED_PROPERTY_COMMAND(setBypassService, "vendor.em.usb.bypass.service"),
            FIXED_PROPERTY_COMMAND(setMoms, "persist.vendor.sys.disable.moms"),
            PropertyCommand{"setEmConfigure",
                            [](IEmd& s, const std::string& v) { return s.setEmConfigure(kConfiguredProperty, v); },
                            {kConfiguredProperty}},
    };
    return commands;
}

#undef FIXED_PROPERTY_COMMAND

// A value that differs from the current one, so that a write is seen.
std::string probeValueFor(const std::string& current) { return current == "1" ? "0" : "1"; }

std::string propertyFault(const PropertyCommand& command, const char* name, const std::string& wanted,
                          const std::string& found) {
    return std::string(command.operation) + "(\"" + wanted + "\") answered true, but " + name + " reads \"" + found +
           "\": the property service refused the write. The property has no context in the device's "
           "property_contexts (sepolicy/property_contexts not in BOARD_VENDOR_SEPOLICY_DIRS), or emd_service may not "
           "set its type (set_prop in emd_service.te)";
}

// Sets every property of command to value through the service and reads each back.
void setAndReadBack(IEmd& service, const PropertyCommand& command, const std::string& value) {
    // The answer says nothing about the outcome of the write, so the proof lies in reading each
    // property back. A failed transport leaves only this helper, and the caller still goes on to
    // restore the old values.
    const Return<bool> answer = command.set(service, value);
    ASSERT_CALL_OK(command.operation, answer);
    EXPECT_TRUE(answer) << command.operation << " answered false; it answers true whatever the property service does";
    for (const char* name : command.properties) {
        const std::string found = property(name);
        // Does not stop at the first mismatch, so a command with several properties reports each
        // one that was refused.
        EXPECT_EQ(found, value) << propertyFault(command, name, value, found);
    }
}

// Puts back, through setEmConfigure, each property of command whose value
// differs from its original one: the properties of one command need not share
// a value, and the command can only give them one.
void restoreEach(IEmd& service, const PropertyCommand& command, const std::vector<std::string>& originals) {
    for (size_t i = 0; i < command.properties.size(); ++i) {
        const char* name = command.properties[i];
        // Say the three properties of setOmxVdecLogEnable held "1", "0" and "". Putting the first
        // value back through the command leaves all three at "1", so the first is skipped here and
        // the other two are set one by one.
        if (property(name) == originals[i]) continue;
        EXPECT_CALL_OK("setEmConfigure", service.setEmConfigure(name, originals[i]));
        EXPECT_EQ(property(name), originals[i]) << name << " could not be put back to its old value";
    }
}

TEST_P(TheIntegratedService, SetsEachCommandsPropertiesAndRestoresThem) {
    for (const PropertyCommand& command : propertyCommands()) {
        SCOPED_TRACE(command.operation);
        std::vector<std::string> originals;
        // All the old values are read before the first write, because the command overwrites every
        // property in its row.
        for (const char* name : command.properties) originals.push_back(property(name));
        // The probe is chosen against the first property only: "1" gives "0", and anything else,
        // an empty value included, gives "1". Another property in the row may already hold that
        // value.
        setAndReadBack(*mService, command, probeValueFor(originals.front()));
        // The first old value goes back through the command itself, which makes a second checked
        // write. restoreEach then handles the properties that had some other value.
        setAndReadBack(*mService, command, originals.front());
        restoreEach(*mService, command, originals);
    }
}

// ---------------------------------------------------------------------------
// Callback channel

// Leaves no callback of this process registered at the end of a check,
// whatever its outcome.
class RegistrationClearer {
  public:
    explicit RegistrationClearer(IEmd& service) : mService(service) {}
    // A null callback clears the registration. The guard is created before the callback is
    // registered, so an ASSERT that leaves the test early still passes through here. It holds a
    // plain reference, which the fixture's mService keeps valid.
    ~RegistrationClearer() { EXPECT_CALL_OK("setCallback", mService.setCallback(nullptr)); }
    RegistrationClearer(const RegistrationClearer&) = delete;
    RegistrationClearer& operator=(const RegistrationClearer&) = delete;

  private:
    IEmd& mService;
};

TEST_P(TheIntegratedService, CallsTheRegisteredClientBackWithTheGreeting) {
    sp<RecordingCallback> callback = new RecordingCallback();
    RegistrationClearer clearer(*mService);
    ASSERT_CALL_OK("setCallback", mService->setCallback(callback));
    const Return<bool> sent = mService->sendToServer("acceptance");
    ASSERT_CALL_OK("sendToServer", sent);
    EXPECT_TRUE(sent) << "sendToServer answered false: the service could not call this client back (the policy "
                         "denies hal_engineermode_server binder_call into the client's domain: "
                         "hal_client_domain(<client>, hal_engineermode) missing)";
    // Read without waiting: the greeting must have arrived by the time sendToServer answers. The
    // whole list is compared, so a second delivery would fail as well.
    EXPECT_EQ(callback->mTexts.items(), std::vector<std::string>{kGreeting});
}

// Nothing is registered here, so no clearer is needed: the callback travels with the call.
TEST_P(TheIntegratedService, CallsTheCallbackPassedWithTheSend) {
    sp<RecordingCallback> callback = new RecordingCallback();
    const Return<bool> sent = mService->sendToServerWithCallBack("acceptance", callback);
    ASSERT_CALL_OK("sendToServerWithCallBack", sent);
    EXPECT_TRUE(sent) << "sendToServerWithCallBack answered false: the service could not call this client back "
                         "(binder_call from hal_engineermode_server denied)";
    EXPECT_EQ(callback->mTexts.items(), std::vector<std::string>{kGreeting});
}

std::string selfPath() {
    char path[PATH_MAX] = {};
    // readlink does not end its result with a NUL, so the string is built from the returned
    // length. A failure gives an empty string.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// Runs this program as a client that registers its callback on instance and ends; its exit status.
int runVanishingClient(const std::string& instance) {
    // Found before the fork. Other threads are running in this process, and between fork and exec
    // the child should not allocate memory, because a lock held by another thread at the fork
    // would stay held in it.
    const std::string program = selfPath();
    const pid_t child = fork();
    if (child == 0) {
        execl(program.c_str(), program.c_str(), kVanishingClientFlag, instance.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit leaves without running exit handlers or flushing
        // the parent's copied output buffers, and the nonzero status fails the check.
        _exit(127);
    }
    int status = 0;
    // A failed fork, a failed wait and a child ended by a signal all give -1, so only a normal
    // exit with status 0 counts as success.
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_P(TheIntegratedService, AnswersFalseWhenTheRegisteredClientHasDied) {
    // Also replaces the dead client's registration with none, so later checks do not inherit it.
    RegistrationClearer clearer(*mService);
    // Returns only after the child has been waited for, so the registered process is gone before
    // the send below.
    ASSERT_EQ(runVanishingClient(GetParam()), 0) << "the client process could not register its callback";
    const Return<bool> sent = mService->sendToServer("acceptance");
    ASSERT_CALL_OK("sendToServer", sent);
    EXPECT_FALSE(sent) << "sendToServer answered true although the registered client has ended";
}

// ---------------------------------------------------------------------------
// Fixed answers

struct FixedAnswer {
    const char* operation;
    std::function<Return<int32_t>(IEmd&)> call;
};

// Each support query must answer 1 whatever the device holds, so another value points to another
// service behind the instance name.
TEST_P(TheIntegratedService, GivesTheFixedSupportAnswers) {
    const std::vector<FixedAnswer> answers = {
            {"isGauge30Support", [](IEmd& s) { return s.isGauge30Support(); }},
            {"btIsEmSupport", [](IEmd& s) { return s.btIsEmSupport(); }},
            {"btIsComboSupport", [](IEmd& s) { return s.btIsComboSupport(); }},
    };
    for (const FixedAnswer& answer : answers) {
        const Return<int32_t> value = answer.call(*mService);
        ASSERT_CALL_OK(answer.operation, value);
        EXPECT_EQ(static_cast<int32_t>(value), 1) << answer.operation << kNotThisService;
    }
}

// ---------------------------------------------------------------------------
// State report: what lshal debug prints (IBase::debug with a pipe).

// The report of the sections named, read from the pipe the service wrote it
// to; empty when the call did not go through.
std::string stateReport(IEmd& service, const std::vector<std::string>& sections) {
    int ends[2];
    // Neither end blocks. A report that fills the pipe cannot hang the service while this thread
    // is still inside the debug call, and the read loop below cannot hang either.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return "";
    const ::emd::UniqueFd readEnd(ends[0]);
    ::emd::UniqueFd writeEnd(ends[1]);
    // A handle with one descriptor and no integers. Deleting it later frees only the structure;
    // the descriptor stays with writeEnd, so it is closed once.
    native_handle_t* native = native_handle_create(1, 0);
    if (native == nullptr) return "";
    native->data[0] = writeEnd.get();
    std::vector<hidl_string> options(sections.begin(), sections.end());
    const Return<void> status = service.debug(::android::hardware::hidl_handle(native), options);
    native_handle_delete(native);
    // This process's copy of the write end is closed before reading; while it is open, the pipe
    // has no end of file.
    writeEnd.reset();
    if (!status.isOk()) return "";
    std::string report;
    char chunk[4096];
    // The call has returned, so what the service wrote is already in the pipe. The loop stops at
    // end of file, or at -1 when the pipe is empty but still open somewhere.
    for (ssize_t got; (got = read(readEnd.get(), chunk, sizeof(chunk))) > 0;) report.append(chunk, static_cast<size_t>(got));
    return report;
}

TEST_P(TheIntegratedService, NamesItsInstanceInItsStateReport) {
    const std::string report = stateReport(*mService, {"service"});
    // The line break belongs to the search text, so an instance named "default" is not satisfied
    // by a report for "default2".
    EXPECT_NE(report.find("instance: " + GetParam() + "\n"), std::string::npos)
        << "lshal debug IEmd/" << GetParam() << " printed \"" << report << "\"" << kNotThisService
        << ", or the policy keeps emd_service from writing to the caller's pipe (fd use and fifo_file write in "
           "emd_service.te)";
}

// ---------------------------------------------------------------------------
// NFC bridge

// Closes the NFC bridge's connection at the end of a check, whatever its
// outcome (a second disconnect does nothing).
class NfcDisconnector {
  public:
    explicit NfcDisconnector(IEmd& service) : mService(service) {}
    // Repeats the disconnect at the end of a check that passed; on an early exit it is the only
    // one. Its failure is reported without stopping, since a destructor cannot use the ASSERT
    // form.
    ~NfcDisconnector() { EXPECT_CALL_OK("disconnect", mService.disconnect()); }
    NfcDisconnector(const NfcDisconnector&) = delete;
    NfcDisconnector& operator=(const NfcDisconnector&) = delete;

  private:
    IEmd& mService;
};

TEST_P(TheIntegratedService, BridgesAnNfcExchangeWithTheNfcStack) {
    const std::string socketPath = ::emd::devicePath(kNfcSocket);
    // Noted before connect, because connect sets the property on which the NFC stack may start its
    // test server and create the socket.
    const bool socketWasThere = access(socketPath.c_str(), F_OK) == 0;

    const Return<int32_t> support = mService->isNfcSupport();
    ASSERT_CALL_OK("isNfcSupport", support);
    EXPECT_EQ(static_cast<int32_t>(support), 1) << "isNfcSupport" << kNotThisService;
    sp<RecordingNfcResponse> response = new RecordingNfcResponse();
    // Registered before connect, so that bytes arriving as soon as the link is up have somewhere
    // to go.
    ASSERT_CALL_OK("setNfcResponseFunction", mService->setNfcResponseFunction(response));

    const Return<bool> connected = mService->connect();
    ASSERT_CALL_OK("connect", connected);
    // Sorts a refusal into three outcomes: a bridge already in use fails, a socket absent both
    // before and after skips the check, and a socket that exists but was not reached fails.
    if (!connected) {
        // A failed attempt puts the property back to "0"; a bridge that is
        // already connected answers false at once and leaves it at "1".
        if (property(kNfcEnableProperty) == "1") {
            FAIL() << "connect answered false and " << kNfcEnableProperty
                   << " is \"1\": the bridge is already connected (the engineer-mode application holds it): "
                      "disconnect it there first";
        }
        // A skip needs the socket to be missing both times. If it appeared during the attempt, the
        // stack does serve it and the refusal has another cause.
        if (!socketWasThere && access(socketPath.c_str(), F_OK) != 0) {
            GTEST_SKIP() << "the NFC stack's test socket " << kNfcSocket
                         << " does not exist (the NFC stack does not serve it, or did not start its test server on "
                         << kNfcEnableProperty << "=1): NFC checks not run";
        }
        FAIL() << "connect answered false although " << kNfcSocket
               << " exists: the policy denies emd_service connectto on the NFC stack's socket or write on its file "
                  "(vendor_em_nfc_socket; a socket the device's policy labels otherwise needs that type granted), "
                  "or the stack does not accept connections there";
    }
    // Created only after connect answered true. Any earlier, a refused attempt would end a
    // connection that another client holds.
    NfcDisconnector disconnector(*mService);
    EXPECT_EQ(property(kNfcEnableProperty), "1")
            << "connected, but " << kNfcEnableProperty
            << " is not \"1\": the property service refused it (no context for it in property_contexts, or "
               "emd_service may not set vendor_em_nfc_prop)";

    const std::vector<uint8_t>& request = kNfcRequest;
    ASSERT_CALL_OK("sendNfcRequest", mService->sendNfcRequest(0, request));
    std::vector<uint8_t> received;
    // The echo may come in several pieces, such as one byte and then three, so the wait counts
    // bytes and not deliveries. It ends once the four bytes of the request are in, or at the
    // deadline.
    for (const auto& chunk : response->mChunks.waitFor([&](const std::vector<std::vector<uint8_t>>& chunks) {
             size_t total = 0;
             for (const auto& c : chunks) total += c.size();
             return total >= request.size();
         })) {
        // Joins the pieces in the order they arrived. Extra bytes are kept, so an answer that is
        // too long also fails the comparison.
        received.insert(received.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(hex(received), hex(request))
            << "the request did not come back through deliverNfcResponse: the stack did not answer on the socket, or "
               "the service cannot call this client back (binder_call from hal_engineermode_server denied)";

    // Called here although the guard would do it later, because the property must be seen to
    // return to "0" while the check can still report it.
    ASSERT_CALL_OK("disconnect", mService->disconnect());
    EXPECT_EQ(property(kNfcEnableProperty), "0") << "disconnected, but " << kNfcEnableProperty << " is not \"0\"";
}

// ---------------------------------------------------------------------------
// GNSS configuration file

std::vector<uint8_t> readGnssData(IEmd& service, bool* ok) {
    std::vector<uint8_t> content;
    // The service passes the content to the lambda before this call returns, so content is
    // complete once it has. After a transport failure content is empty and ok is false, which
    // keeps that case apart from a file that is merely empty.
    const Return<void> read = service.readMnlConfigFile(hidl_vec<int32_t>{kGnssDataSelector},
                                                         [&](const hidl_vec<uint8_t>& bytes) {
                                                             content.assign(bytes.begin(), bytes.end());
                                                         });
    *ok = read.isOk();
    EXPECT_CALL_OK("readMnlConfigFile", read);
    return content;
}

// Lets GoogleTest print the file as text when a comparison fails, not as a list of numbers.
std::string bytesText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Runs an action at the end of a check, whatever its outcome.
class AtCheckEnd {
  public:
    explicit AtCheckEnd(std::function<void()> action) : mAction(std::move(action)) {}
    // Runs the action on every way out of the scope. Whatever the action captures by reference
    // must be declared before this object, so that it is still alive here.
    ~AtCheckEnd() { mAction(); }
    AtCheckEnd(const AtCheckEnd&) = delete;
    AtCheckEnd& operator=(const AtCheckEnd&) = delete;

  private:
    std::function<void()> mAction;
};

// Puts the GNSS data file back as it was: the original content, or no file
// when there was none.
void restoreGnssData(IEmd& service, const std::string& path, const std::vector<uint8_t>& original, bool wasAbsent) {
    if (wasAbsent) {
        // The file is removed directly by this process. One that is already gone counts as
        // success, because that is the state wanted.
        const bool removed = unlink(path.c_str()) == 0 || errno == ENOENT;
        EXPECT_TRUE(removed) << kGnssDataFile << " did not exist before the check and cannot be removed: "
                             << strerror(errno);
        return;
    }
    const Return<bool> restored = service.writeMnlConfigFile(original, hidl_vec<int32_t>{kGnssDataSelector});
    EXPECT_CALL_OK("writeMnlConfigFile", restored);
    EXPECT_TRUE(restored.isOk() && restored) << "the original content of " << kGnssDataFile << " was not put back";
    bool ok = false;
    // Reads the file again, since the answer of the write alone does not show that the whole
    // content is back.
    EXPECT_EQ(bytesText(readGnssData(service, &ok)), bytesText(original)) << "the original content was not put back";
}

TEST_P(TheIntegratedService, ReplacesTheGnssFileAndPutsItBack) {
    const std::string path = ::emd::devicePath(kGnssDataFile);
    struct stat before = {};
    const bool existed = stat(path.c_str(), &before) == 0;
    // Only ENOENT proves that there was no file. After any other error, such as a denied search of
    // the directory, the file may exist, and removing it at the end would destroy its content.
    const bool knownAbsent = !existed && errno == ENOENT;
    ASSERT_TRUE(existed || knownAbsent) << "cannot tell whether " << kGnssDataFile << " exists (" << strerror(errno)
                                        << "): the check would not know what to put back; run it as root";

    bool ok = false;
    const std::vector<uint8_t> original = readGnssData(*mService, &ok);
    ASSERT_TRUE(ok);
    // The content read here is what gets written back later, so it has to be whole before anything
    // is replaced. An empty or absent file has nothing to compare.
    if (existed && before.st_size > 0) {
        ASSERT_EQ(original.size(), static_cast<size_t>(before.st_size))
                << "readMnlConfigFile delivered " << original.size() << " of the " << before.st_size << " bytes of "
                << kGnssDataFile << ": the policy denies emd_service reading it (vendor_em_gnss_data_file, or the "
                << "type the device's policy gives /data/vendor/gps)";
    }

    const std::string marker = "<!-- emd_acceptance_test -->\n";
    // The probe is the old content with one XML comment line of 29 bytes after it, so it differs
    // from the original while the old content stays in the file during the check.
    std::vector<uint8_t> probe = original;
    probe.insert(probe.end(), marker.begin(), marker.end());
    // A write that answered false left the file as it was; any other outcome may have replaced it.
    bool refused = false;
    // Set up before the write, so that each way out after it restores the file. A transport
    // failure leaves refused at false, and the file is then restored too, since it is unknown how
    // far the write got.
    AtCheckEnd putBack([&]() {
        if (!refused) restoreGnssData(*mService, path, original, knownAbsent);
    });
    const Return<bool> written = mService->writeMnlConfigFile(probe, hidl_vec<int32_t>{kGnssDataSelector});
    ASSERT_CALL_OK("writeMnlConfigFile", written);
    // Set only after the transport check has passed, because until then there is no answer to
    // read.
    refused = !written;
    ASSERT_FALSE(refused) << "writeMnlConfigFile answered false: " << kGnssDataFile
                          << " cannot be opened for writing: /data/vendor/gps does not exist, or the policy denies "
                             "emd_service create/write there (vendor_em_gnss_data_file)";
    const std::vector<uint8_t> readBack = readGnssData(*mService, &ok);
    EXPECT_EQ(bytesText(readBack), bytesText(probe))
            << "the file read back is not what was written: the write was cut short (a full partition), or another "
               "writer replaced it meanwhile";
}

// ---------------------------------------------------------------------------
// Modem configuration listing

bool endsWith(const std::string& text, const std::string& ending) {
    // The length is compared first: the sizes are unsigned, and for a text shorter than the ending
    // the subtraction would wrap round.
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

bool isListedFileName(const std::string& name) {
    // The endings carry no dot, so "modem.bin", "modembin" and "bin" itself all match.
    return endsWith(name, "bin") || endsWith(name, "mcfota") || endsWith(name, "mcfopota");
}

// Accepts "0", "1024" and "-1". Refuses an empty text, "-", "007", "-0" and any negative number
// other than -1, so the directory mark -2 is not taken for a size.
bool isSize(const std::string& text) {
    if (text.empty()) return false;
    size_t digits = text[0] == '-' ? 1 : 0;
    if (digits == text.size()) return false;
    for (size_t i = digits; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    if (text.size() > 1 && text[digits] == '0') return false;  // no leading zeros, no "-0"
    return text == "-1" || text[0] != '-';
}

// The entries of a listing text, each "name:size"; a cut last piece is dropped.
std::vector<std::string> listingEntries(const std::string& text) {
    std::vector<std::string> entries;
    size_t start = 0;
    // Each piece ends at a ';'. From "a:1;b:2;c" it returns "a:1" and "b:2", and the unfinished
    // "c" is left out.
    for (size_t end = text.find(';'); end != std::string::npos; end = text.find(';', start)) {
        entries.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

// What the listing of dir should hold by this process's own reading of it:
// the entry text and, for files, the size this process sees.
std::map<std::string, std::string> expectedEntries(const std::string& dir, bool* readable) {
    // A directory is keyed by its bare name and a file by its full path, just as the listing
    // writes them, so the two maps can be compared key by key.
    std::map<std::string, std::string> expected;
    DIR* directory = opendir(::emd::devicePath(dir).c_str());
    *readable = directory != nullptr;
    if (directory == nullptr) return expected;
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Only real directories and regular files are taken; a symbolic link has another type and
        // is passed over. Directories with a dot name are left out, while a file with a dot name
        // counts if its ending matches.
        if (entry->d_type == DT_DIR && name[0] != '.') {
            expected[name] = kDirectoryMark;
        } else if (entry->d_type == DT_REG && isListedFileName(name)) {
            struct stat info = {};
            // The key keeps the device's own path, since that is what the service lists; only the
            // stat goes through devicePath. A file whose size cannot be had gets "?", which the
            // check does not compare.
            const std::string full = dir + "/" + name;
            const bool sized = stat(::emd::devicePath(full).c_str(), &info) == 0;
            expected[full] = sized ? std::to_string(info.st_size) : "?";
        }
    }
    closedir(directory);
    return expected;
}

TEST_P(TheIntegratedService, ListsTheModemConfigurationDirectory) {
    sp<RecordingCallback> callback = new RecordingCallback();
    const Return<bool> listed = mService->getFilePathListWithCallBack(kModemConfigDir, callback);
    ASSERT_CALL_OK("getFilePathListWithCallBack", listed);
    EXPECT_TRUE(listed) << "the listing did not reach this client (binder_call from hal_engineermode_server denied)";
    const std::vector<std::string> texts = callback->mTexts.items();
    // Fatal, because the next line takes the first text and there must be one.
    ASSERT_EQ(texts.size(), 1u) << "one listing is delivered per call";
    const std::string& text = texts.front();

    ASSERT_LE(text.size(), kListingMaxChars) << "the listing is longer than its bound" << kNotThisService;
    // A full-length listing could also have fitted exactly. It is still treated as cut, which
    // drops the comparison with the directory but keeps the checks on each entry.
    const bool cut = text.size() == kListingMaxChars;
    if (!text.empty() && !cut) {
        EXPECT_EQ(text.back(), ';') << text;
    }

    std::map<std::string, std::string> listedEntries;
    for (const std::string& entry : listingEntries(text)) {
        SCOPED_TRACE(entry);
        // Splits at the last colon, because a file name may hold one: "a:b:12" is the name "a:b"
        // with size "12".
        const size_t colon = entry.rfind(':');
        ASSERT_NE(colon, std::string::npos) << "an entry is \"name:size\"";
        const std::string name = entry.substr(0, colon);
        const std::string size = entry.substr(colon + 1);
        if (size == kDirectoryMark) {
            EXPECT_TRUE(!name.empty() && name[0] != '.' && name.find('/') == std::string::npos)
                    << "a directory is listed by its name alone, never a dot name";
        } else {
            const std::string prefix = std::string(kModemConfigDir) + "/";
            // Fatal, because the prefix is stripped by length just below:
            // "/mnt/vendor/mdota/x.bin" leaves "x.bin".
            ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << "a file is listed with the directory's path";
            const std::string fileName = name.substr(prefix.size());
            EXPECT_EQ(fileName.find('/'), std::string::npos) << "the listing is flat";
            EXPECT_TRUE(isListedFileName(fileName)) << "only bin, mcfota and mcfopota files are listed";
            EXPECT_TRUE(isSize(size)) << "a size is a decimal number without leading zeros, -1 at least";
        }
        listedEntries[name] = size;
    }

    bool readable = false;
    const std::map<std::string, std::string> expected = expectedEntries(kModemConfigDir, &readable);
    // When this process cannot open the directory it has nothing to compare with, and the check
    // then requires the service's listing to be empty too.
    if (!readable) {
        EXPECT_TRUE(text.empty()) << "this client cannot read " << kModemConfigDir << " but the service lists it";
        return;
    }
    if (cut) return;  // the bound cut the listing: the entries past it are not compared
    for (const auto& [name, size] : expected) {
        const auto found = listedEntries.find(name);
        ASSERT_TRUE(found != listedEntries.end())
                << name << " is in " << kModemConfigDir << " but not in the listing \"" << text
                << "\": the policy denies emd_service reading the directory (vendor_em_modem_config_file "
                << "r_dir_perms, or the type the device gives it)";
        // Directories carry no size, and "?" marks a file this process could not measure, so for
        // these only their presence is checked.
        if (size != kDirectoryMark && size != "?") {
            EXPECT_EQ(found->second, size) << name << " is listed with a size other than its own; -1 means emd_service "
                                           << "may not open it (vendor_em_modem_config_file r_file_perms)";
        }
    }
    // Each expected name was found above, so equal counts mean that the listing holds nothing
    // beyond them.
    EXPECT_EQ(listedEntries.size(), expected.size()) << text;
}

// ---------------------------------------------------------------------------
// Bluetooth engine (resets the controller: only when asked, Bluetooth stack off)

// HCI Reset (Bluetooth Core Vol 4, Part E, 7.3.2; H4 packet type 0x01, Vol 4, Part A) and its answer,
// a Command Complete event (Vol 4, Part E, 7.7.14).
const std::vector<uint8_t> kHciReset = {0x01, 0x03, 0x0c, 0x00};
constexpr uint8_t kH4Event = 0x04;
constexpr uint8_t kCommandCompleteEvent = 0x0e;
// The command starts with its packet type, so the opcode is bytes 1 and 2 of kHciReset: 0x03 0x0c,
// low byte first.
constexpr size_t kCommandOpcodeAt = 1;
constexpr size_t kOpcodeSize = 2;
constexpr size_t kCommandCompleteCodeAt = 1;
// Before the opcode come the packet type, the event code, the parameter length and the count of
// commands the controller will accept. A good answer to Reset is 04 0e 04 01 03 0c 00, with the
// opcode at 4 and 5 and the status at 6.
constexpr size_t kCommandCompleteOpcodeAt = 4;  // two bytes, little-endian, as in the command
constexpr size_t kCommandCompleteStatusAt = 6;
constexpr uint8_t kSuccess = 0x00;

// Inherits the instance parameter and mService but none of the other suite's checks, which belong
// to TheIntegratedService alone.
class TheBluetoothEngine : public TheIntegratedService {
  protected:
    void SetUp() override {
        // Tested before the base SetUp, so without the request the service is not even looked up.
        // A skip in SetUp also keeps the test body from running.
        if (!gBluetoothRequested) {
            GTEST_SKIP() << "the Bluetooth checks reset the controller: with the Bluetooth stack off, run with "
                         << kBluetoothSwitch << "=1 or " << kBluetoothFlag;
        }
        TheIntegratedService::SetUp();
    }
};

// Closes the test link at the end of a check, whatever its outcome.
class LinkCloser {
  public:
    explicit LinkCloser(IEmd& service) : mService(service) {}
    ~LinkCloser() {
        const Return<int32_t> closed = mService.btUninit();
        EXPECT_CALL_OK("btUninit", closed);
        // The value is read only after a good transport, since taking it from a failed call would
        // end the process.
        if (closed.isOk()) {
            EXPECT_EQ(static_cast<int32_t>(closed), 0) << "btUninit answers 0";
        }
    }
    LinkCloser(const LinkCloser&) = delete;
    LinkCloser& operator=(const LinkCloser&) = delete;

  private:
    IEmd& mService;
};

// The order matters: the link is opened first, the Reset then shows that the controller really
// answers on it, and only after that do the support and polling calls mean anything.
TEST_P(TheBluetoothEngine, OpensTheLinkAndAnswersTheProbesAndAReset) {
    const Return<int32_t> opened = mService->btInit();
    ASSERT_CALL_OK("btInit", opened);
    ASSERT_EQ(static_cast<int32_t>(opened), 0)
            << "btInit: the engineering-test library cannot open the link to the controller: the Bluetooth stack "
               "holds it (turn Bluetooth off), or the policy denies emd_service the controller's device node";
    // Created only once btInit has answered 0, so a link that was never opened is not closed.
    LinkCloser closer(*mService);

    std::vector<uint8_t> event;
    const Return<void> ran = mService->btHciCommandRun(kHciReset, [&](const hidl_vec<uint8_t>& bytes) {
        event.assign(bytes.begin(), bytes.end());
    });
    ASSERT_CALL_OK("btHciCommandRun", ran);
    // The fields below are read up to index 6, so at least seven bytes must be there. This is
    // fatal, because a shorter event would be read past its end.
    ASSERT_GT(event.size(), kCommandCompleteStatusAt)
            << "btHciCommandRun Reset got no whole answer (\"" << hex(event)
            << "\"): the controller does not answer on the link the library opened";
    EXPECT_EQ(event[0], kH4Event) << "the answer is no H4 event: the engineering-test library the service "
                                     "links frames the link otherwise: "
                                  << hex(event);
    EXPECT_EQ(event[kCommandCompleteCodeAt], kCommandCompleteEvent) << hex(event);
    // Bytes 4 and 5 of the event are compared with bytes 1 and 2 of the command, both 03 0c for a
    // Reset. An event that completes some other command is thus not taken for the answer.
    const std::vector<uint8_t> answeredOpcode(event.begin() + kCommandCompleteOpcodeAt,
                                              event.begin() + kCommandCompleteOpcodeAt + kOpcodeSize);
    const std::vector<uint8_t> resetOpcode(kHciReset.begin() + kCommandOpcodeAt,
                                           kHciReset.begin() + kCommandOpcodeAt + kOpcodeSize);
    EXPECT_EQ(answeredOpcode, resetOpcode) << "the Command Complete answers another command: " << hex(event);
    EXPECT_EQ(event[kCommandCompleteStatusAt], kSuccess) << "the controller refused the Reset: " << hex(event);

    const Return<int32_t> le = mService->btIsBLESupport();
    ASSERT_CALL_OK("btIsBLESupport", le);
    const int32_t leAnswer = le;
    // Both answers are good, since a controller may lack LE. Any other number means that the probe
    // itself failed.
    EXPECT_TRUE(leAnswer == 0 || leAnswer == 1)
            << "btIsBLESupport answered " << leAnswer << ": the link failed during the probe";
    // Only the transport is checked, because the answer depends on the controller.
    ASSERT_CALL_OK("btIsBLEEnhancedSupport", mService->btIsBLEEnhancedSupport());
    const Return<int32_t> pollingStarted = mService->btPollingStart();
    ASSERT_CALL_OK("btPollingStart", pollingStarted);
    EXPECT_EQ(static_cast<int32_t>(pollingStarted), 1) << "btPollingStart" << kNotThisService;
    const Return<int32_t> pollingStopped = mService->btPollingStop();
    ASSERT_CALL_OK("btPollingStop", pollingStopped);
    EXPECT_EQ(static_cast<int32_t>(pollingStopped), 1) << "btPollingStop" << kNotThisService;
}

// A case's name: "<index>_<instance>", every character a test name may not
// hold replaced by '_' (the index keeps two such names apart).
std::string instanceTestName(const testing::TestParamInfo<std::string>& info) {
    // Instance "default" at index 0 becomes "0_default", and "slot-1" at index 1 becomes
    // "1_slot_1".
    std::string name = std::to_string(info.index) + "_" + info.param;
    for (char& c : name) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // outside ASCII may have.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

// Without an instance the parameter list is empty, and GoogleTest would report the suite as a
// failure of its own. The plain registration test already reports that case with its causes.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TheIntegratedService);
// The instance names are collected once, when GoogleTest registers the tests. A service that
// registers later gets no cases in that run.
INSTANTIATE_TEST_SUITE_P(PerInstance, TheIntegratedService,
                         testing::ValuesIn(::android::hardware::getAllHalInstanceNames(IEmd::descriptor)),
                         instanceTestName);
// The permission is given for each suite by name, so the derived fixture needs its own.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TheBluetoothEngine);
INSTANTIATE_TEST_SUITE_P(PerInstance, TheBluetoothEngine,
                         testing::ValuesIn(::android::hardware::getAllHalInstanceNames(IEmd::descriptor)),
                         instanceTestName);

// The dead-client check's other process: registers a callback, then ends
// without a word, as a client that crashed.
int registerCallbackAndExit(const char* instance) {
    startCallbackThreads();
    // getService may wait, but the parent has already reached this instance, so here it is
    // expected to be registered.
    sp<IEmd> service = IEmd::getService(instance);
    if (service == nullptr) return 1;
    sp<RecordingCallback> callback = new RecordingCallback();
    // A status of 1 tells the parent that the registration failed, and its check then stops before
    // the send.
    if (!service->setCallback(callback).isOk()) return 1;
    // Leaves without running destructors or exit handlers, so nothing withdraws the callback and
    // the service is left holding one whose process has died. Status 0 tells the parent that the
    // registration went through.
    _exit(0);
}

}  // namespace
}  // namespace emd::acceptance

int main(int argc, char** argv) {
    // Decided before GoogleTest is set up, so the child process registers its callback and runs no
    // tests. It must be exactly the flag and an instance name, as runVanishingClient passes them.
    if (argc == 3 && strcmp(argv[1], emd::acceptance::kVanishingClientFlag) == 0) {
        return emd::acceptance::registerCallbackAndExit(argv[2]);
    }
    const char* bluetooth = getenv(emd::acceptance::kBluetoothSwitch);
    // Only the exact value "1" switches the checks on; "true" or an empty value does not. The
    // command-line flag below can add the request but not withdraw it.
    emd::acceptance::gBluetoothRequested = bluetooth != nullptr && strcmp(bluetooth, "1") == 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], emd::acceptance::kBluetoothFlag) == 0) emd::acceptance::gBluetoothRequested = true;
    }
    ::testing::InitGoogleTest(&argc, argv);
    // Callbacks come in while the tests run, so the threads must be ready before the first test
    // and may stop only after the last.
    emd::acceptance::startCallbackThreads();
    // The result is kept so that the callback threads can be stopped before main returns it.
    const int status = RUN_ALL_TESTS();
    emd::acceptance::stopCallbackThreads();
    return status;
}
