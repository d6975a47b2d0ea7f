// pvx_product_info against a scripted NVRAM library that reports record
// counts the host store never does: a negative length, a product past int,
// and a record that grew between the write path's two opens.
#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libnvram.h>

#include "TestSupport.h"
#include "product_info.h"

namespace {

constexpr int kRecordId = 59;

// One scripted open: the counts it reports over a file holding content.
struct ScriptedOpen {
    // The counts need not match the file's real length; that is how a test reports impossible
    // sizes.
    int recordSize;
    int recordCount;
};

// Each open takes the front entry, so a test lists one entry for each open it expects, in order.
std::deque<ScriptedOpen> gOpens;
std::string gRecordPath;

}  // namespace

extern "C" {

// This symbol and the two functions below take the place of the NVRAM library that the tool calls.
int iFilePRODUCT_INFOLID = kRecordId;

NvmFileDescriptor NVM_GetFileDesc(int file_lid, int* pRecSize, int* pRecNum, bool IsRead) {
    // With no entry left the open fails and the caller's counts stay untouched.
    if (gOpens.empty()) return NvmFileDescriptor{-1, static_cast<uint32_t>(file_lid), IsRead ? 1u : 0u};
    const ScriptedOpen next = gOpens.front();
    gOpens.pop_front();
    *pRecSize = next.recordSize;
    *pRecNum = next.recordCount;
    // Opened without O_TRUNC, so a write that the tool refuses leaves the content as it was.
    const int fd = open(gRecordPath.c_str(), IsRead ? O_RDONLY : O_WRONLY);
    return NvmFileDescriptor{fd, static_cast<uint32_t>(file_lid), IsRead ? 1u : 0u};
}

bool NVM_CloseFileDesc(NvmFileDescriptor FileID) { return close(FileID.iFileDesc) == 0; }

}  // extern "C"

namespace {

class ScriptedCounts : public ::testing::Test {
  protected:
    void SetUp() override {
        gRecordPath = mDir.path() + "/record";
        emd::test::writeFile(gRecordPath, kContent);
        // The queue is global, so entries a previous test didn't use would otherwise carry over.
        gOpens.clear();
    }

    // Runs the tool in-process; its standard output and exit status.
    std::pair<std::string, int> run(std::vector<std::string> words) {
        // Inserted before any pointer is taken, because growing the vector moves its strings. The
        // words then outlive the call, and a null pointer ends argv as in a real main.
        words.insert(words.begin(), "pvx_product_info");
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        const int status = product_info::run(static_cast<int>(words.size()), argv.data());
        return {testing::internal::GetCapturedStdout(), status};
    }
    std::string record() const {
        // Large enough for the 16 bytes of kContent, so extra bytes written to the file would show
        // too.
        char buffer[64] = {};
        const int fd = open(gRecordPath.c_str(), O_RDONLY);
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        close(fd);
        return std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    }

    const std::string kContent = "0123456789abcdef";
    emd::test::TempDir mDir;
};

TEST_F(ScriptedCounts, RefuseARecordWhoseLengthDoesNotFitInEveryMode) {
    struct Case {
        std::vector<std::string> args;
        ScriptedOpen counts;
        std::string line;
    };
    // The large counts are chosen for their products: 65536 * 65536 is 4294967296, whose low 32
    // bits are 0, so a product taken in int could pass for an empty record. 65536 * 65537 would
    // likewise shrink to 65536.
    const Case cases[] = {
        {{"readNLog", "0", "4"}, {-5, 1}, "record size is invalid, size=-5\n"},
        {{"writeNLog", "0", "4", "abcd"}, {-5, 1}, "record size is invalid, size=-5\n"},
        {{"set", "0", "4"}, {-5, 1}, "nvram_offset(0), nvram_length(4)\ntest write pv pr info\n"
                                     "record size is invalid, size=-5\nres is -1\n"},
        {{"readNLog", "0", "4"}, {65536, 65536}, "size is too big, size=4294967296\n"},
        {{"writeNLog", "0", "4", "abcd"}, {65536, 65536}, "read size is too big, size=4294967296\n"},
        {{"set", "0", "4"}, {65536, 65537}, "nvram_offset(0), nvram_length(4)\ntest write pv pr info\n"
                                            "size is too big, size=4295032832\nres is -1\n"},
        {{"readNLog", "0", "4"}, {-65536, 65536}, "record size is invalid, size=-4294967296\n"},
    };
    for (const Case& c : cases) {
        // One entry is enough even for writeNLog, which is refused at its first open and never
        // reaches the second.
        gOpens = {c.counts};
        const auto [out, status] = run(c.args);
        EXPECT_EQ(out, c.line) << ::testing::PrintToString(c.args);
        EXPECT_EQ(status, 255) << ::testing::PrintToString(c.args);
        EXPECT_EQ(record(), kContent) << ::testing::PrintToString(c.args);
    }
}

TEST_F(ScriptedCounts, RefuseToWriteARecordThatGrewPastTheBufferSinceItWasRead) {
    // The read sees 16 bytes and accepts the window; the open for writing then reports 2048.
    gOpens = {{16, 1}, {2048, 1}};
    const auto [out, status] = run({"writeNLog", "0", "4", "abcd"});
    // The data line comes first because the tool prints it before it checks the second size.
    EXPECT_EQ(out, "abcd\nwrite size is too big, size=2048\n");
    EXPECT_EQ(status, 255);
    EXPECT_EQ(record(), kContent);
}

}  // namespace
