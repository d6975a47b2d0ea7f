// emdctl's values: the words after an operation's name read as its
// arguments, one value per parameter, each by its kind.
#ifndef TOOLS_EMDCTL_VALUE_PARSER_H
#define TOOLS_EMDCTL_VALUE_PARSER_H

#include <cstdint>
#include <string>
#include <vector>

#include "Operations.h"

namespace emdctl {

// Parsers of the argument forms; false on malformed text or a value outside
// int32, with why in *error when given. An int32 is decimal or 0x hex with an
// optional sign; a leading zero is decimal.
bool parseInt32(const std::string& text, int32_t* value, std::string* error = nullptr);
bool parseHexBytes(const std::string& text, std::vector<uint8_t>* bytes, std::string* error = nullptr);
bool parseInt32List(const std::string& text, std::vector<int32_t>* values, std::string* error = nullptr);

// Reference arguments are not typed: emdctl passes its own callbacks.
bool isTyped(const Param& param);

// Parses the words after the operation name into one value per parameter;
// false with the message in *error when they do not fit.
bool parseArguments(const std::vector<Param>& params, const std::vector<std::string>& args, Arguments* call,
                    std::string* error);

}  // namespace emdctl

#endif  // TOOLS_EMDCTL_VALUE_PARSER_H
