/*
 * Runs one emdctl command line: run reads the options, then prints the help, asks for the debug
 * report, calls a single operation or feeds a script to runScript. The last three go through a
 * Session, which connects to the service when first needed and keeps it with the callback objects.
 * An operation is looked up in the generated table, its words are parsed, its invoke makes the
 * call and printResult shows what came back. Callback lines and result lines share the Session's
 * Printer, which keeps them whole and counts the callback lines for await.
 */
#include "EmdctlPlatform.h"
#include "Operations.h"
#include "Printer.h"
#include "ScriptRunner.h"
#include "ValueParser.h"
#include <emd_base/UniqueFd.h>
#include "emdctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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
constexpr char kDebugOption[] = "--debug";
constexpr size_t kReportChunk = 4096;
// A misspelled operation is answered with the closest name within this many edits.
constexpr size_t kMaxSuggestionEdits = 3;

// Two digits per byte, high half first, so 0x0c gives "0c"; an empty vector gives an empty text.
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

// Prints through delivery rather than line, because only deliveries count towards a script's
// await. The Printer is borrowed and has to outlive the calls made into this object.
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
    // Built on the first use and kept until the process ends, so the pointers findOperation
    // returns stay valid. The included lines are the elements of this initializer list.
    static const std::vector<EmdOperation> kOperations = {
#include <vendor/brixvale/hardware/engineermode/1.3/IEmdOperations.inc>
    };
    return kOperations;
}

// The match is case-sensitive, while closestOperation ignores case: a name wrong only in its case
// is not called, but is suggested at distance 0.
const EmdOperation* findOperation(const std::string& name) {
    for (const EmdOperation& op : operations()) {
        if (name == op.name) return &op;
    }
    return nullptr;
}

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
        // Callback parameters are left out because the user gives no word for them.
        if (isTyped(param)) text += std::string(" ") + param.label + ":" + kindName(param.kind);
    }
    if (op.result != Kind::kVoid) text += std::string(" -> ") + kindName(op.result);
    return text;
}

// The edit distance of two names, ignoring case.
size_t editDistance(const std::string& a, const std::string& b) {
    // One row of the Levenshtein table is enough. After round i, row[j] is the distance between
    // the first i characters of a and the first j of b. For "get" and "set" the row goes from 0 1
    // 2 3 to 1 1 2 3, then 2 2 1 2, then 3 3 2 1, and the last cell gives 1.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous round's row[j - 1], which the loop has already overwritten by the
        // time column j needs it.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const bool same = tolower(static_cast<unsigned char>(a[i - 1])) == tolower(static_cast<unsigned char>(b[j - 1]));
            const size_t substituted = diagonal + (same ? 0 : 1);
            // This must come after substituted is computed and before row[j] is replaced: it saves
            // the old cell for the next column.
            diagonal = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, substituted});
        }
    }
    return row[b.size()];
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

// The state of one emdctl process: the service and emdctl's own callbacks.
class Session : public ScriptTarget {
  public:
    Session(FILE* out, FILE* err, bool nullCallback) : mPrinter(out), mErr(err), mNullCallback(nullCallback) {}

    // Calls one operation; returns the exit status for it.
    int call(const std::vector<std::string>& words) override {
        // words must not be empty. runScript skips lines without words, and run comes here only
        // when an operation name is left after the options.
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
            // The keys are the descriptors by which the call finds the object for a reference
            // parameter. With --null-callback the map stays empty, and each such lookup then
            // yields a null reference.
            call.references[IEmCallback::descriptor] = mCallback;
            call.references[IEmNfcResponse::descriptor] = mNfcResponse;
        }
        // A false return means the transport failed, not that the operation answered "false": that
        // answer is a normal result, printed below with exit status 0.
        if (!op->invoke(mService, call)) {
            fprintf(mErr, "emdctl: %s did not reach the service: %s\n", op->name, call.failure.c_str());
            return kExitUnreachable;
        }
        printResult(mPrinter, op->result, call.result);
        return kExitOk;
    }

    int64_t awaitDeliveries(int64_t count, std::chrono::milliseconds timeout) override {
        return mPrinter.awaitDeliveries(count, timeout);
    }

    // --debug: the service writes its state report into a pipe, which is
    // read once the call is over. The report is bounded well below what a
    // pipe holds (64 KiB on Linux), so the service never waits for a reader.
    int printReport(const std::vector<std::string>& sections, FILE* out) {
        if (!connect()) return kExitUnreachable;
        int ends[2];
        // O_NONBLOCK lets copyReport stop at an empty pipe. With a blocking read it would hang for
        // as long as another process still held a copy of the write end.
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            fprintf(mErr, "emdctl: --debug: no pipe: %s\n", strerror(errno));
            return kExitUnreachable;
        }
        ::emd::UniqueFd readEnd(ends[0]);
        ::emd::UniqueFd writeEnd(ends[1]);
        // Room for one descriptor and no plain integers.
        native_handle_t* native = native_handle_create(1, 0);
        if (native == nullptr) {
            fprintf(mErr, "emdctl: --debug: no native handle\n");
            return kExitUnreachable;
        }
        native->data[0] = writeEnd.get();
        const hidl_handle handle(native);  // borrowed: writeEnd keeps the descriptor
        const Return<void> status = mService->debug(handle, std::vector<hidl_string>(sections.begin(), sections.end()));
        // Frees the handle structure without closing the descriptor in it, which writeEnd still
        // owns. It has to wait until debug has returned, and handle must not be used afterwards,
        // since it points at the freed structure.
        native_handle_delete(native);
        // Closes this process's own write end before reading, so that the read can meet a real end
        // of file once the other copies are closed.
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
            // A signal may interrupt the read before it brings data; that is no end of the report,
            // so it is tried again.
            if (got < 0 && errno == EINTR) continue;
            // Zero is the end of file. A negative result also ends the copy, including EAGAIN,
            // which an empty non-blocking pipe gives while a write end is still open elsewhere.
            if (got <= 0) break;
            fwrite(chunk, 1, static_cast<size_t>(got), out);
        }
        fflush(out);
    }

    // Once this has returned true, the service and both callbacks are set and later calls reuse
    // them, so a whole script talks through one set of callback objects. After a failure mService
    // is still null, and the next call looks the service up again.
    bool connect() {
        if (mService != nullptr) return true;
        mService = IEmd::getService(kInstance);
        if (mService == nullptr) {
            fprintf(mErr, "emdctl: the service %s is not reachable%s\n", kInstance, unreachableDetail().c_str());
            const std::string hint = unreachableHint();
            // The hint depends on the platform and may be empty; the check avoids printing a bare
            // "emdctl:" line.
            if (!hint.empty()) fprintf(mErr, "emdctl: %s\n", hint.c_str());
            return false;
        }
        mCallback = new Callback(mPrinter);
        mNfcResponse = new NfcResponse(mPrinter);
        return true;
    }

    // Declared before the callback members, which hold references to it: members are destroyed in
    // reverse order, so the session lets go of its callbacks first.
    Printer mPrinter;
    FILE* mErr;
    bool mNullCallback;
    sp<IEmd> mService;
    sp<IEmCallback> mCallback;
    sp<IEmNfcResponse> mNfcResponse;
};

}  // namespace

std::string closestOperation(const std::string& name) {
    std::string closest;
    // Starts one past the limit, so with the strict comparison below a distance of 3 is accepted
    // and 4 is not; when nothing is near enough the result stays empty. Among equally close names
    // the first in the table wins.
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

std::string helpText() {
    // The operation list is appended from the table and follows the interface by itself, but the
    // text here is written by hand: the await default of 5000, the exit statuses and the callback
    // line formats must be changed along with the code that defines them.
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
    // rfind with position 0 asks whether the word starts with "-". The loop stops at the first
    // word that does not, so a negative number after the operation name, such as -5, is an
    // argument and not an option.
    for (; first < args.size() && args[first].rfind("-", 0) == 0; ++first) {
        // Options act in the order given: --help after --null-callback prints the help, but after
        // an unknown option it is never reached.
        if (args[first] == "--help" || args[first] == "-h") {
            fputs(helpText().c_str(), out);
            return kExitOk;
        }
        if (args[first] == "--null-callback") {
            nullCallback = true;
            continue;
        }
        // Has to return from within the loop, or a following --help would print emdctl's own help
        // instead of going to the service.
        if (args[first] == kDebugOption) {
            // Everything after it is a section name (or --help) for the service.
            Session session(out, err, nullCallback);
            return session.printReport(std::vector<std::string>(args.begin() + first + 1, args.end()), out);
        }
        fprintf(err, "emdctl: unknown option '%s' (see emdctl --help)\n", args[first].c_str());
        return kExitUsage;
    }
    Session session(out, err, nullCallback);
    // No operation was named, so the operations come from in. This also holds when --null-callback
    // was the only word, and that choice then applies to the whole script.
    if (first == args.size()) return runScript(session, in, err);
    return session.call(std::vector<std::string>(args.begin() + first, args.end()));
}

}  // namespace emdctl
