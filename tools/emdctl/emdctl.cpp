#include "EmdctlPlatform.h"
#include "Operations.h"
#include "emdctl.h"

#include <cerrno>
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

// Output lines come from the calling thread and from callback threads.
class Printer {
  public:
    explicit Printer(FILE* out) : mOut(out) {}
    void line(const std::string& text) {
        std::lock_guard<std::mutex> guard(mLock);
        fprintf(mOut, "%s\n", text.c_str());
        fflush(mOut);
    }

  private:
    std::mutex mLock;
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
        mPrinter.line("deliverToClient: " + std::string(data));
        return true;
    }

  private:
    Printer& mPrinter;
};

class NfcResponse : public IEmNfcResponse {
  public:
    explicit NfcResponse(Printer& printer) : mPrinter(printer) {}
    Return<void> deliverNfcResponse(const hidl_vec<uint8_t>& response) override {
        mPrinter.line("deliverNfcResponse: " + hex(response));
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

bool parseValue(Kind kind, const std::string& text, Value* value) {
    switch (kind) {
        case Kind::kString:
            value->text = text;
            return true;
        case Kind::kInt32:
            return parseInt32(text, &value->number);
        case Kind::kBytes:
            return parseHexBytes(text, &value->bytes);
        case Kind::kInt32List:
            return parseInt32List(text, &value->numbers);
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
        if (!parseValue(param.kind, text, &value)) {
            throw UsageError{std::string(param.label) + ": malformed value '" + text + "'"};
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
        if (!connect()) return kExitUnreachable;
        Arguments call;
        if (!mNullCallback) {
            call.references[IEmCallback::descriptor] = mCallback;
            call.references[IEmNfcResponse::descriptor] = mNfcResponse;
        }
        try {
            parseArguments(op->params, std::vector<std::string>(words.begin() + 1, words.end()), &call);
        } catch (const UsageError& error) {
            fprintf(mErr, "emdctl: %s: %s\n", op->name, error.message.c_str());
            return kExitUsage;
        }
        if (!op->invoke(mService, call)) {
            fprintf(mErr, "emdctl: %s did not reach the service: %s\n", op->name, call.failure.c_str());
            return kExitUnreachable;
        }
        printResult(mPrinter, op->result, call.result);
        return kExitOk;
    }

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

int runScript(Session& session, FILE* in, FILE* err) {
    char* line = nullptr;
    size_t capacity = 0;
    int status = kExitOk;
    while (status != kExitUsage && getline(&line, &capacity, in) >= 0) {
        const std::vector<std::string> words = splitWords(line);
        if (words.empty() || words[0][0] == '#') continue;
        if (words[0] == kWaitCommand) {
            int32_t ms = 0;
            if (words.size() != 2 || !parseInt32(words[1], &ms) || ms < 0) {
                fprintf(err, "emdctl: usage: wait MS\n");
                status = kExitUsage;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            continue;
        }
        const int result = session.call(words);
        if (result != kExitOk) status = result;
        if (result == kExitUnreachable) break;
    }
    free(line);
    return status;
}

}  // namespace

bool parseInt32(const std::string& text, int32_t* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long parsed = strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || parsed < INT32_MIN || parsed > static_cast<long long>(UINT32_MAX)) return false;
    *value = static_cast<int32_t>(static_cast<uint32_t>(parsed));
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

bool parseInt32List(const std::string& text, std::vector<int32_t>* values) {
    values->clear();
    if (text.empty()) return true;
    std::string item;
    std::istringstream stream(text);
    while (std::getline(stream, item, ',')) {
        int32_t value = 0;
        if (!parseInt32(item, &value)) return false;
        values->push_back(value);
    }
    return text.back() != ',';
}

std::string helpText() {
    std::string text =
        "usage: emdctl [--null-callback] OPERATION [ARG...]\n"
        "       emdctl [--null-callback]          (operations from standard input, one per line;\n"
        "                                          'wait MS' pauses for deliveries)\n"
        "Calls one operation of the engineer-mode service " + std::string(kInstance) + ".\n"
        "Arguments, named as in the interface: strings as given; int32 in decimal or 0x hex;\n"
        "(hex) byte vectors as hex bytes (spaces optional); (list) int32 vectors as\n"
        "comma-separated int32s. A trailing vector may be left out for an empty one.\n"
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
