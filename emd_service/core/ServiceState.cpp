/*
 * Keeps a bounded record of the service's work that many threads can write and one report can
 * read. An OperationScope takes a slot through begin when it is built and gives it back through
 * finish, which also puts the result into a ring of recent operations. The record functions store
 * the latest file access, listing and refusal and count property commands. All of it sits behind
 * one mutex, so clocks are read and client texts are cut before locking wherever that keeps the
 * lock short. snapshot copies the whole record out for formatting without the lock.
 */
#include "ServiceState.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace emd::state {
namespace {

constexpr char kDone[] = "done";

ResultText formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
ResultText formatted(const char* format, ...) {
    ResultText text{};
    va_list args;
    va_start(args, format);
    // vsnprintf cuts to the array and always ends it with a null: 23 characters at most in the
    // 24-byte ResultText. Any int32_t fits, as the longest takes 11.
    vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    return text;
}

// Writes the access without locking; the caller must already hold the state's mLock.
void recordAccess(FileAccess& access, size_t size, bool succeeded) {
    access.happened = true;
    access.at = std::chrono::system_clock::now();
    access.size = size;
    access.succeeded = succeeded;
}

}  // namespace

ResultText resultText(bool value) { return formatted("%s", value ? "true" : "false"); }
ResultText resultText(int32_t value) { return formatted("%" PRId32, value); }
ResultText resultText(size_t count, const char* unit) { return formatted("%zu %s", count, unit); }
ResultText resultText(const char* text) { return formatted("%s", text); }

// Cuts by bytes and needs no terminating null: a 200-byte text keeps its first 96. A null pointer
// gives an empty string whatever the length.
std::string boundedText(const char* text, size_t length) {
    if (text == nullptr) return std::string();
    return std::string(text, length < kMaxClientText ? length : kMaxClientText);
}

// Takes the first free slot. A null name marks a slot free, so name must not be null, and it must
// outlive the operation because just the pointer is kept.
size_t ServiceState::begin(const char* name, SteadyTime startedAt) {
    std::lock_guard<std::mutex> guard(mLock);
    for (size_t slot = 0; slot < mRunning.size(); ++slot) {
        if (mRunning[slot].name == nullptr) {
            mRunning[slot] = {name, startedAt};
            return slot;
        }
    }
    return kInProgressSlots;
}

void ServiceState::finish(size_t slot, const char* name, SteadyTime startedAt, const ResultText& result) {
    // Both clocks are read before locking, so a wait for mLock doesn't count towards the
    // operation's duration.
    const SteadyTime now = std::chrono::steady_clock::now();
    const WallTime wallNow = std::chrono::system_clock::now();
    std::lock_guard<std::mutex> guard(mLock);
    // An operation that found no free slot carries kInProgressSlots, which fails this check; it
    // still gets its entry in the ring below.
    if (slot < mRunning.size()) mRunning[slot] = RunningOperation{};
    // mFinished counts up without wrapping to the ring size, so the remainder picks the oldest
    // entry: with 40 finished, 40 % 32 = 8 is overwritten next.
    FinishedOperation& entry = mRecent[mFinished % mRecent.size()];
    entry.name = name;
    entry.result = result;
    entry.duration = std::chrono::duration_cast<std::chrono::microseconds>(now - startedAt);
    entry.finishedAt = wallNow;
    ++mFinished;
}

void ServiceState::recordGnssRead(size_t size, bool succeeded) {
    std::lock_guard<std::mutex> guard(mLock);
    recordAccess(mGnssRead, size, succeeded);
}

void ServiceState::recordGnssWrite(size_t size, bool succeeded) {
    std::lock_guard<std::mutex> guard(mLock);
    recordAccess(mGnssWrite, size, succeeded);
}

void ServiceState::recordListing(const char* directory, size_t directoryLength, size_t entries, bool truncated) {
    // Copied before locking to keep allocation out of the lock. After the swap it holds the old
    // text, which is freed once the guard, declared later, has let go.
    std::string kept = boundedText(directory, directoryLength);
    std::lock_guard<std::mutex> guard(mLock);
    mListing.happened = true;
    mListing.directory.swap(kept);
    mListing.entries = entries;
    mListing.truncated = truncated;
}

void ServiceState::recordPropertyCommand(const char* command) {
    std::lock_guard<std::mutex> guard(mLock);
    for (PropertyCount& slot : mProperties) {
        // Slots fill from the front, so the first free one means the command is new and it is
        // claimed here. With all 32 taken by other commands, a further one goes uncounted.
        if (slot.command == nullptr) slot.command = command;
        if (slot.command == command || strcmp(slot.command, command) == 0) {
            ++slot.count;
            return;
        }
    }
}

void ServiceState::recordPropertyRefusal(const char* command, const char* property, const char* value) {
    std::string keptProperty = boundedText(property, property != nullptr ? strlen(property) : 0);
    std::string keptValue = boundedText(value, value != nullptr ? strlen(value) : 0);
    const WallTime at = std::chrono::system_clock::now();
    std::lock_guard<std::mutex> guard(mLock);
    mLastRefusal.happened = true;
    mLastRefusal.command = command;
    mLastRefusal.property.swap(keptProperty);
    mLastRefusal.value.swap(keptValue);
    mLastRefusal.at = at;
}

Snapshot ServiceState::snapshot() const {
    Snapshot copy;
    copy.now = std::chrono::steady_clock::now();
    copy.wallNow = std::chrono::system_clock::now();
    std::lock_guard<std::mutex> guard(mLock);
    copy.running = mRunning;
    copy.recentCount = mFinished < mRecent.size() ? static_cast<size_t>(mFinished) : mRecent.size();
    // Turns the ring into oldest-first order. With 40 finished, recentCount is 32 and oldest is 8,
    // so recent[0] comes from mRecent[8] and recent[31] from mRecent[39 % 32 = 7].
    const size_t oldest = static_cast<size_t>(mFinished - copy.recentCount);
    for (size_t i = 0; i < copy.recentCount; ++i) copy.recent[i] = mRecent[(oldest + i) % mRecent.size()];
    copy.operationsFinished = mFinished;
    copy.gnssRead = mGnssRead;
    copy.gnssWrite = mGnssWrite;
    copy.listing = mListing;
    copy.properties = mProperties;
    copy.lastRefusal = mLastRefusal;
    return copy;
}

// mStartedAt is declared before mSlot in the class and so is set first; begin needs it. Swapping
// those members would pass an unset time.
OperationScope::OperationScope(ServiceState& state, const char* name)
    : mState(state), mName(name), mStartedAt(std::chrono::steady_clock::now()), mSlot(state.begin(name, mStartedAt)) {}

OperationScope::~OperationScope() {
    if (!mFinished) finish(resultText(kDone));
}

void OperationScope::finish(const ResultText& result) {
    // The first result wins. This also keeps the destructor from logging an operation twice or
    // freeing a slot another operation has since taken.
    if (mFinished) return;
    mFinished = true;
    mState.finish(mSlot, mName, mStartedAt, result);
}

}  // namespace emd::state
