#include "EmdctlPlatform.h"
#include "Operations.h"
#include "Printer.h"
#include <emd_base/UniqueFd.h>
#include "emdctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <cutils/native_handle.h>
#include <vendor/brixvale/hardware/engineermode/1.3/IEmd.h>

namespace emdctl {
namespace {

using ::android::sp;
using ::android::hardware::hidl_handle;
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
constexpr char kEmptyWord[] = "\"\"";
constexpr char kDebugOption[] = "--debug";
constexpr size_t kReportChunk = 4096;
// A misspelled operation is answered with the closest name within this many edits.
constexpr size_t kMaxSuggestionEdits = 3;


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

// The name --help gives a kind of argument or result.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::kString:
            return "string";
        case Kind::kInt32:
            return "int32";
        case Kind::kBool:
            return "bool";
        case Kind::kBytes:
            return "hex";
        case Kind::kInt32List:
            return "int32-list";
        case Kind::kReference:
            return "callback";
        case Kind::kVoid:
            break;
    }
    return "nothing";
}

// "NAME OPERAND:type ... -> result" for --help.
std::string signature(const EmdOperation& op) {
    std::string text = op.name;
    for (const Param& param : op.params) {
        if (isTyped(param)) text += std::string(" ") + param.label + ":" + kindName(param.kind);
    }
    if (op.result != Kind::kVoid) text += std::string(" -> ") + kindName(op.result);
    return text;
}

// The edit distance of two names, ignoring case.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const bool same = tolower(static_cast<unsigned char>(a[i - 1])) == tolower(static_cast<unsigned char>(b[j - 1]));
            const size_t substituted = diagonal + (same ? 0 : 1);
            diagonal = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, substituted});
        }
    }
    return row[b.size()];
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
            return parseHexBytes(text, &value->bytes, error);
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

// Parses the words after the operation name into one value per parameter;
// false with the message in *error when they do not fit.
bool parseArguments(const std::vector<Param>& params, const std::vector<std::string>& args, Arguments* call,
                    std::string* error) {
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
            *error = std::string("missing argument ") + param.label;
            if (isVector(param.kind)) *error += " (\"\" for an empty one)";
            return false;
        }
        std::string text = args[next++];
        if (p == lastTyped && param.kind == Kind::kBytes) {
            // Hex may be given in several words: "01 03 0c 00".
            while (next < args.size()) text += " " + args[next++];
        }
        std::string why = "malformed value";
        if (!parseValue(param.kind, text, &value, &why)) {
            *error = std::string(param.label) + ": " + why + " '" + text + "'";
            return false;
        }
    }
    if (next < args.size()) {
        *error = "too many arguments";
        return false;
    }
    return true;
}

// The state of one emdctl process: the service and emdctl's own callbacks.
class Session {
  public:
    Session(FILE* out, FILE* err, bool nullCallback) : mPrinter(out), mErr(err), mNullCallback(nullCallback) {}

    // Calls one operation; returns the exit status for it.
    int call(const std::vector<std::string>& words) {
        const EmdOperation* op = findOperation(words[0]);
        if (op == nullptr) {
            const std::string closest = closestOperation(words[0]);
            const std::string suggestion = closest.empty() ? "" : "; did you mean " + closest + "?";
            fprintf(mErr, "emdctl: unknown operation '%s'%s (see emdctl --help)\n", words[0].c_str(),
                    suggestion.c_str());
            return kExitUsage;
        }
        // Bad arguments are reported whether or not the service is up.
        Arguments call;
        std::string error;
        if (!parseArguments(op->params, std::vector<std::string>(words.begin() + 1, words.end()), &call, &error)) {
            fprintf(mErr, "emdctl: %s: %s\n", op->name, error.c_str());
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

    // --debug: the service writes its state report into a pipe, which is
    // read once the call is over. The report is bounded well below what a
    // pipe holds (64 KiB on Linux), so the service never waits for a reader.
    int printReport(const std::vector<std::string>& sections, FILE* out) {
        if (!connect()) return kExitUnreachable;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            fprintf(mErr, "emdctl: --debug: no pipe: %s\n", strerror(errno));
            return kExitUnreachable;
        }
        ::emd::UniqueFd readEnd(ends[0]);
        ::emd::UniqueFd writeEnd(ends[1]);
        native_handle_t* native = native_handle_create(1, 0);
        if (native == nullptr) {
            fprintf(mErr, "emdctl: --debug: no native handle\n");
            return kExitUnreachable;
        }
        native->data[0] = writeEnd.get();
        const hidl_handle handle(native);  // borrowed: writeEnd keeps the descriptor
        const Return<void> status = mService->debug(handle, std::vector<hidl_string>(sections.begin(), sections.end()));
        native_handle_delete(native);
        writeEnd.reset();
        if (!status.isOk()) {
            fprintf(mErr, "emdctl: debug did not reach the service: %s\n", status.description().c_str());
            return kExitUnreachable;
        }
        copyReport(readEnd.get(), out);
        return kExitOk;
    }

  private:
    // Copies what the pipe holds to out; the writer is done, so the copy
    // ends where the pipe is empty.
    static void copyReport(int fd, FILE* out) {
        char chunk[kReportChunk];
        for (;;) {
            const ssize_t got = read(fd, chunk, sizeof(chunk));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            fwrite(chunk, 1, static_cast<size_t>(got), out);
        }
        fflush(out);
    }

    bool connect() {
        if (mService != nullptr) return true;
        mService = IEmd::getService(kInstance);
        if (mService == nullptr) {
            fprintf(mErr, "emdctl: the service %s is not reachable%s\n", kInstance, unreachableDetail().c_str());
            const std::string hint = unreachableHint();
            if (!hint.empty()) fprintf(mErr, "emdctl: %s\n", hint.c_str());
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

// The words of a script line; "" stands for an empty argument, as in a shell.
std::vector<std::string> splitWords(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word == kEmptyWord ? "" : word);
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

// Runs the script's lines in order. A usage error ends the script at that
// line: the lines after it were written for a step that did not happen, so
// none of them runs. An await that sees too few deliveries fails the script
// but it goes on (later lines may still clean up); a service that cannot be
// reached ends it.
int runScript(Session& session, FILE* in, FILE* err) {
    char* line = nullptr;
    size_t capacity = 0;
    int status = kExitOk;
    for (size_t number = 1; status != kExitUsage && getline(&line, &capacity, in) >= 0; ++number) {
        const std::vector<std::string> words = splitWords(line);
        if (words.empty() || words[0][0] == '#') continue;
        int result = kExitOk;
        if (words[0] == kWaitCommand) {
            result = scriptWait(words, err);
        } else if (words[0] == kAwaitCommand) {
            result = scriptAwait(session, words, err);
            if (result == kExitUnreachable) {
                status = result;  // the script goes on: later lines may still clean up
                continue;
            }
        } else {
            result = session.call(words);
            if (result == kExitUnreachable) {
                status = result;
                break;
            }
        }
        if (result == kExitUsage) fprintf(err, "emdctl: the script stopped at line %zu; no later line ran\n", number);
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

bool parseHexBytes(const std::string& text, std::vector<uint8_t>* bytes, std::string* error) {
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        if (!isxdigit(static_cast<unsigned char>(c))) {
            const bool prefixed = (c == 'x' || c == 'X') && digits == "0";
            if (error != nullptr) *error = prefixed ? "byte vectors are hex without 0x" : "malformed value";
            return false;
        }
        digits += c;
    }
    if (digits.size() % 2 != 0) {
        if (error != nullptr) *error = "odd number of hex digits";
        return false;
    }
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : tolower(static_cast<unsigned char>(c)) - 'a' + 10; };
    bytes->clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes->push_back(static_cast<uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
    }
    return true;
}

std::string closestOperation(const std::string& name) {
    std::string closest;
    size_t best = kMaxSuggestionEdits + 1;
    for (const EmdOperation& op : operations()) {
        const size_t distance = editDistance(name, op.name);
        if (distance < best) {
            best = distance;
            closest = op.name;
        }
    }
    return closest;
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
        "       emdctl --debug [SECTION...]   (the service's state report; --debug --help lists\n"
        "                                      the sections; as lshal debug prints it on the device)\n"
        "       emdctl [--null-callback]          (operations from standard input, one per line;\n"
        "                                          'wait MS' pauses; 'await N [MS]' waits until N\n"
        "                                          callback lines have printed since the start,\n"
        "                                          failing with status 1 after MS, default 5000)\n"
        "Calls one operation of the engineer-mode service " + std::string(kInstance) + ".\n"
        "Arguments, named as in the interface, with their types:\n"
        "  string      as given\n"
        "  int32       decimal or 0x hex (010 is ten); a value outside int32 is refused\n"
        "  hex         a byte vector as hex digits, without 0x, spaces optional\n"
        "              (01030c00 or 01 03 0c 00); \"\" is an empty vector\n"
        "  int32-list  comma-separated int32s (1,2,3); \"\" is an empty list\n"
        "Callback arguments are not typed: they are emdctl's own callbacks, which\n"
        "print 'deliverToClient: TEXT' and 'deliverNfcResponse: HEX'; --null-callback passes\n"
        "null references instead. Results print after '->': bool as true/false, int32 in\n"
        "decimal, hex in lowercase, int32-list as space-separated decimals.\n"
        "In a script, a usage error stops the script at that line (no later line runs);\n"
        "a failed await fails the script, which goes on.\n"
        "Exit status: 0 when every call went through, 1 when the service cannot be reached\n"
        "(or an await failed), 2 for bad arguments.\n\nOperations:\n";
    for (const EmdOperation& op : operations()) {
        text += "  " + signature(op) + "\n";
        text += std::string("      ") + op.summary + "\n";
    }
    return text;
}

int run(const std::vector<std::string>& args, FILE* in, FILE* out, FILE* err) {
    bool nullCallback = false;
    size_t first = 0;
    for (; first < args.size() && args[first].rfind("-", 0) == 0; ++first) {
        if (args[first] == "--help" || args[first] == "-h") {
            fputs(helpText().c_str(), out);
            return kExitOk;
        }
        if (args[first] == "--null-callback") {
            nullCallback = true;
            continue;
        }
        if (args[first] == kDebugOption) {
            // Everything after it is a section name (or --help) for the service.
            Session session(out, err, nullCallback);
            return session.printReport(std::vector<std::string>(args.begin() + first + 1, args.end()), out);
        }
        fprintf(err, "emdctl: unknown option '%s' (see emdctl --help)\n", args[first].c_str());
        return kExitUsage;
    }
    Session session(out, err, nullCallback);
    if (first == args.size()) return runScript(session, in, err);
    return session.call(std::vector<std::string>(args.begin() + first, args.end()));
}

}  // namespace emdctl
