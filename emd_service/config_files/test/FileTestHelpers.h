// What the file tests look at and set up: the names in a directory, and a
// file size limit.
#ifndef EMD_SERVICE_CONFIG_FILES_TEST_FILE_TEST_HELPERS_H
#define EMD_SERVICE_CONFIG_FILES_TEST_FILE_TEST_HELPERS_H

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <string>
#include <vector>

namespace emd::test {

// The entries of a directory but "." and "..", in the directory's order.
inline std::vector<std::string> namesIn(const std::string& directoryPath) {
    std::vector<std::string> names;
    DIR* directory = opendir(directoryPath.c_str());
    while (const dirent* entry = readdir(directory)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    }
    closedir(directory);
    return names;
}

// A file size limit for the test's lifetime, which makes a write fail part
// way (EFBIG), as a full disk would; the signal the kernel sends for it is
// ignored meanwhile.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        mOldHandler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &mOld);
        rlimit small = mOld;
        small.rlim_cur = bytes;
        mSet = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &mOld);
        signal(SIGXFSZ, mOldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool set() const { return mSet; }

  private:
    rlimit mOld{};
    sighandler_t mOldHandler = SIG_DFL;
    bool mSet = false;
};

}  // namespace emd::test

#endif  // EMD_SERVICE_CONFIG_FILES_TEST_FILE_TEST_HELPERS_H
