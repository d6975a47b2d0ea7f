// pvx_product_info's command line and record contents from the fuzzer: it
// ends with 0 or 255 and never changes the record's length; a failed run
// leaves the record byte for byte, a write changes only its window, and a set
// leaves the record or fills it with the test pattern.
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "LogCapture.h"
#include "TestSupport.h"
#include "product_info.h"

namespace {

const char* const kModes[] = {"read", "write", "set", "readNLog", "writeNLog", "READ", ""};

// True when after differs from before only inside [offset, offset + length).
bool onlyWindowChanged(const std::string& before, const std::string& after, int offset, int length) {
    for (size_t i = 0; i < before.size(); ++i) {
        const bool inWindow = static_cast<int64_t>(i) >= offset && static_cast<int64_t>(i) < int64_t{offset} + length;
        if (!inWindow && before[i] != after[i]) return false;
    }
    return true;
}

// The set mode's pattern over a record of size bytes.
std::string testPattern(size_t size) {
    constexpr size_t kMarker = 16;
    std::string pattern(size, '1');
    if (size > kMarker) pattern[kMarker] = '9';
    return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static emd::test::ScopedRoot root;
    static const bool quiet = [] {
        emd::test::discardLog();
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        return true;
    }();
    (void)quiet;
    FuzzedDataProvider input(data, size);
    const std::string record = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(0, 1100));
    const std::string path = root.path() + "/nvram/product_info.bin";
    emd::test::writeFile(path, record);
    const size_t before = emd::test::readFile(path).size();
    std::vector<std::string> args = {"pvx_product_info"};
    const int count = input.ConsumeIntegralInRange<int>(0, 5);
    for (int i = 0; i < count; ++i) {
        args.push_back(i == 0 && input.ConsumeBool() ? kModes[input.ConsumeIntegralInRange<size_t>(0, 6)]
                                                     : input.ConsumeRandomLengthString(40));
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int status = product_info::run(static_cast<int>(args.size()), argv.data());
    fflush(stdout);
    if (status != 0 && status != 255) abort();
    const std::string after = emd::test::readFile(path);
    // The tool reads its arguments as C strings: a fuzzed word with a NUL in
    // it is the text before the NUL.
    const std::string mode = args.size() > 1 ? args[1].c_str() : "";
    const char* broken = nullptr;
    if (after.size() != before) {
        broken = "the record's length changed";
    } else if (status == 0 && (mode == "write" || mode == "writeNLog") && args.size() > 3) {
        if (!onlyWindowChanged(record, after, atoi(args[2].c_str()), atoi(args[3].c_str()))) broken = "a write changed bytes outside its window";
    } else if (status == 0 && mode == "set") {
        if (after != record && after != testPattern(record.size())) broken = "a set left neither the record nor the pattern";
    } else if (after != record) {
        broken = "the record changed";
    }
    if (broken != nullptr) {
        fprintf(stderr, "%s (status %d) after:", broken, status);
        for (const std::string& arg : args) fprintf(stderr, " [%s]", arg.c_str());
        fprintf(stderr, "\n");
        abort();
    }
    return 0;
}
