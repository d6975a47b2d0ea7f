// The service's listing operation in-process: what it hands the callback and
// the lines it logs, with no bus to register on.
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EmHidlService.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace emd::test {
namespace {

using ::testing::ElementsAre;
using ::vendor::brixvale::hardware::engineermode::V1_0::IEmCallback;
using ::vendor::brixvale::hardware::engineermode::V1_3::implementation::EmHidlService;

constexpr char kTag[] = "em_hidl";
constexpr char kListTag[] = "EM/HIDL/McfConfig";

// A client callback that keeps the texts it receives.
class Collector : public IEmCallback {
  public:
    ::android::hardware::Return<bool> deliverToClient(const ::android::hardware::hidl_string& data) override {
        // Copies the text into a std::string, so the test can read it after the call has ended and
        // the caller's data is gone.
        texts.push_back(data);
        return true;
    }
    std::vector<std::string> texts;
};

class TheServiceListing : public ::testing::Test {
  protected:
    // Points the bus address at a socket that doesn't exist under the scoped root, so the service
    // is built without a bus. The log is cleared last, which leaves each test just the lines of
    // its own calls.
    void SetUp() override {
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + mRoot.path() + "/no-bus.sock").c_str(), 1);
        mService = new EmHidlService("EmHidlServer");
        mLog.clear();
    }
    ScopedRoot mRoot;
    LogCapture mLog;
    ::android::sp<EmHidlService> mService;
};

TEST_F(TheServiceListing, HandsTheListToTheCallback) {
    // The file is written below the scoped root, while the service is asked for, and reports, the
    // path without that root. The entry reads path, colon, size: three bytes of content give ":3".
    writeFile(mRoot.path() + "/data/m/a.bin", "123");
    ::android::sp<Collector> collector = new Collector();
    EXPECT_TRUE(mService->getFilePathListWithCallBack("/data/m", collector));
    EXPECT_THAT(collector->texts, ElementsAre("/data/m/a.bin:3;"));
    const std::vector<LogLine> lines = mLog.lines(kTag);
    // The count is asserted first because the next lines index into the vector.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (LogLine{ANDROID_LOG_INFO, kTag, "[EmHidlServer] sendToServer() data = [/data/m]"}));
    EXPECT_EQ(lines[1], (LogLine{ANDROID_LOG_DEBUG, kTag, "[McfConfig] Receive : /data/m"}));
}

TEST_F(TheServiceListing, RefusesANullCallbackWithoutReadingTheDirectory) {
    EXPECT_FALSE(mService->getFilePathListWithCallBack("/data/m", nullptr));
    // The listing code logs under its own tag, so silence there shows that the refusal came before
    // any listing began.
    EXPECT_THAT(mLog.lines(kListTag), ::testing::IsEmpty());
}

}  // namespace
}  // namespace emd::test
