// Host stand-in for the NFC factory-test library: answers success with
// plausible data. EMD_QN_FAIL ("NAME" or "NAME:ARG", comma-separated) makes
// those calls fail; EMD_QN_LOG names a file that gets one line per call (the
// function name and its integer arguments); EMD_QN_ANTENNA
// ("diff,pha,rfo1,pha1,rfo2,pha2,vdd") sets the antenna self-test values.
#include <qn_factory_test.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kFailure = -1;
constexpr char kFwVersion[] = "10.01.0023";
constexpr char kHwVersion[] = "QN7B";
constexpr char kSerialNumber[] = "04A1B2C3D4E5F6";
constexpr char kProductId[] = "Q100";
// 42 CPLC bytes as hex text.
constexpr char kCplc[] = "4790817847904500000000000000000000000000000000000000000000000000000000000000000000";
// In record order; each value stays in force unless EMD_QN_ANTENNA supplies one at its position.
constexpr AntennaSelfTestResult kDefaultAntenna{1210, 35, 2380, 41, 2375, 39, 182};

// The record is packed: six 16-bit fields and one byte make 6 * 2 + 1 = 13. Padding would change
// the layout callers rely on.
static_assert(sizeof(AntennaSelfTestResult) == 13, "the antenna record is 13 bytes");
// sizeof counts the terminator: the firmware text has 10 characters and needs all 11 bytes.
// copyText does no bounds check, so this is what keeps a longer text from overrunning a buffer of
// the documented size.
static_assert(sizeof(kFwVersion) <= QN_FW_VERSION_SIZE && sizeof(kHwVersion) <= QN_HW_VERSION_SIZE &&
                  sizeof(kSerialNumber) <= QN_SERIAL_NUMBER_SIZE && sizeof(kProductId) <= QN_PRODUCT_ID_SIZE &&
                  sizeof(kCplc) <= QN_CPLC_SIZE,
              "texts fit their buffers");

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> items;
    std::stringstream stream(text);
    // An empty item between two separators is kept, while a separator at the very end adds none:
    // "a,,b," gives "a", "" and "b".
    for (std::string item; std::getline(stream, item, separator);) items.push_back(item);
    return items;
}

// Records the call and tells whether it is to fail.
bool call(const char* name, const std::vector<int>& args = {}) {
    // Logging comes before the failure check, so calls that are made to fail are recorded too. If
    // the file cannot be opened, the call goes on without a line.
    if (const char* logPath = getenv("EMD_QN_LOG")) {
        if (FILE* log = fopen(logPath, "a")) {
            fputs(name, log);
            for (int arg : args) fprintf(log, " %d", arg);
            fputc('\n', log);
            fclose(log);
        }
    }
    const char* failures = getenv("EMD_QN_FAIL");
    if (failures == nullptr) return true;
    for (const std::string& entry : split(failures, ',')) {
        const size_t colon = entry.find(':');
        // Without a colon, substr(0, npos) is the whole entry, so both forms compare by function
        // name alone.
        if (entry.substr(0, colon) != name) continue;
        if (colon == std::string::npos) return false;
        // Only the first argument counts, compared as decimal text: "QN_SwpTest:2" fails
        // QN_SwpTest(2) but not QN_SwpTest(1), and "QN_SwpTest:02" matches neither.
        if (!args.empty() && entry.substr(colon + 1) == std::to_string(args.front())) return false;
    }
    return true;
}

int outcome(bool succeeded) { return succeeded ? 0 : kFailure; }

// The extra byte copies the terminator. The buffer must hold at least the size its QN_*_SIZE macro
// gives.
void copyText(char* buffer, const char* text) { memcpy(buffer, text, strlen(text) + 1); }

AntennaSelfTestResult antennaValues() {
    AntennaSelfTestResult result = kDefaultAntenna;
    const char* text = getenv("EMD_QN_ANTENNA");
    if (text == nullptr) return result;
    // "1300,40" sets the first two fields and leaves the other five at their defaults. An item
    // that is present but blank goes through atoi and becomes 0, not the default.
    const std::vector<std::string> values = split(text, ',');
    // Seven values in record order; missing ones keep their defaults.
    auto value = [&](size_t index, int fallback) { return index < values.size() ? atoi(values[index].c_str()) : fallback; };
    // The cast keeps the low 16 bits, so 65546 is stored as 10.
    result.diffAmp = static_cast<uint16_t>(value(0, result.diffAmp));
    result.diffPhaOrCurrent = static_cast<uint16_t>(value(1, result.diffPhaOrCurrent));
    result.rfo1Amp = static_cast<uint16_t>(value(2, result.rfo1Amp));
    result.rfo1PhaOrAmplDiff = static_cast<uint16_t>(value(3, result.rfo1PhaOrAmplDiff));
    result.rfo2Amp = static_cast<uint16_t>(value(4, result.rfo2Amp));
    result.rfo2PhaOrSe1Se2 = static_cast<uint16_t>(value(5, result.rfo2PhaOrSe1Se2));
    // This field has only 8 bits: 300 is stored as 44.
    result.vddRf = static_cast<uint8_t>(value(6, result.vddRf));
    return result;
}

}  // namespace

extern "C" {

// The name passed to call() is what EMD_QN_FAIL must spell and what the log shows, so it has to
// stay equal to the function's own name.
int QN_TestMode_open(void) { return outcome(call("QN_TestMode_open")); }
int QN_TestMode_close(void) { return outcome(call("QN_TestMode_close")); }
int QN_SwpTest(int target) { return outcome(call("QN_SwpTest", {target})); }
int QN_eSE_CE_Test(int seconds) { return outcome(call("QN_eSE_CE_Test", {seconds})); }
int QN_RW_Test(int seconds) { return outcome(call("QN_RW_Test", {seconds})); }

int QN_AntennaSelfTest(AntennaSelfTestResult* result) {
    // On failure the caller's record is left untouched.
    if (!call("QN_AntennaSelfTest")) return kFailure;
    *result = antennaValues();
    return 0;
}

int QN_CLF_getInfo(char* fwVersion, char* hwVersion, char* serialNumber, char* productId) {
    // The check precedes the copies, so a failing call writes none of the four buffers.
    if (!call("QN_CLF_getInfo")) return kFailure;
    copyText(fwVersion, kFwVersion);
    copyText(hwVersion, kHwVersion);
    copyText(serialNumber, kSerialNumber);
    copyText(productId, kProductId);
    return 0;
}

int QN_eSE_getCPLC(char* cplc) {
    if (!call("QN_eSE_getCPLC")) return kFailure;
    // Writes the hex text with its terminator, for which the caller provides QN_CPLC_SIZE bytes.
    copyText(cplc, kCplc);
    return 0;
}

}  // extern "C"
