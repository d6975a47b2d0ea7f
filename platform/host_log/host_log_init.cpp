// Host builds show every log priority: liblog's host default hides debug
// lines, which these programs use for their byte dumps and steps.
#include <android/log.h>

namespace {

__attribute__((constructor)) void showAllLogPriorities() {
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
}

}  // namespace
