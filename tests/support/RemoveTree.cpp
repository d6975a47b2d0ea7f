/*
 * Deletes a directory tree, opening up folder permissions on the way down.
 */
#include <sys/stat.h>

#include <filesystem>

#include "Reaper.h"

namespace emd::test::reaper {

void removeTree(const std::string& path) {
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Must come before increment(), which opens this folder to list it.
        if (it->is_directory(ignored)) chmod(it->path().c_str(), 0700);
    }
    chmod(path.c_str(), 0700);
    std::filesystem::remove_all(path, ignored);
}

}  // namespace emd::test::reaper
