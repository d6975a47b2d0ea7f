// liblog's logger hook in either of its two forms: Android 12's logger takes
// one __android_log_message; the older form (Debian's liblog) takes the
// logger data and the message text apart. The form is read from the
// __android_logger_function type of the liblog headers in use, so the same
// code builds for the device and for the host.
#ifndef TESTS_SUPPORT_LOG_HOOK_H
#define TESTS_SUPPORT_LOG_HOOK_H

#include <android/log.h>

namespace emd::test {

// Receives every log line once installed; tag and message may be null.
using LogSink = void (*)(int priority, const char* tag, const char* message);

namespace loghook {

template <typename Logger>
struct Form;

// Android 12: void (*)(const struct __android_log_message*).
template <typename Message>
struct Form<void (*)(const Message*)> {
    template <LogSink sink>
    static void logger(const Message* message) {
        sink(message->priority, message->tag, message->message);
    }
};

// Before Android 11: void (*)(const struct __android_logger_data*, const char*).
template <typename Data>
struct Form<void (*)(const Data*, const char*)> {
    template <LogSink sink>
    static void logger(const Data* data, const char* message) {
        sink(data->priority, data->tag, message);
    }
};

}  // namespace loghook

// Sends every log line of the process to sink.
template <LogSink sink>
void installLogSink() {
    __android_log_set_logger(&loghook::Form<__android_logger_function>::template logger<sink>);
}

// Back to liblog's own stderr logger.
inline void restoreStderrLogger() { __android_log_set_logger(__android_log_stderr_logger); }

}  // namespace emd::test

#endif  // TESTS_SUPPORT_LOG_HOOK_H
