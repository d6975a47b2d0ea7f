// The modem configuration listing over directory trees built from the fuzzer
// (names, types, sizes): the text always fits its buffer and ends with ';'
// unless it was cut at exactly 10239 characters.
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/stat.h>
#include <unistd.h>


#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ModuleMcfGetFileList.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

const char* const kEndings[] = {"bin", "mcfota", "mcfopota", ".txt", ""};

// A file name made of the fuzzer's bytes: no '/' nor NUL, never "." or "..".
std::string entryName(FuzzedDataProvider& input) {
    std::string name = input.ConsumeRandomLengthString(300);
    for (char& c : name) {
        if (c == '/' || c == '\0') c = '_';
    }
    name += kEndings[input.ConsumeIntegralInRange<size_t>(0, 4)];
    if (name.empty() || name == "." || name == "..") name = "e";
    return name.substr(0, 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static emd::test::ScopedRoot root;
    static const bool quiet = (emd::test::discardLog(), true);
    (void)quiet;
    const std::string directory = root.path() + "/list";
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    std::filesystem::create_directories(directory);
    FuzzedDataProvider input(data, size);
    while (input.remaining_bytes() > 0) {
        const std::string path = directory + "/" + entryName(input);
        if (access(path.c_str(), F_OK) == 0) continue;  // a name made twice: keep the first entry
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: mkdir(path.c_str(), 0755); break;
            case 1: symlink("target", path.c_str()); break;
            case 2: mkfifo(path.c_str(), 0644); break;
            default: emd::test::writeFile(path, std::string(input.ConsumeIntegralInRange<size_t>(0, 5000), 'x')); break;
        }
    }
    char list[ModuleMcfGetFileList::kListSize];
    memset(list, 0, sizeof(list));
    ModuleMcfGetFileList::searchdir("/list", list);
    const size_t length = strnlen(list, sizeof(list));
    if (length >= sizeof(list)) abort();
    if (length > 0 && length < ModuleMcfGetFileList::kListSize - 1 && list[length - 1] != ';') abort();
    return 0;
}
