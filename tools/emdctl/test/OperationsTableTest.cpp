// emdctl's operation table as the interface generator writes it, for a small
// package that only the tests build: its methods reach the table, in .hal
// order with their kinds, and each entry calls its method.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vendor/example/extra/1.0/IExtra.h>

#include "Operations.h"

namespace emdctl {
namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::vendor::example::extra::V1_0::IExtra;
using ::vendor::example::extra::V1_0::IExtraListener;

// The included file supplies the entries of the initialiser list, so the include has to stand
// inside the braces. The table is built on the first call, and later calls return the same one.
const std::vector<Operation<IExtra>>& extraOperations() {
    static const std::vector<Operation<IExtra>> kOperations = {
#include <vendor/example/extra/1.0/IExtraOperations.inc>
    };
    return kOperations;
}

// Only the identity of this object matters: the tests compare the pointer that setListener keeps
// and do not call heard.
class Listener : public IExtraListener {
  public:
    Return<bool> heard(const hidl_string&) override { return true; }
};

class Extra : public IExtra {
  public:
    Return<bool> matches(const hidl_string& data) override { return data == "ping"; }
    // startValue is a copy and serves as the running sum, so an empty list gives startValue back.
    Return<int32_t> sumFrom(const hidl_vec<int32_t>& values, int32_t startValue) override {
        for (int32_t value : values) startValue += value;
        return startValue;
    }
    Return<void> reverse(const hidl_vec<uint8_t>& input, reverse_cb _hidl_cb) override {
        // The copy into a std::vector provides the reverse iterators used on the next line.
        const std::vector<uint8_t> bytes(input.begin(), input.end());
        // The result goes out through the callback, which has to be called before the method
        // returns; Void() itself carries no data.
        _hidl_cb(hidl_vec<uint8_t>(bytes.rbegin(), bytes.rend()));
        return ::android::hardware::Void();
    }
    Return<void> setListener(const sp<IExtraListener>& listener) override {
        // The strong pointer keeps the listener alive and replaces the one before it; a null
        // pointer clears it.
        mListener = listener;
        return ::android::hardware::Void();
    }
    sp<IExtraListener> mListener;
};

// One row of the table as plain data, without the invoke function, which cannot be compared and is
// tested by calling it.
struct Expected {
    std::string name;
    std::vector<std::pair<Kind, std::string>> params;
    Kind result;
    std::string summary;  // the method's doc comment, on one line
};

TEST(TheGeneratedOperationTable, ListsEveryMethodInHalOrderWithItsKinds) {
    // Labels are the parameter names in capitals with words separated, so startValue becomes
    // START_VALUE. A method without a result has Kind::kVoid.
    const Expected expected[] = {
        {"matches", {{Kind::kString, "DATA"}}, Kind::kBool, "Whether data is \"ping\"."},
        {"sumFrom", {{Kind::kInt32List, "VALUES"}, {Kind::kInt32, "START_VALUE"}}, Kind::kInt32,
         "The sum of the values, counted from startValue."},
        {"reverse", {{Kind::kBytes, "INPUT"}}, Kind::kBytes, "The input backwards."},
        {"setListener", {{Kind::kReference, "LISTENER"}}, Kind::kVoid, "Keeps the listener."},
    };
    const std::vector<Operation<IExtra>>& table = extraOperations();
    // Has to be ASSERT: the loop runs to the table's size and would read past the end of expected
    // if the table were longer.
    ASSERT_EQ(table.size(), std::size(expected));
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, expected[i].name);
        std::vector<std::pair<Kind, std::string>> params;
        // Copies kind and label into pairs, so that whole parameter lists are compared at once,
        // including their number and order.
        for (const Param& param : table[i].params) params.emplace_back(param.kind, param.label);
        EXPECT_EQ(params, expected[i].params) << expected[i].name;
        EXPECT_EQ(table[i].result, expected[i].result) << expected[i].name;
        EXPECT_EQ(table[i].summary, expected[i].summary) << expected[i].name;
    }
}

// Entries are picked by position, so this test relies on the order that the test above checks.
// Each entry reads its inputs from values and leaves its answer in the result field of its kind.
TEST(TheGeneratedOperationTable, CallsTheMethodOfEachEntryWithItsArguments) {
    const std::vector<Operation<IExtra>>& table = extraOperations();
    // Held as Extra and not as IExtra, so that mListener can be read after the call.
    sp<Extra> extra = new Extra();

    Arguments match;
    match.values.resize(1);
    match.values[0].text = "ping";
    ASSERT_TRUE(table[0].invoke(extra, match));
    EXPECT_TRUE(match.result.flag);

    Arguments sum;
    sum.values.resize(2);
    // Each value uses the field for its kind: the list goes in numbers, the scalar in number.
    // Starting from 10, the items 1, 2 and 3 give 16.
    sum.values[0].numbers = {1, 2, 3};
    sum.values[1].number = 10;
    ASSERT_TRUE(table[1].invoke(extra, sum));
    EXPECT_EQ(sum.result.number, 16);

    Arguments reverse;
    reverse.values.resize(1);
    reverse.values[0].bytes = {1, 2, 3};
    ASSERT_TRUE(table[2].invoke(extra, reverse));
    EXPECT_EQ(reverse.result.bytes, (std::vector<uint8_t>{3, 2, 1}));

    sp<Listener> listener = new Listener();
    Arguments withListener;
    withListener.values.resize(1);
    // A reference is looked up by its interface descriptor and not by position. Its parameter
    // still has a slot in values, which stays unfilled.
    withListener.references[IExtraListener::descriptor] = listener;
    ASSERT_TRUE(table[3].invoke(extra, withListener));
    EXPECT_EQ(extra->mListener, listener);
    Arguments withoutListener;
    withoutListener.values.resize(1);
    // The listener set by the previous call is still held here, so the null found afterwards shows
    // that the method was really called with null.
    ASSERT_TRUE(table[3].invoke(extra, withoutListener));
    EXPECT_EQ(extra->mListener, nullptr) << "no reference given: a null one";
}

}  // namespace
}  // namespace emdctl
