// The modem configuration listing over directory trees built from the fuzzer
// (names, types, sizes): the text always fits its buffer, ends with ';'
// unless it was cut at exactly 10239 characters, and is as long as the
// entries the tree calls for, whatever their order: min(their sum, 10239).
// A name holding ':' or ';' calls for no entry.
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

bool isListed(const std::string& name) {
    for (const char* ending : {"bin", "mcfota", "mcfopota"}) {
        const size_t n = strlen(ending);
        if (name.size() >= n && name.compare(name.size() - n, n, ending) == 0) return true;
    }
    return false;
}

// A name holding the list's separators is left out of the list, so that no
// name forges entries.
bool holdsSeparator(const std::string& name) { return name.find_first_of(":;") != std::string::npos; }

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
    size_t expected = 0;  // the length of every entry the tree calls for
    while (input.remaining_bytes() > 0) {
        const std::string name = entryName(input);
        const std::string path = directory + "/" + name;
        // A name made twice keeps its first entry (a dangling symlink included:
        // writing through it would make a file the listing never sees).
        struct stat existing {};
        if (lstat(path.c_str(), &existing) == 0) continue;
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                if (mkdir(path.c_str(), 0755) == 0 && name[0] != '.' && !holdsSeparator(name)) expected += (name + ":-2;").size();
                break;
            case 1: symlink("target", path.c_str()); break;
            case 2: mkfifo(path.c_str(), 0644); break;
            default: {
                const size_t bytes = input.ConsumeIntegralInRange<size_t>(0, 5000);
                emd::test::writeFile(path, std::string(bytes, 'x'));
                if (isListed(name) && !holdsSeparator(name)) expected += ("/list/" + name + ":" + std::to_string(bytes) + ";").size();
                break;
            }
        }
    }
    char list[ModuleMcfGetFileList::kListSize];
    memset(list, 0, sizeof(list));
    ModuleMcfGetFileList::searchdir("/list", list);
    const size_t length = strnlen(list, sizeof(list));
    constexpr size_t kMaxText = ModuleMcfGetFileList::kListSize - 1;
    if (length >= sizeof(list)) abort();
    if (length > 0 && length < kMaxText && list[length - 1] != ';') abort();
    if (length != std::min(expected, kMaxText)) {
        fprintf(stderr, "list of %zu characters, the tree calls for %zu\n", length, expected);
        abort();
    }
    return 0;
}
