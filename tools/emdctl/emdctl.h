// emdctl: calls operations of the engineer-mode service from a shell.
#ifndef TOOLS_EMDCTL_EMDCTL_H
#define TOOLS_EMDCTL_EMDCTL_H

#include <cstdint>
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

// Parsers of the argument forms (exposed for tests); false on malformed text
// or a value outside int32, with why in *error when given. An int32 is
// decimal or 0x hex with an optional sign; a leading zero is decimal.
bool parseInt32(const std::string& text, int32_t* value, std::string* error = nullptr);
bool parseHexBytes(const std::string& text, std::vector<uint8_t>* bytes, std::string* error = nullptr);

// The operation name closest to a misspelled one ("" when none is close).
std::string closestOperation(const std::string& name);
bool parseInt32List(const std::string& text, std::vector<int32_t>* values, std::string* error = nullptr);

}  // namespace emdctl

#endif  // TOOLS_EMDCTL_EMDCTL_H
