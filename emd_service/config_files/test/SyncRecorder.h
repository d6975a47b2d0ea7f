// Records, in order, the fsync and renameat calls this test program makes,
// each with the path it concerns, so a test can tell whether a file reached
// the disk before it was renamed into place.
#ifndef EMD_SERVICE_CONFIG_FILES_TEST_SYNC_RECORDER_H
#define EMD_SERVICE_CONFIG_FILES_TEST_SYNC_RECORDER_H

#include <string>
#include <vector>

namespace emd::test::sync_recorder {

// "fsync PATH" (the file the descriptor names) or "rename FROM TO" (the
// names as given, relative to their directories).
void start();
std::vector<std::string> stop();

}  // namespace emd::test::sync_recorder

#endif  // EMD_SERVICE_CONFIG_FILES_TEST_SYNC_RECORDER_H
