// The call pool driven through its CallSource seam by a fake source: no bus.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RpcPool.h"
#include "TestSupport.h"

namespace android::hardware::details {
namespace {

using emd::test::waitUntil;
using Job = std::function<void()>;

// A failed exchange loads the current peak into seen, so the loop ends once the peak is at least
// value. If two threads raise a peak of 3 to 4 and 5 at the same time, it ends at 5 in either
// order.
void raise(std::atomic<int>& peak, int value) {
    int seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
}

// A latch that hanging calls wait on; the fixture always opens it at the end.
class Gate {
  public:
    void wait() {
        std::unique_lock<std::mutex> lock(mLock);
        // The predicate lets a call that comes after open() straight through: mOpen is never
        // reset.
        mOpened.wait(lock, [this]() { return mOpen; });
    }
    void open() {
        std::lock_guard<std::mutex> guard(mLock);
        mOpen = true;
        mOpened.notify_all();
    }

  private:
    std::mutex mLock;
    std::condition_variable mOpened;
    bool mOpen = false;
};

// What one read of the source finds: calls that arrived together, or the
// reply to a call made earlier (handled inside the read, as sd-bus does).
struct Arrival {
    // A read looks at reply first and then ignores calls, so an arrival carries one or the other.
    std::vector<IncomingCall> calls;
    Job reply;
};

// Counts its readers; a read blocks until something arrives or the pool stops.
class FakeSource : public CallSource {
  public:
    // Kept as a reference, so the pool has to outlive any lead() still running.
    explicit FakeSource(RpcPool& pool) : mPool(pool) {}

    void arrive(std::vector<Job> calls) { arriveFrom("", std::move(calls)); }
    // Calls sent by origin.
    void arriveFrom(const std::string& origin, std::vector<Job> calls) {
        Arrival arrival;
        for (Job& call : calls) arrival.calls.push_back(IncomingCall{std::move(call), origin});
        push(std::move(arrival));
    }
    void arriveReply(Job reply) { push(Arrival{{}, std::move(reply)}); }
    // Makes a read look at its enough() again.
    void poke() {
        // lead() holds mLock from its look at enough() until it sleeps. Taking the lock here keeps
        // the notification from falling between the two and getting lost. Whatever enough() reads
        // must be changed before this call.
        std::lock_guard<std::mutex> guard(mLock);
        mArrived.notify_all();
    }

    // Blocks until it has calls, is interrupted, or enough() holds. A reply does not end the read
    // by itself: with a reply and then calls {A, B} queued, one read runs the reply, submits B to
    // the pool and returns A. The result is an empty IncomingCall when the read ended without
    // calls. enough() runs with mLock held, so it must not call arrive() or poke().
    IncomingCall lead(const std::function<bool()>& enough) override {
        // Counted before the peak is raised, so two overlapping reads show up as a peak of 2.
        raise(mPeakReaders, ++mReaders);
        // Counted on entry: reads() >= 2 means that a second read has begun, not that it has found
        // anything.
        ++mReads;
        std::vector<IncomingCall> found;
        std::unique_lock<std::mutex> lock(mLock);
        for (;;) {
            while (found.empty() && !mArrivals.empty()) {
                Arrival next = std::move(mArrivals.front());
                mArrivals.pop_front();
                if (next.reply) {
                    // The reply runs without the lock because it may lead back into this source,
                    // for instance through recheck(), and mLock is not recursive. Whatever arrives
                    // meanwhile is seen when the inner loop looks at the queue again.
                    lock.unlock();
                    next.reply();
                    lock.lock();
                } else {
                    found = std::move(next.calls);
                }
            }
            // Checked after the queue is drained, so calls that have already arrived are still
            // returned when the pool stops.
            if (!found.empty() || mInterrupted || (enough && enough())) break;
            mArrived.wait(lock);
        }
        lock.unlock();
        // The reading ends before the other calls are handed over. A reader that the pool lets in
        // during the handover is therefore not counted as a second one.
        --mReaders;
        // Starts at 1 because the first call is the return value: of {A, B, C}, B and C are
        // submitted in that order and A is returned.
        for (size_t i = 1; i < found.size(); ++i) mPool.submitFromLeader(std::move(found[i]));
        return found.empty() ? IncomingCall{} : std::move(found.front());
    }

    void interrupt() override {
        std::lock_guard<std::mutex> guard(mLock);
        // Stays set, so a later read does not block either.
        mInterrupted = true;
        mArrived.notify_all();
    }
    void recheck() override { poke(); }

    int readers() const { return mReaders.load(); }
    int peakReaders() const { return mPeakReaders.load(); }
    int reads() const { return mReads.load(); }

  private:
    void push(Arrival arrival) {
        std::lock_guard<std::mutex> guard(mLock);
        mArrivals.push_back(std::move(arrival));
        mArrived.notify_all();
    }

    RpcPool& mPool;
    std::mutex mLock;
    std::condition_variable mArrived;
    std::deque<Arrival> mArrivals;
    bool mInterrupted = false;
    std::atomic<int> mReaders{0};
    std::atomic<int> mPeakReaders{0};
    std::atomic<int> mReads{0};
};

class ACallPool : public ::testing::Test {
  protected:
    void TearDown() override {
        // A hanging call would otherwise keep its thread from ending, and the reset below would
        // wait for it.
        mGate.open();
        mPool.reset();  // joins every thread
    }

    void start(size_t maxThreads, bool callerWillJoin = false) {
        mPool = std::make_unique<RpcPool>();
        // Sized before the source is attached, so the limits hold from the first read on.
        mPool->configure(maxThreads, callerWillJoin);
        attachSource();
    }
    // As a process that never calls configureRpcThreadpool.
    void startNeverSized() {
        mPool = std::make_unique<RpcPool>();
        attachSource();
    }
    void attachSource() {
        mSource = std::make_shared<FakeSource>(*mPool);
        mPool->attach(mSource);
    }

    // Runs until the gate opens.
    Job hangingCall() {
        return [this]() {
            {
                // The thread is recorded before mRunning goes up, so a test that has seen mRunning
                // rise also finds the thread in mHungThreads.
                std::lock_guard<std::mutex> guard(mThreadsLock);
                mHungThreads.insert(std::this_thread::get_id());
            }
            raise(mPeakRunning, ++mRunning);
            mGate.wait();
            --mRunning;
            ++mDone;
        };
    }
    Job quickCall() {
        return [this]() {
            // Recorded before mDone goes up, for the same reason as in hangingCall().
            std::lock_guard<std::mutex> guard(mThreadsLock);
            mQuickThreads.insert(std::this_thread::get_id());
            ++mDone;
        };
    }
    // True when no thread that ran a quick call has ever run a hanging one. It also holds when no
    // quick call has run yet, so tests wait for mDone first.
    bool quickRanBesideTheHungOnes() {
        std::lock_guard<std::mutex> guard(mThreadsLock);
        for (const std::thread::id& id : mQuickThreads) {
            if (mHungThreads.count(id) != 0) return false;
        }
        return true;
    }

    // Members are destroyed in reverse order, the gate and the counters before the pool. The calls
    // use them, so TearDown() has to end the pool before that.
    std::unique_ptr<RpcPool> mPool;
    std::shared_ptr<FakeSource> mSource;
    Gate mGate;
    // Hanging calls now inside the gate; quick calls are not counted.
    std::atomic<int> mRunning{0};
    std::atomic<int> mPeakRunning{0};
    // Finished calls of both kinds. While the gate is shut it counts the quick ones alone.
    std::atomic<int> mDone{0};
    std::mutex mThreadsLock;
    std::set<std::thread::id> mHungThreads;
    std::set<std::thread::id> mQuickThreads;
};

TEST_F(ACallPool, HandsTheLeadOnWhileALongCallRuns) {
    start(4);
    mSource->arrive({hangingCall()});
    ASSERT_TRUE(waitUntil([&]() { return mRunning == 1; }));
    // Sent once the first call runs, so the read that found that one is over and another thread
    // has to begin a new one.
    mSource->arrive({quickCall()});
    EXPECT_TRUE(waitUntil([&]() { return mDone == 1; })) << "the call behind the long one was never read";
    EXPECT_EQ(mRunning, 1);
    EXPECT_TRUE(quickRanBesideTheHungOnes());
}

TEST_F(ACallPool, RunsCallsQueuedBehindALongCallOnOtherThreads) {
    start(4);
    // A single read finds all four: it returns the hanging call and submits the quick ones. mDone
    // can reach 3 only through the quick calls, as the gate stays shut.
    mSource->arrive({hangingCall(), quickCall(), quickCall(), quickCall()});
    EXPECT_TRUE(waitUntil([&]() { return mDone == 3; }));
    EXPECT_EQ(mRunning, 1);
    EXPECT_TRUE(quickRanBesideTheHungOnes());
}

TEST_F(ACallPool, GrowsAThreadForEachCallThatWouldOtherwiseWait) {
    constexpr int kHung = 12;
    start(20);
    std::vector<Job> calls;
    for (int i = 0; i < kHung; ++i) calls.push_back(hangingCall());
    mSource->arrive(std::move(calls));
    ASSERT_TRUE(waitUntil([&]() { return mRunning == kHung; }));
    mSource->arrive({quickCall()});
    EXPECT_TRUE(waitUntil([&]() { return mDone == 1; }));
    // The bound is 15, below the maximum of 20, so a pool that simply starts all its threads fails
    // here.
    EXPECT_LE(mPool->startedThreads(), static_cast<size_t>(kHung + 3)) << "the hung calls, a reader, a standby, the quick call";
}

TEST_F(ACallPool, LeavesTheReadingForACallSubmittedWhileAtItsMaximum) {
    start(2);
    ASSERT_TRUE(waitUntil([&]() { return mSource->readers() == 1; }));
    ASSERT_TRUE(mPool->submit(hangingCall()));  // a second thread starts for it
    ASSERT_TRUE(waitUntil([&]() { return mRunning == 1; }));
    ASSERT_TRUE(mPool->submit(hangingCall()));  // only the reader is left
    // Nothing arrives at the source, so the reader can leave its read only when the pool has it
    // look at enough() again.
    EXPECT_TRUE(waitUntil([&]() { return mRunning == 2; })) << "the reader kept reading while a call waited";
    EXPECT_EQ(mPool->startedThreads(), 2u);
}

// hwbinder's default: one looper thread, the calls behind it wait for it.
TEST_F(ACallPool, HasOneThreadWhenNeverSized) {
    constexpr int kCalls = 3;
    startNeverSized();
    mSource->arrive({hangingCall(), hangingCall(), hangingCall()});
    ASSERT_TRUE(waitUntil([&]() { return mRunning == 1; }));
    EXPECT_EQ(mPool->startedThreads(), 1u);
    mGate.open();
    EXPECT_TRUE(waitUntil([&]() { return mDone == kCalls; }));
    // Looked at after all three calls are done: mRunning == 1 above could also hold just before a
    // second call started.
    EXPECT_EQ(mPeakRunning, 1);
    EXPECT_EQ(mPool->startedThreads(), 1u);
}

// How the hanging calls reach the pool.
enum class Arrives { kInOneRead, kOneReadEach, kSubmitted };

struct GrowthCase {
    size_t maxThreads;
    // The caller's thread joins the pool and takes one of the maxThreads places.
    bool callerJoins;
    Arrives arrives;
};

class ACallPoolAtItsMaximum : public ACallPool, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(ACallPoolAtItsMaximum, GrowsToItAndNeverPast) {
    const GrowthCase c = GetParam();
    start(c.maxThreads, c.callerJoins);
    std::thread joiner;
    // join() keeps its thread until the pool shuts down, so it gets a thread of its own.
    if (c.callerJoins) joiner = std::thread([this]() { mPool->join(); });
    // More calls than the pool may run at once: a maximum of 3 gives 7 calls, so 3 run and 4 wait.
    const int calls = static_cast<int>(2 * c.maxThreads + 1);
    // The joined thread is not one the pool started: with a maximum of 4 and a joining caller, 3
    // are started and 4 calls run.
    const size_t started = c.callerJoins ? c.maxThreads - 1 : c.maxThreads;
    // In one read, all calls but the first reach the pool through submitFromLeader(). With one
    // read each, the lead has to pass on for every call. Submitted calls bypass the source.
    if (c.arrives == Arrives::kInOneRead) {
        std::vector<Job> batch;
        for (int i = 0; i < calls; ++i) batch.push_back(hangingCall());
        mSource->arrive(std::move(batch));
    } else {
        for (int i = 0; i < calls; ++i) {
            if (c.arrives == Arrives::kOneReadEach) {
                mSource->arrive({hangingCall()});
            } else {
                ASSERT_TRUE(mPool->submit(hangingCall()));
            }
        }
    }
    EXPECT_TRUE(waitUntil([&]() { return mRunning == static_cast<int>(c.maxThreads); }));
    EXPECT_EQ(mPool->startedThreads(), started);
    mGate.open();
    EXPECT_TRUE(waitUntil([&]() { return mDone == calls; }));
    // The waiting calls ran after the gate opened, so this also covers the threads they might have
    // added.
    EXPECT_EQ(mPeakRunning, static_cast<int>(c.maxThreads));
    EXPECT_EQ(mPool->startedThreads(), started);
    if (joiner.joinable()) {
        // Without this the joiner would not return from join().
        mPool->shutdown();
        joiner.join();
    }
}

// A maximum of 1 makes the same thread read and run. The last case has 41 calls for 19 started
// threads and the joined one.
INSTANTIATE_TEST_SUITE_P(Cases, ACallPoolAtItsMaximum,
                         ::testing::Values(GrowthCase{1, false, Arrives::kInOneRead},
                                           GrowthCase{3, false, Arrives::kInOneRead},
                                           GrowthCase{3, false, Arrives::kOneReadEach},
                                           GrowthCase{4, true, Arrives::kInOneRead},
                                           GrowthCase{3, false, Arrives::kSubmitted},
                                           GrowthCase{20, true, Arrives::kInOneRead}));

// Pool threads and waiting callers compete for the reading here: 2000 arrivals of two quick calls
// each make 4000 calls, while three callers wait for 50 replies apiece.
TEST_F(ACallPool, NeverHasTwoReadersAtOnce) {
    constexpr int kCalls = 2000;
    constexpr int kWaiters = 3;
    start(6);
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t) {
        senders.emplace_back([this]() {
            for (int i = 0; i < kCalls / 2; ++i) mSource->arrive({quickCall(), quickCall()});
        });
    }
    std::atomic<int> answered{0};
    for (int t = 0; t < kWaiters; ++t) {
        senders.emplace_back([&]() {
            for (int i = 0; i < 50; ++i) {
                // Shared with the reply, which runs on whichever thread reads it and may still be
                // queued if the wait ends early.
                auto replied = std::make_shared<std::atomic<bool>>(false);
                mSource->arriveReply([this, replied]() {
                    *replied = true;
                    // Follows the setting of the flag: when another thread read the reply, the
                    // caller may be asleep and has to look again.
                    mPool->notifyWaiters();
                });
                if (mPool->awaitReply([replied]() { return replied->load(); })) ++answered;
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    EXPECT_TRUE(waitUntil([&]() { return mDone == 2 * kCalls; }));
    EXPECT_EQ(answered, kWaiters * 50);
    EXPECT_EQ(mSource->peakReaders(), 1);
}

TEST_F(ACallPool, AnswersANestedCallOnAOneThreadPool) {
    start(1);
    std::atomic<bool> giveUp{false};
    std::atomic<bool> answered{false};
    mSource->arrive({[&]() {
        // A call made from inside a call: its reply comes through the source.
        auto replied = std::make_shared<std::atomic<bool>>(false);
        mSource->arriveReply([this, replied]() {
            *replied = true;
            mPool->notifyWaiters();
        });
        // Giving up also ends the wait, so the flag is checked once more to keep that from passing
        // as an answer.
        answered = mPool->awaitReply([&, replied]() { return replied->load() || giveUp.load(); }) && *replied;
        ++mDone;
    }});
    const bool returned = waitUntil([&]() { return mDone == 1; });
    // Lets a stuck call end: poke() wakes it inside a read, notifyWaiters() when it sleeps in the
    // pool. The call refers to locals of this test, so the test waits for mDone, its last step,
    // before it returns.
    giveUp = true;
    mSource->poke();
    mPool->notifyWaiters();
    EXPECT_TRUE(returned) << "the nested call never got its reply";
    EXPECT_TRUE(waitUntil([&]() { return mDone == 1; }));
    EXPECT_TRUE(answered);
    EXPECT_EQ(mPool->startedThreads(), 1u);
}

// A caller on the pool's only thread waits for a peer; what the peer sends
// meanwhile, and the reply, arrive through the source.
class ACallPoolWaitingForAPeer : public ACallPool {
  protected:
    static constexpr char kPeer[] = ":1.7";
    static constexpr char kOther[] = ":1.9";

    // Runs wait() inside a call on the pool's only thread; true once it returned.
    bool waitInsideACall(const std::function<void()>& beforeWaiting) {
        // beforeWaiting queues what the wait is to find and runs on the waiting thread. The second
        // function passed to awaitReply() tells whose calls may run on that thread during the
        // wait.
        mSource->arrive({[this, beforeWaiting]() {
            mWaiter = std::this_thread::get_id();
            beforeWaiting();
            mAnswered = mPool->awaitReply([this]() { return mReplied.load() || mGiveUp.load(); },
                                          [this](const std::string& origin) {
                                              ++mAsked;
                                              return origin == kPeer;
                                          }) &&
                        mReplied;
            mWaiting = false;
        }});
        return waitUntil([&]() { return !mWaiting.load(); });
    }
    Job reply() {
        return [this]() {
            mReplied = true;
            mPool->notifyWaiters();
        };
    }
    // Ends every wait and stops the pool before the members the calls refer to go.
    void stopPool() {
        // Set before the wake-ups, so that the waits they wake find it.
        mGiveUp = true;
        if (!mPool) return;
        mSource->poke();
        mPool->notifyWaiters();
        mGate.open();
        mPool->shutdown();
    }
    void TearDown() override {
        stopPool();
        ACallPool::TearDown();
    }

    // Not atomic: it is written before mWaiting is cleared, and tests read it after
    // waitInsideACall() has seen that.
    std::thread::id mWaiter;
    // True from the start, so waitInsideACall() cannot return before its call has run.
    std::atomic<bool> mWaiting{true};
    std::atomic<bool> mReplied{false};
    std::atomic<bool> mGiveUp{false};
    std::atomic<bool> mAnswered{false};
    std::atomic<int> mAsked{0};
    // What the tests' calls record.
    std::thread::id mNestedRanOn;
    std::atomic<bool> mNestedRan{false};
    std::atomic<bool> mRanDuringTheWait{false};
    std::atomic<int> mDeepest{0};
    // A member, so that a level can reach the next one through this.
    std::function<void(int)> mLevel;
    // The future of a std::async call blocks in its destructor until the call ends. As members,
    // these outlive a failed assertion in the test body, and TearDown() ends the waits first.
    std::future<bool> mFirst;
    std::future<bool> mSecond;
};

TEST_F(ACallPoolWaitingForAPeer, RunsTheCallThePeerMakesMeanwhileOnTheWaitingThread) {
    start(1);
    ASSERT_TRUE(waitInsideACall([this]() {
        // The peer calls back and answers only once that call is answered.
        mSource->arriveFrom(kPeer, {[this]() {
            // The reply is queued from inside the peer's call, so the wait cannot end unless that
            // call runs first. With one thread, that has to be the waiting one.
            mNestedRanOn = std::this_thread::get_id();
            mSource->arriveReply(reply());
        }});
    })) << "the call from the awaited peer waited for the busy thread";
    EXPECT_TRUE(mAnswered);
    EXPECT_EQ(mNestedRanOn, mWaiter);
    EXPECT_EQ(mPool->startedThreads(), 1u);
}

// The waits nest on one thread's stack. Level 1 queues level 2 and waits, and so on to level 4,
// which returns at once. Its answer ends the wait of level 3, whose answer ends that of level 2,
// until the answer of level 1 ends the outermost wait.
TEST_F(ACallPoolWaitingForAPeer, AnswersADeepChainOfNestedCalls) {
    constexpr int kDepth = 4;
    start(1);
    // The peer handles a call by calling back (the next level) and then answering.
    auto peerCallsBackThenAnswers = [this](int depth, Job answer) -> Job {
        return [this, depth, answer]() {
            mLevel(depth);
            // Sent after the level has returned, so the answers come from the deepest level
            // outwards.
            mSource->arriveReply(answer);
        };
    };
    // The client's side of one level: it calls the peer once more, unless deepest.
    mLevel = [this, peerCallsBackThenAnswers](int depth) {
        mDeepest = depth;
        if (depth == kDepth) return;
        auto answered = std::make_shared<std::atomic<bool>>(false);
        mSource->arriveFrom(kPeer, {peerCallsBackThenAnswers(depth + 1, [this, answered]() {
                                *answered = true;
                                mPool->notifyWaiters();
                            })});
        mPool->awaitReply([this, answered]() { return answered->load() || mGiveUp.load(); },
                          [](const std::string& origin) { return origin == kPeer; });
    };
    ASSERT_TRUE(waitInsideACall([&]() { mSource->arriveFrom(kPeer, {peerCallsBackThenAnswers(1, reply())}); }));
    EXPECT_TRUE(mAnswered);
    EXPECT_EQ(mDeepest, kDepth);
    EXPECT_EQ(mPool->startedThreads(), 1u);
}

TEST_F(ACallPoolWaitingForAPeer, LeavesACallFromAnotherPeerForAPoolThread) {
    start(1);
    ASSERT_TRUE(waitInsideACall([this]() {
        mSource->arriveFrom(kOther, {[this]() {
            // Recorded before mNestedRan is set, which is what the test waits for.
            mRanDuringTheWait = mWaiting.load();
            mNestedRan = true;
        }});
        // Queued behind the other peer's call, so the waiting thread has to read past that call to
        // get its reply.
        mSource->arriveReply(reply());
    }));
    EXPECT_TRUE(mAnswered);
    EXPECT_TRUE(waitUntil([&]() { return mNestedRan.load(); })) << "the other call never ran";
    EXPECT_FALSE(mRanDuringTheWait) << "a call from another peer ran on the waiting thread";
    EXPECT_EQ(mAsked, 1) << "each origin is asked about once";
}

TEST_F(ACallPoolWaitingForAPeer, LeavesTheAwaitedPeersCallToAFreeThread) {
    start(3);
    ASSERT_TRUE(waitInsideACall([this]() {
        mSource->arriveFrom(kPeer, {[this]() {
            mNestedRanOn = std::this_thread::get_id();
            mNestedRan = true;
            mSource->arriveReply(reply());
        }});
    }));
    // The reply comes from the nested call itself, after it has recorded its thread, so a wait
    // that was answered means both values are set.
    ASSERT_TRUE(mNestedRan);
    EXPECT_NE(mNestedRanOn, mWaiter) << "a free pool thread was there to run it";
}

// Two callers wait while the pool's only thread is busy: the first reads;
// when its reply ends its reading, the second must take the reading over.
TEST_F(ACallPoolWaitingForAPeer, WakesASecondWaitingCallerWhenTheFirstStopsReading) {
    start(1);
    // Occupies the pool's thread, which leaves the reading to the two callers.
    mSource->arrive({hangingCall()});
    ASSERT_TRUE(waitUntil([&]() { return mRunning == 1; }));
    auto firstReplied = std::make_shared<std::atomic<bool>>(false);
    auto secondReplied = std::make_shared<std::atomic<bool>>(false);
    auto secondLooked = std::make_shared<std::atomic<int>>(0);
    mFirst = std::async(std::launch::async, [this, firstReplied]() {
        return mPool->awaitReply([this, firstReplied]() { return firstReplied->load() || mGiveUp.load(); });
    });
    // The first read brought the hanging call to the pool's thread, so the second is the caller's.
    ASSERT_TRUE(waitUntil([&]() { return mSource->readers() == 1 && mSource->reads() >= 2; })) << "the first reads";
    mSecond = std::async(std::launch::async, [this, secondReplied, secondLooked]() {
        return mPool->awaitReply([this, secondReplied, secondLooked]() {
            ++*secondLooked;
            return secondReplied->load() || mGiveUp.load();
        });
    });
    // Looked once under the pool's lock while the first reads: it waits now.
    ASSERT_TRUE(waitUntil([&]() { return secondLooked->load() >= 1; }));
    // The first reads it and sees its reply itself: nobody is notified.
    mSource->arriveReply([firstReplied]() { *firstReplied = true; });
    ASSERT_EQ(mFirst.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Nobody reads now unless the second caller was woken when the lead opened.
    mSource->arriveReply([this, secondReplied]() {
        *secondReplied = true;
        mPool->notifyWaiters();
    });
    EXPECT_TRUE(waitUntil([&]() { return secondReplied->load(); })) << "the second caller's reply was never read";
    EXPECT_TRUE(mFirst.get());
}

TEST_F(ACallPool, RunsACallThatAWaitingCallerReadOnItsOnlyThread) {
    start(1);
    mSource->arrive({hangingCall()});
    ASSERT_TRUE(waitUntil([&]() { return mRunning == 1; }));
    std::atomic<bool> giveUp{false};
    auto replied = std::make_shared<std::atomic<bool>>(false);
    std::future<bool> waiting = std::async(std::launch::async, [&, replied]() {
        return mPool->awaitReply([&, replied]() { return replied->load() || giveUp.load(); });
    });
    ASSERT_TRUE(waitUntil([&]() { return mSource->reads() >= 2; })) << "the caller reads";
    mGate.open();  // the pool's thread comes back and stands by
    // The caller still holds the reading, so the pool's thread comes back to a pool that has a
    // reader.
    ASSERT_TRUE(waitUntil([&]() { return mDone == 1; }));
    // The caller reads the call that leads to its reply; the pool's thread runs it.
    mSource->arrive({[this, replied]() {
        mSource->arriveReply([this, replied]() {
            *replied = true;
            mPool->notifyWaiters();
        });
    }});
    // Taken before giveUp is set. The result of the wait is true after giving up as well, so this
    // value is the one that shows the reply came.
    const bool answered = waitUntil([&]() { return replied->load(); });
    giveUp = true;
    mSource->poke();
    mPool->notifyWaiters();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(waiting.get());
}

TEST_F(ACallPool, RunsEveryCallAWaitingCallerReadAtOnce) {
    constexpr int kCalls = 3;
    // The maximum of 5 leaves room for the first call and the three that follow; the waiting
    // caller is not a thread of the pool.
    start(kCalls + 2);
    mSource->arrive({hangingCall()});
    ASSERT_TRUE(waitUntil([&]() { return mRunning == 1; }));
    std::atomic<bool> giveUp{false};
    std::future<bool> waiting = std::async(std::launch::async, [&]() {
        return mPool->awaitReply([&]() { return giveUp.load(); });
    });
    ASSERT_TRUE(waitUntil([&]() { return mSource->reads() >= 2; })) << "the caller reads";
    std::vector<Job> calls;
    for (int i = 0; i < kCalls; ++i) calls.push_back(hangingCall());
    // The caller's read returns one call and submits the other two, so both ways into the pool
    // have to find a thread. With the gate shut, 4 running calls need 4 threads.
    mSource->arrive(std::move(calls));
    EXPECT_TRUE(waitUntil([&]() { return mRunning == 1 + kCalls; })) << mRunning << " running on " << mPool->startedThreads();
    giveUp = true;
    mSource->poke();
    mPool->notifyWaiters();
    EXPECT_TRUE(waiting.get());
}

TEST_F(ACallPool, ShutsDownWithAReaderAndAStandbyWaiting) {
    start(4);
    mSource->arrive({quickCall()});  // the reader goes away once: a standby starts
    // Two started threads and a second read mean that one of them reads while the other stands by.
    ASSERT_TRUE(waitUntil([&]() { return mDone == 1 && mPool->startedThreads() == 2 && mSource->reads() >= 2; }));
    std::future<void> shutdown = std::async(std::launch::async, [this]() { mPool->shutdown(); });
    EXPECT_EQ(shutdown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // No thread is left to run a call, so the pool has to refuse it.
    EXPECT_FALSE(mPool->submit(quickCall()));
}

TEST_F(ACallPool, EndsAWaitForAReplyWhenItStops) {
    start(1);
    mSource->arrive({hangingCall()});
    ASSERT_TRUE(waitUntil([&]() { return mRunning == 1; }));
    std::atomic<bool> giveUp{false};
    std::future<bool> waiting = std::async(std::launch::async, [&]() {
        return mPool->awaitReply([&]() { return giveUp.load(); });
    });
    const bool reads = waitUntil([&]() { return mSource->reads() >= 2; });
    // The gate is still shut, so the wait has to end while the pool's thread is stuck in its call.
    mPool->requestStop();
    // Taken before giveUp is set, so it shows whether the stop alone ended the wait.
    const bool returned = waiting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    giveUp = true;  // ends the wait in any case
    mSource->poke();
    mPool->notifyWaiters();
    EXPECT_TRUE(reads) << "the waiter reads while the pool's only thread is busy";
    EXPECT_TRUE(returned);
    // False tells the caller that the pool stopped before its condition held.
    EXPECT_FALSE(waiting.get());
}

}  // namespace
}  // namespace android::hardware::details
