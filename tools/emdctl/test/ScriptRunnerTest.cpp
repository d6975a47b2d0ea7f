// emdctl's script runner against a scripted session: which lines run, what
// each status does to the rest of the script, and the exact messages.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ScriptRunner.h"
#include "emdctl.h"

namespace emdctl {
namespace {

using ::testing::ElementsAre;

// A session whose operations answer by name: "ok" and any other name
// succeed, "down" cannot reach the service, "bad" is a usage error. Every
// await sees the deliveries given.
class ScriptedSession : public ScriptTarget {
  public:
    // Records the words before choosing a status, so a line that fails still shows up in calls. It
    // reads words[0] and therefore needs at least one word; the runner does not pass on blank
    // lines.
    int call(const std::vector<std::string>& words) override {
        calls.push_back(words);
        const auto status = kStatuses.find(words[0]);
        return status == kStatuses.end() ? kExitOk : status->second;
    }
    // Returns the preset number at once, without waiting or comparing it with count. Deciding
    // whether that is enough is thus left to the runner under test.
    int64_t awaitDeliveries(int64_t count, std::chrono::milliseconds timeout) override {
        awaits.emplace_back(count, timeout.count());
        return delivered;
    }

    std::vector<std::vector<std::string>> calls;
    std::vector<std::pair<int64_t, int64_t>> awaits;  // count, milliseconds
    int64_t delivered = 0;

  private:
    const std::map<std::string, int> kStatuses = {{"down", kExitUnreachable}, {"bad", kExitUsage}};
};

// What a script run gave: its status and what it wrote to err.
struct ScriptRun {
    int status;
    std::string err;
};

// Feeds the script through a real stream, as run() does with standard input, and collects what the
// runner writes to err.
ScriptRun runText(ScriptedSession& session, const std::string& script) {
    FILE* in = tmpfile();
    fputs(script.c_str(), in);
    // Moves back to the start, since the runner would otherwise begin reading at the end of the
    // text just written.
    rewind(in);
    FILE* err = tmpfile();
    // The script runs inside this initialiser, so err is complete by the time it is read back
    // below.
    ScriptRun ran{runScript(session, in, err), {}};
    rewind(err);
    for (int c = fgetc(err); c != EOF; c = fgetc(err)) ran.err += static_cast<char>(c);
    fclose(err);
    fclose(in);
    return ran;
}

// The line that ends a script at a usage error.
std::string stoppedAt(int line) {
    return "emdctl: the script stopped at line " + std::to_string(line) + "; no later line ran\n";
}

// Words are split at spaces, tabs and line ends, and a run of blanks counts as one. A carriage
// return is a blank too, so a script with CRLF line ends works.
TEST(EmdctlScriptWords, SplitOnAnyBlankWithQuotesForAnEmptyWord) {
    // Quotes have a meaning only as the exact word "", which stands for an empty word. In any
    // other word they are kept as characters, so "x" stays three characters long.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"op 1 2\n", {"op", "1", "2"}},
        {"  op\t1   2  \n", {"op", "1", "2"}},
        {"op \"\" 01\n", {"op", "", "01"}},
        {"op \"x\"\n", {"op", "\"x\""}},
        {"op\r\n", {"op"}},
        {"\n", {}},
        {"", {}},
    };
    for (const auto& [line, words] : cases) EXPECT_EQ(splitWords(line), words) << "'" << line << "'";
}

// A script, what runs of it, and how it ends.
struct ScriptCase {
    const char* name;
    const char* script;
    std::vector<std::vector<std::string>> calls;
    int status;
    std::string err;
};

// Usage errors and an unreachable service end the script at their line; a failed await only
// changes the final status.
TEST(EmdctlScript, RunsItsLinesInOrderAndStopsWhereItsStatusSays) {
    const std::string shortAwait = "emdctl: await: 0 of 1 deliveries within 0 ms\n";
    const ScriptCase cases[] = {
        {"every line", "ok 1\nsecond \"\" x\nok", {{"ok", "1"}, {"second", "", "x"}, {"ok"}}, kExitOk, ""},
        {"comments and blank lines", "# ok 0\n\n   \n  # ok 1\nok 2\n#\n", {{"ok", "2"}}, kExitOk, ""},
        {"a usage error ends it", "ok 1\nbad\nok 3\n", {{"ok", "1"}, {"bad"}}, kExitUsage, stoppedAt(2)},
        {"lines count blanks and comments", "# a comment\n\nbad\nok\n", {{"bad"}}, kExitUsage, stoppedAt(3)},
        {"an unreachable service ends it quietly", "ok\ndown\nok\n", {{"ok"}, {"down"}}, kExitUnreachable, ""},
        {"a failed await goes on and fails it", "await 1 0\nok\n", {{"ok"}}, kExitUnreachable, shortAwait},
        {"a failed await, then a usage error", "await 1 0\nbad\nok\n", {{"bad"}}, kExitUsage,
         shortAwait + stoppedAt(2)},
        {"an empty script", "", {}, kExitOk, ""},
    };
    for (const ScriptCase& c : cases) {
        // A new session for each case, since its recorded calls would otherwise carry over to the
        // next one.
        ScriptedSession session;
        const ScriptRun ran = runText(session, c.script);
        EXPECT_EQ(ran.status, c.status) << c.name;
        EXPECT_EQ(session.calls, c.calls) << c.name;
        EXPECT_EQ(ran.err, c.err) << c.name;
    }
}

// Covers missing, surplus, negative and non-numeric values. In the lines with two values, each
// must be valid by itself.
TEST(EmdctlScript, RefusesAMalformedWaitOrAwaitAsAUsageErrorAtItsLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"wait", "emdctl: usage: wait MS\n"},          {"wait x", "emdctl: usage: wait MS\n"},
        {"wait -1", "emdctl: usage: wait MS\n"},       {"wait 1 2", "emdctl: usage: wait MS\n"},
        {"wait 0x", "emdctl: usage: wait MS\n"},       {"await", "emdctl: usage: await N [MS]\n"},
        {"await x", "emdctl: usage: await N [MS]\n"},  {"await -1", "emdctl: usage: await N [MS]\n"},
        {"await 1 x", "emdctl: usage: await N [MS]\n"}, {"await 1 -1", "emdctl: usage: await N [MS]\n"},
        {"await 1 2 3", "emdctl: usage: await N [MS]\n"},
    };
    for (const auto& [line, usage] : cases) {
        ScriptedSession session;
        const ScriptRun ran = runText(session, std::string("ok\n") + line + "\nok\n");
        EXPECT_EQ(ran.status, kExitUsage) << line;
        EXPECT_EQ(ran.err, usage + stoppedAt(2)) << line;
        EXPECT_EQ(session.calls.size(), 1u) << line << ": no later line ran";
        // A malformed await is refused before the session is asked, so no half-read values reach
        // it.
        EXPECT_TRUE(session.awaits.empty()) << line;
    }
}

TEST(EmdctlScript, AwaitsTheDeliveriesForTheGivenOrDefaultTime) {
    ScriptedSession session;
    session.delivered = 2;
    // Without a time, await uses 5000 ms, and its numbers may be hex, so 0x2 is 2. "await 0 0"
    // passes because 2 deliveries are more than the 0 needed. "wait 0" is handled by the runner
    // and appears neither in calls nor in awaits.
    const ScriptRun ran = runText(session, "await 2\nawait 0 0\nawait 0x2 250\nwait 0\nok\n");
    EXPECT_EQ(ran.status, kExitOk) << ran.err;
    EXPECT_EQ(ran.err, "");
    EXPECT_THAT(session.awaits, ElementsAre(std::pair<int64_t, int64_t>{2, 5000}, std::pair<int64_t, int64_t>{0, 0},
                                            std::pair<int64_t, int64_t>{2, 250}));
    EXPECT_EQ(session.calls, (std::vector<std::vector<std::string>>{{"ok"}}));

    // One delivery for three wanted fails the await, and the message gives both numbers and the
    // time that was asked for.
    session.delivered = 1;
    const ScriptRun tooFew = runText(session, "await 3 40\nok\n");
    EXPECT_EQ(tooFew.status, kExitUnreachable);
    EXPECT_EQ(tooFew.err, "emdctl: await: 1 of 3 deliveries within 40 ms\n");
}

}  // namespace
}  // namespace emdctl
