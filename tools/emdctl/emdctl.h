// emdctl: calls operations of the engineer-mode service from a shell.
#ifndef TOOLS_EMDCTL_EMDCTL_H
#define TOOLS_EMDCTL_EMDCTL_H

#include <cstdio>
#include <string>
#include <vector>

namespace emdctl {

constexpr int kExitOk = 0;
constexpr int kExitUnreachable = 1;
constexpr int kExitUsage = 2;

// Runs emdctl with the arguments after the program name; standard input is
// read when no operation is given. Returns the exit status.
int run(const std::vector<std::string>& args, FILE* in, FILE* out, FILE* err);

// The --help text: every operation with its arguments.
std::string helpText();

// The operation name closest to a misspelled one ("" when none is close).
std::string closestOperation(const std::string& name);

}  // namespace emdctl

#endif  // TOOLS_EMDCTL_EMDCTL_H
