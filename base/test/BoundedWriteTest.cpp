// The bounded write against the peers its callers meet: a reader that never
// reads, one that reads a little at a time, one that has gone, and a close
// that wakes the writer.
#include <emd_base/BoundedWrite.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <emd_base/EventFd.h>
#include <emd_base/UniqueFd.h>
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace emd {
namespace {

using Clock = std::chrono::steady_clock;
using Stop = WriteOutcome::Stop;
using namespace std::chrono_literals;

// More than a pipe or a socket pair holds, so a reader that never reads stalls it.
constexpr size_t kLarge = 1024 * 1024;

struct Channel {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

enum class Kind { kPipe, kSocketPair };

Channel open(Kind kind) {
    int ends[2] = {-1, -1};
    const int made = kind == Kind::kPipe ? pipe2(ends, O_CLOEXEC) : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    EXPECT_EQ(made, 0) << strerror(errno);
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::string patterned(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    return data;
}

// Reads everything until end of stream, a little at a time, so the writer
// meets many partial writes.
std::string readAllInSmallPieces(int fd) {
    std::string received;
    char piece[1000];
    for (ssize_t got; (got = read(fd, piece, sizeof(piece))) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        received.append(piece, static_cast<size_t>(got));
    }
    return received;
}

// Writes size bytes from data to the channel while a reader drains it a
// little at a time, then closes the write end; *received is what arrived.
WriteOutcome writeToSlowReader(Channel& channel, const char* data, size_t size, const WriteBound& bound,
                               std::string* received) {
    std::thread reader([&]() { *received = readAllInSmallPieces(channel.readEnd.get()); });
    const WriteOutcome outcome = writeBounded(channel.writeEnd.get(), data, size, bound);
    channel.writeEnd.reset();
    reader.join();
    return outcome;
}

class ABoundedWrite : public ::testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(OverEachPeerKind, ABoundedWrite, ::testing::Values(Kind::kPipe, Kind::kSocketPair),
                         [](const ::testing::TestParamInfo<Kind>& kind) {
                             return kind.param == Kind::kPipe ? "Pipe" : "SocketPair";
                         });

TEST_P(ABoundedWrite, StopsAtItsBudgetWhenTheReaderNeverReads) {
    Channel channel = open(GetParam());
    const std::string data = patterned(kLarge);
    const auto start = Clock::now();
    const WriteOutcome outcome = writeBounded(channel.writeEnd.get(), data.data(), data.size(), WriteBound{200ms});
    const auto took = Clock::now() - start;
    EXPECT_EQ(outcome.stop, Stop::kTimedOut);
    EXPECT_GT(outcome.sent, 0u) << "what fitted went out";
    EXPECT_LT(outcome.sent, data.size());
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
}

TEST_P(ABoundedWrite, MeasuringEachStallWaitsOnlyOnceTheReaderStops) {
    Channel channel = open(GetParam());
    const std::string data = patterned(kLarge);
    const WriteBound bound{200ms, WriteBound::Measure::kEachStall};
    const auto start = Clock::now();
    const WriteOutcome outcome = writeBounded(channel.writeEnd.get(), data.data(), data.size(), bound);
    EXPECT_EQ(outcome.stop, Stop::kTimedOut);
    EXPECT_GE(Clock::now() - start, 200ms);
    // Whatever the reader takes now resets the wait: the rest goes through
    // although it takes far longer than one wait in all.
    std::string received;
    const WriteOutcome rest =
        writeToSlowReader(channel, data.data() + outcome.sent, data.size() - outcome.sent, bound, &received);
    EXPECT_EQ(rest.stop, Stop::kSent);
    EXPECT_EQ(outcome.sent + rest.sent, data.size());
    EXPECT_TRUE(received == data) << received.size() << " bytes arrived of " << data.size();
}

TEST_P(ABoundedWrite, HandsEveryByteInOrderThroughPartialWrites) {
    Channel channel = open(GetParam());
    const std::string data = patterned(kLarge);
    std::string received;
    const WriteOutcome outcome = writeToSlowReader(channel, data.data(), data.size(), WriteBound{10s}, &received);
    EXPECT_EQ(outcome.stop, Stop::kSent);
    EXPECT_EQ(outcome.sent, data.size());
    EXPECT_EQ(outcome.error, 0);
    EXPECT_TRUE(received == data) << received.size() << " bytes arrived of " << data.size();
}

TEST_P(ABoundedWrite, EndsAtOnceWhenWokenWhileTheReaderStalls) {
    Channel channel = open(GetParam());
    const EventFd wake;
    ASSERT_TRUE(wake.valid());
    const std::string data = patterned(kLarge);
    std::atomic<bool> returned{false};
    WriteOutcome outcome{};
    std::thread writer([&]() {
        outcome = writeBounded(channel.writeEnd.get(), data.data(), data.size(), WriteBound{1min, WriteBound::Measure::kWhole, wake.get()});
        returned = true;
    });
    const auto start = Clock::now();
    wake.wake();
    const bool prompt = test::waitUntil([&]() { return returned.load(); }, 2s);
    writer.join();
    EXPECT_TRUE(prompt) << "the write waited for its bound after the wake-up";
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(outcome.stop, Stop::kWoken);
    EXPECT_LT(outcome.sent, data.size());
}

TEST_P(ABoundedWrite, SaysEpipeWithoutRaisingSigpipeWhenTheReaderHasGone) {
    Channel channel = open(GetParam());
    channel.readEnd.reset();
    const std::string data = "report\n";
    // The default action of SIGPIPE would end this test program.
    const WriteOutcome outcome = writeBounded(channel.writeEnd.get(), data.data(), data.size(), WriteBound{200ms});
    EXPECT_EQ(outcome.stop, Stop::kWriteFailed);
    EXPECT_EQ(outcome.error, EPIPE) << strerror(outcome.error);
    EXPECT_EQ(outcome.sent, 0u);
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
    sigset_t mask;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "SIGPIPE was left blocked";
}

// Signals that interrupt the write (a timer's, here) neither cut it short
// nor lose bytes.
TEST(ABoundedWriteInterrupted, HandsEveryByteAlthoughSignalsInterruptIt) {
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;  // no SA_RESTART: calls fail with EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &quiet, &previous), 0);
    const itimerval every{{0, 1000}, {0, 1000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);

    Channel channel = open(Kind::kPipe);
    const std::string data = patterned(kLarge);
    std::string received;
    const WriteOutcome outcome = writeToSlowReader(channel, data.data(), data.size(), WriteBound{10s}, &received);

    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(outcome.stop, Stop::kSent);
    EXPECT_TRUE(received == data) << received.size() << " bytes arrived of " << data.size();
}

}  // namespace
}  // namespace emd
