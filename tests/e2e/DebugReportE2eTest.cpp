// The service's state report (IBase::debug) end to end: emdctl --debug
// against the real service, BlueZ's emulator, a scripted controller and the
// NFC stack simulator, and clients in this process that pass their own
// descriptors.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cutils/native_handle.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <hci/HciConstants.h>
#include <vendor/brixvale/hardware/engineermode/1.3/IEmd.h>

#include "BtVirt.h"
#include "ScriptedController.h"
#include "ServiceHarness.h"
#include <emd_base/UniqueFd.h>

namespace emd::test {
namespace {

using ::android::sp;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmd;

using Clock = std::chrono::steady_clock;

// The lines of the report's section name, from its "[name]" line to the next section.
std::string section(const std::string& report, const std::string& name) {
    // The newline in the search string makes it match a whole header. A report without the section
    // gives an empty string, which fails a HasSubstr check on it but lets a Not(HasSubstr) check
    // pass.
    const size_t start = report.find("[" + name + "]\n");
    if (start == std::string::npos) return "";
    // A section ends where a line begins with "[", so a value line starting with that character
    // would cut it short. The newline before the next header is kept: for "[relayer]\nrunning:
    // no\nport: none\n[gnss]" the match is at 32 and the first 33 characters come back, ending in
    // "none\n".
    const size_t end = report.find("\n[", start + 1);
    return report.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

// An emdctl session that touches every part, then the report of it.
class AReportAfterAScriptedSession : public ::testing::Test {
  protected:
    // The emulator has to be up before the service gets its transport. Members are built in
    // declaration order, so mEmulator must stay declared ahead of mHarness.
    AReportAfterAScriptedSession()
        : mHarness({{"EMD_BT_TRANSPORT", mEmulator.transport("bredrle")}, {"EMD_BT_TIMEOUT_MS", "2000"}}) {}

    void SetUp() override {
        // The simulator runs in the harness's environment, which ties it to the same root
        // directory as the service under test.
        mSim = std::make_unique<BackgroundProcess>(std::vector<std::string>{binDir() + "/nfc_stack_sim"},
                                                   mHarness.environment(), "", mHarness.root() + "/sim.log");
        // The session's connect needs a listening simulator, so nothing goes on until its log says
        // it is serving.
        ASSERT_TRUE(waitUntil([&]() { return readFile(mHarness.root() + "/sim.log").find("serving") != std::string::npos; }));
        writeFile(mHarness.root() + "/data/vendor/gps/MNL_Config.xml", "<old/>");
        // Eight of these commands are service operations; await is only emdctl's own and never
        // shows up in the report. It holds the session until the NFC response is in, which fixes
        // the place of the deliverNfcResponse line in the output. The name with a slash is there
        // to be refused.
        const CommandResult session = mHarness.emdctl(
            {}, "btInit\nbtHciCommandRun 01030c00\n"
                "isNfcSupport\nsetNfcResponseFunction\nconnect\nsendNfcRequest 0 0102a0\nawait 1 10000\n"
                "writeMnlConfigFile 3c4d4e4c2f3e 0\n"
                "setEmConfigure bad/name on\n");
        ASSERT_EQ(session.exitStatus, 0) << session.err;
        // Seven lines for eight operations: setNfcResponseFunction and sendNfcRequest print
        // nothing themselves, and the delivered response adds a line. The tests below rely on
        // these results, and a fatal failure here keeps their bodies from running.
        ASSERT_EQ(session.out, "0\n040e0401030c00\n1\ntrue\ndeliverNfcResponse: 0102a0\ntrue\nfalse\n");
        // The report is asked for by a second emdctl run, after the session's process has ended,
        // so it shows what the service keeps once a client is gone.
        const CommandResult report = mHarness.emdctl({"--debug"});
        ASSERT_EQ(report.exitStatus, 0) << report.err;
        mReport = report.out;
    }

    BtVirt mEmulator;
    ServiceHarness mHarness;
    std::unique_ptr<BackgroundProcess> mSim;
    std::string mReport;
};

// "callback registered: " also occurs inside the NFC line. Since that line must say yes, the "no"
// can only come from the other callback's line; the two expectations have to be read together.
TEST_F(AReportAfterAScriptedSession, NamesTheInstanceAndShowsNoCallbackLeftBehind) {
    EXPECT_THAT(section(mReport, "service"), HasSubstr("instance: EmHidlServer\n"));
    EXPECT_THAT(section(mReport, "service"), ContainsRegex("uptime: [0-9]+\\.[0-9]{3} s\n"));
    EXPECT_THAT(section(mReport, "callback"), HasSubstr("callback registered: no\n"));
    EXPECT_THAT(section(mReport, "callback"), HasSubstr("NFC response callback registered: yes\n"))
        << "the session's receiver is still registered, though its process has gone";
}

TEST_F(AReportAfterAScriptedSession, ShowsTheOpenLinkAndItsOneCommand) {
    const std::string bluetooth = section(mReport, "bluetooth");
    EXPECT_THAT(bluetooth, HasSubstr("link: open\n"));
    EXPECT_THAT(bluetooth, HasSubstr("transport: " + mEmulator.transport("bredrle") + "\n"));
    EXPECT_THAT(bluetooth, HasSubstr("trace: off\n"));
    // btInit accounts for no packet: the one written is the session's 01030c00, and the one read
    // is its answer 040e0401030c00.
    EXPECT_THAT(bluetooth, HasSubstr("packets written: 1\nevents read: 1\n"));
    EXPECT_THAT(bluetooth, HasSubstr("dropped: 0 packets, 0 bytes\n"));
    // The opcode travels low byte first, so 03 0c in the command is shown as 0x0c03. The status is
    // the last byte of the answer, 00.
    EXPECT_THAT(bluetooth, HasSubstr("last opcode: 0x0c03\nlast status: 0x00\n"));
    EXPECT_THAT(bluetooth, Not(HasSubstr("busy")));
    EXPECT_EQ(section(mReport, "relayer"), "[relayer]\nrunning: no\nport: none\n");
}

TEST_F(AReportAfterAScriptedSession, ShowsTheNfcExchange) {
    const std::string nfc = section(mReport, "nfc");
    EXPECT_THAT(nfc, HasSubstr("client: created\nconnected: yes\n"));
    EXPECT_THAT(nfc, HasSubstr("socket: " + mHarness.root() + "/data/vendor/nfc_socket/bxvnfc_server\n"));
    EXPECT_THAT(nfc, HasSubstr("receive thread: alive\n"));
    // The request 0102a0 comes back as it was sent, hence 3 bytes received and a single delivery.
    EXPECT_THAT(nfc, HasSubstr("requests sent: 1\nbytes received: 3\nresponses delivered: 1\nlast error: none\n"));
}

TEST_F(AReportAfterAScriptedSession, ShowsTheGnssWriteAndTheRefusedPropertySet) {
    EXPECT_THAT(section(mReport, "gnss"), HasSubstr("last read: never\n"));
    // The 12 hex digits given to writeMnlConfigFile make 6 bytes. The time varies between runs, so
    // only its shape is matched.
    EXPECT_THAT(section(mReport, "gnss"), ContainsRegex("last write: [0-9-]+ [0-9:.]+ UTC, 6 bytes, succeeded\n"));
    EXPECT_EQ(section(mReport, "listing"), "[listing]\nlast directory: none\n");
    const std::string properties = section(mReport, "properties");
    // The session's only setEmConfigure call is the refused one, so a refused call is counted here
    // too.
    EXPECT_THAT(properties, HasSubstr("setEmConfigure: 1\n"));
    EXPECT_THAT(properties, ContainsRegex("last refusal: setEmConfigure, bad/name = \"on\", [0-9-]+ [0-9:.]+ UTC\n"));
}

TEST_F(AReportAfterAScriptedSession, ListsTheOperationsInTheOrderTheyRan) {
    const std::string operations = section(mReport, "operations");
    EXPECT_THAT(operations, HasSubstr("finished: 8, the last 8 oldest first:\n"));
    // One expression covers all eight lines, so it matches only if they follow one another
    // directly in this order. [^\n]+ cannot run past a line's end, and therefore cannot hide an
    // extra operation. The 7 bytes are the 14 hex digits of the HCI answer.
    EXPECT_THAT(operations, ContainsRegex("  btInit -> 0, [0-9.]+ ms, ended [^\n]+\n"
                                          "  btHciCommandRun -> 7 bytes, [0-9.]+ ms, ended [^\n]+\n"
                                          "  isNfcSupport -> 1, [^\n]+\n"
                                          "  setNfcResponseFunction -> done, [^\n]+\n"
                                          "  connect -> true, [^\n]+\n"
                                          "  sendNfcRequest -> done, [^\n]+\n"
                                          "  writeMnlConfigFile -> true, [^\n]+\n"
                                          "  setEmConfigure -> false, [^\n]+\n"));
    // The debug call that produces the report does not list itself as running.
    EXPECT_THAT(operations, Not(HasSubstr("in progress")));
}

TEST_F(AReportAfterAScriptedSession, PrintsOnlyTheSectionsNamedAndWritesOneLogLinePerCall) {
    const CommandResult two = mHarness.emdctl({"--debug", "relayer", "gnss"});
    ASSERT_EQ(two.exitStatus, 0) << two.err;
    // The anchors at both ends make this the entire output, so a section that was not asked for
    // would fail it.
    EXPECT_THAT(two.out, ContainsRegex("^\\[relayer\\]\nrunning: no\nport: none\n\\[gnss\\]\nlast read: never\n"
                                       "last write: [^\n]+\n$"));
    const CommandResult help = mHarness.emdctl({"--debug", "--help"});
    ASSERT_EQ(help.exitStatus, 0) << help.err;
    for (const char* name :
         {"service", "callback", "bluetooth", "relayer", "nfc", "gnss", "listing", "properties", "operations"}) {
        EXPECT_THAT(help.out, ContainsRegex(std::string("\n  ") + name + " +[a-z]")) << name;
    }
    const CommandResult unknown = mHarness.emdctl({"--debug", "nosuch"});
    EXPECT_EQ(unknown.out, "unknown section 'nosuch'; --help lists the sections\n");
    const std::string log = mHarness.serviceLog();
    // The log line names what was asked: "all" for no arguments, as in SetUp's call, known names
    // joined by a space, and an unknown name in quotes. Comparing the byte counts with the output
    // sizes also shows that emdctl prints exactly what the service wrote.
    EXPECT_THAT(log, ContainsRegex("\\[EmHidlServer\\] debug\\(all\\): [0-9]+ bytes written\n"));
    EXPECT_THAT(log, HasSubstr("[EmHidlServer] debug(relayer gnss): " + std::to_string(two.out.size()) + " bytes written\n"));
    EXPECT_THAT(log, HasSubstr("[EmHidlServer] debug(--help): " + std::to_string(help.out.size()) + " bytes written\n"));
    EXPECT_THAT(log, HasSubstr("[EmHidlServer] debug('nosuch'): " + std::to_string(unknown.out.size()) + " bytes written\n"));
}

// The HCI trace as it went: on and its file, or stopped when its file could
// not be made (the setting alone says "on" in both).
struct TraceCase {
    const char* name;
    bool writable;
    const char* before;  // the trace line: before its path
    const char* after;   // and after it
};
// GoogleTest finds this function by argument type and uses it to show the parameter; without it a
// failure would print the struct's raw bytes.
void PrintTo(const TraceCase& traceCase, std::ostream* out) { *out << traceCase.name; }

class AReportOfTheTrace : public ::testing::TestWithParam<TraceCase> {
  protected:
    // The unwritable case points into directories that do not exist, so opening the file fails
    // whatever user runs the test. mTraceDir and mTracePath must stay declared before mHarness,
    // whose environment is built from the path.
    AReportOfTheTrace()
        : mTracePath(GetParam().writable ? mTraceDir.path() + "/hci.log" : mTraceDir.path() + "/no/such/dir/hci.log"),
          mHarness({{"EMD_BT_TRANSPORT", mEmulator.transport("bredrle")}, {"EMD_BT_SNOOP", mTracePath}}) {}

    BtVirt mEmulator;
    TempDir mTraceDir;
    std::string mTracePath;
    ServiceHarness mHarness;
};

TEST_P(AReportOfTheTrace, SaysWhatTheTraceDid) {
    const CommandResult session = mHarness.emdctl({}, "btInit\nbtHciCommandRun 01030c00\n");
    // The same answer is expected in both cases: a trace that cannot be written must not disturb
    // the Bluetooth command itself.
    ASSERT_EQ(session.out, "0\n040e0401030c00\n") << session.err;
    const CommandResult report = mHarness.emdctl({"--debug", "bluetooth"});
    ASSERT_EQ(report.exitStatus, 0) << report.err;
    EXPECT_THAT(report.out, HasSubstr(std::string("\ntrace: ") + GetParam().before + mTracePath + GetParam().after + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, AReportOfTheTrace,
                         ::testing::Values(TraceCase{"Written", true, "on, ", ""},
                                           TraceCase{"Unwritable", false, "stopped, ",
                                                     " (the file could not be written)"}),
                         [](const ::testing::TestParamInfo<TraceCase>& info) { return std::string(info.param.name); });

// A controller that never answers: a Bluetooth operation waits in its read.
class AReportWhileABluetoothReadBlocks : public ::testing::Test {
  protected:
    // The timeout of a minute keeps the read blocked for the whole test, so a quick report cannot
    // be explained by the read having run out.
    AReportWhileABluetoothReadBlocks()
        : mHarness({{"EMD_BT_TRANSPORT", mController.transport()}, {"EMD_BT_TIMEOUT_MS", "60000"}}) {}
    void SetUp() override {
        const CommandResult init = mHarness.emdctl({"btInit"});
        ASSERT_EQ(init.out, "0\n") << init.err;
        // An empty answer list leaves the reset command without any event. It has to be set before
        // the thread below sends that command.
        mController.answer(hci::kReset, {});
        // emdctl does not return until the read ends, so it needs a thread of its own.
        // mBlockedResult belongs to that thread until the join in TearDown.
        mBlocked = std::thread([&]() { mBlockedResult = mHarness.emdctl({"btHciCommandRun", "01030c00"}); });
        // Seeing the command arrive at the controller proves that the service has written it and
        // has only the answer left to wait for. The count of 1 also relies on btInit sending no
        // command.
        ASSERT_TRUE(waitUntil([&]() { return mController.commands().size() == 1; })) << "the read is under way";
    }
    void TearDown() override {
        // Closing the link fails the read in progress at once.
        EXPECT_EQ(mHarness.emdctl({"btUninit"}).out, "0\n");
        mBlocked.join();
        // The interrupted command yields an empty result, printed as a bare line end. It may be
        // read only after the join.
        EXPECT_EQ(mBlockedResult.out, "\n");
    }

    ScriptedController mController;
    ServiceHarness mHarness;
    std::thread mBlocked;
    CommandResult mBlockedResult;
};

TEST_F(AReportWhileABluetoothReadBlocks, SaysBusyAtOnceAndNamesTheOperationInProgress) {
    const auto start = Clock::now();
    const CommandResult report = mHarness.emdctl({"--debug", "bluetooth", "operations"});
    // The time includes starting and ending the emdctl process, not just the service's own work.
    const auto took = Clock::now() - start;
    ASSERT_EQ(report.exitStatus, 0) << report.err;
    EXPECT_LT(took, std::chrono::milliseconds(900)) << "well under a second, not the minute of the read";
    EXPECT_THAT(report.out, HasSubstr("[bluetooth]\nbusy: an operation holds the link; figures as recorded so far\n"
                                      "link: open\n"));
    // The figures stand between the write and the read: the packet and its opcode are already
    // recorded, while no event has come, so there is no status yet.
    EXPECT_THAT(report.out, HasSubstr("packets written: 1\nevents read: 0\n"));
    EXPECT_THAT(report.out, HasSubstr("last opcode: 0x0c03\nlast status: none\n"));
    EXPECT_THAT(report.out, ContainsRegex("in progress: btHciCommandRun, for [0-9]+\\.[0-9]{3} ms\n"));
}

// A client of this process that hands the service a pipe of its own.
class AClientWithItsOwnDescriptor : public ::testing::Test {
  protected:
    void SetUp() override {
        mService = IEmd::getService("EmHidlServer");
        ASSERT_NE(mService, nullptr);
        int ends[2];
        // The non-blocking flag belongs to the pipe end itself and so also holds for the copy the
        // service receives. In this process it lets fillPipe and the reading loop end instead of
        // hanging.
        ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        mReadEnd.reset(ends[0]);
        mWriteEnd.reset(ends[1]);
    }
    // Calls debug with the pipe's write end; whether the call went through.
    bool debug() {
        // The handle only borrows the descriptor: native_handle_delete frees the handle without
        // closing what is in it, and mWriteEnd stays the owner. Calling native_handle_close as
        // well would close the descriptor twice.
        native_handle_t* native = native_handle_create(1, 0);
        native->data[0] = mWriteEnd.get();
        // isOk tells only that the call was carried out. It is true even when not a byte of the
        // report could be written, so the tests look in the service's log for that.
        const bool ok = mService->debug(hidl_handle(native), hidl_vec<hidl_string>{}).isOk();
        native_handle_delete(native);
        return ok;
    }
    // Fills the pipe until it takes no more.
    void fillPipe() {
        const std::vector<char> block(4096, 'x');
        // A full pipe makes write return -1, which ends the loop. With Linux's usual capacity of
        // 65536 bytes, 16 blocks fit and the next one fails, leaving no room for even the start of
        // a report.
        while (write(mWriteEnd.get(), block.data(), block.size()) > 0) {
        }
    }

    ServiceHarness mHarness;
    sp<IEmd> mService;
    UniqueFd mReadEnd;
    UniqueFd mWriteEnd;
};

TEST_F(AClientWithItsOwnDescriptor, ThatNeverReadsStallsNoOtherOperation) {
    fillPipe();
    std::atomic<bool> reportDone{false};
    Clock::duration reportTook{};
    std::thread reporter([&]() {
        const auto start = Clock::now();
        EXPECT_TRUE(debug());
        // This plain variable is read only after the join, which makes the thread's write visible;
        // the atomic flag is the one polled while the thread runs.
        reportTook = Clock::now() - start;
        reportDone = true;
    });
    // While the report waits on its reader, other calls go through at once.
    bool overlapped = false;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        EXPECT_TRUE(mService->setSmsFormat("1"));
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300));
        // Checked after the call has returned: if the report is still unfinished then, the call
        // did not have to wait for it. One such call out of the five is enough.
        overlapped = overlapped || !reportDone;
    }
    reporter.join();
    EXPECT_TRUE(overlapped) << "a call ran while the report waited";
    EXPECT_LT(reportTook, std::chrono::seconds(2)) << "the report gives up on a reader that never reads";
    EXPECT_TRUE(waitUntil([&]() {
        return mHarness.serviceLog().find("debug(all): 0 of ") != std::string::npos;
    })) << mHarness.serviceLog();
    EXPECT_THAT(mHarness.serviceLog(), ContainsRegex("debug\\(all\\): 0 of [0-9]+ bytes written, the reader stopped reading\n"));
}

TEST_F(AClientWithItsOwnDescriptor, ThatClosedItsEndLeavesTheServiceUp) {
    // With the only read end closed, a write fails with EPIPE and raises SIGPIPE, which by default
    // ends the writing process. The later setSmsFormat call shows that the service survived.
    mReadEnd.reset();
    EXPECT_TRUE(debug());
    EXPECT_TRUE(mService->setSmsFormat("1")) << "no SIGPIPE ended the service";
    EXPECT_THAT(mHarness.serviceLog(), ContainsRegex("debug\\(all\\): 0 of [0-9]+ bytes written, the reader has gone\n"));
}

TEST_F(AClientWithItsOwnDescriptor, ThatReadsGetsTheWholeReport) {
    // Nothing reads while debug runs, so the report has to fit into the pipe's buffer; a larger
    // one would be cut off as for a reader that has stopped.
    ASSERT_TRUE(debug());
    std::string report;
    char chunk[4096];
    // The write end is still open here, so no end of file will come. The loop stops when the
    // emptied non-blocking pipe makes read return -1.
    for (ssize_t got; (got = read(mReadEnd.get(), chunk, sizeof(chunk))) > 0;) report.append(chunk, static_cast<size_t>(got));
    EXPECT_THAT(report, ::testing::StartsWith("[service]\ninstance: EmHidlServer\n"));
    EXPECT_THAT(report, HasSubstr("[operations]\n"));
}

}  // namespace
}  // namespace emd::test
