// emdctl's argument parsers, and its argument checking before the service is
// reached: bad arguments exit 2 with a clear message even with no service.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "emdctl.h"

namespace emd::test {
namespace {

using ::testing::HasSubstr;

struct Int32Case {
    const char* text;
    std::optional<int32_t> value;  // none: refused
};

TEST(EmdctlParsers, ReadInt32AsDecimalOrHexWithinItsRange) {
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
        int32_t value = 12345;
        std::string error;
        const bool parsed = emdctl::parseInt32(c.text, &value, &error);
        EXPECT_EQ(parsed, c.value.has_value()) << "'" << c.text << "'";
        if (c.value) {
            EXPECT_EQ(value, *c.value) << "'" << c.text << "'";
        } else {
            EXPECT_EQ(value, 12345) << "'" << c.text << "' left the value alone";
            EXPECT_FALSE(error.empty()) << "'" << c.text << "'";
        }
    }
}

TEST(EmdctlParsers, ReadSelectorsItemByItem) {
    struct ListCase {
        const char* text;
        std::optional<std::vector<int32_t>> values;
    };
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
        const bool parsed = emdctl::parseInt32List(c.text, &values);
        EXPECT_EQ(parsed, c.values.has_value()) << "'" << c.text << "'";
        if (c.values) {
            EXPECT_EQ(values, *c.values) << "'" << c.text << "'";
        }
    }
}

TEST(EmdctlParsers, ReadHexBytesWithOptionalSpaces) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(emdctl::parseHexBytes("01 03 0c00", &bytes));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x01, 0x03, 0x0c, 0x00}));
    EXPECT_TRUE(emdctl::parseHexBytes("", &bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(emdctl::parseHexBytes("013", &bytes));
    EXPECT_FALSE(emdctl::parseHexBytes("0x01", &bytes));
}

// emdctl with no service on the bus: only its argument checking answers.
class EmdctlWithoutAService : public ::testing::Test {
  protected:
    CommandResult emdctl(const std::vector<std::string>& args, const std::string& input = {}) const {
        std::vector<std::string> argv{binDir() + "/emdctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCommand(argv, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + mRoot.path() + "/no-bus.sock"}}, input);
    }

    ScopedRoot mRoot;
};

TEST_F(EmdctlWithoutAService, RefusesBadArgumentsWithStatus2BeforeReachingIt) {
    struct UsageCase {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    const UsageCase cases[] = {
        {{"btDoTest", "4294967295", "0", "0", "0", "0", "0", "0"}, "",
         "emdctl: btDoTest: KIND: outside int32 (-2147483648 to 2147483647): '4294967295'"},
        {{"btStartRelayer", "08x", "0"}, "", "emdctl: btStartRelayer: PORT: malformed value '08x'"},
        {{"readMnlConfigFile", "1,2147483648"}, "",
         "emdctl: readMnlConfigFile: FILE_IDX: outside int32 (-2147483648 to 2147483647): '1,2147483648'"},
        {{"setSmsFormat"}, "", "emdctl: setSmsFormat: missing argument DATA"},
        {{"noSuchOperation"}, "", "emdctl: unknown operation 'noSuchOperation'"},
        {{}, "sendNfcRequest 0x100000000 01\n", "emdctl: sendNfcRequest: INS: outside int32"},
        {{}, "await x\n", "emdctl: usage: await N [MS]"},
    };
    for (const UsageCase& c : cases) {
        const CommandResult result = emdctl(c.args, c.input);
        EXPECT_EQ(result.exitStatus, emdctl::kExitUsage) << ::testing::PrintToString(c.args) << c.input;
        EXPECT_THAT(result.err, HasSubstr(c.message)) << ::testing::PrintToString(c.args) << c.input;
        EXPECT_THAT(result.err, ::testing::Not(HasSubstr("not reachable"))) << ::testing::PrintToString(c.args);
    }
}

TEST_F(EmdctlWithoutAService, ReportsTheMissingServiceForGoodArguments) {
    const CommandResult result = emdctl({"btDoTest", "010", "-1", "0x10", "0", "0", "0", "0"});
    EXPECT_EQ(result.exitStatus, emdctl::kExitUnreachable);
    EXPECT_THAT(result.err, HasSubstr("not reachable"));
}

TEST_F(EmdctlWithoutAService, FailsAnAwaitThatSeesTooFewDeliveriesAndGoesOn) {
    const CommandResult result = emdctl({}, "await 0\nawait 1 50\nwait 0\n");
    EXPECT_EQ(result.exitStatus, emdctl::kExitUnreachable);
    EXPECT_THAT(result.err, HasSubstr("emdctl: await: 0 of 1 deliveries within 50 ms"));
}

TEST(EmdctlHelp, DocumentsAwait) { EXPECT_THAT(emdctl::helpText(), HasSubstr("'await N [MS]'")); }

}  // namespace
}  // namespace emd::test
