// What the service object remembers of its own work, for its state report:
// the operations in progress and the last ones finished, the property
// commands, the GNSS file and the listing. Recording takes one short lock
// and copies a few values; the report takes a copy of everything under the
// same lock and formats it after letting go.
#ifndef EMD_SERVICE_CORE_SERVICE_STATE_H
#define EMD_SERVICE_CORE_SERVICE_STATE_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace emd::state {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Texts a client chose (paths, property names and values) are kept to this
// many bytes, so the report stays bounded.
constexpr size_t kMaxClientText = 96;
constexpr size_t kRecentOperations = 32;
// Operations listed as in progress at once: the pool's 20 threads and room to spare.
constexpr size_t kInProgressSlots = 32;
// The fixed property commands and setEmConfigure.
constexpr size_t kPropertyCommandSlots = 32;

// The result of an operation as the report shows it ("true", "-1", "7 bytes").
using ResultText = std::array<char, 24>;

struct FinishedOperation {
    const char* name = nullptr;  // a static text: the operation's own name
    ResultText result{};
    std::chrono::microseconds duration{0};
    WallTime finishedAt;
};

struct RunningOperation {
    const char* name = nullptr;  // null: the slot is free
    SteadyTime startedAt;
};

// One read or write of the GNSS file.
struct FileAccess {
    bool happened = false;
    WallTime at;
    size_t size = 0;
    bool succeeded = false;
};

struct Listing {
    bool happened = false;
    std::string directory;  // at most kMaxClientText bytes
    size_t entries = 0;
    bool truncated = false;
};

struct PropertyCount {
    const char* command = nullptr;  // a static text: the command's label
    uint64_t count = 0;
};

struct PropertyRefusal {
    bool happened = false;
    const char* command = nullptr;
    std::string property;  // at most kMaxClientText bytes
    std::string value;     // at most kMaxClientText bytes
    WallTime at;
};

// A copy of everything recorded, taken at one moment.
struct Snapshot {
    SteadyTime now;
    WallTime wallNow;
    std::array<RunningOperation, kInProgressSlots> running{};
    std::array<FinishedOperation, kRecentOperations> recent{};  // oldest first
    size_t recentCount = 0;
    uint64_t operationsFinished = 0;
    FileAccess gnssRead;
    FileAccess gnssWrite;
    Listing listing;
    std::array<PropertyCount, kPropertyCommandSlots> properties{};
    PropertyRefusal lastRefusal;
};

// Formats a result for the operation log.
ResultText resultText(bool value);
ResultText resultText(int32_t value);
ResultText resultText(size_t count, const char* unit);
ResultText resultText(const char* text);

// A client's text cut to kMaxClientText bytes.
std::string boundedText(const char* text, size_t length);

class ServiceState {
  public:
    ServiceState() = default;
    ServiceState(const ServiceState&) = delete;
    ServiceState& operator=(const ServiceState&) = delete;

    // An operation starts; the slot to hand to finish (kInProgressSlots when
    // every slot is taken: the operation is then only logged when it ends).
    size_t begin(const char* name, SteadyTime startedAt);
    void finish(size_t slot, const char* name, SteadyTime startedAt, const ResultText& result);

    void recordGnssRead(size_t size, bool succeeded);
    void recordGnssWrite(size_t size, bool succeeded);
    void recordListing(const char* directory, size_t directoryLength, size_t entries, bool truncated);
    void recordPropertyCommand(const char* command);
    void recordPropertyRefusal(const char* command, const char* property, const char* value);

    Snapshot snapshot() const;

  private:
    // A leaf lock: held only to copy values in or out, never while calling
    // anything else (no I/O, no callback, no other lock).
    mutable std::mutex mLock;
    std::array<RunningOperation, kInProgressSlots> mRunning{};
    std::array<FinishedOperation, kRecentOperations> mRecent{};  // a ring
    uint64_t mFinished = 0;
    FileAccess mGnssRead;
    FileAccess mGnssWrite;
    Listing mListing;
    std::array<PropertyCount, kPropertyCommandSlots> mProperties{};
    PropertyRefusal mLastRefusal;
};

// Marks one operation as running while it lives; finish() records its result.
// An operation that ends without a result is logged as "done".
class OperationScope {
  public:
    OperationScope(ServiceState& state, const char* name);
    ~OperationScope();
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

    void finish(const ResultText& result);

    // Records value's text and hands value back.
    template <typename T>
    T finishWith(T value) {
        finish(resultText(value));
        return value;
    }

  private:
    ServiceState& mState;
    const char* mName;
    SteadyTime mStartedAt;
    size_t mSlot;
    bool mFinished = false;
};

}  // namespace emd::state

#endif  // EMD_SERVICE_CORE_SERVICE_STATE_H
