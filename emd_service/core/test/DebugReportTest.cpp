// The state report's pieces on their own: the text it builds from copied
// values, the record it keeps of operations, and the bounded write to a
// descriptor whose reader misbehaves.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BoundedWrite.h"
#include "DebugReport.h"
#include "ServiceState.h"
#include <emd_base/UniqueFd.h>

namespace emd {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;

// One request and what its report must look like: the options as given, the exact start of the
// text, and substrings that must not occur anywhere in it.
struct SectionCase {
    std::vector<std::string> options;
    std::string startsWith;
    std::vector<std::string> absent;
};

class AReportRequest : public ::testing::TestWithParam<SectionCase> {};

// Inputs are left at their defaults apart from the instance name, so the expected texts show the
// "nothing yet" wording, such as a zero uptime or a client not created.
TEST_P(AReportRequest, PrintsWhatItNamesAndNothingElse) {
    report::Inputs inputs;
    inputs.instance = "EmHidlServer";
    const std::string text = report::format(inputs, report::parseOptions(GetParam().options));
    EXPECT_THAT(text, StartsWith(GetParam().startsWith));
    for (const std::string& absent : GetParam().absent) EXPECT_THAT(text, Not(HasSubstr(absent))) << absent;
}

// The rows cover, in order: no options, which prints from the service section on; a single
// section; two sections in the order asked, not the default order; help, alone and winning over a
// section named with it; an unknown name, which is reported while the known one still prints; and
// an unknown name with a line break, which comes out escaped so it can't start a line of its own.
const SectionCase kSectionCases[] = {
    {{}, "[service]\ninstance: EmHidlServer\nuptime: 0.000 s\n[callback]\n", {"unknown"}},
    {{"relayer"}, "[relayer]\nrunning: no\nport: none\n", {"[service]", "[bluetooth]"}},
    {{"nfc", "service"}, "[nfc]\nclient: not created\n[service]\ninstance: EmHidlServer\n", {"[bluetooth]", "socket"}},
    {{"--help"}, "usage: debug [--help] [SECTION...]", {"[service]"}},
    {{"-h", "bluetooth"}, "usage: debug [--help] [SECTION...]", {"[bluetooth]"}},
    {{"nosuch", "listing"}, "unknown section 'nosuch'; --help lists the sections\n[listing]\nlast directory: none\n",
     {"[service]"}},
    {{"bad\nline"}, "unknown section 'bad\\x0aline'; --help lists the sections\n", {"bad\n"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, AReportRequest, ::testing::ValuesIn(kSectionCases));

// 2000 unknown names of 90 bytes come to 180000 bytes, far past the 16384-byte bound. The cut text
// must fit within the bound with its closing notice included.
TEST(AReport, StaysWithinItsBoundAndSaysWhereItWasCut) {
    const std::vector<std::string> many(2000, std::string(90, 'x'));
    const std::string text = report::format(report::Inputs{}, report::parseOptions(many));
    EXPECT_LE(text.size(), report::kMaxReportBytes);
    EXPECT_THAT(text, EndsWith("\n... report cut at 16384 bytes\n"));
    EXPECT_THAT(report::describe(report::parseOptions(many)), EndsWith("..."));
    EXPECT_LE(report::describe(report::parseOptions(many)).size(), 300u) << "the log line stays short too";
}

// Known names take a different route from unknown ones, so repeating a valid section must be
// bounded too, and so must a mix of both kinds.
TEST(AReport, KeepsTheLogLineShortForAnyNumberOfSectionNames) {
    const std::vector<std::string> repeated(2000, "operations");
    EXPECT_THAT(report::describe(report::parseOptions(repeated)), StartsWith("operations operations "));
    EXPECT_THAT(report::describe(report::parseOptions(repeated)), EndsWith("..."));
    EXPECT_LE(report::describe(report::parseOptions(repeated)).size(), 300u);
    std::vector<std::string> mixed(repeated);
    mixed.push_back("nosuch");
    EXPECT_LE(report::describe(report::parseOptions(mixed)).size(), 300u);
}

// Nine is the number of sections, so code that compared just the count of names would call this
// request "all". Nine times the same name must be listed as given.
TEST(AReport, SaysAllInItsLogLineOnlyWhenNoSectionWasNamed) {
    EXPECT_EQ(report::describe(report::parseOptions({})), "all");
    const std::vector<std::string> nine(9, "relayer");
    EXPECT_EQ(report::describe(report::parseOptions(nine)),
              "relayer relayer relayer relayer relayer relayer relayer relayer relayer")
        << "as many names as there are sections are not all of them";
}

// With busy set, the section still prints the recorded figures and says that they are provisional.
// The whole text is compared, which also pins the number formats: 0xfc0d as the opcode and 0x12 as
// the status.
TEST(AReport, ShowsABusyLinkWithTheFiguresSoFar) {
    report::Inputs inputs;
    inputs.bluetooth.busy = true;
    inputs.bluetooth.open = true;
    inputs.bluetooth.packetsWritten = 3;
    inputs.bluetooth.lastOpcode = 0xfc0d;
    inputs.bluetooth.lastStatus = 0x12;
    const std::string text = report::format(inputs, report::parseOptions({"bluetooth"}));
    EXPECT_EQ(text,
              "[bluetooth]\n"
              "busy: an operation holds the link; figures as recorded so far\n"
              "link: open\n"
              "transport: (the library does not say)\n"
              "trace: off\n"
              "packets written: 3\n"
              "events read: 0\n"
              "dropped: (the library does not say)\n"
              "last opcode: 0xfc0d\n"
              "last status: 0x12\n");
}

TEST(AReport, ShowsAClientsTextsOnOneLineEach) {
    state::ServiceState state;
    // The prefix is 10 bytes, so the 210-byte path cut to 96 keeps 86 of the 200 d's. That is why
    // a run of 96 d's must not appear below.
    const std::string directory = "/data/a\nb\x01" + std::string(200, 'd');
    state.recordListing(directory.data(), directory.size(), 4, true);
    state.recordPropertyRefusal("setEmConfigure", "bad/name", "v\r");
    report::Inputs inputs;
    inputs.state = state.snapshot();
    const std::string text = report::format(inputs, report::parseOptions({"listing", "properties"}));
    EXPECT_THAT(text, HasSubstr("last directory: /data/a\\x0ab\\x01ddd"));
    EXPECT_THAT(text, HasSubstr("entries: 4\ntruncated: yes\n"));
    EXPECT_THAT(text, Not(HasSubstr(std::string(state::kMaxClientText, 'd'))));
    // Four backslashes in the source are two in the regular expression, which match one in the
    // report: the carriage return printed as \x0d. The time is matched by shape because it comes
    // from the real clock.
    EXPECT_THAT(text, ContainsRegex("last refusal: setEmConfigure, bad/name = \"v\\\\x0d\", [0-9-]+ [0-9:.]+ UTC\n"));
}

// Runs 40 operations through a ring of 32, so results 0 to 7 are overwritten and 8 is the oldest
// left. Its name is "third" because 8 % 3 = 2.
TEST(AServiceState, KeepsTheLast32OperationsOldestFirstAndTheOnesInProgress) {
    state::ServiceState state;
    const char* const kNames[] = {"first", "second", "third"};
    for (int i = 0; i < 40; ++i) {
        state::OperationScope scope(state, kNames[i % 3]);
        // The scope ends with each pass. Since finishWith has recorded the result, its destructor
        // adds nothing, and the total stays at 40 instead of 80.
        scope.finishWith(int32_t{i});
    }
    // Still alive when the snapshot is taken, so it counts as running and not as finished. It gets
    // slot 0 because each earlier scope gave that slot back.
    state::OperationScope running(state, "btHciCommandRun");
    const state::Snapshot snapshot = state.snapshot();
    EXPECT_EQ(snapshot.operationsFinished, 40u);
    ASSERT_EQ(snapshot.recentCount, state::kRecentOperations);
    EXPECT_STREQ(snapshot.recent.front().result.data(), "8");
    EXPECT_STREQ(snapshot.recent.front().name, "third");
    EXPECT_STREQ(snapshot.recent.back().result.data(), "39");
    EXPECT_STREQ(snapshot.running[0].name, "btHciCommandRun");
    EXPECT_EQ(snapshot.running[1].name, nullptr);
}

// Commands take slots in the order they are first seen, and a repeat adds to its own slot: two
// calls of setSmsFormat share slot 0, with setMoms in slot 1.
TEST(AServiceState, CountsEachPropertyCommandOnItsOwn) {
    state::ServiceState state;
    for (const char* command : {"setSmsFormat", "setMoms", "setSmsFormat"}) state.recordPropertyCommand(command);
    const state::Snapshot snapshot = state.snapshot();
    EXPECT_STREQ(snapshot.properties[0].command, "setSmsFormat");
    EXPECT_EQ(snapshot.properties[0].count, 2u);
    EXPECT_STREQ(snapshot.properties[1].command, "setMoms");
    EXPECT_EQ(snapshot.properties[1].count, 1u);
    EXPECT_EQ(snapshot.properties[2].command, nullptr);
}

// A pipe whose ends the test holds.
struct Pipe {
    Pipe() {
        int ends[2] = {-1, -1};
        // An EXPECT, as googletest's ASSERT macros return from the function and can't be used in a
        // constructor.
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        readEnd.reset(ends[0]);
        writeEnd.reset(ends[1]);
    }
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

// Nobody reads, but the read end stays open, so the write fills the pipe and then stalls instead
// of failing. The call must return the bytes that did fit, use its whole 200 ms, and end well
// before the generous 2 s limit.
TEST(ABoundedWrite, GivesUpOnAReaderThatStopsReadingWithinItsBudget) {
    Pipe pipe;
    const std::string data(256 * 1024, 'r');  // more than a pipe holds
    std::string why;
    const auto start = Clock::now();
    const size_t written = writeWithin(pipe.writeEnd.get(), data.data(), data.size(), std::chrono::milliseconds(200), &why);
    const auto took = Clock::now() - start;
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
    EXPECT_EQ(why, "the reader stopped reading");
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(ABoundedWrite, SurvivesAReaderThatHasGoneWithoutSigpipe) {
    Pipe pipe;
    // With no read end left, a write fails with EPIPE and raises SIGPIPE, whose default action
    // would kill the whole test process. Reaching the checks is itself part of the test.
    pipe.readEnd.reset();
    std::string why;
    const std::string data = "report\n";
    EXPECT_EQ(writeWithin(pipe.writeEnd.get(), data.data(), data.size(), std::chrono::milliseconds(200), &why), 0u);
    EXPECT_EQ(why, "the reader has gone") << "and the default SIGPIPE action did not end this test";
}

TEST(ABoundedWrite, HandsAReaderThatKeepsReadingEverything) {
    Pipe pipe;
    const std::string data(256 * 1024, 'w');
    std::string received;
    // The data is more than the pipe holds, so it has to be drained on another thread while
    // writeWithin runs; reading afterwards would leave the write stalled.
    std::thread reader([&]() {
        char chunk[8192];
        for (ssize_t got; (got = read(pipe.readEnd.get(), chunk, sizeof(chunk))) > 0;) received.append(chunk, static_cast<size_t>(got));
    });
    std::string why;
    EXPECT_EQ(writeWithin(pipe.writeEnd.get(), data.data(), data.size(), std::chrono::seconds(10), &why), data.size()) << why;
    // Closing the one write end is what makes read return 0 and ends the reader's loop. It has to
    // come before join, which would otherwise wait for ever.
    pipe.writeEnd.reset();
    reader.join();
    EXPECT_EQ(received, data);
}

}  // namespace
}  // namespace emd
