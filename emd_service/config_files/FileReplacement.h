// Replacing a whole file so that its readers, in any process, see either the
// whole old content or the whole new one.
#ifndef EMD_SERVICE_CONFIG_FILES_FILE_REPLACEMENT_H
#define EMD_SERVICE_CONFIG_FILES_FILE_REPLACEMENT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace emd::config_files {

// How a replacement ended. kOpenFailed: no file could be opened or made for
// the content (nothing was changed). kWriteFailed: writing, flushing, closing
// or renaming failed, with the error number in error.
struct ReplaceResult {
    enum class Outcome { kReplaced, kOpenFailed, kWriteFailed };
    Outcome outcome;
    int error = 0;
};

// Replaces the file at path with content. Where a new file would look the
// same to its readers (a regular file with one link, same owner, group, mode
// and security label), the old file stays whole until the new one is complete
// on disk and renamed over it; otherwise the content is written through the
// existing file, following a symlink, under the file's exclusive lock (readers
// that hold it shared see no half-written file). A file the caller may not
// write is never replaced. Temporaries that killed writers left beside the
// file (NAME.new.PID.N) are removed first. Replacements in this process take
// turns.
ReplaceResult replaceFile(const std::string& path, const uint8_t* content, size_t size);

// flock(2), waiting again when a signal interrupts the wait; 0 or -1 with errno.
int lockFile(int fd, int operation);

// Called with a temporary's path once a writer has created it, before the
// writer locks it; none by default. Lets a test put another writer there.
using TemporaryCreatedHook = void (*)(const char* temporaryPath);
void setTemporaryCreatedHook(TemporaryCreatedHook hook);

}  // namespace emd::config_files

#endif  // EMD_SERVICE_CONFIG_FILES_FILE_REPLACEMENT_H
