/*
 * Deletes scratch trees and tells whether a process is over.
 */
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Reaper.h"

namespace emd::test::reaper {

void removeTree(const std::string& path) {
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Done before increment() descends into the folder, which needs read and search permission
        // on it.
        if (it->is_directory(ignored)) chmod(it->path().c_str(), 0700);
    }
    chmod(path.c_str(), 0700);
    std::filesystem::remove_all(path, ignored);
}

bool processEnded(pid_t pid) {
    // Signal 0 only probes; a failure other than ESRCH, such as EPERM, means the process exists.
    if (kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may itself contain ')', so the last one counts: "42 (a) b) Z 1" yields 'Z'.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace emd::test::reaper
