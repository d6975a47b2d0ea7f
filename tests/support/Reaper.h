// What a test process leaves behind when it dies before cleaning up (an
// abort, a crash, ctest's time-out): the reaper, a program of its own
// outside the test's process tree and group, is told each process group the
// test starts and each scratch folder it makes; when the test process ends,
// whatever the way, it kills the groups still listed and removes the folders
// still listed.
#ifndef TESTS_SUPPORT_REAPER_H
#define TESTS_SUPPORT_REAPER_H

#include <sys/types.h>

#include <string>

namespace emd::test::reaper {

// The program's name in the test programs' directory.
constexpr char kProgram[] = "emd_test_reaper";

// Starts the reaper on first use; without one (the program cannot start)
// nothing is cleaned after a death, and the test goes on.
void watchProcessGroup(pid_t group);
// The group's leader has been reaped: its number may be reused.
void forgetProcessGroup(pid_t group);
void watchDirectory(const std::string& path);
void forgetDirectory(const std::string& path);

// Removes a tree, making read-only folders in it removable first.
void removeTree(const std::string& path);

// Whether a process has ended: gone, or dead and waiting for whoever
// inherited it to reap it.
bool processEnded(pid_t pid);

}  // namespace emd::test::reaper

#endif  // TESTS_SUPPORT_REAPER_H
