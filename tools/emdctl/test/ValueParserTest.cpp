// emdctl's values: each argument form, what is refused and why, and the
// words of a command line read as an operation's arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ValueParser.h"

namespace emdctl {
namespace {

struct Int32Case {
    const char* text;
    std::optional<int32_t> value;  // none: refused
};

// The accepted range is exactly that of int32, for decimal and hex alike, and the whole text has
// to be a number.
TEST(EmdctlParsers, ReadInt32AsDecimalOrHexWithinItsRange) {
    // A leading zero does not mean octal: "010" is 10. Hex is read as a number and not as a bit
    // pattern, so 0xffffffff is 4294967295 and refused, while -1 has to be written with its sign.
    // The sign counts before the range is checked, which lets -0x80000000 through as the minimum
    // although 0x80000000 alone would be too large. Blanks around the number are refused as well.
    const Int32Case cases[] = {
        {"0", 0},
        {"10", 10},
        {"010", 10},
        {"-1", -1},
        {"+7", 7},
        {"0x10", 16},
        {"0X1f", 31},
        {"-0x10", -16},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"0x7fffffff", INT32_MAX},
        {"-0x80000000", INT32_MIN},
        {"2147483648", std::nullopt},
        {"4294967295", std::nullopt},
        {"0xffffffff", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"0x", std::nullopt},
        {"08x", std::nullopt},
        {"0b1", std::nullopt},
        {"1.5", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0xg", std::nullopt},
    };
    for (const Int32Case& c : cases) {
        // A start value that no case expects, so that a write by a refused parse would be noticed.
        int32_t value = 12345;
        std::string error;
        const bool parsed = parseInt32(c.text, &value, &error);
        EXPECT_EQ(parsed, c.value.has_value()) << "'" << c.text << "'";
        if (c.value) {
            EXPECT_EQ(value, *c.value) << "'" << c.text << "'";
        } else {
            EXPECT_EQ(value, 12345) << "'" << c.text << "' left the value alone";
            EXPECT_FALSE(error.empty()) << "'" << c.text << "'";
        }
    }
}

// Each item follows the int32 rules above, and one bad item refuses the whole list.
TEST(EmdctlParsers, ReadSelectorsItemByItem) {
    struct ListCase {
        const char* text;
        std::optional<std::vector<int32_t>> values;
    };
    // An empty text is an empty list, but an empty item between, before or after commas is an
    // error. So "" gives no values, while "1," is refused and not read as {1}.
    const ListCase cases[] = {
        {"", std::vector<int32_t>{}},
        {"1", std::vector<int32_t>{1}},
        {"010,0x10,-1", std::vector<int32_t>{10, 16, -1}},
        {"1,4294967295", std::nullopt},
        {"1,", std::nullopt},
        {",1", std::nullopt},
        {"1,,2", std::nullopt},
    };
    for (const ListCase& c : cases) {
        std::vector<int32_t> values;
        const bool parsed = parseInt32List(c.text, &values);
        EXPECT_EQ(parsed, c.values.has_value()) << "'" << c.text << "'";
        if (c.values) {
            EXPECT_EQ(values, *c.values) << "'" << c.text << "'";
        }
    }
}

// Bytes are pairs of hex digits in either case, and spaces between them do not count. The reason
// for a refusal is part of the contract, since it ends up in the message to the user.
TEST(EmdctlParsers, ReadHexBytesWithOptionalSpacesAndSayWhyTheyAreRefused) {
    struct HexCase {
        const char* text;
        std::optional<std::vector<uint8_t>> bytes;
        const char* why;  // when refused
    };
    // Spaces are dropped before digits are paired, so "0 1 3" has three digits and is odd. A
    // leading 0x gets its own reason, as it is a likely habit from the int32 form; an x further
    // in, as in "01x2", is merely malformed.
    const HexCase cases[] = {
        {"01 03 0c00", std::vector<uint8_t>{0x01, 0x03, 0x0c, 0x00}, ""},
        {"ABcdEf", std::vector<uint8_t>{0xab, 0xcd, 0xef}, ""},
        {"", std::vector<uint8_t>{}, ""},
        {"013", std::nullopt, "odd number of hex digits"},
        {"0 1 3", std::nullopt, "odd number of hex digits"},
        {"0x01", std::nullopt, "byte vectors are hex without 0x"},
        {"0X0102", std::nullopt, "byte vectors are hex without 0x"},
        {"01x2", std::nullopt, "malformed value"},
        {"0g", std::nullopt, "malformed value"},
    };
    for (const HexCase& c : cases) {
        // Starts with a byte in it to show that a successful parse replaces the old contents: the
        // empty text must leave an empty vector, not 0x55.
        std::vector<uint8_t> bytes{0x55};
        std::string why;
        EXPECT_EQ(parseHexBytes(c.text, &bytes, &why), c.bytes.has_value()) << "'" << c.text << "'";
        if (c.bytes) {
            EXPECT_EQ(bytes, *c.bytes) << "'" << c.text << "'";
        } else {
            EXPECT_EQ(why, c.why) << "'" << c.text << "'";
        }
    }
}

// The words after an operation's name, as the command line gives them (a
// script's "" is an empty word), against the operation's parameters.
struct ArgumentsCase {
    const char* name;
    std::vector<Param> params;
    std::vector<std::string> words;
    const char* error;  // "" when the words fit
};

// Compares the whole message, without the program and operation names that emdctl puts in front of
// it.
TEST(EmdctlArguments, RefuseWordsThatDoNotFitTheParametersWithTheExactMessage) {
    // The reference stands in the middle and takes no word, so the words after it must move up by
    // one parameter. The byte vector is last, where it may take several words.
    const std::vector<Param> oneOfEach = {{Kind::kString, "TEXT"},  {Kind::kInt32, "COUNT"},     {Kind::kBool, "ON"},
                                          {Kind::kReference, "CB"}, {Kind::kInt32List, "INDEX"}, {Kind::kBytes, "DATA"}};
    // In "every kind", six words fit six parameters: CB takes none, and DATA takes both "01" and
    // "02". When a byte vector is not last it takes a single word, so "01", "02", "3" is one too
    // many for DATA and COUNT. A missing list or vector gets the hint about "", because an empty
    // value has to be written out; a missing int32 has no empty form and gets none.
    const ArgumentsCase cases[] = {
        {"every kind", oneOfEach, {"hello", "0x10", "true", "1,2", "01", "02"}, ""},
        {"an empty string, list and vector", oneOfEach, {"", "0", "false", "", ""}, ""},
        {"no words for no parameters", {}, {}, ""},
        {"a reference takes no word", {{Kind::kReference, "CB"}}, {}, ""},
        {"too many", {{Kind::kInt32, "COUNT"}}, {"1", "2"}, "too many arguments"},
        {"too many after a reference", {{Kind::kReference, "CB"}}, {"x"}, "too many arguments"},
        {"a missing scalar", oneOfEach, {"hello"}, "missing argument COUNT"},
        {"a missing list", oneOfEach, {"hello", "1", "true"}, "missing argument INDEX (\"\" for an empty one)"},
        {"a missing vector", oneOfEach, {"hello", "1", "true", ""}, "missing argument DATA (\"\" for an empty one)"},
        {"a bool is true or false", oneOfEach, {"hello", "1", "1", "", ""}, "ON: malformed value '1'"},
        {"an int32 out of range", oneOfEach, {"a", "2147483648", "true", "", ""},
         "COUNT: outside int32 (-2147483648 to 2147483647): '2147483648'"},
        {"an octal-looking int32", oneOfEach, {"a", "08x", "true", "", ""}, "COUNT: malformed value '08x'"},
        {"a list item out of range", oneOfEach, {"a", "1", "true", "1,2147483648", ""},
         "INDEX: outside int32 (-2147483648 to 2147483647): '1,2147483648'"},
        {"a list with a trailing comma", oneOfEach, {"a", "1", "true", "1,", ""}, "INDEX: malformed value '1,'"},
        {"hex with 0x", oneOfEach, {"a", "1", "true", "", "0x0102"}, "DATA: byte vectors are hex without 0x '0x0102'"},
        {"hex words joined, then odd", oneOfEach, {"a", "1", "true", "", "01", "0"},
         "DATA: odd number of hex digits '01 0'"},
        {"hex not last takes one word", {{Kind::kBytes, "DATA"}, {Kind::kInt32, "COUNT"}}, {"01", "02", "3"},
         "too many arguments"},
    };
    for (const ArgumentsCase& c : cases) {
        Arguments call;
        std::string error;
        const bool parsed = parseArguments(c.params, c.words, &call, &error);
        // An empty expected message means that the words must be accepted, and error then has to
        // stay empty too.
        EXPECT_EQ(parsed, *c.error == '\0') << c.name << ": " << error;
        EXPECT_EQ(error, c.error) << c.name;
        if (parsed) {
            // References are counted here although they took no word, so that a value's index
            // equals its parameter's index.
            EXPECT_EQ(call.values.size(), c.params.size()) << c.name << ": one value per parameter";
        }
    }
}

TEST(EmdctlArguments, HoldOneValueOfItsKindPerParameter) {
    // CB is second, so its slot is values[1] and COUNT is read from values[2], even though COUNT
    // is the second word.
    const std::vector<Param> params = {{Kind::kString, "TEXT"},    {Kind::kReference, "CB"}, {Kind::kInt32, "COUNT"},
                                       {Kind::kBool, "ON"},        {Kind::kInt32List, "INDEX"},
                                       {Kind::kBytes, "DATA"}};
    Arguments call;
    std::string error;
    // The last three words all belong to DATA and together give the four bytes 01 03 0c 00. ASSERT
    // is used because the checks below index into values.
    ASSERT_TRUE(parseArguments(params, {"hello", "-0x10", "true", "010,-1", "01", "03", "0c00"}, &call, &error)) << error;
    ASSERT_EQ(call.values.size(), 6u);
    EXPECT_EQ(call.values[0].text, "hello");
    EXPECT_EQ(call.values[2].number, -16);
    EXPECT_TRUE(call.values[3].flag);
    EXPECT_EQ(call.values[4].numbers, (std::vector<int32_t>{10, -1}));
    EXPECT_EQ(call.values[5].bytes, (std::vector<uint8_t>{0x01, 0x03, 0x0c, 0x00})) << "hex spread over words";

    // Parses "false" on its own, since the call above only shows that "true" sets the flag.
    Arguments off;
    ASSERT_TRUE(parseArguments({{Kind::kBool, "ON"}}, {"false"}, &off, &error));
    EXPECT_FALSE(off.values[0].flag);
}

// A typed parameter is one the user writes as a word. Of the kinds listed, only the reference is
// not, which agrees with the cases above where CB takes no word.
TEST(EmdctlArguments, TypeEveryParameterButACallback) {
    const std::pair<Kind, bool> kinds[] = {{Kind::kString, true},    {Kind::kInt32, true}, {Kind::kBool, true},
                                           {Kind::kBytes, true},     {Kind::kInt32List, true},
                                           {Kind::kReference, false}};
    for (const auto& [kind, typed] : kinds) EXPECT_EQ(isTyped(Param{kind, "X"}), typed);
}

}  // namespace
}  // namespace emdctl
