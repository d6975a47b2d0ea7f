// The service's state report, as IBase::debug writes it (lshal debug on the
// device, emdctl --debug on the host): plain text, one "key: value" a line,
// in sections that a caller can pick by name. Building the text is pure: it
// takes values already copied out of the service and owns no descriptor.
#ifndef EMD_SERVICE_CORE_DEBUG_REPORT_H
#define EMD_SERVICE_CORE_DEBUG_REPORT_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "TestEngine.h"
#include "NfcClient.h"
#include "ServiceState.h"

namespace emd::report {

// The whole report never passes this many bytes; what does not fit is cut
// and the cut said on the last line.
constexpr size_t kMaxReportBytes = 16 * 1024;

enum class Section { kService, kCallback, kBluetooth, kRelayer, kNfc, kGnss, kListing, kProperties, kOperations };

// What the caller asked for: the help, or the sections to print (all when
// none were named); unknown holds the words that name no section.
struct Request {
    bool help = false;
    bool all = false;  // no section named: every one of them
    std::vector<Section> sections;
    std::vector<std::string> unknown;
};
Request parseOptions(const std::vector<std::string>& options);

// The section names with one line on each.
std::string helpText();

// Everything the report shows, copied out of the service beforehand.
struct Inputs {
    std::string instance;
    std::chrono::milliseconds uptime{0};
    bool callbackRegistered = false;
    bool nfcResponseRegistered = false;
    bt_engine::LinkStatus bluetooth;
    bool nfcCreated = false;
    std::string nfcSocketPath;
    ::vendor::brixvale::hardware::engineermode::V1_3::implementation::NfcClient::Status nfc;
    state::Snapshot state;
};

// The report of the requested sections, at most kMaxReportBytes.
std::string format(const Inputs& inputs, const Request& request);

// The names of the sections a request prints, space-separated ("all" for all).
std::string describe(const Request& request);

}  // namespace emd::report

#endif  // EMD_SERVICE_CORE_DEBUG_REPORT_H
