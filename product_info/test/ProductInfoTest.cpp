// pvx_product_info run as a user would, against records provisioned under a
// temporary EMD_ROOT.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace emd::test {
namespace {

using ::testing::HasSubstr;

// An exit status keeps only its low eight bits, so 255 is the highest value a shell or parent can
// see. The last test in this suite expects the same number straight from product_info::run,
// without a process in between.
constexpr int kExitFailure = 255;
// Holds a literal %d that usageFor fills in. The number the tool counts includes its own name, so
// "read 0 5" is the expected 4 and a write with its data is 5.
const std::string kUsage =
    "argc value invalid,Expected:4,Actual:%d,\n EX:vendor/bin/pvx_product_info read/write/set offset offsetLength \n";

// Each test lays down a record with provision, starts the real binary with run and compares its
// output, its exit status and the bytes that record reads back. All of these meet only in the
// directory tree of mRoot, so state passes from one run to the next through the file alone.
class ProductInfo : public ::testing::Test {
  protected:
    std::string recordPath() const { return mRoot.path() + "/nvram/product_info.bin"; }
    void provision(const std::string& bytes) const { writeFile(recordPath(), bytes); }
    std::string record() const { return readFile(recordPath()); }
    // The binary's path becomes argv[0], so the tool sees an argc of args.size() + 1: an empty
    // args gives 1. EMD_ROOT points the child at this test's own tree.
    CommandResult run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{binDir() + "/pvx_product_info"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCommand(argv, {{"EMD_ROOT", mRoot.path()}});
    }

    // GoogleTest builds a new fixture object for each test, so tests do not share a record. Cases
    // looped over inside one test do share it, and must call provision again when they need a
    // known start.
    ScopedRoot mRoot;
};

// Replaces the two characters of %d, so usageFor(3) reads "Actual:3". The placeholder must be in
// the text: without it find gives npos and replace throws.
std::string usageFor(int argc) {
    std::string text = kUsage;
    text.replace(text.find("%d"), 2, std::to_string(argc));
    return text;
}

struct Case {
    std::vector<std::string> args;
    std::string out;
    int exitStatus;
};

// Covers argument count, mode name, number parsing, range and missing data. The expected status
// differs by kind: usage and range refusals end with 0, while an unknown mode or missing data ends
// with 255, so callers cannot rely on the status alone.
TEST_F(ProductInfo, RefusesBadCommandLinesBeforeTouchingTheRecord) {
    // The window has to lie inside 1024 bytes: 1000 + 25 is 1025 and is refused. With offset 1 and
    // length 2147483647 the sum no longer fits a 32-bit int, so this case fails if the bound is
    // checked on a wrapped sum. Mode names are case-sensitive, hence READ.
    const Case cases[] = {
        {{}, usageFor(1), 0},
        {{"read", "0"}, usageFor(3), 0},
        {{"READ", "0", "5"}, "invalid md_id(READ), exit\n", kExitFailure},
        {{"read", "7", ""}, "invalid offset(7), length(), exit\n", 0},
        {{"read", "1024", "0"}, "invalid nvram_offset(1024), nvram_length(0), exit\n", 0},
        {{"read", "-1", "5"}, "invalid nvram_offset(-1), nvram_length(5), exit\n", 0},
        {{"write", "0", "-1", "x"}, "invalid nvram_offset(0), nvram_length(-1), exit\n", 0},
        {{"read", "1000", "25"}, "invalid nvram_offset(1000), nvram_length(25), exit\n", 0},
        {{"read", "1", "2147483647"}, "invalid nvram_offset(1), nvram_length(2147483647), exit\n", 0},
        {{"writeNLog", "0", "5"}, "nothing need to be written\n", kExitFailure},
        {{"write", "0", "5", ""}, "nvram_offset(0), nvram_length(5)\nwrite pv pr info\nnothing need to be written\n", kExitFailure},
    };
    for (const Case& c : cases) {
        const CommandResult result = run(c.args);
        EXPECT_EQ(result.out, c.out) << ::testing::PrintToString(c.args);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << ::testing::PrintToString(c.args);
    }
    // This test never calls provision, so a file found here could only come from one of the runs
    // above.
    EXPECT_EQ(access(recordPath().c_str(), F_OK), -1) << "no run may create the record";
}

// No record is provisioned: the write itself has to create all 1024 bytes, not just the five it
// was given. The read is a second process, so its "hello" can only have come from the file.
TEST_F(ProductInfo, CreatesAMissingRecordAsZerosAndWritesAWindowInPlace) {
    const CommandResult write = run({"writeNLog", "0", "5", "hello"});
    EXPECT_EQ(write.out, "hello\n");
    EXPECT_EQ(write.exitStatus, 0);
    std::string expected(1024, '\0');
    // Replaces five bytes with five, so the expected record keeps its 1024 bytes.
    expected.replace(0, 5, "hello");
    EXPECT_EQ(record(), expected);
    const CommandResult read = run({"readNLog", "0", "5"});
    EXPECT_EQ(read.out, "hello\n");
    EXPECT_EQ(read.exitStatus, 0);
}

// The write covers bytes 3 to 7, so the record becomes three 'a', "hello" and 1016 'a', again 1024
// in all. Reading ten bytes from 0 then shows "aaahelloaa".
TEST_F(ProductInfo, ReportsEachStepOfAVerboseReadAndWrite) {
    provision(std::string(1024, 'a'));
    const CommandResult write = run({"write", "3", "5", "hello"});
    // The size line comes between the echoed argument and the written text: a write reads the
    // record first. Its wording, "pv read nvram", differs from the "pv nvram" of a read, and the
    // whole output is compared, so both spellings are fixed.
    EXPECT_EQ(write.out,
              "nvram_offset(3), nvram_length(5)\nwrite pv pr info\nargv[4] is hello\npv read nvram,size=1024\n"
              "write nvram is hello\nres is 0\n");
    EXPECT_EQ(record(), "aaahello" + std::string(1016, 'a'));
    const CommandResult read = run({"read", "0", "10"});
    EXPECT_EQ(read.out, "nvram_offset(0), nvram_length(10)\nread pv pr info\npv nvram,size=1024\nprinfo is:aaahelloaa\nres is 0\n");
    EXPECT_EQ(read.exitStatus, 0);
}

// The NVRAM log messages of a run, in order, without liblog's host prefix
// ("NVRAM D date time pid tid "; the ids are padded to a width, so a field
// may be preceded by more than one space).
std::vector<std::string> nvramLog(const std::string& err) {
    constexpr int kPrefixFields = 6;
    std::vector<std::string> messages;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // Other text on stderr is passed over.
        if (line.rfind("NVRAM D ", 0) != 0) continue;
        std::istringstream fields(line);
        std::string field;
        // The six fields are NVRAM, D, date, time, pid and tid. The >> operator skips any run of
        // spaces before a field, which is what absorbs the padding of the ids.
        for (int i = 0; i < kPrefixFields; ++i) fields >> field;
        fields.get();  // the one space before the message
        std::string message;
        std::getline(fields, message);
        messages.push_back(message);
    }
    return messages;
}

// Whole message lists are compared, so an added, lost or reordered message fails. The plain modes
// also log the window and the result, nine messages for read, while readNLog logs five.
TEST_F(ProductInfo, LogsEachModesStepsUnderNvramWithThePrefix) {
    struct LogCase {
        std::vector<std::string> args;
        std::vector<std::string> messages;
    };
    const LogCase cases[] = {
        {{"read", "0", "2"},
         {"pv_nvram_productinfo pv_nvram_prinfo entry", "pv_nvram_prinfo nvram_offset(0), nvram_length(2)",
          "pv_nvram_prinfo read pv pr info", "pv_prinfo_read_nvram pv_nvram_prinfo begin", "pv_nvram_prinfo nvram,size=1024",
          "pv_nvram_prinfo prinfo is:aa", "pv_prinfo_read_nvram pv_nvram_prinfo end", "pv_nvram_prinfo res is 0",
          "pv_nvram_productinfo pv_nvram_prinfo end res=0"}},
        {{"readNLog", "0", "2"},
         {"pv_nvram_productinfo pv_nvram_prinfo entry", "pv_prinfo_read_nvram pv_nvram_prinfo begin", "pv_nvram_prinfo aa",
          "pv_prinfo_read_nvram pv_nvram_prinfo end", "pv_nvram_productinfo pv_nvram_prinfo end res=0"}},
        {{"write", "0", "2", "bb"},
         {"pv_nvram_productinfo pv_nvram_prinfo entry", "pv_nvram_prinfo nvram_offset(0), nvram_length(2)",
          "pv_nvram_prinfo write pv pr info", "pv_nvram_prinfo argv[4] is bb", "pv_prinfo_write_nvram pv_nvram_prinfo begin",
          "pv_nvram_prinfo read nvram,size=1024", "pv_nvram_prinfo write nvram is bb", "pv_prinfo_write_nvram pv_nvram_prinfo end",
          "pv_nvram_prinfo res is 0", "pv_nvram_productinfo pv_nvram_prinfo end res=0"}},
        {{"writeNLog", "0", "2", "cc"},
         {"pv_nvram_productinfo pv_nvram_prinfo entry", "pv_prinfo_write_nvram pv_nvram_prinfo begin",
          "pv_nvram_prinfo write nvram is cc", "pv_prinfo_write_nvram pv_nvram_prinfo end",
          "pv_nvram_productinfo pv_nvram_prinfo end res=0"}},
        {{"set", "0", "2"},
         {"pv_nvram_productinfo pv_nvram_prinfo entry", "pv_nvram_prinfo nvram_offset(0), nvram_length(2)",
          "pv_nvram_prinfo test write pv pr info", "pv_prinfo_test_write_nvram pv_nvram_prinfo begin",
          "pv_prinfo_test_write_nvram pv_nvram_prinfo end", "pv_nvram_prinfo res is 0",
          "pv_nvram_productinfo pv_nvram_prinfo end res=0"}},
    };
    for (const LogCase& c : cases) {
        // Write and set change the record, so each case starts from a fresh one and the order of
        // the cases does not matter.
        provision(std::string(1024, 'a'));
        const CommandResult result = run(c.args);
        EXPECT_EQ(result.exitStatus, 0) << ::testing::PrintToString(c.args);
        EXPECT_EQ(nvramLog(result.err), c.messages) << ::testing::PrintToString(c.args);
    }
}

TEST_F(ProductInfo, ShowsAWindowUpToItsFirstNul) {
    // The explicit length 7 keeps the NUL inside the string; without it the constructor would stop
    // after "abc". With 1017 'z' the record is again 1024 bytes, and offset 4 is the 'd' just past
    // the NUL.
    provision(std::string("abc\0def", 7) + std::string(1017, 'z'));
    EXPECT_EQ(run({"readNLog", "0", "7"}).out, "abc\n");
    EXPECT_EQ(run({"readNLog", "4", "3"}).out, "def\n");
    // 4 + 1020 ends exactly at the end of the record and the window holds no NUL, so the output
    // has to stop by length alone.
    const CommandResult whole = run({"readNLog", "4", "1020"});
    EXPECT_EQ(whole.out, "def" + std::string(1017, 'z') + "\n");
}

// Five bytes of data do not fit a window of three. The error shows the data cut to the window,
// "hel", not the 'a' bytes of the record, and a window of length 0 shows nothing.
TEST_F(ProductInfo, RefusesADataLongerThanTheWindowOrAnEmptyWindow) {
    provision(std::string(1024, 'a'));
    const Case cases[] = {
        {{"writeNLog", "0", "3", "hello"}, "hello\nnvram writted error,nvram_read(hel)\n", kExitFailure},
        {{"writeNLog", "0", "0", "hello"}, "hello\nnvram writted error,nvram_read()\n", kExitFailure},
    };
    for (const Case& c : cases) {
        const CommandResult result = run(c.args);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.exitStatus, c.exitStatus);
    }
    // Checked once after both runs, since a write by either would still show here.
    EXPECT_EQ(record(), std::string(1024, 'a'));
}

// The window is bytes 10 to 15: "hey" and then three NULs. The slice from 8 to 17 also takes two
// bytes on either side, which must still be 'a'.
TEST_F(ProductInfo, EndsAShorterDataWithANulInTheWindow) {
    provision(std::string(1024, 'a'));
    EXPECT_EQ(run({"writeNLog", "10", "6", "hey"}).exitStatus, 0);
    EXPECT_EQ(record().substr(8, 10), std::string("aahey\0\0\0aa", 10));
    EXPECT_EQ(run({"readNLog", "10", "6"}).out, "hey\n");
}

// The limit here is the record's real size of 10, not 1024. 5 + 5 and 8 + 2 just fit, while 8 + 5
// is 13 and is refused, so a write never makes a short record longer.
TEST_F(ProductInfo, RefusesAWindowPastTheEndOfAShortRecordForReadAndWrite) {
    provision("0123456789");
    EXPECT_EQ(run({"readNLog", "5", "5"}).out, "56789\n");
    const CommandResult read = run({"readNLog", "8", "5"});
    EXPECT_EQ(read.out, "offset and length are invalid,offset(8),length(5)\n");
    EXPECT_EQ(read.exitStatus, kExitFailure);
    const CommandResult write = run({"writeNLog", "8", "5", "abcde"});
    EXPECT_EQ(write.out, "offset and length are invalid,offset(8),length(5)\n");
    EXPECT_EQ(write.exitStatus, kExitFailure);
    EXPECT_EQ(record(), "0123456789");
    EXPECT_EQ(run({"writeNLog", "8", "2", "ab"}).exitStatus, 0);
    EXPECT_EQ(record(), "01234567ab");
}

// What each mode prints when it refuses the record; %s is the size line's
// text after "size is too big, size=".
struct RefusalCase {
    std::vector<std::string> args;
    std::string out;
};
// The plain modes print their progress lines before the refusal and "res is -1" after it; the NLog
// modes print the refusal alone. The window itself is valid in each case, so only the record can
// be the cause.
const RefusalCase kRefusals[] = {
    {{"read", "0", "4"}, "nvram_offset(0), nvram_length(4)\nread pv pr info\n%s\nres is -1\n"},
    {{"readNLog", "0", "4"}, "%s\n"},
    {{"write", "0", "4", "abcd"}, "nvram_offset(0), nvram_length(4)\nwrite pv pr info\nargv[4] is abcd\n%s\nres is -1\n"},
    {{"writeNLog", "0", "4", "abcd"}, "%s\n"},
    {{"set", "0", "4"}, "nvram_offset(0), nvram_length(4)\ntest write pv pr info\n%s\nres is -1\n"},
};

// format is taken by value, so the table entry stays as it is for the next size.
std::string withLine(std::string format, const std::string& line) { return format.replace(format.find("%s"), 2, line); }

// True for write and writeNLog. set also writes, but its refusal uses the same wording as a read,
// so it must not match.
bool isWriteMode(const std::vector<std::string>& args) { return args[0].rfind("write", 0) == 0; }

TEST_F(ProductInfo, RefusesInEveryModeARecordLargerThanItsBuffer) {
    // 2^32 + 1024 bytes: past INT_MAX, and a multiple of 2^32 plus a fitting size when wrapped.
    for (const int64_t size : {int64_t{1025}, int64_t{2048}, (int64_t{1} << 32) + 1024}) {
        for (const RefusalCase& c : kRefusals) {
            provision("record head");
            // truncate lengthens the 11-byte file with zeros that take up no disk blocks, which
            // makes a record of over 4 GB cheap to create.
            ASSERT_EQ(truncate(recordPath().c_str(), size), 0);
            const std::string sizeText = std::to_string(size);
            const std::string line = (isWriteMode(c.args) ? "read size is too big, size=" : "size is too big, size=") + sizeText;
            const CommandResult result = run(c.args);
            EXPECT_EQ(result.out, withLine(c.out, line)) << ::testing::PrintToString(c.args) << " on " << size;
            EXPECT_EQ(result.exitStatus, kExitFailure) << ::testing::PrintToString(c.args) << " on " << size;
            struct stat status {};
            ASSERT_EQ(stat(recordPath().c_str(), &status), 0);
            EXPECT_EQ(status.st_size, size) << "the record is untouched";
            // Only the first 11 bytes are read back; record() would load the whole file, over 4 GB
            // for the largest size.
            std::string head(11, '\0');
            FILE* file = fopen(recordPath().c_str(), "rb");
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(fread(head.data(), 1, head.size(), file), head.size());
            fclose(file);
            EXPECT_EQ(head, "record head") << ::testing::PrintToString(c.args) << " on " << size;
        }
    }
    unlink(recordPath().c_str());  // no sparse giant left behind
}

TEST_F(ProductInfo, ReportsARecordThatCannotBeOpenedInEveryMode) {
    // A plain file in the place of the NVRAM directory: no mode can open the record.
    writeFile(mRoot.path() + "/nvram", "not a directory");
    // Opening a path below a plain file fails, so the open error takes the place of the size line
    // in the same expected texts.
    for (const RefusalCase& c : kRefusals) {
        const CommandResult result = run(c.args);
        EXPECT_EQ(result.out, withLine(c.out, "nvram open = -1")) << ::testing::PrintToString(c.args);
        EXPECT_EQ(result.exitStatus, kExitFailure) << ::testing::PrintToString(c.args);
    }
}

// Sizes on both sides of the marker's position are tried: 17 bytes end with the '9', while 16
// bytes end just before it and hold only '1'.
TEST_F(ProductInfo, FillsTheRecordWithTheTestPattern) {
    // Byte 16 carries the marker '9' in every record long enough to hold it.
    const std::pair<size_t, std::string> cases[] = {
        {1024, std::string(16, '1') + "9" + std::string(1007, '1')},
        {18, std::string(16, '1') + "91"},
        {17, std::string(16, '1') + "9"},
        {16, std::string(16, '1')},
        {10, std::string(10, '1')},
        {1, "1"},
    };
    for (const auto& [size, expected] : cases) {
        provision(std::string(size, '\0'));
        // The window of 0 and 0 does not limit the fill: the whole record is expected to change.
        const CommandResult set = run({"set", "0", "0"});
        EXPECT_EQ(set.out, "nvram_offset(0), nvram_length(0)\ntest write pv pr info\nres is 0\n") << size;
        EXPECT_EQ(set.exitStatus, 0) << size;
        EXPECT_EQ(record(), expected) << size;
    }
}

}  // namespace
}  // namespace emd::test

#include <dirent.h>

#include "product_info.h"

namespace emd::test {
namespace {

// The count also takes in ".", ".." and the descriptor that opendir itself holds. These are the
// same in each call, so only the difference between two counts has a meaning.
size_t openDescriptors() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

// Calls the code inside this process, because a child's descriptors are closed when it ends and a
// leak there could not be seen. Each command line must fail with 255.
TEST_F(ProductInfo, LeavesNoDescriptorOpenOnAFailurePath) {
    provision("12345");
    const size_t before = openDescriptors();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"readNLog", "0", "11"}, {"writeNLog", "0", "2", "abc"}, {"writeNLog", "0", "11", "x"}}) {
        std::vector<std::string> words = {"pvx_product_info"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of words, so words must not grow or change once they
        // are taken. The closing null pointer follows the convention for main and is not counted
        // in argc.
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        EXPECT_EQ(product_info::run(static_cast<int>(words.size()), argv.data()), 255);
        // Ends the capture and drops the text. GoogleTest allows one stdout capture at a time, so
        // the next round could not start without this.
        testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace emd::test
