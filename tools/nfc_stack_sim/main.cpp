// nfc_stack_sim [--reply HEX] [--burst N] [--close-after N] [--read-pause MS]
// Serves the NFC stack's socket under EMD_ROOT until SIGINT or SIGTERM.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <emd_host/root.h>

#include "NfcStackSim.h"

namespace {

constexpr char kSocketPath[] = "/data/vendor/nfc_socket/bxvnfc_server";
emd::tools::NfcStackSim* gSim = nullptr;

// Only wakes the simulator; serve() then returns in main(), and the normal exit path removes the
// socket file.
void onSignal(int) {
    if (gSim != nullptr) gSim->stop();
}

int usage() {
    fprintf(stderr,
            "usage: nfc_stack_sim [--reply HEX] [--burst N] [--close-after N] [--read-pause MS]\n"
            "Serves $EMD_ROOT%s and echoes every chunk read, unless --reply gives a fixed\n"
            "answer; --burst sends N bytes to each client on connect; --close-after closes\n"
            "a connection after N requests; --read-pause waits MS before each read, as a\n"
            "stack that reads slowly.\n",
            kSocketPath);
    return 2;
}

// Accepts a decimal number and leaves *value untouched on failure. The minus check is needed
// because strtoull() turns "-1" into the largest value without an error, and the empty check
// because *end is then '\0' as well.
bool parseCount(const char* text, size_t* value) {
    char* end = nullptr;
    // strtoull() sets errno on overflow but never clears it, so an old error would look like a bad
    // number.
    errno = 0;
    const unsigned long long parsed = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || text[0] == '\0') return false;
    *value = static_cast<size_t>(parsed);
    return true;
}

// Appends one byte per pair of digits: "0aFF" gives 10 and 255. Pairs before a bad one stay in
// *bytes, so use it only on success.
bool parseHex(const std::string& text, std::vector<uint8_t>* bytes) {
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const unsigned long value = strtoul(pair.c_str(), &end, 16);
        // strtoul() skips a leading space or sign, so " 5" would pass without the isxdigit() test;
        // *end catches a bad second digit, as in "5g".
        if (*end != '\0' || !isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        bytes->push_back(static_cast<uint8_t>(value));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    emd::tools::SimOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Every option takes a value, so a last argument without one ends in the usage text.
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        if (option == "--reply") {
            std::vector<uint8_t> reply;
            if (!parseHex(value, &reply)) return usage();
            // An empty value still sets the reply, which turns the echo off.
            options.reply = reply;
        } else if (option == "--burst") {
            if (!parseCount(value, &options.burstBytes)) return usage();
        } else if (option == "--read-pause") {
            size_t pause = 0;
            // pauseBeforeRead() casts the pause to int for poll(), where a negative timeout would
            // wait forever.
            if (!parseCount(value, &pause) || pause > static_cast<size_t>(INT_MAX)) return usage();
            options.readPause = std::chrono::milliseconds(pause);
        } else if (option == "--close-after") {
            if (!parseCount(value, &options.closeAfterRequests)) return usage();
        } else {
            return usage();
        }
    }
    const std::string path = emd::host::hostPath(kSocketPath);
    emd::tools::NfcStackSim sim(path, options);
    if (!sim.listen()) {
        fprintf(stderr, "nfc_stack_sim: cannot serve %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    // Set before the handlers are installed, so that the first signal finds it. A stop that
    // arrives before serve() stays pending and ends its first wait.
    gSim = &sim;
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    fprintf(stderr, "nfc_stack_sim: serving %s\n", path.c_str());
    sim.serve();
    // Cleared while sim still exists, so a late signal does not reach a destroyed object.
    gSim = nullptr;
    return 0;
}
