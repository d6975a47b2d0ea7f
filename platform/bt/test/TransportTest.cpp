// Opening the test link's transports: the Unix socket path bounds.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "Transport.h"
#include <emd_base/UniqueFd.h>

namespace emd::test {
namespace {

// 108 on Linux, so the longest path that leaves room for the terminating zero has 107 characters.
constexpr size_t kSunPathSize = sizeof(sockaddr_un{}.sun_path);

// A path of exactly length characters inside dir.
std::string pathOfLength(const TempDir& dir, size_t length) {
    const std::string prefix = dir.path() + "/";
    // length must be at least the prefix's size, because the subtraction is unsigned and would
    // wrap.
    return prefix + std::string(length - prefix.size(), 's');
}

// Listens at path; -1 when it cannot.
int listenAt(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills the field is refused too: copy() writes no terminator, and the zeroed last
    // byte has to serve as one.
    if (path.size() >= sizeof(address.sun_path)) return -1;
    path.copy(address.sun_path, path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(AUnixTransport, ConnectsToTheLongestPathTheAddressHolds) {
    TempDir dir;
    const std::string path = pathOfLength(dir, kSunPathSize - 1);
    // Must stay open while the link connects. No accept() is needed, as the kernel completes the
    // connection from the listen backlog.
    const UniqueFd listener(listenAt(path));
    ASSERT_GE(listener.get(), 0);
    std::string error;
    const UniqueFd link(bt::openTransport("unix:" + path, 0, &error));
    EXPECT_GE(link.get(), 0) << error;
}

TEST(AUnixTransport, RefusesAPathOfTheAddressFieldsWholeSizeAsTooLong) {
    TempDir dir;
    for (const size_t length : {kSunPathSize, kSunPathSize + 1, kSunPathSize + 100}) {
        const std::string path = pathOfLength(dir, length);
        std::string error;
        // Cleared on each round so that ENAMETOOLONG left by the previous length cannot satisfy
        // the check.
        errno = 0;
        EXPECT_EQ(bt::openTransport("unix:" + path, 0, &error), -1) << length;
        EXPECT_EQ(errno, ENAMETOOLONG) << length;
        EXPECT_EQ(error, "unix:" + path + ": " + strerror(ENAMETOOLONG)) << length;
    }
}

}  // namespace
}  // namespace emd::test
