// pvx_product_info's command line and record contents from the fuzzer: it
// ends with 0 or 255 and never changes the record's length.
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <unistd.h>


#include <cstdlib>

#include "LogCapture.h"
#include "TestSupport.h"
#include "product_info.h"

namespace {

const char* const kModes[] = {"read", "write", "set", "readNLog", "writeNLog", "READ", ""};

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
    if (emd::test::readFile(path).size() != before) {
        fprintf(stderr, "record of %zu bytes is now %zu bytes after:", before, emd::test::readFile(path).size());
        for (const std::string& arg : args) fprintf(stderr, " [%s]", arg.c_str());
        fprintf(stderr, "\n");
        abort();
    }
    return 0;
}
