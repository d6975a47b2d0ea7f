// emdctl's operation names and help, and its argument checking before the
// service is reached: bad arguments exit 2 with a clear message even with no
// service.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "Printer.h"
#include "emdctl.h"

namespace emd::test {
namespace {

using ::testing::HasSubstr;

// Calls closestOperation directly, without starting the program. A name that is close to nothing
// must give "" and not the least distant operation.
TEST(EmdctlOperations, SuggestTheClosestNameForANearMiss) {
    struct NearMiss {
        const char* typed;
        const char* suggested;  // "" for none
    };
    // The near misses are a dropped letter (setSmsFormt, conect) and wrong case (setsmsformat,
    // btinit). The suggestion comes back in the operation's own spelling.
    const NearMiss cases[] = {
        {"setSmsFormt", "setSmsFormat"},
        {"setsmsformat", "setSmsFormat"},
        {"btinit", "btInit"},
        {"conect", "connect"},
        {"noSuchOperation", ""},
    };
    for (const NearMiss& c : cases) EXPECT_EQ(emdctl::closestOperation(c.typed), c.suggested) << c.typed;
}

// emdctl with no service on the bus: only its argument checking answers.
class EmdctlWithoutAService : public ::testing::Test {
  protected:
    // Runs the built program as a child process, so that exit status, output and error text are
    // checked as a shell would see them. With empty args, the input is read as a script.
    CommandResult emdctl(const std::vector<std::string>& args, const std::string& input = {}) const {
        std::vector<std::string> argv{binDir() + "/emdctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        // The bus address points at a socket path inside this test's own root, where the fixture
        // puts no bus. A bus that happens to run on the machine is therefore not called by
        // mistake.
        return runCommand(argv, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + mRoot.path() + "/no-bus.sock"}}, input);
    }

    ScopedRoot mRoot;
};

// Each case must end with status 2 and its own message. The cases cover values, argument counts,
// options, operation names and script lines.
TEST_F(EmdctlWithoutAService, RefusesBadArgumentsWithStatus2BeforeReachingIt) {
    struct UsageCase {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    // 4294967295 is one below 2^32 and so above the int32 maximum; it must be refused and not
    // wrapped to -1. The words "01" and "0" are joined to '01 0' before the digits are counted,
    // which gives three digits, an odd number. The two cases with empty args send their line
    // through standard input instead.
    const UsageCase cases[] = {
        {{"btDoTest", "4294967295", "0", "0", "0", "0", "0", "0"}, "",
         "emdctl: btDoTest: KIND: outside int32 (-2147483648 to 2147483647): '4294967295'"},
        {{"btStartRelayer", "08x", "0"}, "", "emdctl: btStartRelayer: PORT: malformed value '08x'"},
        {{"readMnlConfigFile", "1,2147483648"}, "",
         "emdctl: readMnlConfigFile: FILE_IDX: outside int32 (-2147483648 to 2147483647): '1,2147483648'"},
        {{"setSmsFormat"}, "", "emdctl: setSmsFormat: missing argument DATA"},
        {{"btHciCommandRun"}, "", "emdctl: btHciCommandRun: missing argument INPUT (\"\" for an empty one)"},
        {{"writeMnlConfigFile", "3c"}, "", "emdctl: writeMnlConfigFile: missing argument FILE_IDX"},
        {{"btHciCommandRun", "013"}, "", "emdctl: btHciCommandRun: INPUT: odd number of hex digits '013'"},
        {{"btHciCommandRun", "01", "0"}, "", "emdctl: btHciCommandRun: INPUT: odd number of hex digits '01 0'"},
        {{"-x", "setSmsFormat", "1"}, "", "emdctl: unknown option '-x' (see emdctl --help)"},
        {{"btHciCommandRun", "0x01030c00"}, "",
         "emdctl: btHciCommandRun: INPUT: byte vectors are hex without 0x '0x01030c00'"},
        {{"noSuchOperation"}, "", "emdctl: unknown operation 'noSuchOperation' (see emdctl --help)"},
        {{"setSmsFormt", "1"}, "",
         "emdctl: unknown operation 'setSmsFormt'; did you mean setSmsFormat? (see emdctl --help)"},
        {{}, "sendNfcRequest 0x100000000 01\n", "emdctl: sendNfcRequest: INS: outside int32"},
        {{}, "await x\n", "emdctl: usage: await N [MS]"},
    };
    for (const UsageCase& c : cases) {
        const CommandResult result = emdctl(c.args, c.input);
        EXPECT_EQ(result.exitStatus, emdctl::kExitUsage) << ::testing::PrintToString(c.args) << c.input;
        EXPECT_THAT(result.err, HasSubstr(c.message)) << ::testing::PrintToString(c.args) << c.input;
        // The missing service would be reported if the program tried to call it, so the absence of
        // that report shows that the arguments are checked first.
        EXPECT_THAT(result.err, ::testing::Not(HasSubstr("not reachable"))) << ::testing::PrintToString(c.args);
    }
}

// The counterpart of the test above: arguments that pass the checks get as far as the call, so the
// status is 1 and not 2.
TEST_F(EmdctlWithoutAService, ReportsTheMissingServiceForGoodArgumentsOnceWithAHint) {
    struct GoodCase {
        std::vector<std::string> args;
        std::string input;
    };
    // "010" and "0x10" are both valid int32 forms, and "-1" after the operation name is a value,
    // not an option. An empty word counts as a given argument, unlike a missing one. In the
    // script, the first call already finds no service and ends the run, so the second adds no
    // further report.
    const GoodCase cases[] = {
        {{"btDoTest", "010", "-1", "0x10", "0", "0", "0", "0"}, ""},
        {{"btHciCommandRun", ""}, ""},  // an explicit empty vector goes through
        {{"writeMnlConfigFile", "", ""}, ""},
        {{}, "btHciCommandRun \"\"\nsetSmsFormat 1\n"},
    };
    const std::string address = "unix:path=" + mRoot.path() + "/no-bus.sock";
    for (const GoodCase& c : cases) {
        const CommandResult result = emdctl(c.args, c.input);
        EXPECT_EQ(result.exitStatus, emdctl::kExitUnreachable) << ::testing::PrintToString(c.args) << c.input;
        EXPECT_THAT(result.err, HasSubstr("emdctl: the service EmHidlServer is not reachable on the bus " + address))
            << ::testing::PrintToString(c.args) << c.input;
        // The first and the last position of the address are equal only when it occurs once. The
        // check before this one has shown that it does occur, so two failed searches cannot pass
        // here unnoticed.
        EXPECT_EQ(result.err.find(address), result.err.rfind(address)) << "the address is named once: " << result.err;
        EXPECT_THAT(result.err, HasSubstr("emdctl: is the service up on that bus? It is DBUS_SESSION_BUS_ADDRESS"));
    }
}

// Covers the other source of the bus address: with DBUS_SESSION_BUS_ADDRESS empty, the address is
// built from EMD_ROOT and the hint changes to match.
TEST_F(EmdctlWithoutAService, HintsAtMakeRunWhenItsBusIsMissing) {
    // Calls runCommand directly because the fixture's emdctl() sets a bus address of its own,
    // which would hide the fallback.
    const CommandResult result = runCommand({binDir() + "/emdctl", "setSmsFormat", "1"},
                                            {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"EMD_ROOT", mRoot.path()}});
    EXPECT_EQ(result.exitStatus, emdctl::kExitUnreachable);
    EXPECT_THAT(result.err, HasSubstr("on the bus unix:path=" + mRoot.path() + "/run/dbus.sock"));
    EXPECT_THAT(result.err, HasSubstr("emdctl: is make run up? Without DBUS_SESSION_BUS_ADDRESS emdctl calls the bus "
                                      "that make run starts for EMD_ROOT=" + mRoot.path() + "\n"));
}

// A usage error in a script stops it at that line: nothing after it runs, so
// the later call does not try the (missing) service.
TEST_F(EmdctlWithoutAService, StopsAScriptAtItsFirstUsageError) {
    const char* scripts[] = {
        "# a comment\nsetSmsFormt 1\nsetSmsFormat 1\n",
        "\nbtHciCommandRun 013\nwait 0\nsetSmsFormat 1\n",
        "await 0\nwait x\nsetSmsFormat 1\n",
    };
    for (const char* script : scripts) {
        const CommandResult result = emdctl({}, script);
        EXPECT_EQ(result.exitStatus, emdctl::kExitUsage) << script;
        EXPECT_THAT(result.err, HasSubstr("emdctl: the script stopped at line 2; no later line ran")) << script;
        EXPECT_THAT(result.err, ::testing::Not(HasSubstr("not reachable"))) << script;
    }
}

// An await that falls short marks the script as failed but does not end it, unlike a usage error.
TEST_F(EmdctlWithoutAService, FailsAnAwaitThatSeesTooFewDeliveriesAndGoesOn) {
    // "await 0" is met at once, since zero deliveries are enough. "await 1 50" sees none in 50 ms
    // and sets the final status to 1, which the successful "wait 0" after it does not clear.
    const CommandResult result = emdctl({}, "await 0\nawait 1 50\nwait 0\n");
    EXPECT_EQ(result.exitStatus, emdctl::kExitUnreachable);
    EXPECT_THAT(result.err, HasSubstr("emdctl: await: 0 of 1 deliveries within 50 ms"));
}

// The printer behind await, with its output in a temporary file.
class EmdctlAwait : public ::testing::Test {
  protected:
    // Closing the stream also removes the temporary file. The fixture's members are destroyed only
    // after TearDown, so printed() must be called within the test body.
    void TearDown() override { fclose(mOut); }
    // Reads back everything written so far. The flush and rewind are needed because the same
    // stream was last used for writing; afterwards its position is at the end of the text again.
    std::string printed() {
        fflush(mOut);
        rewind(mOut);
        std::string text;
        for (int c = fgetc(mOut); c != EOF; c = fgetc(mOut)) text += static_cast<char>(c);
        return text;
    }

    // Must stay declared before mPrinter: members are initialised in order of declaration, and the
    // printer is given this stream.
    FILE* mOut = tmpfile();
    emdctl::Printer mPrinter{mOut};
};

// Mixes two result lines with two deliveries. All four are printed in order, but only the
// deliveries count towards an await.
TEST_F(EmdctlAwait, CountsCallbackLinesSinceTheStartAndNotResultLines) {
    mPrinter.line("true");
    mPrinter.delivery("deliverNfcResponse: 01");
    mPrinter.line("1");
    mPrinter.delivery("deliverToClient: a");
    // With a timeout of 0 ms this only looks at the count. The result is the total so far, 2, not
    // the 1 asked for.
    EXPECT_EQ(mPrinter.awaitDeliveries(1, std::chrono::milliseconds(0)), 2);
    EXPECT_EQ(mPrinter.awaitDeliveries(2, std::chrono::milliseconds(0)), 2) << "an earlier await takes none away";
    const auto start = std::chrono::steady_clock::now();
    // Asks for one delivery more than there are, so the call can end only by its timeout and then
    // returns the 2 it has.
    EXPECT_EQ(mPrinter.awaitDeliveries(3, std::chrono::milliseconds(100)), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << "waits out its time";
    EXPECT_EQ(printed(), "true\ndeliverNfcResponse: 01\n1\ndeliverToClient: a\n");
}

// The three deliveries may come before or after the await begins. Both orders pass, because the
// count runs from the printer's start and not from the call.
TEST_F(EmdctlAwait, IsWokenByADeliveryOnAnotherThread) {
    std::thread callbacks([this]() {
        for (int i = 0; i < 3; ++i) mPrinter.delivery("deliverNfcResponse: 0" + std::to_string(i));
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mPrinter.awaitDeliveries(3, std::chrono::seconds(10)), 3);
    // The limit of 5 s lies well between an immediate wake-up and the 10 s timeout, so a slow
    // machine passes but a waiter that sleeps out its time does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "woken, not timed out";
    // The thread uses mPrinter and must end before the fixture goes. A std::thread destroyed while
    // still joinable ends the process, so the checks above are EXPECT, which do not return early.
    callbacks.join();
}

// Uses the fixture without a bus to show that help needs no service. The output must equal
// helpText() exactly, with nothing added before or after it.
TEST_F(EmdctlWithoutAService, PrintsItsHelpForDashHAsForDashDashHelp) {
    for (const char* option : {"-h", "--help"}) {
        const CommandResult result = emdctl({option}, "");
        EXPECT_EQ(result.exitStatus, emdctl::kExitOk) << option;
        EXPECT_EQ(result.out, emdctl::helpText()) << option;
    }
}

TEST(EmdctlHelp, ShowsEachOperationWithTypedArgumentsAndWhatItDoes) {
    const std::string help = emdctl::helpText();
    // The operation lines begin with their indent and end with their line break, so an extra
    // argument or another result type fails the match. An operation without a result, such as
    // sendNfcRequest, has no arrow.
    const char* expected[] = {
        "'await N [MS]'",
        "In a script, a usage error stops the script at that line",
        "  setSmsFormat DATA:string -> bool\n      sets persist.vendor.radio.smsformat\n",
        "  btHciCommandRun INPUT:hex -> hex\n",
        "  readMnlConfigFile FILE_IDX:int32-list -> hex\n",
        "  btEndNoSigRxTest -> int32-list\n",
        "  btDoTest KIND:int32 ARG1:int32 ARG2:int32 ARG3:int32 ARG4:int32 ARG5:int32 ARG6:int32 -> int32\n",
        "  sendNfcRequest INS:int32 DETAIL:hex\n",
        "  getFilePathListWithCallBack PATH:string -> bool\n",
    };
    for (const char* text : expected) EXPECT_THAT(help, HasSubstr(text));
}

}  // namespace
}  // namespace emd::test
