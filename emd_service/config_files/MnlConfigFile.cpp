// Log and print texts are fixed, typos included; tests pin them.
#define LOG_TAG "em_hidl"

#include "MnlConfigFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <emd_base/DevicePath.h>
#include <emd_base/UniqueFd.h>
#include <log/log.h>

#include "FileReplacement.h"

// The data copy is replaced whole (FileReplacement.h); where it has to be
// written through the file itself, the writer holds the file's exclusive lock,
// and this service's readers hold it shared while they read.
namespace emd::config_files {
namespace {

// The longest text one log entry holds; the log cuts anything longer, so no
// more of the content is formatted.
constexpr size_t kLogPayloadMax = 4068;

std::string pathFor(const std::vector<int32_t>& selector) {
    return devicePath(selector.front() == kVendorCopySelector ? kVendorMnlConfig : kDataMnlConfig);
}

// Opens a regular file for reading as fopen "r" does; null for anything else
// (a FIFO, a device, a directory). The open never blocks: a FIFO with no
// writer is refused at once instead of waiting for one.
FILE* openForReading(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0 || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    if (fcntl(fd.get(), F_SETFL, 0) != 0) return nullptr;
    FILE* file = fdopen(fd.get(), "r");
    if (file != nullptr) fd.release();  // the stream owns it now
    return file;
}

}  // namespace

FileBytes readMnlConfig(const std::vector<int32_t>& selector) {
    ALOGE("enter readMnlConfigFile");
    if (selector.empty()) return {};
    FILE* file = openForReading(pathFor(selector));
    if (file == nullptr) {
        ALOGE("MNL config file open error");
        return {};
    }
    ALOGE("ifs open success");
    // Waits out a write through the file itself; released by the close.
    (void)lockFile(fileno(file), LOCK_SH);
    long end = -1;
    if (fseek(file, 0, SEEK_END) == 0) end = ftell(file);
    const int32_t length = end >= 0 && end <= INT32_MAX ? static_cast<int32_t>(end) : -1;
    ALOGE("MNL config file length: %d", length);
    FileBytes content;
    if (length > 0 && fseek(file, 0, SEEK_SET) == 0) {
        content.resize(static_cast<size_t>(length));
        content.resize(fread(content.data(), 1, content.size(), file));
    }
    // Only the bytes actually read are shown and delivered.
    const char* text = content.empty() ? "" : reinterpret_cast<const char*>(content.data());
    const size_t shown = content.size() < kLogPayloadMax ? content.size() : kLogPayloadMax;
    ALOGE("MNL config file content: %.*s", static_cast<int>(shown), text);
    fclose(file);
    return content;
}

bool writeMnlConfig(const uint8_t* content, size_t size) {
    const ReplaceResult replaced = replaceFile(devicePath(kDataMnlConfig), content, size);
    switch (replaced.outcome) {
        case ReplaceResult::Outcome::kReplaced:
            return true;
        case ReplaceResult::Outcome::kOpenFailed:
            ALOGE("MNL config file open error");
            break;
        case ReplaceResult::Outcome::kWriteFailed:
            ALOGE("MNL config file write error: %s", strerror(replaced.error));
            break;
    }
    return false;
}

}  // namespace emd::config_files
