/*
 * Checks the wake-up descriptor through the kernel's own view of it: poll for its readiness, fcntl
 * for its flags and its closing.
 */
#include <emd_base/EventFd.h>

#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

namespace emd {
namespace {

// The zero timeout samples the state without waiting, and polling leaves the counter untouched.
bool readable(const EventFd& event) {
    pollfd watched{event.get(), POLLIN, 0};
    return poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN) != 0;
}

TEST(AnEventFd, StaysReadableFromAWakeUntilDrainedAndNeverBlocks) {
    const EventFd event;
    ASSERT_TRUE(event.valid());
    EXPECT_FALSE(readable(event));
    event.wake();
    // The counter now holds 2; a single read returns that sum and resets it to 0.
    event.wake();
    EXPECT_TRUE(readable(event));
    event.drain();
    EXPECT_FALSE(readable(event)) << "one drain takes every wake-up";
    event.drain();  // nothing pending: returns at once
    EXPECT_FALSE(readable(event));
}

TEST(AnEventFd, IsNonBlockingAndClosedOnExec) {
    const EventFd event;
    ASSERT_TRUE(event.valid());
    EXPECT_NE(fcntl(event.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(event.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(AnEventFd, ClosesItsDescriptorWhenItGoes) {
    int number = -1;
    {
        const EventFd event;
        number = event.get();
        ASSERT_GE(number, 0);
    }
    // Holds only while nothing reopens the same number in between.
    EXPECT_EQ(fcntl(number, F_GETFD), -1);
}

}  // namespace
}  // namespace emd
