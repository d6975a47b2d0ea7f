// The least a one-shot tool that logs through liblog costs to start here: it
// links liblog as the tools do and returns at once. Debian's liblog needs the
// C++ runtime, so every program that links it loads that runtime at start.
#include <log/log.h>

int main(int argc, char** /*argv*/) {
    // Keeps the reference to liblog, so the linker keeps the library.
    if (argc < 0) __android_log_write(ANDROID_LOG_INFO, "bench", "never");
    return 0;
}
