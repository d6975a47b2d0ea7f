// The logger hook adapter against both forms of liblog's logger: the host
// build's liblog has only one of them, so each form is given here by a
// logger type of the same shape.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "LogHook.h"

namespace emd::test {
namespace {

struct Received {
    int priority = -1;
    std::string tag;
    std::string message;
};
Received gReceived;

void keep(int priority, const char* tag, const char* message) {
    gReceived = {priority, tag != nullptr ? tag : "", message != nullptr ? message : ""};
}

// Android 12's struct __android_log_message: the text travels inside it.
struct Message {
    size_t struct_size;
    int32_t buffer_id;
    int32_t priority;
    const char* tag;
    const char* file;
    uint32_t line;
    const char* message;
};
using Android12Logger = void (*)(const Message*);

// The older struct __android_logger_data: the text travels beside it.
struct LoggerData {
    size_t struct_size;
    int32_t buffer_id;
    int32_t priority;
    const char* tag;
    const char* file;
    uint32_t line;
};
using OlderLogger = void (*)(const LoggerData*, const char*);

TEST(TheLogHook, PassesAnAndroid12MessageOn) {
    const Android12Logger logger = &loghook::Form<Android12Logger>::logger<keep>;
    const Message message{sizeof(Message), 0, ANDROID_LOG_WARN, "emd_tag", "f.cpp", 7, "text of the line"};
    logger(&message);
    EXPECT_EQ(gReceived.priority, ANDROID_LOG_WARN);
    EXPECT_EQ(gReceived.tag, "emd_tag");
    EXPECT_EQ(gReceived.message, "text of the line");
}

TEST(TheLogHook, PassesTheOlderDataAndItsTextOn) {
    const OlderLogger logger = &loghook::Form<OlderLogger>::logger<keep>;
    const LoggerData data{sizeof(LoggerData), 0, ANDROID_LOG_DEBUG, "other_tag", nullptr, 0};
    logger(&data, "older text");
    EXPECT_EQ(gReceived.priority, ANDROID_LOG_DEBUG);
    EXPECT_EQ(gReceived.tag, "other_tag");
    EXPECT_EQ(gReceived.message, "older text");
}

}  // namespace
}  // namespace emd::test
