// GNSS configuration file access and the modem configuration listing,
// in-process under a temporary EMD_ROOT with the log captured.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FileTestHelpers.h"
#include "LogCapture.h"
#include "MnlConfigFile.h"
#include "ModuleMcfGetFileList.h"
#include "SyncRecorder.h"
#include "TestSupport.h"

namespace emd::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Bytes = emd::config_files::FileBytes;

// Drives the GNSS file access and the modem configuration listing in-process and checks them by
// what they leave behind: file contents, inode numbers, directory entries and captured log lines.
// Each fixture holds its own temporary root and log capture, so a test lays out files below the
// root, calls the code with device paths and compares the outcome. Failure and concurrency cases
// add FIFOs, resource limits, file locks, threads and forked children. Tests that step into a
// write install a hook that captures nothing, so its state lives in namespace-level variables, and
// they clear the hook once the write returns.
constexpr char kTag[] = "em_hidl";
constexpr char kListTag[] = "EM/HIDL/McfConfig";

// Copies by iterator range, so NUL bytes and bytes above 0x7f survive; textOf does the same the
// other way.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Runs fn in a child without root's right to read any file; its exit status.
int runUnprivileged(const std::function<bool()>& fn) {
    // Without root, the permission bits already bind this process, so fn runs here with no fork.
    // True maps to 0 and false to 1, as in the child.
    if (getuid() != 0) return fn() ? 0 : 1;
    const pid_t pid = fork();
    if (pid == 0) {
        constexpr uid_t kNobody = 65534;
        // The group goes first, because after setuid the process has lost the right to change it.
        // If either call fails, fn is not run and the child answers 1. _exit leaves without
        // running the exit handlers and stdio flushes inherited from the test process.
        _exit(setgid(kNobody) == 0 && setuid(kNobody) == 0 && fn() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which differs from both of fn's results, so a caller
    // expecting 0 fails.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test works from the temporary root, because the vendor path has no leading slash and so
// follows the working directory. TearDown runs before the members are destroyed, so the process
// has left the root by the time mRoot goes.
class TheMnlConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // With a null buffer getcwd allocates the text itself; the fixture owns it until TearDown
        // frees it.
        mOldDirectory = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(mRoot.path().c_str()), 0);  // the vendor copy is relative to the working directory
    }
    void TearDown() override {
        EXPECT_EQ(chdir(mOldDirectory), 0);
        free(mOldDirectory);
    }
    // The data path starts with a slash and the vendor path does not, so only vendorCopy adds one.
    std::string dataCopy() const { return mRoot.path() + config_files::kDataMnlConfig; }
    std::string vendorCopy() const { return mRoot.path() + "/" + config_files::kVendorMnlConfig; }

    ScopedRoot mRoot;
    LogCapture mLog;
    char* mOldDirectory = nullptr;
};

TEST_F(TheMnlConfigFile, ReadsTheCopyTheFirstSelectorElementPicks) {
    writeFile(vendorCopy(), "vendor");
    writeFile(dataCopy(), "data");
    // Only the first element counts: {5, 1} reads the data copy although 1 follows, and {1, 0}
    // reads the vendor copy. An empty selector reads neither, although both files exist.
    const std::pair<std::vector<int32_t>, std::string> cases[] = {
        {{1}, "vendor"}, {{0}, "data"}, {{2}, "data"}, {{-1}, "data"}, {{5, 1}, "data"}, {{1, 0}, "vendor"}, {{}, ""},
    };
    for (const auto& [selector, expected] : cases) {
        EXPECT_EQ(textOf(config_files::readMnlConfig(selector)), expected) << ::testing::PrintToString(selector);
    }
}

TEST_F(TheMnlConfigFile, LogsOnlyItsEntryForAnEmptySelector) {
    EXPECT_TRUE(config_files::readMnlConfig({}).empty());
    // The entry line standing alone shows that no open was tried: neither copy exists here, so an
    // attempt would have added the open error line.
    EXPECT_THAT(mLog.lines(kTag), ElementsAre(LogLine{ANDROID_LOG_ERROR, kTag, "enter readMnlConfigFile"}));
}

TEST_F(TheMnlConfigFile, LogsEachStepOfARead) {
    writeFile(dataCopy(), "<a/>");
    EXPECT_EQ(textOf(config_files::readMnlConfig({0})), "<a/>");
    EXPECT_THAT(mLog.messages(kTag), ElementsAre("enter readMnlConfigFile", "ifs open success", "MNL config file length: 4",
                                                 "MNL config file content: <a/>"));
    // The steps of a successful read are logged at error priority too, and this pins it.
    for (const LogLine& line : mLog.lines(kTag)) EXPECT_EQ(line.priority, ANDROID_LOG_ERROR);
}

TEST_F(TheMnlConfigFile, ReadsAnEmptyFileAsAnEmptyVector) {
    writeFile(dataCopy(), "");
    EXPECT_TRUE(config_files::readMnlConfig({0}).empty());
    // A superset match leaves open whether a content line follows for an empty file.
    EXPECT_THAT(mLog.messages(kTag), ::testing::IsSupersetOf({"ifs open success", "MNL config file length: 0"}));
}

TEST_F(TheMnlConfigFile, ReportsAMissingFile) {
    EXPECT_TRUE(config_files::readMnlConfig({1}).empty());
    EXPECT_THAT(mLog.messages(kTag), ElementsAre("enter readMnlConfigFile", "MNL config file open error"));
}

TEST_F(TheMnlConfigFile, KeepsEveryByteBothWays) {
    Bytes content;
    for (int i = 0; i < 256; ++i) content.push_back(static_cast<uint8_t>(i));
    // The tail puts NULs next to each other and ends on a high byte, for 260 bytes in all. Code
    // that treated the content as text would stop at the very first byte, which is 0.
    content.insert(content.end(), {0, 0, 0xff, 0x80});
    writeFile(dataCopy(), "old");
    ASSERT_TRUE(config_files::writeMnlConfig(content.data(), content.size()));
    EXPECT_EQ(config_files::readMnlConfig({0}), content);
    // The file is also read without readMnlConfig, so a change made by the write and undone by the
    // read would still show.
    EXPECT_EQ(bytesOf(readFile(dataCopy())), content);
}

TEST_F(TheMnlConfigFile, WritesAnEmptyFileAndKeepsThePermissionBits) {
    writeFile(dataCopy(), "old");
    ASSERT_EQ(chmod(dataCopy().c_str(), 0640), 0);
    // A null pointer is accepted together with size 0; the result is an empty file, not a refused
    // write.
    ASSERT_TRUE(config_files::writeMnlConfig(nullptr, 0));
    EXPECT_EQ(readFile(dataCopy()), "");
    struct stat status {};
    ASSERT_EQ(stat(dataCopy().c_str(), &status), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits. A file that
    // takes the old one's place has to be given these bits, since it does not inherit them.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(TheMnlConfigFile, RefusesAWriteWhenTheDirectoryIsMissing) {
    const Bytes content = bytesOf("x");
    EXPECT_FALSE(config_files::writeMnlConfig(content.data(), content.size()));
    EXPECT_THAT(mLog.lines(kTag), ElementsAre(LogLine{ANDROID_LOG_ERROR, kTag, "MNL config file open error"}));
    // The refused write must not have created any part of the missing path either.
    EXPECT_EQ(access((mRoot.path() + "/data").c_str(), F_OK), -1);
}

TEST_F(TheMnlConfigFile, RefusesAFifoAtThePathWithoutWaitingForAReader) {
    // Writing a plain file first puts the parent directories in place, which mkfifo would not
    // create; the file then makes way for the FIFO.
    writeFile(dataCopy(), "");
    ASSERT_EQ(unlink(dataCopy().c_str()), 0);
    ASSERT_EQ(mkfifo(dataCopy().c_str(), 0600), 0);
    const Bytes content = bytesOf("new");
    EXPECT_FALSE(config_files::writeMnlConfig(content.data(), content.size()));
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_ERROR, kTag, "MNL config file open error"}));
    struct stat status {};
    // lstat looks at the entry itself, so a link put in the FIFO's place would not pass for it.
    ASSERT_EQ(lstat(dataCopy().c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "what lies at the path is left as it was";
}

// Reads selector's copy on a helper thread; false when it did not answer
// within the deadline (the helper is then released by a writer opening the
// FIFO at path, so the test ends either way).
bool readsPromptly(const std::vector<int32_t>& selector, const std::string& fifo, Bytes* content) {
    std::atomic<bool> done{false};
    std::thread reader([&]() {
        *content = config_files::readMnlConfig(selector);
        // Set after the result is stored. The caller looks at content only after the join below,
        // so the two threads do not touch it at once.
        done = true;
    });
    const bool prompt = waitUntil([&]() { return done.load(); }, std::chrono::milliseconds(2000));
    if (!prompt) {
        while (!done) {
            // A non-blocking open for writing fails while the FIFO has no reader, so it succeeds
            // only when the helper has reached its own open. Closing at once then gives the helper
            // end of file. The loop repeats because the helper may not be there yet, or may open
            // again.
            const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) close(writer);
            waitUntil([&]() { return done.load(); }, std::chrono::milliseconds(100));
        }
    }
    // The helper refers to this function's locals and to the caller's content, so it has to end
    // before the function returns, late or not.
    reader.join();
    return prompt;
}

TEST_F(TheMnlConfigFile, RefusesToReadAnythingButARegularFileWithoutWaiting) {
    const std::pair<std::vector<int32_t>, std::string> copies[] = {{{0}, dataCopy()}, {{1}, vendorCopy()}};
    for (const auto& [selector, path] : copies) {
        SCOPED_TRACE(path);
        // create_directories returns false when the directory already exists, so the second test
        // accepts that case.
        ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::path(path).parent_path()) ||
                    std::filesystem::is_directory(std::filesystem::path(path).parent_path()));
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        mLog.clear();
        // Starting with one byte makes an empty result prove that the read's answer was stored.
        Bytes content{0x01};
        EXPECT_TRUE(readsPromptly(selector, path, &content)) << "a FIFO with no writer held the read";
        EXPECT_TRUE(content.empty());
        EXPECT_THAT(mLog.messages(kTag), ElementsAre("enter readMnlConfigFile", "MNL config file open error"));
        ASSERT_EQ(unlink(path.c_str()), 0);

        // A directory is a case of its own: unlike the FIFO it does not make a read-only open
        // wait, and on Linux that open succeeds. The refusal therefore has to come from the kind
        // of file.
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        mLog.clear();
        EXPECT_TRUE(config_files::readMnlConfig(selector).empty());
        EXPECT_THAT(mLog.messages(kTag), ElementsAre("enter readMnlConfigFile", "MNL config file open error"));
        ASSERT_EQ(rmdir(path.c_str()), 0);
    }
}

TEST_F(TheMnlConfigFile, ReadsTheVendorCopyInsideTheRootWhereverTheServiceWorks) {
    writeFile(vendorCopy(), "inside the root");
    TempDir outside;
    // A decoy at the same relative path below a directory outside the root. With that directory as
    // the working directory, a plain relative open would find this text.
    writeFile(outside.path() + "/" + config_files::kVendorMnlConfig, "the host's own");
    ASSERT_EQ(chdir(outside.path().c_str()), 0);
    EXPECT_EQ(textOf(config_files::readMnlConfig({1})), "inside the root");
    // From here the relative path means vendor/vendor/etc/MNL_Config.xml below the root. Nothing
    // is there until the write further down, so the first read is empty and the second finds the
    // new file.
    ASSERT_EQ(chdir((mRoot.path() + "/vendor").c_str()), 0);
    EXPECT_TRUE(config_files::readMnlConfig({1}).empty()) << "a relative path is taken from the working directory";
    writeFile(mRoot.path() + "/vendor/" + config_files::kVendorMnlConfig, "below vendor");
    EXPECT_EQ(textOf(config_files::readMnlConfig({1})), "below vendor");
}

TEST_F(TheMnlConfigFile, FlushesTheNewFileToDiskBeforeItReplacesTheOld) {
    writeFile(dataCopy(), "old");
    const Bytes content = bytesOf("new content");
    sync_recorder::start();
    ASSERT_TRUE(config_files::writeMnlConfig(content.data(), content.size()));
    const std::vector<std::string> calls = sync_recorder::stop();
    // Looks for the rename of a temporary onto the configuration file. 15 is the length of "
    // MNL_Config.xml" with its leading space, and the size test keeps the subtraction from
    // wrapping below zero on shorter calls.
    const auto rename = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
        return call.rfind("rename MNL_Config.xml.new.", 0) == 0 && call.size() > 15 &&
               call.compare(call.size() - 15, 15, " MNL_Config.xml") == 0;
    });
    ASSERT_NE(rename, calls.end()) << ::testing::PrintToString(calls);
    // Cuts the seven characters of "rename " from the front and the 15 of the target from the end,
    // which leaves the temporary's name.
    const std::string temporary = rename->substr(strlen("rename "), rename->size() - strlen("rename ") - 15);
    const std::string flushed = "fsync " + mRoot.path() + "/data/vendor/gps/" + temporary;
    // The search ends at the rename, so an fsync recorded after it counts as missing. Flushing
    // first matters because a crash after the rename could otherwise leave the new name on a file
    // whose data never reached the disk.
    EXPECT_NE(std::find(calls.begin(), rename, flushed), rename) << "no " << flushed << " before the rename in "
                                                                 << ::testing::PrintToString(calls);
    EXPECT_EQ(readFile(dataCopy()), "new content");
}

TEST_F(TheMnlConfigFile, LeavesTheOldFileWholeWhenAWriteFailsMidway) {
    writeFile(dataCopy(), "the old content");
    bool written = true;
    {
        // The limit is far below the 4096 bytes written, so the write breaks off partway. The
        // inner block ends the limit's life before the checks run.
        const FileSizeLimit limit(8);
        ASSERT_TRUE(limit.set());
        const Bytes content(4096, 'n');
        written = config_files::writeMnlConfig(content.data(), content.size());
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(readFile(dataCopy()), "the old content");
    DIR* directory = opendir((mRoot.path() + "/data/vendor/gps").c_str());
    std::vector<std::string> names;
    while (const dirent* entry = readdir(directory)) names.push_back(entry->d_name);
    closedir(directory);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre(".", "..", "MNL_Config.xml")) << "the temporary file is removed";
}

TEST_F(TheMnlConfigFile, RefusesAReadOnlyFileEvenWhereItCouldRenameOverIt) {
    constexpr uid_t kNobody = 65534;
    const std::string directory = mRoot.path() + "/data/vendor/gps";
    // Whether the writer may change the directory, so that a rename over the file would work.
    for (const bool writableDirectory : {false, true}) {
        mLog.clear();
        std::filesystem::remove_all(directory);
        writeFile(dataCopy(), "old");
        // As root, the child will run as kNobody, so the directory and file are handed to that
        // user. Otherwise the test's own user already owns both.
        if (writableDirectory && getuid() == 0) {
            ASSERT_EQ(chown(directory.c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(chown(dataCopy().c_str(), kNobody, kNobody), 0);
        }
        ASSERT_EQ(chmod(dataCopy().c_str(), 0444), 0);
        // Renaming over a file needs write permission on the directory, not on the file. With 0755
        // the owner could therefore replace the 0444 file, and with 0555 it could not; both must
        // be refused alike.
        ASSERT_EQ(chmod(directory.c_str(), writableDirectory ? 0755 : 0555), 0);
        // The child needs search permission on the temporary root to reach the file by its path.
        ASSERT_EQ(chmod((mRoot.path()).c_str(), 0755), 0);
        struct stat before {};
        ASSERT_EQ(stat(dataCopy().c_str(), &before), 0);
        // The log is compared inside the function because a forked child captures into its own
        // copy of mLog; only the exit status comes back.
        EXPECT_EQ(runUnprivileged([this]() {
                      const Bytes content = bytesOf("new");
                      return !config_files::writeMnlConfig(content.data(), content.size()) &&
                             mLog.lines(kTag) == std::vector<LogLine>{{ANDROID_LOG_ERROR, kTag, "MNL config file open error"}};
                  }),
                  0)
            << "writable directory: " << writableDirectory;
        EXPECT_EQ(readFile(dataCopy()), "old") << writableDirectory;
        struct stat after {};
        ASSERT_EQ(stat(dataCopy().c_str(), &after), 0);
        // A replacement by rename would give the path another inode, even if content and mode were
        // the same.
        EXPECT_EQ(after.st_ino, before.st_ino) << writableDirectory;
        EXPECT_EQ(after.st_mode, before.st_mode) << writableDirectory;
        EXPECT_THAT(namesIn(directory), ElementsAre("MNL_Config.xml")) << writableDirectory;
        // Gives the owner write permission again, without which a user other than root could not
        // remove the directory's entries in the next round.
        ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
    }
}

TEST_F(TheMnlConfigFile, WritesAFileItMayWriteInADirectoryItMayNotList) {
    constexpr uid_t kNobody = 65534;
    const std::string directory = mRoot.path() + "/data/vendor/gps";
    // The writer's rights on the directory: never to read it, so its entries cannot be listed.
    for (const mode_t mode : {mode_t{0111}, mode_t{0311}}) {
        std::filesystem::remove_all(directory);
        writeFile(dataCopy(), "old");
        if (getuid() == 0) {
            ASSERT_EQ(chown(directory.c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(chown(dataCopy().c_str(), kNobody, kNobody), 0);
        }
        ASSERT_EQ(chmod(dataCopy().c_str(), 0644), 0);
        // With 0111 the owner can only pass through the directory, so no new name can be made and
        // the write can succeed only by changing the existing file. With 0311 a new file and a
        // rename are possible, but a listing is not. Both must succeed without a log line.
        ASSERT_EQ(chmod(directory.c_str(), mode), 0);
        ASSERT_EQ(chmod((mRoot.path()).c_str(), 0755), 0);
        EXPECT_EQ(runUnprivileged([this]() {
                      const Bytes content = bytesOf("new");
                      return config_files::writeMnlConfig(content.data(), content.size()) && mLog.lines(kTag).empty();
                  }),
                  0)
            << std::oct << mode;
        // Makes the directory readable again, so that namesIn can list it when the test does not
        // run as root.
        ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
        EXPECT_EQ(readFile(dataCopy()), "new") << std::oct << mode;
        EXPECT_THAT(namesIn(directory), ElementsAre("MNL_Config.xml")) << std::oct << mode;
    }
}

TEST_F(TheMnlConfigFile, RemovesTheTemporaryOfAWriterKilledBeforeItsRename) {
    writeFile(dataCopy(), "the old content");
    const std::string directory = mRoot.path() + "/data/vendor/gps";
    const pid_t writer = fork();
    if (writer == 0) {
        // Past the file size limit the kernel kills the writer mid-write
        // (SIGXFSZ), between the temporary's open and its rename.
        const rlimit noCore{0, 0};
        // Death by SIGXFSZ dumps core by default, so the core size is set to zero to leave no core
        // file behind.
        setrlimit(RLIMIT_CORE, &noCore);
        // 4096 bytes are allowed and 1 MiB is written, so the limit is struck after the temporary
        // has been opened and partly filled.
        const rlimit small{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &small);
        // An ignored signal stays ignored across fork, and the write would then fail with an error
        // instead of killing the process.
        signal(SIGXFSZ, SIG_DFL);
        const Bytes big(1u << 20, 'b');
        config_files::writeMnlConfig(big.data(), big.size());
        // Reached only by a writer that survived; its normal exit fails the WIFSIGNALED check in
        // the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not killed";
    EXPECT_EQ(readFile(dataCopy()), "the old content");
    // Confirms the starting point, the configuration file plus one temporary. Without a leftover
    // the final check would pass with nothing removed.
    ASSERT_EQ(namesIn(directory).size(), 2u) << "the killed writer left its temporary";

    const Bytes content = bytesOf("next");
    ASSERT_TRUE(config_files::writeMnlConfig(content.data(), content.size()));
    EXPECT_EQ(readFile(dataCopy()), "next");
    EXPECT_THAT(namesIn(directory), ElementsAre("MNL_Config.xml"));
}

TEST_F(TheMnlConfigFile, RemovesATemporaryLeftBeforeARebootWhateverNumberItCarries) {
    writeFile(dataCopy(), "the old content");
    const std::string directory = mRoot.path() + "/data/vendor/gps";
    // After a reboot the number in a left temporary's name may be a live
    // process's, this one's included.
    writeFile(directory + "/MNL_Config.xml.new." + std::to_string(getpid()) + ".0", "half");
    // Process 1 is alive on any running system, so a writer that spared temporaries bearing a live
    // process's number would leave this one behind.
    writeFile(directory + "/MNL_Config.xml.new.1.0", "half");
    const Bytes content = bytesOf("next");
    ASSERT_TRUE(config_files::writeMnlConfig(content.data(), content.size()));
    EXPECT_EQ(readFile(dataCopy()), "next");
    EXPECT_THAT(namesIn(directory), ElementsAre("MNL_Config.xml"));
}

// A second writer in another process, forked before the test's own write so
// that it shares none of this process's state: each byte on go asks it for one
// write, and it answers on done with the write's result.
class SecondWriter {
  public:
    SecondWriter() {
        EXPECT_EQ(pipe(mGo), 0);
        EXPECT_EQ(pipe(mDone), 0);
        mPid = fork();
        if (mPid == 0) {
            // The child must drop its copy of the write end. While it held one, its read on mGo
            // would never see end of file, and the destructor would wait for it forever.
            close(mGo[1]);
            close(mDone[0]);
            char request = 0;
            // Stops at end of file, once the parent has closed its end of mGo, or on a read error.
            while (read(mGo[0], &request, 1) == 1) {
                const Bytes content = bytesOf("the second writer's content");
                const char written = config_files::writeMnlConfig(content.data(), content.size()) ? 1 : 0;
                if (::write(mDone[1], &written, 1) != 1) break;
            }
            _exit(0);
        }
        // With the parent's copy of the answering end closed, a child that dies makes the parent's
        // read return 0, so write() gives false instead of hanging.
        close(mGo[0]);
        close(mDone[1]);
    }
    ~SecondWriter() {
        // Closing the request pipe ends the child's loop, so it has to come before the waitpid.
        close(mGo[1]);
        close(mDone[0]);
        waitpid(mPid, nullptr, 0);
    }
    // One whole write of the second writer; its result.
    bool write() {
        char written = 0;
        // The leading :: is needed because the member function hides the system call of the same
        // name. A failed request, a lost answer and a failed write all give false.
        return ::write(mGo[1], "w", 1) == 1 && read(mDone[0], &written, 1) == 1 && written == 1;
    }

  private:
    int mGo[2] = {-1, -1};
    int mDone[2] = {-1, -1};
    pid_t mPid = -1;
};

// Set for the hook to use. It points to a local of the test, so the hook has to be cleared before
// that object goes out of scope.
SecondWriter* gSecondWriter = nullptr;
// One result for each temporary the first writer creates, so its length also tells how many there
// were.
std::vector<bool> gSecondWrites;
ino_t gSecondWritersFile = 0;

TEST_F(TheMnlConfigFile, KeepsItsTemporaryWhileAnotherProcessWritesBetweenItsCreationAndItsLock) {
    writeFile(dataCopy(), "the old content");
    struct stat before {};
    ASSERT_EQ(stat(dataCopy().c_str(), &before), 0);
    // Forked before the hook is installed, so the child's own writes do not call it; otherwise the
    // hook would run there as well and ask for yet another write.
    SecondWriter second;
    gSecondWriter = &second;
    gSecondWrites.clear();
    config_files::setTemporaryCreatedHook([](const char*) {
        // Runs a whole write of the other process while the first writer's temporary exists but is
        // not yet renamed. The other writer clears leftover temporaries and has to leave this one
        // alone.
        gSecondWrites.push_back(gSecondWriter->write());
        struct stat status {};
        // The hook captures nothing and cannot ask the fixture for the root, so it puts "." before
        // the path and relies on the working directory being the root. The inode is 0 when the
        // file is missing.
        gSecondWritersFile = stat(("." + std::string(config_files::kDataMnlConfig)).c_str(), &status) == 0 ? status.st_ino : 0;
    });
    const Bytes content = bytesOf("the first writer's content");
    const bool written = config_files::writeMnlConfig(content.data(), content.size());
    config_files::setTemporaryCreatedHook(nullptr);

    EXPECT_TRUE(written);
    EXPECT_THAT(gSecondWrites, ElementsAre(true)) << "one temporary, never taken; the second write succeeded";
    EXPECT_EQ(readFile(dataCopy()), "the first writer's content");
    struct stat after {};
    // The final file must differ both from the one at the start and from the one the second writer
    // put in place; a matching inode would mean that it was overwritten rather than replaced.
    ASSERT_EQ(stat(dataCopy().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, never written in place";
    EXPECT_NE(after.st_ino, gSecondWritersFile) << "replaced by rename, never written in place";
    EXPECT_THAT(namesIn(mRoot.path() + "/data/vendor/gps"), ElementsAre("MNL_Config.xml"));
}

std::string gLastTemporary;

TEST_F(TheMnlConfigFile, FailsRatherThanWritingInPlaceWhenEveryTemporaryNameIsBusy) {
    writeFile(dataCopy(), "the old content");
    // The next names this process's writer will try, each held by a live writer.
    config_files::setTemporaryCreatedHook([](const char* temporary) { gLastTemporary = temporary; });
    const Bytes first = bytesOf("first");
    ASSERT_TRUE(config_files::writeMnlConfig(first.data(), first.size()));
    config_files::setTemporaryCreatedHook(nullptr);
    // The name ends in a dot and a counter. If the last write used 4, the loop below occupies 5 to
    // 12, the next eight names.
    const size_t dot = gLastTemporary.rfind('.');
    const unsigned last = static_cast<unsigned>(std::stoul(gLastTemporary.substr(dot + 1)));
    // Each entry keeps its file open, and with it the lock, until the test ends; closing one would
    // release its lock.
    std::vector<std::unique_ptr<FILE, int (*)(FILE*)>> held;
    for (unsigned next = last + 1; next <= last + 8; ++next) {
        const std::string name = gLastTemporary.substr(0, dot + 1) + std::to_string(next);
        held.emplace_back(fopen(name.c_str(), "w"), fclose);
        ASSERT_NE(held.back(), nullptr);
        // A flock lock belongs to the open file, not to the process. A writer in this same process
        // that opens the name again is therefore refused the lock, just as another process would
        // be.
        ASSERT_EQ(flock(fileno(held.back().get()), LOCK_EX), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(dataCopy().c_str(), &before), 0);
    mLog.clear();
    const Bytes content = bytesOf("second");
    EXPECT_FALSE(config_files::writeMnlConfig(content.data(), content.size()));
    EXPECT_THAT(mLog.lines(kTag), ElementsAre(LogLine{ANDROID_LOG_ERROR, kTag, "MNL config file open error"}));
    EXPECT_EQ(readFile(dataCopy()), "first") << "never written in place";
    struct stat after {};
    ASSERT_EQ(stat(dataCopy().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // The configuration file and the eight held names, nine in all: the failed write may remove
    // none of them.
    EXPECT_EQ(namesIn(mRoot.path() + "/data/vendor/gps").size(), 1 + held.size()) << "the live writers' temporaries stay";
}

// What a concurrent writer makes: its number, the length, then a run of one
// byte, so a reader can tell a whole file from a torn or mixed one.
Bytes selfDescribing(uint8_t writer, size_t size) {
    // The size must be at least 3 for the header and at most 65535 to fit its two length bytes.
    // Writer 2 with 709 bytes gives 2, then 2 and 197 (2 * 256 + 197), then a run of 'c'.
    Bytes content(size, static_cast<uint8_t>('a' + writer));
    content[0] = writer;
    content[1] = static_cast<uint8_t>(size >> 8);
    content[2] = static_cast<uint8_t>(size);
    return content;
}

bool isWhole(const Bytes& content) {
    // An empty or cut-off read fails here, because the stored length no longer matches the size.
    // Four bytes is the least that holds a header and one byte of the run.
    if (content.size() < 4 || ((content[1] << 8) | content[2]) != static_cast<int>(content.size())) return false;
    // The first byte tells which letter must fill the rest, so a file mixed from two writers fails
    // even when its length is right.
    return std::all_of(content.begin() + 3, content.end(), [&](uint8_t b) { return b == 'a' + content[0]; });
}

// Replaced by rename (a plain file), or written through a symlink in place.
struct ConcurrencyCase {
    const char* name;
    bool throughSymlink;
};

TEST_F(TheMnlConfigFile, IsReadWholeWhileWritersOfThisProcessReplaceIt) {
    constexpr int kWriters = 4;
    constexpr int kReaders = 2;
    constexpr int kWritesEach = 15;
    for (const ConcurrencyCase& c : {ConcurrencyCase{"plain file", false}, ConcurrencyCase{"symlink", true}}) {
        const std::string directory = mRoot.path() + "/data/vendor/gps";
        std::filesystem::remove_all(directory);
        // Carries the number 4, which none of the threads 0 to 3 uses, so the readers find a whole
        // file even before the first write.
        const Bytes first = selfDescribing(kWriters, 300);
        writeFile(c.throughSymlink ? dataCopy() + ".real" : dataCopy(), textOf(first));
        if (c.throughSymlink) {
            // The target is a bare name, which resolves within the link's own directory.
            ASSERT_EQ(symlink("MNL_Config.xml.real", dataCopy().c_str()), 0);
        }
        std::atomic<int> writersLeft{kWriters};
        std::atomic<int> failedWrites{0};
        std::atomic<int> tornReads{0};
        std::atomic<int> reads{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < kWriters; ++w) {
            threads.emplace_back([&, w]() {
                for (int i = 0; i < kWritesEach; ++i) {
                    // Each write has its own length: writer 0 makes 100 to 114 bytes and writer 3
                    // makes 1000 to 1014. Long and short files follow each other, so a leftover
                    // tail of a longer one would show.
                    const Bytes content = selfDescribing(static_cast<uint8_t>(w), 100 + static_cast<size_t>(w * 300 + i));
                    if (!config_files::writeMnlConfig(content.data(), content.size())) ++failedWrites;
                }
                // Counted down after a writer's last write, so the readers keep reading until all
                // four are done.
                --writersLeft;
            });
        }
        for (int r = 0; r < kReaders; ++r) {
            threads.emplace_back([&]() {
                while (writersLeft > 0) {
                    if (!isWhole(config_files::readMnlConfig({0}))) ++tornReads;
                    ++reads;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(failedWrites, 0) << c.name;
        EXPECT_EQ(tornReads, 0) << c.name << ", of " << reads << " reads";
        EXPECT_TRUE(isWhole(config_files::readMnlConfig({0}))) << c.name;
        // Through the symlink two names remain, the link and its target; for the plain file there
        // is one.
        EXPECT_EQ(namesIn(directory).size(), c.throughSymlink ? 2u : 1u) << c.name << ": no temporary left";
    }
}

// ---- The modem configuration listing ----

class AListing : public ::testing::Test {
  protected:
    std::string dir(const std::string& relative) const { return mRoot.path() + relative; }

    // Lists the device path root as a client would see it.
    std::string list(const char* root) const {
        // Zeroed because searchdir appends after the text it finds in the buffer, which must
        // therefore be terminated.
        char buffer[ModuleMcfGetFileList::kListSize] = {};
        ModuleMcfGetFileList::searchdir(root, buffer);
        return buffer;
    }

    // The entry names of a directory in the order readdir returns them.
    std::vector<std::pair<std::string, unsigned char>> entries(const std::string& path) const {
        std::vector<std::pair<std::string, unsigned char>> out;
        DIR* directory = opendir(path.c_str());
        while (const dirent* entry = readdir(directory)) out.emplace_back(entry->d_name, entry->d_type);
        closedir(directory);
        return out;
    }

    ScopedRoot mRoot;
    LogCapture mLog;
};

TEST_F(AListing, FollowsTheDirectoryOrderWithTheEntryGrammar) {
    const std::string cfg = dir("/data/cfg");
    ASSERT_TRUE(std::filesystem::create_directories(cfg + "/op01"));
    // A directory whose name starts with a dot is logged as read but gets no entry.
    std::filesystem::create_directories(cfg + "/.cache");
    writeFile(cfg + "/a.mcfota", std::string(2048, 'a'));
    writeFile(cfg + "/readme.txt", std::string(75, 'r'));
    writeFile(cfg + "/x.bin", std::string(512, 'x'));
    // The ending is compared without a dot, so "cabin" counts as a "bin" file.
    writeFile(cfg + "/cabin", std::string(10, 'c'));
    writeFile(cfg + "/y.mcfopota", std::string(300, 'y'));
    // readdir reports a link as neither a directory nor a regular file where the file system gives
    // types, so it gets no entry despite its ending.
    ASSERT_EQ(symlink("x.bin", (cfg + "/l.bin").c_str()), 0);
    const std::map<std::string, std::string> pieces = {
        {"op01", "op01:-2;"}, {"a.mcfota", "/data/cfg/a.mcfota:2048;"}, {"x.bin", "/data/cfg/x.bin:512;"},
        {"cabin", "/data/cfg/cabin:10;"}, {"y.mcfopota", "/data/cfg/y.mcfopota:300;"}};
    std::string expected;
    // The listing is not sorted, so the expected text is put together in the order readdir gives
    // for the same directory.
    for (const auto& [name, type] : entries(cfg)) {
        if (pieces.count(name)) expected += pieces.at(name);
    }
    EXPECT_EQ(list("/data/cfg"), expected);
    // Comparing lengths ignores the order and proves that all five pieces went into expected;
    // otherwise one missing from both texts would go unnoticed.
    EXPECT_EQ(expected.size(), std::string("op01:-2;/data/cfg/a.mcfota:2048;/data/cfg/x.bin:512;/data/cfg/cabin:10;"
                                           "/data/cfg/y.mcfopota:300;").size());
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_INFO, kListTag, "[McfConfig->searchdir] pass file: /data/cfg/readme.txt"}));
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_INFO, kListTag, "[McfConfig->searchdir] read dir: /data/cfg/.cache"}));
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_INFO, kListTag, "[McfConfig->file_size] get file size : 512 from /data/cfg/x.bin"}));
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_INFO, kListTag, "[McfConfig->searchdir] read:" + expected}));
}

TEST_F(AListing, KeepsATrailingSlashOfThePath) {
    writeFile(dir("/data/cfg/x.bin"), std::string(512, 'x'));
    std::filesystem::create_directories(dir("/data/cfg/sub"));
    const std::string text = list("/data/cfg/");
    // buildPath puts its own slash after the root whatever the root ends in, hence the double
    // slash. A sub-directory's entry holds only its name, so it is unaffected.
    EXPECT_THAT(text, HasSubstr("/data/cfg//x.bin:512;"));
    EXPECT_THAT(text, HasSubstr("sub:-2;"));
}

TEST_F(AListing, ListsOnlyTheAcceptedEndingsCaseSensitively) {
    // "bin" and "mcfota" are endings in full and still match, and the dot rule for directories
    // does not apply to the file ".x.bin". "fota" and "bi" are only parts of an ending, and
    // "X.BIN" differs in case.
    for (const char* name : {"bin", "cabin", ".x.bin", "data.mcfopota", "mcfota", "X.BIN", "a.mcf", "fota", "bi"}) {
        writeFile(dir("/d/") + name, "1");
    }
    std::filesystem::create_directories(dir("/d/a.b"));
    std::filesystem::create_directories(dir("/d/.a"));
    const std::string text = list("/d");
    for (const char* listed : {"/d/bin:1;", "/d/cabin:1;", "/d/.x.bin:1;", "/d/data.mcfopota:1;", "/d/mcfota:1;", "a.b:-2;"}) {
        EXPECT_THAT(text, HasSubstr(listed));
    }
    for (const char* passed : {"X.BIN", "a.mcf", "fota", "bi"}) {
        // The root before the name and the colon after it make the match exact; "fota" alone would
        // be found within "mcfota".
        EXPECT_THAT(text, ::testing::Not(HasSubstr(std::string("/d/") + passed + ":")));
        EXPECT_TRUE(mLog.contains({ANDROID_LOG_INFO, kListTag, std::string("[McfConfig->searchdir] pass file: /d/") + passed}));
    }
    EXPECT_THAT(text, ::testing::Not(HasSubstr(".a:")));
}

TEST_F(AListing, LeavesOutANameThatHoldsTheListSeparatorsWithOneErrorLine) {
    // Listed as it stands, this single file would read as three entries: real.bin with size 999,
    // injected.mcfota with 12345 and a.bin with its true size.
    const std::string forgedFile = "real.bin:999;injected.mcfota:12345;a.bin";
    const std::string forgedDirectory = "op01:-2;x";
    writeFile(dir("/d/real.bin"), "12");
    writeFile(dir("/d/") + forgedFile, "1234");
    writeFile(dir("/d/semi;colon.bin"), "1");
    ASSERT_TRUE(std::filesystem::create_directories(dir("/d/op02")));
    ASSERT_TRUE(std::filesystem::create_directories(dir("/d/") + forgedDirectory));
    std::string expected;
    for (const auto& [name, type] : entries(dir("/d"))) {
        if (name == "real.bin") expected += "/d/real.bin:2;";
        if (name == "op02") expected += "op02:-2;";
    }
    EXPECT_EQ(list("/d"), expected);
    std::vector<std::string> refusals;
    for (const LogLine& line : mLog.lines(kListTag)) {
        const bool forged = line.message.find(forgedFile) != std::string::npos ||
                            line.message.find(forgedDirectory) != std::string::npos ||
                            line.message.find("semi;colon") != std::string::npos;
        if (!forged) continue;
        // A refused name may appear at error priority only, so it must be missing from the closing
        // "read:" line too, which is logged at info priority.
        EXPECT_EQ(line.priority, ANDROID_LOG_ERROR) << line.message;
        refusals.push_back(line.message);
    }
    const std::string prefix = "[McfConfig->searchdir] name holds a list separator, left out: /d/";
    EXPECT_THAT(refusals, ::testing::UnorderedElementsAre(prefix + forgedFile, prefix + forgedDirectory, prefix + "semi;colon.bin"));
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_INFO, kListTag, "[McfConfig->searchdir] read file: /d/real.bin"}));
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_INFO, kListTag, "[McfConfig->searchdir] read dir: /d/op02"}));
    EXPECT_TRUE(mLog.contains({ANDROID_LOG_INFO, kListTag, "[McfConfig->searchdir] read:" + expected}));
}

// Names the list would skip anyway keep the lines they always had: only a
// name that would reach the list is refused for its separators.
TEST_F(AListing, LogsSkippedNamesWithSeparatorsAsBefore) {
    // Both names hold a separator, but the ending ".txt" and the leading dot already keep them off
    // the list, so neither brings an error line.
    writeFile(dir("/d/notes;v2.txt"), "1");
    ASSERT_TRUE(std::filesystem::create_directories(dir("/d/.cache:old")));
    EXPECT_EQ(list("/d"), "");
    EXPECT_THAT(mLog.lines(kListTag),
                ::testing::IsSupersetOf({LogLine{ANDROID_LOG_INFO, kListTag, "[McfConfig->searchdir] pass file: /d/notes;v2.txt"},
                                         LogLine{ANDROID_LOG_INFO, kListTag, "[McfConfig->searchdir] read dir: /d/.cache:old"}}));
    for (const LogLine& line : mLog.lines(kListTag)) EXPECT_NE(line.priority, ANDROID_LOG_ERROR) << line.message;
}

TEST_F(AListing, GivesMinusOneForAFileThatCannotBeOpened) {
    writeFile(dir("/d/locked.bin"), "12345");
    // The directory still shows the name and type, so the file is listed; only opening it to
    // measure it fails, which makes the size -1.
    ASSERT_EQ(chmod(dir("/d/locked.bin").c_str(), 0), 0);
    ASSERT_EQ(chmod(mRoot.path().c_str(), 0755), 0);
    EXPECT_EQ(runUnprivileged([this]() { return list("/d") == "/d/locked.bin:-1;"; }), 0);
}

TEST_F(AListing, ReportsADirectoryItCannotOpenAndGivesAnEmptyText) {
    EXPECT_EQ(list("/nowhere"), "");
    EXPECT_THAT(mLog.messages(kListTag), ElementsAre("[McfConfig->searchdir] root dir /nowhere", "[McfConfig] read null from /nowhere",
                                                     "[McfConfig->searchdir] read:"));
}

TEST_F(AListing, CutsTheTextAtExactly10239Characters) {
    std::string unbounded;
    for (int i = 0; i < 120; ++i) {
        // The four-digit number keeps the names equally long. An entry takes 5 characters for
        // "/big/", 98 for the name and 3 for ":2;", so 120 entries make 12720 characters.
        const std::string name = std::string(90, 'f') + std::to_string(1000 + i) + ".bin";
        writeFile(dir("/big/") + name, "12");
    }
    for (const auto& [name, type] : entries(dir("/big"))) {
        if (type == DT_REG) unbounded += "/big/" + name + ":2;";
    }
    ASSERT_GT(unbounded.size(), 10239u);
    const std::string text = list("/big");
    EXPECT_EQ(text.size(), 10239u);
    // 96 whole entries take 10176 characters, leaving 63 for the start of the next path. The
    // listing stops at that cut piece, so nothing shorter is added behind it.
    EXPECT_EQ(text, unbounded.substr(0, 10239));
}

// A relative root of exactly length characters that names directory: "d/././.", with
// a trailing "/" to make an even length.
std::string paddedRoot(const std::string& directory, size_t length) {
    std::string root = directory;
    while (root.size() + 2 <= length) root += "/.";
    // Steps of two from the one-character "p" reach odd lengths only. For length 4 the loop gives
    // "p/." and this slash makes it "p/./", which names the same directory.
    if (root.size() < length) root += "/";
    return root;
}

TEST_F(AListing, StopsOnlyAtAPathOfMoreThan4095Characters) {
    writeFile(dir("/p/x.bin"), "12");
    char* previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(mRoot.path().c_str()), 0);  // a relative root of any length names the directory
    for (const size_t pathLength : {4094u, 4095u, 4096u}) {
        const std::string root = paddedRoot("p", pathLength - strlen("/x.bin"));
        const std::string path = root + "/x.bin";
        ASSERT_EQ(path.size(), pathLength);
        // The path buffer holds 4095 characters and a terminator. At 4096 buildPath fails and the
        // listing ends there, leaving the text empty.
        const std::string expected = pathLength <= 4095 ? path + ":2;" : "";
        EXPECT_EQ(list(root.c_str()), expected) << pathLength;
    }
    EXPECT_EQ(chdir(previous), 0);
    free(previous);
}

TEST_F(AListing, SizesAFileWhosePathFillsTheListExactly) {
    writeFile(dir("/l/x.bin"), "12");
    const std::string path = "/l/x.bin";
    const std::string sized = "[McfConfig->file_size] get file size : 2 from /l/x.bin";
    // Walks the list's limit across the end of a path. appendFile measures the file only after its
    // path went in whole, and a piece that fills the list exactly still counts as whole.
    struct BoundCase {
        size_t filledByPath;  // the list's length once the path is appended whole
        std::string tail;     // what the list ends with
        bool sized;
    };
    const BoundCase cases[] = {
        {10238, path + ":", true},
        {10239, path, true},
        {10240, path.substr(0, path.size() - 1), false},
    };
    for (const BoundCase& c : cases) {
        mLog.clear();
        // searchdir appends to the text already in the buffer.
        char buffer[ModuleMcfGetFileList::kListSize] = {};
        // The path has 8 characters, so the text before it takes 10230, 10231 or 10232. With 10230
        // the colon still fits; with 10231 the path fills the list; with 10232 the path loses its
        // last character.
        const std::string before(c.filledByPath - path.size(), 'p');
        memcpy(buffer, before.data(), before.size());
        ModuleMcfGetFileList::searchdir("/l", buffer);
        EXPECT_EQ(std::string(buffer), before + c.tail) << c.filledByPath;
        // The log line tells whether file_size ran, which the text cannot show, since no size fits
        // in any of the three cases.
        EXPECT_EQ(mLog.contains({ANDROID_LOG_INFO, kListTag, sized}), c.sized) << c.filledByPath;
    }
}

}  // namespace
}  // namespace emd::test
