#include "emdctl.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <hidl/HostTransport.h>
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

enum class Kind { kString, kInt32, kBytes, kInt32List };

struct Param {
    Kind kind;
    const char* label;
};

struct UsageError {
    std::string message;
};

// One call being made: the parsed arguments and what the call prints.
class Call {
  public:
    explicit Call(Printer& printer) : mPrinter(printer) {}

    // The service and callbacks, given once the arguments are known to be good.
    void bind(const sp<IEmd>& service, const sp<IEmCallback>& callback, const sp<IEmNfcResponse>& nfc) {
        em = service;
        mCallback = callback;
        mNfc = nfc;
    }

    sp<IEmd> em;

    hidl_string s(size_t n) const { return mValues.at(n).text; }
    int32_t i(size_t n) const { return mValues.at(n).number; }
    hidl_vec<uint8_t> bytes(size_t n) const { return mValues.at(n).bytes; }
    hidl_vec<int32_t> ints(size_t n) const { return mValues.at(n).numbers; }
    sp<IEmCallback> callback() const { return mCallback; }
    sp<IEmNfcResponse> nfcResponse() const { return mNfc; }

    void parse(const std::vector<Param>& params, const std::vector<std::string>& args);

    // Print a result; false when the call failed in transport.
    bool result(Return<bool>&& r) { return finish(r, [&]() { mPrinter.line(r ? "true" : "false"); }); }
    bool result(Return<int32_t>&& r) { return finish(r, [&]() { mPrinter.line(std::to_string(static_cast<int32_t>(r))); }); }
    bool result(Return<void>&& r) { return finish(r, []() {}); }
    std::function<void(const hidl_vec<uint8_t>&)> printBytes() {
        return [this](const hidl_vec<uint8_t>& v) { mPrinter.line(hex(v)); };
    }
    std::function<void(const hidl_vec<int32_t>&)> printInts() {
        return [this](const hidl_vec<int32_t>& v) { mPrinter.line(joined(v)); };
    }
    const std::string& failure() const { return mFailure; }

  private:
    template <typename R, typename Print>
    bool finish(R& r, Print print) {
        if (!r.isOk()) {
            mFailure = r.description();
            return false;
        }
        print();
        return true;
    }

    Printer& mPrinter;
    sp<IEmCallback> mCallback;
    sp<IEmNfcResponse> mNfc;
    // One parsed argument; only the member of its kind is set.
    struct Value {
        std::string text;
        int32_t number = 0;
        std::vector<uint8_t> bytes;
        std::vector<int32_t> numbers;
    };
    std::vector<Value> mValues;
    std::string mFailure;
};

struct Operation {
    const char* name;
    std::vector<Param> params;
    std::function<bool(Call&)> run;
};

const Param kData{Kind::kString, "DATA"};

Operation propertyOperation(const char* name, Return<bool> (IEmd::*method)(const hidl_string&)) {
    return {name, {kData}, [method](Call& c) { return c.result(((*c.em).*method)(c.s(0))); }};
}

const std::vector<Operation>& operations() {
    static const std::vector<Operation> kOperations = {
        {"setCallback", {}, [](Call& c) { return c.result(c.em->setCallback(c.callback())); }},
        {"sendToServer", {kData}, [](Call& c) { return c.result(c.em->sendToServer(c.s(0))); }},
        {"sendToServerWithCallBack", {kData},
         [](Call& c) { return c.result(c.em->sendToServerWithCallBack(c.s(0), c.callback())); }},
        propertyOperation("setSmsFormat", &IEmd::setSmsFormat),
        propertyOperation("setCtIREngMode", &IEmd::setCtIREngMode),
        propertyOperation("setTestSimCardType", &IEmd::setTestSimCardType),
        propertyOperation("setPreferGprsMode", &IEmd::setPreferGprsMode),
        propertyOperation("setRadioCapabilitySwitchEnable", &IEmd::setRadioCapabilitySwitchEnable),
        propertyOperation("setDisableC2kCap", &IEmd::setDisableC2kCap),
        propertyOperation("setImsTestMode", &IEmd::setImsTestMode),
        propertyOperation("setDsbpSupport", &IEmd::setDsbpSupport),
        propertyOperation("setVolteMalPctid", &IEmd::setVolteMalPctid),
        {"btStartRelayer", {{Kind::kInt32, "PORT"}, {Kind::kInt32, "SPEED"}},
         [](Call& c) { return c.result(c.em->btStartRelayer(c.i(0), c.i(1))); }},
        {"btStopRelayer", {}, [](Call& c) { return c.result(c.em->btStopRelayer()); }},
        {"btIsBLESupport", {}, [](Call& c) { return c.result(c.em->btIsBLESupport()); }},
        {"btIsBLEEnhancedSupport", {}, [](Call& c) { return c.result(c.em->btIsBLEEnhancedSupport()); }},
        {"btInit", {}, [](Call& c) { return c.result(c.em->btInit()); }},
        {"btUninit", {}, [](Call& c) { return c.result(c.em->btUninit()); }},
        {"btDoTest",
         {{Kind::kInt32, "KIND"}, {Kind::kInt32, "ARG1"}, {Kind::kInt32, "ARG2"}, {Kind::kInt32, "ARG3"},
          {Kind::kInt32, "ARG4"}, {Kind::kInt32, "ARG5"}, {Kind::kInt32, "ARG6"}},
         [](Call& c) { return c.result(c.em->btDoTest(c.i(0), c.i(1), c.i(2), c.i(3), c.i(4), c.i(5), c.i(6))); }},
        {"btHciCommandRun", {{Kind::kBytes, "HEX"}},
         [](Call& c) { return c.result(c.em->btHciCommandRun(c.bytes(0), c.printBytes())); }},
        {"btStartNoSigRxTest",
         {{Kind::kInt32, "PATTERN"}, {Kind::kInt32, "PACKET_TYPE"}, {Kind::kInt32, "FREQ"}, {Kind::kInt32, "ADDRESS"}},
         [](Call& c) { return c.result(c.em->btStartNoSigRxTest(c.i(0), c.i(1), c.i(2), c.i(3))); }},
        {"btEndNoSigRxTest", {}, [](Call& c) { return c.result(c.em->btEndNoSigRxTest(c.printInts())); }},
        {"btIsComboSupport", {}, [](Call& c) { return c.result(c.em->btIsComboSupport()); }},
        {"btPollingStart", {}, [](Call& c) { return c.result(c.em->btPollingStart()); }},
        {"btPollingStop", {}, [](Call& c) { return c.result(c.em->btPollingStop()); }},
        propertyOperation("setMdResetDelay", &IEmd::setMdResetDelay),
        propertyOperation("setWcnCoreDump", &IEmd::setWcnCoreDump),
        propertyOperation("setOmxVencLogEnable", &IEmd::setOmxVencLogEnable),
        propertyOperation("setOmxVdecLogEnable", &IEmd::setOmxVdecLogEnable),
        propertyOperation("setVdecDriverLogEnable", &IEmd::setVdecDriverLogEnable),
        propertyOperation("setSvpLogEnable", &IEmd::setSvpLogEnable),
        propertyOperation("setOmxCoreLogEnable", &IEmd::setOmxCoreLogEnable),
        propertyOperation("setVencDriverLogEnable", &IEmd::setVencDriverLogEnable),
        propertyOperation("setModemWarningEnable", &IEmd::setModemWarningEnable),
        {"genMdLogFilter", {{Kind::kString, "NAME"}, kData},
         [](Call& c) { return c.result(c.em->genMdLogFilter(c.s(0), c.s(1))); }},
        propertyOperation("setUsbPort", &IEmd::setUsbPort),
        propertyOperation("setUsbOtgSwitch", &IEmd::setUsbOtgSwitch),
        propertyOperation("setEmUsbValue", &IEmd::setEmUsbValue),
        propertyOperation("setEmUsbType", &IEmd::setEmUsbType),
        propertyOperation("setBypassEn", &IEmd::setBypassEn),
        propertyOperation("setBypassDis", &IEmd::setBypassDis),
        propertyOperation("setBypassService", &IEmd::setBypassService),
        propertyOperation("setMoms", &IEmd::setMoms),
        {"clearItemsforRsc", {}, [](Call& c) { return c.result(c.em->clearItemsforRsc()); }},
        {"getFilePathListWithCallBack", {{Kind::kString, "PATH"}},
         [](Call& c) { return c.result(c.em->getFilePathListWithCallBack(c.s(0), c.callback())); }},
        {"setEmConfigure", {{Kind::kString, "NAME"}, {Kind::kString, "VALUE"}},
         [](Call& c) { return c.result(c.em->setEmConfigure(c.s(0), c.s(1))); }},
        {"btIsEmSupport", {}, [](Call& c) { return c.result(c.em->btIsEmSupport()); }},
        {"isNfcSupport", {}, [](Call& c) { return c.result(c.em->isNfcSupport()); }},
        {"isGauge30Support", {}, [](Call& c) { return c.result(c.em->isGauge30Support()); }},
        {"readMnlConfigFile", {{Kind::kInt32List, "SELECTOR"}},
         [](Call& c) { return c.result(c.em->readMnlConfigFile(c.ints(0), c.printBytes())); }},
        {"writeMnlConfigFile", {{Kind::kBytes, "HEX"}, {Kind::kInt32List, "SELECTOR"}},
         [](Call& c) { return c.result(c.em->writeMnlConfigFile(c.bytes(0), c.ints(1))); }},
        {"setNfcResponseFunction", {}, [](Call& c) { return c.result(c.em->setNfcResponseFunction(c.nfcResponse())); }},
        {"connect", {}, [](Call& c) { return c.result(c.em->connect()); }},
        {"disconnect", {}, [](Call& c) { return c.result(c.em->disconnect()); }},
        {"sendNfcRequest", {{Kind::kInt32, "INS"}, {Kind::kBytes, "HEX"}},
         [](Call& c) { return c.result(c.em->sendNfcRequest(c.i(0), c.bytes(1))); }},
    };
    return kOperations;
}

const Operation* findOperation(const std::string& name) {
    for (const Operation& op : operations()) {
        if (name == op.name) return &op;
    }
    return nullptr;
}

bool isVector(Kind kind) { return kind == Kind::kBytes || kind == Kind::kInt32List; }

void Call::parse(const std::vector<Param>& params, const std::vector<std::string>& args) {
    size_t next = 0;
    for (size_t p = 0; p < params.size(); ++p) {
        const Param& param = params[p];
        Value& value = mValues.emplace_back();
        if (next >= args.size()) {
            // A trailing vector may be left out: it is then empty.
            if (!isVector(param.kind)) throw UsageError{std::string("missing argument ") + param.label};
            continue;
        }
        std::string text = args[next++];
        if (p + 1 == params.size() && param.kind == Kind::kBytes) {
            // Hex may be given in several words: "01 03 0c 00".
            while (next < args.size()) text += args[next++];
        }
        bool parsed = true;
        std::string why = "malformed value";
        switch (param.kind) {
            case Kind::kString:
                value.text = text;
                break;
            case Kind::kInt32:
                parsed = parseInt32(text, &value.number, &why);
                break;
            case Kind::kBytes:
                parsed = parseHexBytes(text, &value.bytes);
                break;
            case Kind::kInt32List:
                parsed = parseInt32List(text, &value.numbers, &why);
                break;
        }
        if (!parsed) throw UsageError{std::string(param.label) + ": " + why + " '" + text + "'"};
    }
    if (next < args.size()) throw UsageError{"too many arguments"};
}

// The state of one emdctl process: the service and emdctl's own callbacks.
class Session {
  public:
    Session(FILE* out, FILE* err, bool nullCallback) : mPrinter(out), mErr(err), mNullCallback(nullCallback) {}

    // Calls one operation; returns the exit status for it.
    int call(const std::vector<std::string>& words) {
        const Operation* op = findOperation(words[0]);
        if (op == nullptr) {
            fprintf(mErr, "emdctl: unknown operation '%s' (see emdctl --help)\n", words[0].c_str());
            return kExitUsage;
        }
        // Bad arguments are reported whether or not the service is up.
        Call call(mPrinter);
        try {
            call.parse(op->params, std::vector<std::string>(words.begin() + 1, words.end()));
        } catch (const UsageError& error) {
            fprintf(mErr, "emdctl: %s: %s\n", op->name, error.message.c_str());
            return kExitUsage;
        }
        if (!connect()) return kExitUnreachable;
        call.bind(mService, mNullCallback ? nullptr : mCallback, mNullCallback ? nullptr : mNfcResponse);
        if (!op->run(call)) {
            fprintf(mErr, "emdctl: %s did not reach the service: %s\n", op->name, call.failure().c_str());
            return kExitUnreachable;
        }
        return kExitOk;
    }

  private:
    bool connect() {
        if (mService != nullptr) return true;
        mService = IEmd::getService(kInstance);
        if (mService == nullptr) {
            const std::string why = ::android::hardware::host::lastBusError();
            fprintf(mErr, "emdctl: the service %s is not reachable on the bus %s%s%s\n", kInstance,
                    ::android::hardware::host::busAddress().c_str(), why.empty() ? "" : ": ", why.c_str());
            return false;
        }
        mCallback = new Callback(mPrinter);
        mNfcResponse = new NfcResponse(mPrinter);
        return true;
    }

  public:
    Printer& printer() { return mPrinter; }

  private:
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
        "Arguments: strings as given; int32 in decimal or 0x hex (010 is ten); HEX as hex bytes (spaces\n"
        "optional); SELECTOR as comma-separated int32s. A trailing HEX or SELECTOR may be\n"
        "left out for an empty vector. Callback arguments are emdctl's own callbacks, which\n"
        "print 'deliverToClient: TEXT' and 'deliverNfcResponse: HEX'; --null-callback passes\n"
        "null references instead.\n"
        "Exit status: 0 when every call went through, 1 when the service cannot be reached,\n"
        "2 for bad arguments.\n\nOperations:\n";
    for (const Operation& op : operations()) {
        text += "  ";
        text += op.name;
        for (const Param& param : op.params) text += std::string(" ") + param.label;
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
