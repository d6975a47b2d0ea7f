// The host property store and its getprop/setprop programs under a temporary EMD_ROOT.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cutils/properties.h>
#include <emd_host/property_store.h>

#include "LogCapture.h"
#include "TestSupport.h"

namespace emd::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A stored value takes one byte more for its NUL and is aligned to 4, so this size costs 32772
// bytes of a property area.
constexpr size_t kReadOnlyValueMaxForTest = 32 * 1024;

// GoogleTest builds a new fixture for each test, so each starts with its own root. Calls made in
// the test process and programs started through run work on the same store, which lets a test
// write on one side and read on the other.
class ThePropertyStore : public ::testing::Test {
  protected:
    // Runs a program from the build's binary directory and waits for its result. EMD_ROOT is
    // handed over explicitly so that the child uses this test's root.
    CommandResult run(const std::string& program, const std::vector<std::string>& args) const {
        std::vector<std::string> argv{binDir() + "/" + program};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCommand(argv, {{"EMD_ROOT", mRoot.path()}});
    }
    ScopedRoot mRoot;
};

// The C++ call and property_set have to agree on each name, and a reason is given exactly when the
// name is refused. The refused names cover empty components, such as "a..b" and ".a", as well as
// characters outside the set.
TEST_F(ThePropertyStore, AcceptsOnlyTheDevicesNames) {
    const std::pair<const char*, bool> names[] = {
        {"persist.vendor.radio.smsformat", true}, {"a", true}, {"A-b_c:d@e.9", true},
        {"", false}, {"a b", false}, {"a/b", false}, {"..", false}, {".", false}, {"a..b", false},
        {".a", false}, {"a.", false}, {"a\nb", false}, {"a$b", false},
    };
    for (const auto& [name, accepted] : names) {
        // Declared inside the loop: a reason left from an earlier name would break the check that
        // an accepted name leaves it empty.
        std::string why;
        EXPECT_EQ(host::setProperty(name, "1", &why), accepted) << name;
        EXPECT_EQ(why.empty(), accepted) << name;
        EXPECT_EQ(property_set(name, "1") == 0, accepted) << name;
    }
}

// An ordinary value holds at most 91 characters, one less than PROPERTY_VALUE_MAX. A name starting
// with "ro." may go far beyond that, up to 131071 bytes, so 128 * 1024 is refused by a single
// byte.
TEST_F(ThePropertyStore, LimitsValuesToWhatThePropertyAreaHolds) {
    struct Case {
        const char* name;
        size_t size;
        const char* refusal;  // null when stored
    };
    // The order matters for "v": the 91-byte value is stored first, so the 92-byte attempt meets
    // an existing value that has to survive.
    const Case cases[] = {
        {"v", 91, nullptr},
        {"v", 92, "the value is longer than 91 bytes"},
        {"ro.short", 300, nullptr},
        {"ro.kib", 1024, nullptr},
        {"ro.area", 128 * 1024, "the value is longer than 131071 bytes"},
        {"ro.huge", 256 * 1024, "the value is longer than 131071 bytes"},
    };
    for (const Case& c : cases) {
        const std::string value(c.size, 'r');
        std::string why;
        EXPECT_EQ(host::setProperty(c.name, value, &why), c.refusal == nullptr) << c.name << " " << c.size;
        EXPECT_EQ(why, c.refusal != nullptr ? c.refusal : "") << c.name << " " << c.size;
        // An unset property and one that still holds an older value both compare unequal to the
        // refused value, so one check covers both kinds of refusal.
        EXPECT_EQ(host::getProperty(c.name) == value, c.refusal == nullptr) << c.name << " " << c.size;
    }
    EXPECT_EQ(host::getProperty("v"), std::string(91, 'r')) << "a refused write leaves the value";
    EXPECT_EQ(property_set("ro.cli.huge", std::string(256 * 1024, 'x').c_str()), -1);
}

// The bytes a property area holds, laid out as bionic lays it out: a new
// area's 112 (the trie's root, 20, and the dirty backup value, 92), a trie
// node per name component (20 and the component with its NUL, aligned to 4),
// a record per property (96 and the name with its NUL, aligned) and a long
// value with its NUL, aligned, beside it.
TEST_F(ThePropertyStore, CountsWhatAPropertyAreaHoldsAsBionicLaysItOut) {
    using Properties = std::vector<std::pair<std::string, size_t>>;
    // For "ro.x" the trie needs nodes for "ro" and "x", 24 bytes each, and a record of 96 + 8. At
    // 92 bytes the value no longer fits in the record and adds 96 (93 aligned). "a.b.c" and
    // "a.b.d" share the nodes of "a" and "b". For "ro.largest" the sum is 112 + 24 + 28 + 108 +
    // 130672 = 130944, the most an area holds.
    const std::pair<Properties, size_t> cases[] = {
        {{}, 112},
        {{{"a", 5}}, 112 + 24 + 100},
        {{{"ro.x", 91}}, 112 + 24 + 24 + 104},
        {{{"ro.x", 92}}, 112 + 24 + 24 + 104 + 96},
        {{{"a.b.c", 1}, {"a.b.d", 1}}, 112 + 24 + 24 + 24 + 24 + 104 + 104},
        {{{"ro.largest", 130671}}, 131072 - 128},
    };
    for (const auto& [properties, bytes] : cases) {
        EXPECT_EQ(host::propertyAreaBytes(properties), bytes) << ::testing::PrintToString(properties);
    }
}

// The first property fills the area to the last byte. "ro.more" then needs 132: the "ro" node
// exists already, "more" takes 28 and the record 104. "a" needs 24 + 100 = 124.
TEST_F(ThePropertyStore, RefusesANewPropertyItsContextsAreaCannotHold) {
    LogCapture log;
    std::string why;
    EXPECT_TRUE(host::setProperty("ro.largest", std::string(130671, 'l'), &why)) << why;
    EXPECT_FALSE(host::setProperty("ro.more", "1", &why));
    EXPECT_EQ(why, "the property area of u:object_r:default_prop:s0 is full: 130944 of 130944 bytes used, 132 more needed");
    // The C call returns only -1, so the reason is looked for in the log, which log has captured
    // since the start of the test.
    EXPECT_EQ(property_set("a", "1"), -1);
    EXPECT_TRUE(log.contains({ANDROID_LOG_ERROR, "init",
                              "Unable to set property 'a': the property area of u:object_r:default_prop:s0 is full: "
                              "130944 of 130944 bytes used, 124 more needed"}));
    EXPECT_EQ(host::getProperty("a"), std::nullopt);
    // Another context has an area of its own.
    EXPECT_EQ(host::propertyContext("vendor.nfc.nfcstackp.enable"), "u:object_r:vendor_em_nfc_prop:s0");
    EXPECT_EQ(property_set("vendor.nfc.nfcstackp.enable", "1"), 0);
}

// With its trie nodes and record the first "ro.big" value takes 32952 bytes and each later one
// 32904. Three and the area's own 112 come to 98872; a fourth would make 131776, more than the
// 130944 available.
TEST_F(ThePropertyStore, RefusesLongReadOnlyValuesOnceTheAreaIsFullAndStillUpdatesWhatItHolds) {
    EXPECT_EQ(property_set("persist.sys.value", "1"), 0);
    const std::string value(kReadOnlyValueMaxForTest, 'r');
    size_t stored = 0;
    // Stops at the first refusal; the bound of 400 ends the loop even if the store never refuses.
    for (int i = 0; i < 400 && property_set(("ro.big." + std::to_string(i)).c_str(), value.c_str()) == 0; ++i) ++stored;
    EXPECT_EQ(stored, 3u) << "three 32 KiB values and the rest fit a 128 KiB area, a fourth does not";
    EXPECT_EQ(property_set("persist.sys.value", "2"), 0) << "an update takes no more room";
    EXPECT_EQ(host::getProperty("persist.sys.value"), "2");
}

// The reason pointer may be null. After the refused second write the first value is still there.
TEST_F(ThePropertyStore, SetsAReadOnlyPropertyOnce) {
    EXPECT_TRUE(host::setProperty("ro.build", "1", nullptr));
    std::string why;
    EXPECT_FALSE(host::setProperty("ro.build", "2", &why));
    EXPECT_EQ(why, "a read-only property is set only once");
    EXPECT_EQ(host::getProperty("ro.build"), "1");
}

// property_get returns the length of what it copied: 5 for "value", and 1 for the default "d" of
// an unset name. A property set to the empty string counts as set here, so the default is not
// used.
TEST_F(ThePropertyStore, ReadsBackThroughTheCApi) {
    EXPECT_EQ(property_set("p", "value"), 0);
    EXPECT_EQ(property_set("e", ""), 0);
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("p", value, "d"), 5);
    EXPECT_STREQ(value, "value");
    EXPECT_EQ(property_get("e", value, "d"), 0);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(property_get("unset", value, "d"), 1);
    EXPECT_STREQ(value, "d");
}

// "b.two" is set before "a.one" so that the listings show an order by name, not by time of
// setting.
TEST_F(ThePropertyStore, ServesGetpropAndSetprop) {
    EXPECT_EQ(run("setprop", {"b.two", "2"}).exitStatus, 0);
    EXPECT_EQ(run("setprop", {"a.one", "1"}).exitStatus, 0);
    const CommandResult refused = run("setprop", {"bad name", "1"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_THAT(refused.err, ::testing::HasSubstr("failed to set property 'bad name'"));
    EXPECT_EQ(run("setprop", {"only-name"}).exitStatus, 1);
    EXPECT_EQ(run("getprop", {"a.one"}).out, "1\n");
    EXPECT_EQ(run("getprop", {"unset"}).out, "\n");
    EXPECT_EQ(run("getprop", {}).out, "[a.one]: [1]\n[b.two]: [2]\n");
    EXPECT_THAT(host::listProperties(), ElementsAre(Pair("a.one", "1"), Pair("b.two", "2")));
}

TEST_F(ThePropertyStore, GetpropTakesADefaultAndExplainsItselfAsOnAndroid) {
    ASSERT_EQ(run("setprop", {"a.one", "1"}).exitStatus, 0);
    ASSERT_EQ(run("setprop", {"a.empty", ""}).exitStatus, 0);
    struct GetpropCase {
        std::vector<std::string> args;
        int exitStatus;
        std::string out;
        std::string errPart;
    };
    // Only the first line of getprop's usage text; the rows with this output are compared by that
    // prefix.
    const std::string usage = "usage: getprop [NAME [DEFAULT]]\n";
    const GetpropCase cases[] = {
        {{"no.such.property", "fallback"}, 0, "fallback\n", ""},
        {{"a.one", "fallback"}, 0, "1\n", ""},
        {{"a.empty", "fallback"}, 0, "fallback\n", ""},
        {{"a.empty"}, 0, "\n", ""},
        {{"-h"}, 0, usage, ""},
        {{"--help"}, 0, usage, ""},
        {{"-x"}, 1, "", usage},
        {{"a", "b", "c"}, 1, "", usage},
    };
    for (const GetpropCase& c : cases) {
        const CommandResult result = run("getprop", c.args);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << ::testing::PrintToString(c.args);
        // The usage goes on after its first line; a value is the whole output.
        EXPECT_EQ(c.out == usage ? result.out.substr(0, usage.size()) : result.out, c.out)
            << ::testing::PrintToString(c.args);
        // An empty errPart is found in any text, so standard error is really checked only in the
        // rows that expect the usage there.
        EXPECT_THAT(result.err, ::testing::HasSubstr(c.errPart)) << ::testing::PrintToString(c.args);
    }
    EXPECT_THAT(run("setprop", {"--help"}).out, ::testing::StartsWith("usage: setprop NAME VALUE\n"));
}

}  // namespace
}  // namespace emd::test
