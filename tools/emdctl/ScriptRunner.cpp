/*
 * Turns lines of text into session calls, pauses and waits, and folds their outcomes into one exit
 * status. runScript reads a line, splitWords cuts it up, and the first word decides who handles
 * it: scriptWait, scriptAwait or, for other words, the ScriptTarget. A later success does not
 * clear an earlier failure, so a script whose await failed still ends with a failing status.
 */
#include "ScriptRunner.h"

#include <cstdlib>
#include <sstream>
#include <thread>

#include "ValueParser.h"
#include "emdctl.h"

namespace emdctl {
namespace {

constexpr char kWaitCommand[] = "wait";
constexpr char kAwaitCommand[] = "await";
constexpr int32_t kAwaitDefaultMs = 5000;
constexpr char kEmptyWord[] = "\"\"";

// "wait MS": a pause. Usage status, or ok.
int scriptWait(const std::vector<std::string>& words, FILE* err) {
    int32_t ms = 0;
    if (words.size() != 2 || !parseInt32(words[1], &ms) || ms < 0) {
        fprintf(err, "emdctl: usage: wait MS\n");
        return kExitUsage;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return kExitOk;
}

// "await N [MS]": until N callback lines have printed since the start, for
// at most MS milliseconds. Usage status, 1 when they did not come, or ok.
int scriptAwait(ScriptTarget& target, const std::vector<std::string>& words, FILE* err) {
    int32_t count = 0;
    int32_t ms = kAwaitDefaultMs;
    if (words.size() < 2 || words.size() > 3 || !parseInt32(words[1], &count) || count < 0 ||
        (words.size() == 3 && (!parseInt32(words[2], &ms) || ms < 0))) {
        fprintf(err, "emdctl: usage: await N [MS]\n");
        return kExitUsage;
    }
    // The count runs from the start of the session, not from the previous await: after two
    // callback lines, "await 3" waits for one more and "await 2" returns at once.
    const int64_t seen = target.awaitDeliveries(count, std::chrono::milliseconds(ms));
    if (seen >= count) return kExitOk;
    fprintf(err, "emdctl: await: %lld of %d deliveries within %d ms\n", static_cast<long long>(seen), count, ms);
    return kExitUnreachable;
}

}  // namespace

std::vector<std::string> splitWords(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    // Only a word that is exactly two quotes becomes empty; quotes have no other meaning, so "a b"
    // in quotes still splits in two.
    for (std::string word; stream >> word;) words.push_back(word == kEmptyWord ? "" : word);
    return words;
}

int runScript(ScriptTarget& target, FILE* in, FILE* err) {
    char* line = nullptr;
    size_t capacity = 0;
    int status = kExitOk;
    // The status is tested before the read, so nothing is read after a usage error. Skipped lines
    // pass through ++number too, which keeps the reported line number equal to the one in the
    // input.
    for (size_t number = 1; status != kExitUsage && getline(&line, &capacity, in) >= 0; ++number) {
        const std::vector<std::string> words = splitWords(line);
        if (words.empty() || words[0][0] == '#') continue;
        int result = kExitOk;
        if (words[0] == kWaitCommand) {
            result = scriptWait(words, err);
        } else if (words[0] == kAwaitCommand) {
            result = scriptAwait(target, words, err);
            if (result == kExitUnreachable) {
                status = result;  // the script goes on: later lines may still clean up
                continue;
            }
        } else {
            result = target.call(words);
            if (result == kExitUnreachable) {
                status = result;
                break;
            }
        }
        if (result == kExitUsage) fprintf(err, "emdctl: the script stopped at line %zu; no later line ran\n", number);
        if (result != kExitOk) status = result;
    }
    // getline allocates and grows this one buffer across the loop, and it is ours to free even
    // when the first read fails.
    free(line);
    return status;
}

}  // namespace emdctl
