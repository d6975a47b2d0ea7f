// The turns on the test link on their own: a turn is given back exactly once,
// and a wait for one ends either when the holder gives it back or at its end.
#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "LinkTurns.h"

namespace bt_engine {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Long enough that a waiter woken by the holder is never mistaken for one whose wait ran out.
constexpr milliseconds kLongWait{10000};
constexpr milliseconds kShortWait{50};

TEST(LinkTurns, AWaiterHasTheLinkAsSoonAsTheHolderGivesItBackNotAtTheEndOfItsWait) {
    LinkTurns turns;
    std::future<bool> waiter;
    const auto start = Clock::now();
    {
        const LinkTurns::Turn held = turns.take(milliseconds(0));
        ASSERT_TRUE(held) << "a free link is taken without waiting";
        EXPECT_TRUE(turns.taken());
        waiter = std::async(std::launch::async, [&turns]() { return static_cast<bool>(turns.take(kLongWait)); });
        EXPECT_EQ(waiter.wait_for(kShortWait), std::future_status::timeout) << "the waiter had the link while it was held";
    }
    ASSERT_EQ(waiter.wait_for(kLongWait / 2), std::future_status::ready) << "the holder's give woke no waiter";
    EXPECT_TRUE(waiter.get());
    EXPECT_LT(Clock::now() - start, kLongWait / 2);
    EXPECT_FALSE(turns.taken()) << "the waiter's turn went with it";
}

TEST(LinkTurns, AWaitThatRunsOutLeavesTheHolderItsTurnAndAMovedTurnIsGivenBackOnce) {
    LinkTurns turns;
    std::optional<LinkTurns::Turn> next;
    {
        LinkTurns::Turn first = turns.take(milliseconds(0));
        ASSERT_TRUE(first);
        const auto start = Clock::now();
        EXPECT_FALSE(turns.take(kShortWait)) << "two operations held the link at once";
        EXPECT_GE(Clock::now() - start, kShortWait) << "the wait ended before its time";
        {
            const LinkTurns::Turn moved(std::move(first));
            EXPECT_TRUE(moved);
            EXPECT_TRUE(turns.taken()) << "moving a turn gave the link back";
        }
        EXPECT_FALSE(turns.taken()) << "the turn moved to was not given back";
        next.emplace(turns.take(milliseconds(0)));
        ASSERT_TRUE(*next);
    }  // the moved-from turn goes here
    EXPECT_TRUE(turns.taken()) << "the moved-from turn gave back the link another operation holds";
}

}  // namespace
}  // namespace bt_engine
