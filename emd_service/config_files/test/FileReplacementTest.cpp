// Replacing a whole file in a temporary directory: when it is renamed over
// and when written through, what a failure reports, and the temporaries
// beside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <emd_base/UniqueFd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FileReplacement.h"
#include "FileTestHelpers.h"
#include "TestSupport.h"

namespace emd::test {
namespace {

using config_files::ReplaceResult;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using Outcome = ReplaceResult::Outcome;

constexpr char kName[] = "settings.xml";
// Stands in for both a foreign user and a foreign group; giving a file to it takes root.
constexpr uid_t kNobody = 65534;

// What the open file on fd holds, from its start.
std::string contentOf(int fd) {
    std::string content;
    char chunk[256];
    // Each pread starts at the number of bytes gathered so far and leaves the descriptor's own
    // offset alone: a 300-byte file comes as 256, then 44, then 0, which ends the loop. An error
    // ends it too, so the content is then what was read before it.
    for (ssize_t got; (got = pread(fd, chunk, sizeof(chunk), static_cast<off_t>(content.size()))) > 0;) {
        content.append(chunk, static_cast<size_t>(got));
    }
    return content;
}

// GoogleTest builds a fresh fixture for each test, so each starts with a directory of its own, in
// which the target does not exist until the test creates it.
class AFileReplacement : public ::testing::Test {
  protected:
    // The hook is shared by the whole process and would outlive the test that set it. This runs
    // even after a failed ASSERT, so no later test calls a stale hook.
    void TearDown() override { config_files::setTemporaryCreatedHook(nullptr); }

    ReplaceResult replace(const std::string& content) {
        return config_files::replaceFile(target(), reinterpret_cast<const uint8_t*>(content.data()), content.size());
    }
    std::string target() const { return mDir.path() + "/" + kName; }

    TempDir mDir;
};

// What lies at the path before the write, and how the write must treat it.
struct ReplaceCase {
    const char* name;
    // Sets up the path; the file whose content the write must change.
    std::function<std::string(const std::string& path)> setUp;
    bool renamedOver;  // a new file takes the old one's place
};

// Each case is told apart by two signs: the inode number at the target, and what a descriptor
// opened before the write still reads. Mode, owner and group must come out the same either way.
TEST_F(AFileReplacement, RenamesANewFileOverOnlyWhatReadersCannotTellApart) {
    // Without root the chown calls are skipped, so the two ownership cases are plain files and
    // expect a rename, hence their !root.
    const bool root = getuid() == 0;
    const ReplaceCase cases[] = {
        {"plain file", [](const std::string& path) { writeFile(path, "old"); return path; }, true},
        {"plain file of its own mode",
         [](const std::string& path) {
             writeFile(path, "old");
             // A mode that creation does not give by chance: 0666 under the common umask 022
             // yields 0644, so 0604 survives a rename only if it is carried over to the new file.
             EXPECT_EQ(chmod(path.c_str(), 0604), 0);
             return path;
         },
         true},
        {"symlink",
         [](const std::string& path) {
             writeFile(path + ".real", "old");
             // The link's target is relative, so it resolves from the link's own directory.
             EXPECT_EQ(symlink((std::string(kName) + ".real").c_str(), path.c_str()), 0);
             return path + ".real";
         },
         false},
        {"hard link",
         [](const std::string& path) {
             writeFile(path, "old");
             // The other name is the one watched: a rename over the target would leave it at the
             // old inode, still reading "old".
             EXPECT_EQ(link(path.c_str(), (path + ".link").c_str()), 0);
             return path + ".link";
         },
         false},
        {"other owner",
         [root](const std::string& path) {
             writeFile(path, "old");
             if (root) {
                 EXPECT_EQ(chown(path.c_str(), kNobody, getgid()), 0);
             }
             return path;
         },
         !root},
        {"other group",
         [root](const std::string& path) {
             writeFile(path, "old");
             if (root) {
                 EXPECT_EQ(chown(path.c_str(), getuid(), kNobody), 0);
             }
             return path;
         },
         !root},
    };
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one directory, so the names of the case before, such as its ".real" or
        // ".link" file, must go before setUp makes new ones.
        for (const std::string& name : namesIn(mDir.path())) unlink((mDir.path() + "/" + name).c_str());
        const std::string watched = c.setUp(target());
        // stat follows a symlink, so this describes the real file, as the later stat through the
        // target does.
        struct stat before {};
        ASSERT_EQ(stat(watched.c_str(), &before), 0);
        const std::vector<std::string> namesBefore = namesIn(mDir.path());
        // A reader that opened the file before the write.
        const UniqueFd reader(open(watched.c_str(), O_RDONLY | O_CLOEXEC));

        EXPECT_EQ(replace("new content").outcome, Outcome::kReplaced);
        EXPECT_EQ(readFile(target()), "new content");
        EXPECT_EQ(readFile(watched), "new content");
        EXPECT_EQ(contentOf(reader.get()), c.renamedOver ? "old" : "new content")
            << "a renamed-over file keeps its content for its readers";
        struct stat after {};
        ASSERT_EQ(stat(target().c_str(), &after), 0);
        // The reader still holds the old inode open, so its number cannot pass to a new file, and
        // a different number proves a new file took the place.
        EXPECT_EQ(after.st_ino != before.st_ino, c.renamedOver);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_THAT(namesIn(mDir.path()), UnorderedElementsAreArray(namesBefore)) << "nothing left beside";
    }
}

TEST_F(AFileReplacement, CreatesAMissingFile) {
    EXPECT_EQ(replace("first").outcome, Outcome::kReplaced);
    EXPECT_EQ(readFile(target()), "first");
    EXPECT_THAT(namesIn(mDir.path()), ElementsAre(kName));
}

TEST_F(AFileReplacement, ReportsAPathItCannotOpenAndChangesNothing) {
    const std::string missingDirectory = mDir.path() + "/missing/" + kName;
    EXPECT_EQ(config_files::replaceFile(missingDirectory, nullptr, 0).outcome, Outcome::kOpenFailed);
    // The missing parent directory is not created on the way.
    EXPECT_EQ(access((mDir.path() + "/missing").c_str(), F_OK), -1);

    // Neither is replaced, and the FIFO's open waits for no reader.
    const std::pair<const char*, std::function<int(const char*)>> notFiles[] = {
        {"fifo", [](const char* path) { return mkfifo(path, 0600); }},
        {"directory", [](const char* path) { return mkdir(path, 0700); }},
    };
    // Both kinds are made at the same path, so each round has to end with the remove below, which
    // takes a FIFO as well as an empty directory; otherwise the next make would fail with EEXIST.
    for (const auto& [name, make] : notFiles) {
        SCOPED_TRACE(name);
        ASSERT_EQ(make(target().c_str()), 0);
        struct stat before {};
        ASSERT_EQ(lstat(target().c_str(), &before), 0);
        EXPECT_EQ(replace("new").outcome, Outcome::kOpenFailed);
        struct stat after {};
        ASSERT_EQ(lstat(target().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_THAT(namesIn(mDir.path()), ElementsAre(kName)) << "no temporary left";
        ASSERT_EQ(remove(target().c_str()), 0);
    }
}

TEST_F(AFileReplacement, ReportsTheErrorOfAWriteThatFailsMidwayAndKeepsTheOldFileWhole) {
    writeFile(target(), "the old content");
    // Declared outside the block so that the checks run once the limit is lifted; the limit holds
    // for every file this process writes, a test report included.
    ReplaceResult result{Outcome::kReplaced};
    {
        // Of the 4096 bytes, the file can take 8; a write that starts at that size fails with
        // EFBIG.
        const FileSizeLimit limit(8);
        ASSERT_TRUE(limit.set());
        result = replace(std::string(4096, 'n'));
    }
    EXPECT_EQ(result.outcome, Outcome::kWriteFailed);
    EXPECT_EQ(result.error, EFBIG) << strerror(result.error);
    EXPECT_EQ(readFile(target()), "the old content");
    EXPECT_THAT(namesIn(mDir.path()), ElementsAre(kName)) << "the temporary is removed";
}

TEST_F(AFileReplacement, MakesItsTemporaryBesideTheFileUnderTheDirectorysSharedLock) {
    writeFile(target(), "old");
    // The hook's lambda captures nothing, so it reaches these through static storage. They keep
    // their content when the test is repeated in one process, hence the clearing.
    static std::vector<std::string> temporaries;
    static std::vector<int> exclusiveDirectoryLocks;  // what taking it at once gave, while the temporary was new
    static std::string directory;
    temporaries.clear();
    exclusiveDirectoryLocks.clear();
    directory = mDir.path();
    config_files::setTemporaryCreatedHook([](const char* temporary) {
        temporaries.push_back(temporary);
        // A flock belongs to the open file description, so a second open of the directory competes
        // with the writer's lock even within this process.
        const UniqueFd other(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // LOCK_NB is essential: the hook runs inside the writer's own call, so waiting for its
        // lock would never end. If the lock is obtained, 0 is noted and closing the descriptor
        // releases it.
        exclusiveDirectoryLocks.push_back(flock(other.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno);
    });
    ASSERT_EQ(replace("first").outcome, Outcome::kReplaced);
    ASSERT_EQ(replace("second").outcome, Outcome::kReplaced);

    // DIRECTORY/NAME.new.PID.N, N a count of this process's writers.
    const std::string prefix = mDir.path() + "/" + kName + ".new." + std::to_string(getpid()) + ".";
    ASSERT_EQ(temporaries.size(), 2u);
    std::vector<std::string> counts;
    for (const std::string& temporary : temporaries) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test, and the substr below then leaves just the count.
        ASSERT_EQ(temporary.rfind(prefix, 0), 0u) << temporary;
        counts.push_back(temporary.substr(prefix.size()));
        EXPECT_THAT(counts.back(), ::testing::MatchesRegex("[0-9]+")) << temporary;
    }
    EXPECT_NE(counts[0], counts[1]) << "each writer's name is its own";
    EXPECT_THAT(exclusiveDirectoryLocks, ElementsAre(EWOULDBLOCK, EWOULDBLOCK));
    EXPECT_EQ(readFile(target()), "second");
}

// The lock decides, not the PID in the name: the leftover bearing this process's own PID goes,
// while ".new.77.3" stays because it is locked. Names of another pattern or another target are
// left alone.
TEST_F(AFileReplacement, RemovesOnlyTheTemporariesNoWriterHolds) {
    writeFile(target(), "old");
    const std::string prefix = mDir.path() + "/" + kName;
    writeFile(prefix + ".new.1.0", "left by a killed writer");
    writeFile(prefix + ".new." + std::to_string(getpid()) + ".99", "left before a reboot");
    writeFile(prefix + ".new.77.3", "a live writer's");
    writeFile(prefix + ".bak", "not a temporary");
    writeFile(mDir.path() + "/other.xml.new.1.0", "another file's");
    // Must stay open to the end of the test, as closing it would drop the lock that marks the
    // temporary as in use.
    const UniqueFd live(open((prefix + ".new.77.3").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(live.get(), LOCK_EX), 0);

    ASSERT_EQ(replace("new").outcome, Outcome::kReplaced);
    EXPECT_EQ(readFile(target()), "new");
    EXPECT_THAT(namesIn(mDir.path()), UnorderedElementsAre(kName, std::string(kName) + ".new.77.3",
                                                           std::string(kName) + ".bak", "other.xml.new.1.0"));
}

TEST_F(AFileReplacement, LeavesTheRemovalToALaterWriteWhileAnotherWriterHoldsTheDirectory) {
    writeFile(target(), "old");
    const std::string left = mDir.path() + "/" + kName + ".new.1.0";
    writeFile(left, "left by a killed writer");
    {
        // Another process's writer, between creating its temporary and locking it.
        const UniqueFd directory(open(mDir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A shared lock gets along with the writer's own shared lock, so the replacement can
        // proceed, but it rules out an exclusive one.
        ASSERT_EQ(flock(directory.get(), LOCK_SH), 0);
        ASSERT_EQ(replace("new").outcome, Outcome::kReplaced) << "the write itself goes on";
        EXPECT_EQ(readFile(target()), "new");
        EXPECT_EQ(access(left.c_str(), F_OK), 0) << "removed under another writer's feet";
    }
    // The block's end closed the descriptor and with it the lock, so this write can clear what the
    // one before had to leave.
    ASSERT_EQ(replace("newer").outcome, Outcome::kReplaced);
    EXPECT_THAT(namesIn(mDir.path()), ElementsAre(kName));
}

}  // namespace
}  // namespace emd::test
