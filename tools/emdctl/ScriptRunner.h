// emdctl's script: operations from standard input, one per line, with pauses
// ("wait MS") and waits for callbacks ("await N [MS]") between them.
#ifndef TOOLS_EMDCTL_SCRIPT_RUNNER_H
#define TOOLS_EMDCTL_SCRIPT_RUNNER_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace emdctl {

// What a script's lines act on: the session.
class ScriptTarget {
  public:
    virtual ~ScriptTarget() = default;
    // Calls one operation, words[0] its name; the exit status for it.
    virtual int call(const std::vector<std::string>& words) = 0;
    // Waits until count callback lines have printed since the start, for at
    // most timeout; the number printed by then.
    virtual int64_t awaitDeliveries(int64_t count, std::chrono::milliseconds timeout) = 0;
};

// The words of a script line; "" stands for an empty argument, as in a shell.
std::vector<std::string> splitWords(const std::string& line);

// Runs the script's lines from in, in order; blank lines and lines whose
// first word starts with '#' are skipped. A usage error ends the script at
// that line: the lines after it were written for a step that did not happen,
// so none of them runs. An await that sees too few deliveries fails the script
// but it goes on (later lines may still clean up); a service that cannot be
// reached ends it. Returns the exit status.
int runScript(ScriptTarget& target, FILE* in, FILE* err);

}  // namespace emdctl

#endif  // TOOLS_EMDCTL_SCRIPT_RUNNER_H
