#include "EmdctlPlatform.h"
#include "Operations.h"
#include "emdctl.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <vendor/brixvale/hardware/engineermode/1.3/IEmd.h>

namespace emdctl {
namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::vendor::brixvale::hardware::engineermode::V1_0::IEmCallback;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmd;
using ::vendor::brixvale::hardware::engineermode::V1_3::IEmNfcResponse;

constexpr char kInstance[] = "EmHidlServer";
constexpr char kWaitCommand[] = "wait";
constexpr char kAwaitCommand[] = "await";
constexpr int32_t kAwaitDefaultMs = 5000;

// Output lines come from the calling thread and from callback threads.
class Printer {
  public:
    explicit Printer(FILE* out) : mOut(out) {}
    void line(const std::string& text) {
        std::lock_guard<std::mutex> guard(mLock);
        fprintf(mOut, "%s\n", text.c_str());
        fflush(mOut);
    }
    // A callback's line; counted for await.
    void delivery(const std::string& text) {
        line(text);
        std::lock_guard<std::mutex> guard(mLock);
        ++mDeliveries;
        mDelivered.notify_all();
    }
    // Waits until count deliveries have printed in all, for at most timeout;
    // the number printed by then.
    int64_t awaitDeliveries(int64_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(mLock);
        mDelivered.wait_for(guard, timeout, [&]() { return mDeliveries >= count; });
        return mDeliveries;
    }

  private:
    std::mutex mLock;
    std::condition_variable mDelivered;
    int64_t mDeliveries = 0;
    FILE* mOut;
};

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return text;
}

std::string joined(const std::vector<int32_t>& values) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) text += (i ? " " : "") + std::to_string(values[i]);
    return text;
}

class Callback : public IEmCallback {
  public:
    explicit Callback(Printer& printer) : mPrinter(printer) {}
    Return<bool> deliverToClient(const hidl_string& data) override {
        mPrinter.delivery("deliverToClient: " + std::string(data));
        return true;
    }

  private:
    Printer& mPrinter;
};

class NfcResponse : public IEmNfcResponse {
  public:
    explicit NfcResponse(Printer& printer) : mPrinter(printer) {}
    Return<void> deliverNfcResponse(const hidl_vec<uint8_t>& response) override {
        mPrinter.delivery("deliverNfcResponse: " + hex(response));
        return ::android::hardware::Void();
    }

  private:
    Printer& mPrinter;
};

struct UsageError {
    std::string message;
};

using EmdOperation = Operation<IEmd>;

// Generated from the .hal files: every operation of IEmd in .hal order.
const std::vector<EmdOperation>& operations() {
    static const std::vector<EmdOperation> kOperations = {
#include <vendor/brixvale/hardware/engineermode/1.3/IEmdOperations.inc>
    };
    return kOperations;
}

const EmdOperation* findOperation(const std::string& name) {
    for (const EmdOperation& op : operations()) {
        if (name == op.name) return &op;
    }
    return nullptr;
}

bool isVector(Kind kind) { return kind == Kind::kBytes || kind == Kind::kInt32List; }

// Reference arguments are not typed: emdctl passes its own callbacks.
bool isTyped(const Param& param) { return param.kind != Kind::kReference; }

// What --help shows for an argument: its label, with the form of a vector.
std::string shownLabel(const Param& param) {
    if (param.kind == Kind::kBytes) return std::string(param.label) + "(hex)";
    if (param.kind == Kind::kInt32List) return std::string(param.label) + "(list)";
    return param.label;
}

// Parses text as a value of kind; false with why in *error when it is not one.
bool parseValue(Kind kind, const std::string& text, Value* value, std::string* error) {
    switch (kind) {
        case Kind::kString:
            value->text = text;
            return true;
        case Kind::kInt32:
            return parseInt32(text, &value->number, error);
        case Kind::kBytes:
            return parseHexBytes(text, &value->bytes);
        case Kind::kInt32List:
            return parseInt32List(text, &value->numbers, error);
        case Kind::kBool:
            value->flag = text == "true";
            return text == "true" || text == "false";
        case Kind::kReference:
        case Kind::kVoid:
            break;
    }
    return false;
}

// The result line of a call; none for an operation without a result.
void printResult(Printer& printer, Kind kind, const Value& result) {
    switch (kind) {
        case Kind::kBool:
            printer.line(result.flag ? "true" : "false");
            break;
        case Kind::kInt32:
            printer.line(std::to_string(result.number));
            break;
        case Kind::kBytes:
            printer.line(hex(result.bytes));
            break;
        case Kind::kInt32List:
            printer.line(joined(result.numbers));
            break;
        case Kind::kString:
            printer.line(result.text);
            break;
        case Kind::kReference:
        case Kind::kVoid:
            break;
    }
}

// Parses the words after the operation name into one value per parameter.
void parseArguments(const std::vector<Param>& params, const std::vector<std::string>& args, Arguments* call) {
    size_t lastTyped = params.size();
    for (size_t p = 0; p < params.size(); ++p) {
        if (isTyped(params[p])) lastTyped = p;
    }
    size_t next = 0;
    for (size_t p = 0; p < params.size(); ++p) {
        const Param& param = params[p];
        Value& value = call->values.emplace_back();
        if (!isTyped(param)) continue;
        if (next >= args.size()) {
            // A trailing vector may be left out: it is then empty.
            if (!isVector(param.kind)) throw UsageError{std::string("missing argument ") + param.label};
            continue;
        }
        std::string text = args[next++];
        if (p == lastTyped && param.kind == Kind::kBytes) {
            // Hex may be given in several words: "01 03 0c 00".
            while (next < args.size()) text += args[next++];
        }
        std::string why = "malformed value";
        if (!parseValue(param.kind, text, &value, &why)) {
            throw UsageError{std::string(param.label) + ": " + why + " '" + text + "'"};
        }
    }
    if (next < args.size()) throw UsageError{"too many arguments"};
}

// The state of one emdctl process: the service and emdctl's own callbacks.
class Session {
  public:
    Session(FILE* out, FILE* err, bool nullCallback) : mPrinter(out), mErr(err), mNullCallback(nullCallback) {}

    // Calls one operation; returns the exit status for it.
    int call(const std::vector<std::string>& words) {
        const EmdOperation* op = findOperation(words[0]);
        if (op == nullptr) {
            fprintf(mErr, "emdctl: unknown operation '%s' (see emdctl --help)\n", words[0].c_str());
            return kExitUsage;
        }
        // Bad arguments are reported whether or not the service is up.
        Arguments call;
        try {
            parseArguments(op->params, std::vector<std::string>(words.begin() + 1, words.end()), &call);
        } catch (const UsageError& error) {
            fprintf(mErr, "emdctl: %s: %s\n", op->name, error.message.c_str());
            return kExitUsage;
        }
        if (!connect()) return kExitUnreachable;
        if (!mNullCallback) {
            call.references[IEmCallback::descriptor] = mCallback;
            call.references[IEmNfcResponse::descriptor] = mNfcResponse;
        }
        if (!op->invoke(mService, call)) {
            fprintf(mErr, "emdctl: %s did not reach the service: %s\n", op->name, call.failure.c_str());
            return kExitUnreachable;
        }
        printResult(mPrinter, op->result, call.result);
        return kExitOk;
    }

    Printer& printer() { return mPrinter; }

  private:
    bool connect() {
        if (mService != nullptr) return true;
        mService = IEmd::getService(kInstance);
        if (mService == nullptr) {
            fprintf(mErr, "emdctl: the service %s is not reachable%s\n", kInstance, unreachableDetail().c_str());
            return false;
        }
        mCallback = new Callback(mPrinter);
        mNfcResponse = new NfcResponse(mPrinter);
        return true;
    }

    Printer mPrinter;
    FILE* mErr;
    bool mNullCallback;
    sp<IEmd> mService;
    sp<IEmCallback> mCallback;
    sp<IEmNfcResponse> mNfcResponse;
};

std::vector<std::string> splitWords(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

// "wait MS": a pause. Usage status, or ok.
int scriptWait(const std::vector<std::string>& words, FILE* err) {
    int32_t ms = 0;
    if (words.size() != 2 || !parseInt32(words[1], &ms) || ms < 0) {
        fprintf(err, "emdctl: usage: wait MS\n");
        return kExitUsage;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return kExitOk;
}

// "await N [MS]": until N callback lines have printed since the start, for
// at most MS milliseconds. Usage status, 1 when they did not come, or ok.
int scriptAwait(Session& session, const std::vector<std::string>& words, FILE* err) {
    int32_t count = 0;
    int32_t ms = kAwaitDefaultMs;
    if (words.size() < 2 || words.size() > 3 || !parseInt32(words[1], &count) || count < 0 ||
        (words.size() == 3 && (!parseInt32(words[2], &ms) || ms < 0))) {
        fprintf(err, "emdctl: usage: await N [MS]\n");
        return kExitUsage;
    }
    const int64_t seen = session.printer().awaitDeliveries(count, std::chrono::milliseconds(ms));
    if (seen >= count) return kExitOk;
    fprintf(err, "emdctl: await: %lld of %d deliveries within %d ms\n", static_cast<long long>(seen), count, ms);
    return kExitUnreachable;
}

int runScript(Session& session, FILE* in, FILE* err) {
    char* line = nullptr;
    size_t capacity = 0;
    int status = kExitOk;
    while (status != kExitUsage && getline(&line, &capacity, in) >= 0) {
        const std::vector<std::string> words = splitWords(line);
        if (words.empty() || words[0][0] == '#') continue;
        int result = kExitOk;
        if (words[0] == kWaitCommand) {
            result = scriptWait(words, err);
        } else if (words[0] == kAwaitCommand) {
            result = scriptAwait(session, words, err);
            if (result != kExitOk) status = result;  // the script goes on: later lines may still clean up
            continue;
        } else {
            result = session.call(words);
            if (result == kExitUnreachable) {
                status = result;
                break;
            }
        }
        if (result != kExitOk) status = result;
    }
    free(line);
    return status;
}

}  // namespace

bool parseInt32(const std::string& text, int32_t* value, std::string* error) {
    // Decimal, or hex after "0x": a leading zero never means octal.
    size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) at = 1;
    int base = 10;
    if (text.size() > at + 1 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    const auto isDigit = [base](char c) {
        return base == 16 ? isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
    };
    const auto digitValue = [](char c) { return c <= '9' ? c - '0' : tolower(static_cast<unsigned char>(c)) - 'a' + 10; };
    bool malformed = at == text.size();
    int64_t magnitude = 0;
    constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;  // the magnitude of INT32_MIN
    for (size_t i = at; i < text.size() && !malformed; ++i) {
        malformed = !isDigit(text[i]);
        if (malformed) break;
        magnitude = magnitude * base + digitValue(text[i]);
        if (magnitude > kLimit) magnitude = kLimit + 1;  // out of range; keep reading for a malformed tail
    }
    if (malformed) {
        if (error != nullptr) *error = "malformed value";
        return false;
    }
    const int64_t parsed = negative ? -magnitude : magnitude;
    if (parsed < INT32_MIN || parsed > INT32_MAX) {
        if (error != nullptr) *error = "outside int32 (-2147483648 to 2147483647):";
        return false;
    }
    *value = static_cast<int32_t>(parsed);
    return true;
}

bool parseHexBytes(const std::string& text, std::vector<uint8_t>* bytes) {
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    if (digits.size() % 2 != 0) return false;
    bytes->clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

bool parseInt32List(const std::string& text, std::vector<int32_t>* values, std::string* error) {
    values->clear();
    if (text.empty()) return true;
    std::string item;
    std::istringstream stream(text);
    while (std::getline(stream, item, ',')) {
        int32_t value = 0;
        if (!parseInt32(item, &value, error)) return false;
        values->push_back(value);
    }
    if (text.back() != ',') return true;
    if (error != nullptr) *error = "malformed value";
    return false;
}

std::string helpText() {
    std::string text =
        "usage: emdctl [--null-callback] OPERATION [ARG...]\n"
        "       emdctl [--null-callback]          (operations from standard input, one per line;\n"
        "                                          'wait MS' pauses; 'await N [MS]' waits until N\n"
        "                                          callback lines have printed since the start,\n"
        "                                          failing with status 1 after MS, default 5000)\n"
        "Calls one operation of the engineer-mode service " + std::string(kInstance) + ".\n"
        "Arguments, named as in the interface: strings as given; int32 in decimal or 0x hex\n"
        "(010 is ten); (hex) byte vectors as hex bytes (spaces optional); (list) int32\n"
        "vectors as comma-separated int32s. A trailing vector may be left out for an empty one.\n"
        "Callback arguments are not typed: they are emdctl's own callbacks, which\n"
        "print 'deliverToClient: TEXT' and 'deliverNfcResponse: HEX'; --null-callback passes\n"
        "null references instead.\n"
        "Exit status: 0 when every call went through, 1 when the service cannot be reached,\n"
        "2 for bad arguments.\n\nOperations:\n";
    for (const EmdOperation& op : operations()) {
        text += "  ";
        text += op.name;
        for (const Param& param : op.params) {
            if (isTyped(param)) text += " " + shownLabel(param);
        }
        text += "\n";
    }
    return text;
}

int run(const std::vector<std::string>& args, FILE* in, FILE* out, FILE* err) {
    bool nullCallback = false;
    size_t first = 0;
    for (; first < args.size() && args[first].rfind("--", 0) == 0; ++first) {
        if (args[first] == "--help") {
            fputs(helpText().c_str(), out);
            return kExitOk;
        }
        if (args[first] == "--null-callback") {
            nullCallback = true;
            continue;
        }
        fprintf(err, "emdctl: unknown option '%s' (see emdctl --help)\n", args[first].c_str());
        return kExitUsage;
    }
    Session session(out, err, nullCallback);
    if (first == args.size()) return runScript(session, in, err);
    return session.call(std::vector<std::string>(args.begin() + first, args.end()));
}

}  // namespace emdctl
