// nfc_factory_test run as a user would, with the factory-test library's
// failures injected (EMD_QN_FAIL) and its calls recorded (EMD_QN_LOG).
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace emd::test {
namespace {

using ::testing::HasSubstr;

const char kBanner[] = "Welcome to QN factorytest library demo\n";
// The %d is filled in by opened(). The text includes a successful open, so a test with a failing
// open has to spell out its own.
const char kOpened[] = " === TEST #%d ===\nOpening NFC...\n... Success\n";
const char kClosed[] = "Closing NFC...\n... Success\nBye\n";

// Tests start the built program through run() and compare its printed text and the library calls
// it logged. The log lies in the fixture's own temporary directory, so tests do not see each
// other's calls.
class NfcFactoryTest : public ::testing::Test {
  protected:
    // Runs the tool; failures is EMD_QN_FAIL (empty: none).
    CommandResult run(const std::vector<std::string>& args, const std::string& failures = {},
                      const std::map<std::string, std::string>& extra = {}) {
        std::vector<std::string> argv{program()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The two variables set below overwrite entries of the same name in extra, so a caller
        // cannot redirect the log or inject failures that way.
        std::map<std::string, std::string> env = extra;
        env["EMD_QN_LOG"] = callLog();
        env["EMD_QN_FAIL"] = failures;
        // Emptied before each run, so calls() shows the latest run only, even when one test runs
        // the tool several times.
        writeFile(callLog(), "");
        return runCommand(argv, env);
    }
    std::string program() const { return binDir() + "/nfc_factory_test"; }
    std::string callLog() const { return mDir.path() + "/calls.log"; }
    std::string calls() const { return readFile(callLog()); }
    // Repeats the runner's usage table with the program path filled in, so a change to the usage
    // text has to be made in both places.
    std::string usage() const {
        std::string text;
        for (const char* line :
             {"Usage :  %s X [Y [Z ...]]\n", " %s ? : display this information\n", " %s 0 : try open / close NFC only\n",
              " %s 1 : run SWP test for SIM1\n", " %s 2 : run SWP test for SIM2\n", " %s 3 : run SWP test for SIM1+2\n",
              " %s 4 : run antenna self test diagnostic and display the values\n", " %s 5 : Card Emulation for 2 seconds\n",
              " %s 6 : R/W mode for 2 seconds\n", " %s 7 : Get CLF information (FW, HW, Manuf data)\n",
              " %s 8 : Get eSE CPLC information\n", " %s 9 : run SWP test for eSE\n"}) {
            std::string l = line;
            // Replaces the two characters of %s. A line without it would make find() return npos
            // and replace() throw.
            l.replace(l.find("%s"), 2, program());
            text += l;
        }
        return text;
    }

    TempDir mDir;
};

// For example, opened(4) gives the "TEST #4" heading followed by the opening line and its Success.
std::string opened(int test) {
    std::string text = kOpened;
    text.replace(text.find("%d"), 2, std::to_string(test));
    return text;
}

// Without an argument the tool stops after the usage text; "?" and invalid arguments also get a
// "Bye".
TEST_F(NfcFactoryTest, ShowsTheUsageWithoutATest) {
    EXPECT_EQ(run({}).out, kBanner + usage());
    EXPECT_EQ(run({"?"}).out, kBanner + usage() + "Bye\n");
    const CommandResult bad = run({"x1"});
    EXPECT_EQ(bad.out, std::string(kBanner) + "Invalid arg: x1\n" + usage() + "Bye\n");
    EXPECT_EQ(bad.exitStatus, 0);
    EXPECT_EQ(run({""}).out, std::string(kBanner) + "Invalid arg: \n" + usage() + "Bye\n");
    // The log was emptied by the latest run, so this checks the empty-argument case: NFC is not
    // even opened.
    EXPECT_EQ(calls(), "");
}

// One row of a table. What x holds depends on the test using it: the command-line argument in one,
// the failure to inject in another.
struct TestCase {
    std::string x;
    std::string body;   // what the test prints between the open and the close
    std::string calls;  // the library calls between open and close
};

// The row "42" stands for test 4 and shows at the same time that characters after the first are
// ignored.
TEST_F(NfcFactoryTest, RunsEachTestBetweenOpenAndClose) {
    const TestCase cases[] = {
        {"0", "chr_succeed !!!\n", ""},
        {"1", "SIM 1 SWP test...\n... Success\n", "QN_SwpTest 1\n"},
        {"2", "SIM 2 SWP test...\n... Success\n", "QN_SwpTest 2\n"},
        {"3", "SIM 1 & 2 SWP test...\n... SIM1: Success  SIM2: Success\n", "QN_SwpTest 1\nQN_SwpTest 2\n"},
        {"5", "Card Emulation test...\n... Success\nese_3 succeed\n", "QN_eSE_CE_Test 2\n"},
        {"6", "Read/Write test...\n... Success\ncui succeed\n", "QN_RW_Test 2\n"},
        {"7",
         "CLF information test...\n... Success\nCLF FW version: 10.01.0023\nCLF HW version: QN7B\n"
         "CLF Unique s/n: 04A1B2C3D4E5F6\nCLF Product Id: Q100\n",
         "QN_CLF_getInfo\n"},
        {"8", "eSE CPLC information test...\n... Success\neSE CPLC value: "
              "4790817847904500000000000000000000000000000000000000000000000000000000000000000000\n",
         "QN_eSE_getCPLC\n"},
        {"9", "eSE SWP test...\n... Success\n", "QN_SwpTest 3\n"},
        {"42", "Antenna Diagnostic...\n... Success\n  Diff Amp : 1210\n  Diff Pha : 35\n  RFO1 Amp : 2380\n"
               "  RFO1 Pha : 41\n  RFO2 Amp : 2375\n  RFO2 Pha : 39\n  VDD_RF   : 182\n",
         "QN_AntennaSelfTest\n"},
    };
    for (const TestCase& c : cases) {
        const CommandResult result = run({c.x});
        // Takes the number from the first character as the runner does, so "42" expects the
        // heading of test 4.
        EXPECT_EQ(result.out, kBanner + opened(c.x[0] - '0') + c.body + kClosed) << "test " << c.x;
        EXPECT_EQ(calls(), "QN_TestMode_open\n" + c.calls + "QN_TestMode_close\n") << "test " << c.x;
        EXPECT_EQ(result.exitStatus, 0);
    }
}

// The last of the seven values is the zero VDD_RF. The other six are all different, so a field
// printed under the wrong label shows up: the second value, 2, must appear as I@VDDRF after both
// RFO amplitudes. Ending the match at the closing line also proves that no VDD_RF line follows.
TEST_F(NfcFactoryTest, ShowsTheOtherAntennaLayoutWhenVddRfIsZero) {
    const CommandResult result = run({"4"}, {}, {{"EMD_QN_ANTENNA", "1,2,3,4,5,6,0"}});
    EXPECT_THAT(result.out, HasSubstr("... Success\n  Diff Amp : 1\n  RFO1 Amp : 3\n  RFO2 Amp : 5\n  I@VDDRF  : 2\n"
                                      "  Ampl diff: 4\n  SE1-SE2  : 6\nClosing NFC..."));
}

TEST_F(NfcFactoryTest, ReportsEachFailurePointAndStillExitsWithZero) {
    // A name with a number fails only the call with that argument, and a bare name fails both
    // calls. SIM 2 is expected in the log even when SIM 1 fails.
    const TestCase cases[] = {
        // failure injected, printed body, calls made
        {"QN_SwpTest:2", "SIM 1 & 2 SWP test...\n... SIM1: Success  SIM2: FAILED\n", "QN_SwpTest 1\nQN_SwpTest 2\n"},
        {"QN_SwpTest:1", "SIM 1 & 2 SWP test...\n... SIM1: FAILED  SIM2: Success\n", "QN_SwpTest 1\nQN_SwpTest 2\n"},
        {"QN_SwpTest", "SIM 1 & 2 SWP test...\n... SIM1: FAILED  SIM2: FAILED\n", "QN_SwpTest 1\nQN_SwpTest 2\n"},
    };
    for (const TestCase& c : cases) {
        const CommandResult result = run({"3"}, c.x);
        EXPECT_EQ(result.out, kBanner + opened(3) + c.body + kClosed) << c.x;
        EXPECT_EQ(calls(), "QN_TestMode_open\n" + c.calls + "QN_TestMode_close\n");
    }
    // For single tests a failure ends the body at FAILED, with no values or success text after it.
    // The closing text is still expected, since a failed test must not leave NFC open.
    const struct {
        std::string test, failure, body;
    } failedTests[] = {
        {"4", "QN_AntennaSelfTest", "Antenna Diagnostic...\n... FAILED\n"},
        {"5", "QN_eSE_CE_Test", "Card Emulation test...\n... FAILED\n"},
        {"6", "QN_RW_Test", "Read/Write test...\n... FAILED\n"},
        {"7", "QN_CLF_getInfo", "CLF information test...\n... FAILED\n"},
        {"8", "QN_eSE_getCPLC", "eSE CPLC information test...\n... FAILED\n"},
        {"1", "QN_SwpTest:1", "SIM 1 SWP test...\n... FAILED\n"},
    };
    for (const auto& c : failedTests) {
        const CommandResult result = run({c.test}, c.failure);
        EXPECT_EQ(result.out, kBanner + opened(c.test[0] - '0') + c.body + kClosed) << c.failure;
        EXPECT_EQ(result.exitStatus, 0);
    }

    // kClosed contains a successful close, so the ending is written out here.
    const CommandResult closeFails = run({"0"}, "QN_TestMode_close");
    EXPECT_EQ(closeFails.out, kBanner + opened(0) + "chr_succeed !!!\nClosing NFC...\n... FAILED\nBye\n");
    EXPECT_EQ(closeFails.exitStatus, 0);

    const CommandResult openFails = run({"1"}, "QN_TestMode_open");
    EXPECT_EQ(openFails.out, std::string(kBanner) + " === TEST #1 ===\nOpening NFC...\n... FAILED\nBye\n");
    // After a failed open, neither the test nor the close may reach the library.
    EXPECT_EQ(calls(), "QN_TestMode_open\n");
    EXPECT_EQ(openFails.exitStatus, 0);
}

// Covers both ends of the accepted range, 2 and 9, and values that fall back to 2: "1" and "x" are
// out of range, "10" is judged by its first digit, and a third argument cancels the duration. Test
// 6 ignores it altogether.
TEST_F(NfcFactoryTest, TakesTheDurationFromALastSecondArgumentOnly) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"5", "9"}, "QN_eSE_CE_Test 9\n"},  {{"5", "2"}, "QN_eSE_CE_Test 2\n"},
        {{"5", "1"}, "QN_eSE_CE_Test 2\n"},  {{"5", "10"}, "QN_eSE_CE_Test 2\n"},
        {{"5", "x"}, "QN_eSE_CE_Test 2\n"},  {{"5", "9", "z"}, "QN_eSE_CE_Test 2\n"},
        {{"5", "7seconds"}, "QN_eSE_CE_Test 7\n"}, {{"6", "9"}, "QN_RW_Test 2\n"},
    };
    for (const auto& [args, call] : cases) {
        run(args);
        EXPECT_EQ(calls(), "QN_TestMode_open\n" + call + "QN_TestMode_close\n") << ::testing::PrintToString(args);
    }
}

}  // namespace
}  // namespace emd::test
