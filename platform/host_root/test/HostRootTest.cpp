// Device paths on the host: every one lies under EMD_ROOT, as a chroot sees it.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include <emd_host/root.h>

#include "TestSupport.h"

namespace emd::test {
namespace {

// Runs the test from a working directory of its choosing, and back.
class AWorkingDirectory {
  public:
    explicit AWorkingDirectory(const std::string& path) {
        // The constructor uses EXPECT because gtest's ASSERT macros return from the function,
        // which a constructor does not allow.
        EXPECT_NE(getcwd(mPrevious, sizeof(mPrevious)), nullptr);
        EXPECT_EQ(chdir(path.c_str()), 0) << path;
    }
    ~AWorkingDirectory() { EXPECT_EQ(chdir(mPrevious), 0); }

  private:
    char mPrevious[PATH_MAX] = {};
};

class TheHostRoot : public ::testing::Test {
  protected:
    ScopedRoot mRoot;
    const std::string& root() const { return mRoot.path(); }
};

TEST_F(TheHostRoot, ResolvesEveryDevicePathInsideTheRoot) {
    // Each pair holds a device path and what must follow the root. The root itself is "", since
    // hostPath returns it without a trailing slash.
    const std::pair<const char*, const char*> cases[] = {
        {"/data/vendor/gps/MNL_Config.xml", "/data/vendor/gps/MNL_Config.xml"},
        {"/", ""},
        {"/..", ""},
        {"/../../../x", "/x"},
        {"/../../../../../../../../etc", "/etc"},
        {"/mnt/vendor/mdota/../../../../etc/passwd", "/etc/passwd"},
        {"//data///vendor/./gps/", "/data/vendor/gps"},
        {"/data/vendor/..", "/data"},
        {"/a/./b/../c/.", "/a/c"},
        {"/...", "/..."},  // a name, not a step up
        {"/a/..b/c", "/a/..b/c"},
    };
    for (const auto& [device, underRoot] : cases) EXPECT_EQ(host::hostPath(device), root() + underRoot) << device;
}

TEST_F(TheHostRoot, TakesARelativePathFromTheWorkingDirectoryInsideTheRoot) {
    // The folder has to exist before the working directory can move into it.
    ASSERT_TRUE(host::makeDirectories(root() + "/vendor/etc"));
    AWorkingDirectory inside(root() + "/vendor");
    // From "/vendor", "../data" is joined to "/vendor/../data" and resolves to "/data"; the
    // surplus ".." of the third case stop at the root.
    const std::pair<const char*, const char*> cases[] = {
        {"etc/MNL_Config.xml", "/vendor/etc/MNL_Config.xml"},
        {"../data", "/data"},
        {"../../../../../etc", "/etc"},
        {".", "/vendor"},
    };
    for (const auto& [device, underRoot] : cases) EXPECT_EQ(host::hostPath(device), root() + underRoot) << device;
}

TEST_F(TheHostRoot, TakesARelativePathFromTheRootWhenWorkingOutsideIt) {
    TempDir outside;
    // Declared after outside, so it is destroyed first and the process has left that directory
    // before outside goes away.
    AWorkingDirectory elsewhere(outside.path());
    // Outside the root the working directory counts as "/", so the leading ".." steps have nothing
    // to remove.
    EXPECT_EQ(host::hostPath("../../etc"), root() + "/etc");
    EXPECT_EQ(host::hostPath("vendor/etc/MNL_Config.xml"), root() + "/vendor/etc/MNL_Config.xml");
}

TEST_F(TheHostRoot, TakesAFolderWhoseNameStartsWithTheRootsNameAsOutsideIt) {
    TempDir base;
    const std::string top = base.path() + "/root";
    ASSERT_TRUE(host::makeDirectories(top));
    // Appending to top without a slash gives a neighbour named "rootsibling", whose path begins
    // with the root's full text.
    ASSERT_TRUE(host::makeDirectories(top + "sibling/vendor"));
    // This replaces the fixture's root for the rest of the test; host::root() reads the variable
    // on each call, so it takes effect at once.
    setenv("EMD_ROOT", top.c_str(), 1);
    AWorkingDirectory sibling(top + "sibling/vendor");
    // A bare prefix comparison would take the working directory for one inside the root and put
    // "sibling/vendor" into the result.
    EXPECT_EQ(host::hostPath("etc/MNL_Config.xml"), top + "/etc/MNL_Config.xml");
}

TEST_F(TheHostRoot, LeavesDevicePathsAsTheyAreUnderTheRealRoot) {
    setenv("EMD_ROOT", "/", 1);
    // With "/" as the root, the resolved path is returned without a prefix.
    EXPECT_EQ(host::hostPath("/data/../etc//hosts"), "/etc/hosts");
    EXPECT_EQ(host::hostPath("/.."), "/");
    // The empty path is returned before the root is even looked up.
    EXPECT_EQ(host::hostPath(""), "");
}

TEST_F(TheHostRoot, FollowsSymbolicLinksInsideTheRoot) {
    ASSERT_TRUE(host::makeDirectories(root() + "/mnt/vendor/real"));
    writeFile(root() + "/mnt/vendor/real/a.mcf", "x");
    // The link's target is relative, so the file system looks for "real" beside the link, within
    // the root.
    ASSERT_EQ(symlink("real", (root() + "/mnt/vendor/mdota").c_str()), 0);
    struct stat status {};
    // hostPath keeps "mdota" in its result; stat succeeds only because the file system follows the
    // link.
    EXPECT_EQ(stat(host::hostPath("/mnt/vendor/mdota/a.mcf").c_str(), &status), 0);
}

}  // namespace
}  // namespace emd::test
