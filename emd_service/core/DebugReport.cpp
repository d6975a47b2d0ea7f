/*
 * Turns a caller's words and a set of copied service values into a bounded plain-text report.
 * parseOptions maps the words to sections through kSections; format then looks each section up in
 * the same table and runs its writer. The writers share only the Text they are handed, which
 * collects their lines and stops at the size limit. Its finish() must come last, as it moves the
 * text out. describe renders the same Request as one short line for the log.
 */
#include "DebugReport.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace emd::report {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// With the limit printed as 16384 this comes to 30 characters, well inside kCutLineRoom.
constexpr char kCutLine[] = "... report cut at %zu bytes\n";
constexpr size_t kCutLineRoom = 48;  // what the cut line needs, kept free until the end
constexpr size_t kLineSize = 512;    // one formatted line; a longer one is cut
constexpr char kHelpOption[] = "--help";
constexpr char kHelpShort[] = "-h";
constexpr int kMicrosPerMilli = 1000;
constexpr int kMillisPerSecond = 1000;
constexpr size_t kMaxDescription = 256;  // the log line's list of sections

// The report's text, bounded: once a line does not fit, nothing more goes in.
class Text {
  public:
    void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        // Stays shut after the first line that did not fit; a later, shorter one could otherwise
        // slip in and hide the gap.
        if (mCut) return;
        char buffer[kLineSize];
        va_list args;
        va_start(args, format);
        const int length = vsnprintf(buffer, sizeof(buffer), format, args);
        va_end(args);
        if (length < 0) return;
        // vsnprintf returns the length the whole line would have had: for 600 the buffer holds 511
        // characters and the NUL, so size becomes 511.
        const size_t size = static_cast<size_t>(length) < sizeof(buffer) ? static_cast<size_t>(length) : sizeof(buffer) - 1;
        // The 1 is for the newline. The text may grow to 16384 - 48 = 16336 bytes, which leaves
        // finish() room for the cut line.
        if (mText.size() + size + 1 > kMaxReportBytes - kCutLineRoom) {
            mCut = true;
            return;
        }
        mText.append(buffer, size);
        mText += '\n';
    }

    std::string finish() {
        if (mCut) {
            char cut[kCutLineRoom];
            snprintf(cut, sizeof(cut), kCutLine, kMaxReportBytes);
            mText += cut;
        }
        return std::move(mText);
    }

  private:
    std::string mText;
    bool mCut = false;
};

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// A client's text as the report shows it: printable ASCII as it is, any
// other byte as \xNN, so a line of the report stays one line.
std::string printable(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        // Where char is signed, a byte such as 0xe9 would be negative and print as more than two
        // hex digits.
        const unsigned char byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, as \x5c, so a client that types the four characters \x0a
        // cannot be mistaken for one that sent a newline.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            shown += c;
        } else {
            // Four characters and the NUL. A text can grow to four times its length here, and
            // Text::line may then cut it.
            char escaped[5];
            snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            shown += escaped;
        }
    }
    return shown;
}

// "2026-12-17 10:01:02.123 UTC".
std::string wallClock(state::WallTime at) {
    const auto sinceEpoch = at.time_since_epoch();
    const time_t seconds = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count());
    // The seconds and this remainder come from the same instant: 1500 ms after the epoch gives 1
    // and 500, shown as 1970-01-01 00:00:01.500 UTC.
    const long millis = static_cast<long>(duration_cast<milliseconds>(sinceEpoch).count() % kMillisPerSecond);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    const size_t length = strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
    // Continues at strftime's NUL. The leading zeros matter: 7 ms reads .007, not .7.
    snprintf(text + length, sizeof(text) - length, ".%03ld UTC", millis);
    return text;
}

// Splits by integer division: 1234567 us gives 1234 and 567, so "1234.567 ms", and 5 us gives
// "0.005 ms". Meant for durations of zero or more, as a negative one would put a second minus sign
// after the point.
std::string milliText(microseconds duration) {
    char text[32];
    snprintf(text, sizeof(text), "%" PRId64 ".%03d ms", static_cast<int64_t>(duration.count() / kMicrosPerMilli),
             static_cast<int>(duration.count() % kMicrosPerMilli));
    return text;
}

void writeService(Text& text, const Inputs& in) {
    text.line("instance: %s", in.instance.c_str());
    text.line("uptime: %" PRId64 ".%03d s", static_cast<int64_t>(in.uptime.count() / kMillisPerSecond),
              static_cast<int>(in.uptime.count() % kMillisPerSecond));
}

void writeCallback(Text& text, const Inputs& in) {
    text.line("callback registered: %s", yesNo(in.callbackRegistered));
    text.line("NFC response callback registered: %s", yesNo(in.nfcResponseRegistered));
}

void writeBluetooth(Text& text, const Inputs& in) {
    const bt_engine::LinkStatus& bt = in.bluetooth;
    if (bt.busy) text.line("busy: an operation holds the link; figures as recorded so far");
    text.line("link: %s", bt.open ? "open" : "closed");
    // The temporary string from printable lives to the end of the whole statement, so its c_str()
    // holds for this call; a pointer stored beforehand would dangle.
    text.line("transport: %s", bt.transport.empty() ? "(the library does not say)" : printable(bt.transport).c_str());
    if (bt.tracePath.empty()) {
        text.line("trace: off");
    } else if (bt.traceStopped) {
        text.line("trace: stopped, %s (the file could not be written)", printable(bt.tracePath).c_str());
    } else {
        text.line("trace: on, %s", printable(bt.tracePath).c_str());
    }
    text.line("packets written: %" PRIu64, bt.packetsWritten);
    text.line("events read: %" PRIu64, bt.eventsRead);
    if (bt.dropsKnown) {
        text.line("dropped: %" PRIu64 " packets, %" PRIu64 " bytes", bt.packetsDropped, bt.bytesDropped);
    } else {
        text.line("dropped: (the library does not say)");
    }
    // Negative stands for none, here and for the status below; zero is a real value and prints as
    // 0x0000 or 0x00.
    if (bt.lastOpcode < 0) {
        text.line("last opcode: none");
    } else {
        text.line("last opcode: 0x%04x", static_cast<unsigned>(bt.lastOpcode));
    }
    if (bt.lastStatus < 0) {
        text.line("last status: none");
    } else {
        text.line("last status: 0x%02x", static_cast<unsigned>(bt.lastStatus));
    }
}

void writeRelayer(Text& text, const Inputs& in) {
    text.line("running: %s", yesNo(in.bluetooth.relayerRunning));
    if (in.bluetooth.relayerPort >= 0) {
        text.line("port: %d", static_cast<int>(in.bluetooth.relayerPort));
    } else {
        text.line("port: none");
    }
}

void writeNfc(Text& text, const Inputs& in) {
    text.line("client: %s", in.nfcCreated ? "created" : "not created");
    if (!in.nfcCreated) return;
    const auto& nfc = in.nfc;
    if (nfc.busy) text.line("busy: a connect or disconnect is under way; figures as recorded so far");
    text.line("connected: %s", yesNo(nfc.connected));
    text.line("socket: %s", printable(in.nfcSocketPath).c_str());
    text.line("receive thread: %s", nfc.receiving ? "alive" : "not running");
    text.line("requests sent: %" PRIu64, nfc.requestsSent);
    text.line("bytes received: %" PRIu64, nfc.bytesReceived);
    text.line("responses delivered: %" PRIu64, nfc.responsesDelivered);
    text.line("last error: %s", nfc.lastError.empty() ? "none" : printable(nfc.lastError).c_str());
}

// The time, size and result are read only when happened is set. A failed access still shows its
// time and size.
void writeAccess(Text& text, const char* what, const state::FileAccess& access) {
    if (!access.happened) {
        text.line("%s: never", what);
        return;
    }
    text.line("%s: %s, %zu bytes, %s", what, wallClock(access.at).c_str(), access.size,
              access.succeeded ? "succeeded" : "failed");
}

void writeGnss(Text& text, const Inputs& in) {
    writeAccess(text, "last read", in.state.gnssRead);
    writeAccess(text, "last write", in.state.gnssWrite);
}

void writeListing(Text& text, const Inputs& in) {
    const state::Listing& listing = in.state.listing;
    if (!listing.happened) {
        text.line("last directory: none");
        return;
    }
    text.line("last directory: %s", printable(listing.directory).c_str());
    text.line("entries: %zu", listing.entries);
    text.line("truncated: %s", yesNo(listing.truncated));
}

void writeProperties(Text& text, const Inputs& in) {
    bool any = false;
    for (const state::PropertyCount& command : in.state.properties) {
        // The first null command ends the table; later slots are not looked at.
        if (command.command == nullptr) break;
        text.line("%s: %" PRIu64, command.command, command.count);
        any = true;
    }
    if (!any) text.line("commands: none");
    const state::PropertyRefusal& refusal = in.state.lastRefusal;
    if (!refusal.happened) {
        text.line("last refusal: none");
        return;
    }
    text.line("last refusal: %s, %s = \"%s\", %s", refusal.command, printable(refusal.property).c_str(),
              printable(refusal.value).c_str(), wallClock(refusal.at).c_str());
}

void writeOperations(Text& text, const Inputs& in) {
    const state::Snapshot& state = in.state;
    for (const state::RunningOperation& running : state.running) {
        // Unlike in the property table, a free slot may sit between used ones, so it is skipped
        // and the loop goes on.
        if (running.name == nullptr) continue;
        // Measured against the snapshot's own now, not the clock at this moment, so time spent
        // building the report is not counted.
        text.line("in progress: %s, for %s", running.name,
                  milliText(duration_cast<microseconds>(state.now - running.startedAt)).c_str());
    }
    text.line("finished: %" PRIu64 ", the last %zu oldest first:", state.operationsFinished, state.recentCount);
    for (size_t i = 0; i < state.recentCount; ++i) {
        const state::FinishedOperation& op = state.recent[i];
        text.line("  %s -> %s, %s, ended %s", op.name, op.result.data(), milliText(op.duration).c_str(),
                  wallClock(op.finishedAt).c_str());
    }
}

struct SectionEntry {
    Section section;
    const char* name;
    const char* summary;
    void (*write)(Text&, const Inputs&);
};

// Row order is the order of the help and of a report with no section named. A new Section value
// needs a row here, since entryOf falls back to the first one, and names must differ, since
// findSection stops at the first match.
constexpr SectionEntry kSections[] = {
    {Section::kService, "service", "the instance name and how long the service has been up", writeService},
    {Section::kCallback, "callback", "whether a client callback and an NFC response callback are registered",
     writeCallback},
    {Section::kBluetooth, "bluetooth",
     "the test link: open or closed, transport, trace, packets written, events read, drops, last opcode and status",
     writeBluetooth},
    {Section::kRelayer, "relayer", "whether the Bluetooth relayer runs, and on which port", writeRelayer},
    {Section::kNfc, "nfc",
     "the NFC client: created, connected, socket, receive thread, requests, bytes, responses, last error", writeNfc},
    {Section::kGnss, "gnss", "the last read and the last write of the GNSS file: time, size, result", writeGnss},
    {Section::kListing, "listing", "the last modem file listing: directory, entry count, truncated or not",
     writeListing},
    {Section::kProperties, "properties", "how often each property command ran, and the last refused property set",
     writeProperties},
    {Section::kOperations, "operations", "the operations in progress and the last 32 finished: result, duration",
     writeOperations},
};

const SectionEntry* findSection(const std::string& name) {
    for (const SectionEntry& entry : kSections) {
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

const SectionEntry& entryOf(Section section) {
    for (const SectionEntry& entry : kSections) {
        if (entry.section == section) return entry;
    }
    return kSections[0];
}

}  // namespace

Request parseOptions(const std::vector<std::string>& options) {
    Request request;
    // Order and repeats are kept: "nfc gnss nfc" prints the NFC section twice.
    for (const std::string& option : options) {
        if (option == kHelpOption || option == kHelpShort) {
            // Help does not end the loop; format and describe test it before anything else, so the
            // other words then have no effect.
            request.help = true;
        } else if (const SectionEntry* entry = findSection(option)) {
            request.sections.push_back(entry->section);
        } else {
            request.unknown.push_back(option);
        }
    }
    // An unknown word also blocks the default: "foo" alone yields just its unknown line, not the
    // full report. "--help" alone passes this test and fills the sections, which format then
    // ignores.
    if (request.sections.empty() && request.unknown.empty()) {
        request.all = true;
        for (const SectionEntry& entry : kSections) request.sections.push_back(entry.section);
    }
    return request;
}

std::string helpText() {
    Text text;
    text.line("usage: debug [--help] [SECTION...]  (no section: all of them, in this order)");
    for (const SectionEntry& entry : kSections) text.line("  %-11s %s", entry.name, entry.summary);
    return text.finish();
}

std::string format(const Inputs& inputs, const Request& request) {
    if (request.help) return helpText();
    Text text;
    // Written before the sections, so a misspelt name is still reported when a long report is cut.
    for (const std::string& unknown : request.unknown) {
        text.line("unknown section '%s'; --help lists the sections", printable(unknown).c_str());
    }
    for (const Section section : request.sections) {
        const SectionEntry& entry = entryOf(section);
        text.line("[%s]", entry.name);
        entry.write(text, inputs);
    }
    return text.finish();
}

namespace {

// Adds one name to the log line's list; false once the list has reached its
// bound (and then ends in "...").
bool appendName(std::string& names, const std::string& name) {
    // The separating space counts too. With 250 characters held, a 10-letter name makes 261, which
    // is cut to 256 and given the dots: 259 in all, so the result may pass kMaxDescription by
    // three.
    names += (names.empty() ? "" : " ") + name;
    if (names.size() <= kMaxDescription) return true;
    names.resize(kMaxDescription);
    names += "...";
    return false;
}

}  // namespace

std::string describe(const Request& request) {
    if (request.help) return std::string(kHelpOption);
    if (request.all) return "all";
    std::string names;
    for (const Section section : request.sections) {
        // Has to stop at false, or the next name would land after the dots.
        if (!appendName(names, entryOf(section).name)) return names;
    }
    for (const std::string& unknown : request.unknown) {
        // The quotes set unknown words apart from section names, and printable keeps a newline in
        // one from splitting the log line.
        if (!appendName(names, "'" + printable(state::boundedText(unknown.data(), unknown.size())) + "'")) return names;
    }
    return names;
}

}  // namespace emd::report
