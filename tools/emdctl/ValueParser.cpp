/*
 * Turns typed words into the Value list that an operation's invoke reads by parameter position.
 * parseArguments walks the parameters, hands a word to parseValue for each typed one, and
 * parseValue picks the parser for its kind. The parsers report failure as false plus a short
 * reason, which parseArguments wraps with the parameter's label and the offending text.
 */
#include "ValueParser.h"

#include <cctype>
#include <climits>
#include <sstream>

namespace emdctl {
namespace {

bool isVector(Kind kind) { return kind == Kind::kBytes || kind == Kind::kInt32List; }

// Parses text as a value of kind; false with why in *error when it is not one.
bool parseValue(Kind kind, const std::string& text, Value* value, std::string* error) {
    switch (kind) {
        case Kind::kString:
            value->text = text;
            return true;
        case Kind::kInt32:
            return parseInt32(text, &value->number, error);
        case Kind::kBytes:
            return parseHexBytes(text, &value->bytes, error);
        case Kind::kInt32List:
            return parseInt32List(text, &value->numbers, error);
        // No reason is set on failure here, so the caller's preset "malformed value" stands. The
        // match is exact: "TRUE" and "1" are refused.
        case Kind::kBool:
            value->flag = text == "true";
            return text == "true" || text == "false";
        case Kind::kReference:
        case Kind::kVoid:
            break;
    }
    return false;
}

}  // namespace

bool parseInt32(const std::string& text, int32_t* value, std::string* error) {
    // Decimal, or hex after "0x": a leading zero never means octal.
    size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) at = 1;
    int base = 10;
    // A digit after the prefix is not required here: "0x" alone moves at to the end of the text
    // and is then refused as malformed, like "" or "-".
    if (text.size() > at + 1 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    const auto isDigit = [base](char c) {
        return base == 16 ? isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
    };
    const auto digitValue = [](char c) { return c <= '9' ? c - '0' : tolower(static_cast<unsigned char>(c)) - 'a' + 10; };
    bool malformed = at == text.size();
    int64_t magnitude = 0;
    // One more than INT32_MAX has to be accepted while reading, because the sign is applied only
    // afterwards: "-2147483648" reaches exactly this limit and becomes INT32_MIN, while
    // "2147483648" is refused by the range check below.
    constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;  // the magnitude of INT32_MIN
    for (size_t i = at; i < text.size() && !malformed; ++i) {
        malformed = !isDigit(text[i]);
        if (malformed) break;
        magnitude = magnitude * base + digitValue(text[i]);
        // Clamping keeps the next multiplication far from overflowing int64_t, however long the
        // text is, and still leaves a value that fails the range check with either sign.
        if (magnitude > kLimit) magnitude = kLimit + 1;  // out of range; keep reading for a malformed tail
    }
    if (malformed) {
        if (error != nullptr) *error = "malformed value";
        return false;
    }
    // Hex is a magnitude, not a bit pattern: 0xffffffff is out of range rather than -1, which is
    // written -0x1.
    const int64_t parsed = negative ? -magnitude : magnitude;
    if (parsed < INT32_MIN || parsed > INT32_MAX) {
        // The message ends in a colon because parseArguments puts the quoted text right after it.
        if (error != nullptr) *error = "outside int32 (-2147483648 to 2147483647):";
        return false;
    }
    *value = static_cast<int32_t>(parsed);
    return true;
}

bool parseHexBytes(const std::string& text, std::vector<uint8_t>* bytes, std::string* error) {
    std::string digits;
    for (char c : text) {
        // Spaces are dropped wherever they stand, even inside a pair: "0 10 2" reads as 01 02.
        if (c == ' ') continue;
        if (!isxdigit(static_cast<unsigned char>(c))) {
            // The special message is for an x right after a single leading 0, as in "0x01"; an x
            // further on is plain malformed text.
            const bool prefixed = (c == 'x' || c == 'X') && digits == "0";
            if (error != nullptr) *error = prefixed ? "byte vectors are hex without 0x" : "malformed value";
            return false;
        }
        digits += c;
    }
    if (digits.size() % 2 != 0) {
        if (error != nullptr) *error = "odd number of hex digits";
        return false;
    }
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : tolower(static_cast<unsigned char>(c)) - 'a' + 10; };
    // The output is touched only once the whole text has passed, so a refused text leaves *bytes
    // as it was.
    bytes->clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes->push_back(static_cast<uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
    }
    return true;
}

bool parseInt32List(const std::string& text, std::vector<int32_t>* values, std::string* error) {
    // Unlike parseHexBytes, this clears and fills the output as it goes, so a refused list leaves
    // the items before the bad one in *values.
    values->clear();
    if (text.empty()) return true;
    std::string item;
    std::istringstream stream(text);
    while (std::getline(stream, item, ',')) {
        int32_t value = 0;
        if (!parseInt32(item, &value, error)) return false;
        values->push_back(value);
    }
    // std::getline yields no empty item after a final comma: "1,2," gives 1 and 2 and ends, so the
    // trailing comma must be caught here. An empty item elsewhere, as in "1,,2", already failed in
    // parseInt32.
    if (text.back() != ',') return true;
    if (error != nullptr) *error = "malformed value";
    return false;
}

bool isTyped(const Param& param) { return param.kind != Kind::kReference; }

bool parseArguments(const std::vector<Param>& params, const std::vector<std::string>& args, Arguments* call,
                    std::string* error) {
    // The start value is an index no parameter has, so it matches none when the operation has no
    // typed parameters.
    size_t lastTyped = params.size();
    for (size_t p = 0; p < params.size(); ++p) {
        if (isTyped(params[p])) lastTyped = p;
    }
    size_t next = 0;
    for (size_t p = 0; p < params.size(); ++p) {
        const Param& param = params[p];
        // Reference parameters get an empty Value as well, since the call looks its arguments up
        // by parameter index. For a callback followed by an int32, the word "5" must land in
        // values[1], not values[0]. Values are appended, so call has to arrive with an empty list.
        Value& value = call->values.emplace_back();
        if (!isTyped(param)) continue;
        if (next >= args.size()) {
            *error = std::string("missing argument ") + param.label;
            if (isVector(param.kind)) *error += " (\"\" for an empty one)";
            return false;
        }
        std::string text = args[next++];
        // Only the last typed parameter may take the remaining words; an earlier byte vector must
        // be one word, or it would swallow the arguments that follow it.
        if (p == lastTyped && param.kind == Kind::kBytes) {
            // Hex may be given in several words: "01 03 0c 00".
            while (next < args.size()) text += " " + args[next++];
        }
        // Used when parseValue fails without giving a reason, as it does for a bool.
        std::string why = "malformed value";
        if (!parseValue(param.kind, text, &value, &why)) {
            *error = std::string(param.label) + ": " + why + " '" + text + "'";
            return false;
        }
    }
    if (next < args.size()) {
        *error = "too many arguments";
        return false;
    }
    return true;
}

}  // namespace emdctl
