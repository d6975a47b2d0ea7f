#include "BtVirt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <stdexcept>

namespace emd::test {
namespace {

constexpr char kShimName[] = "af_alg_shim.so";
constexpr char kEmulatorCopyName[] = "emulator";
constexpr char kSocketPrefix[] = "bt-server-";
// Every socket the emulator serves, and those of them that are controllers.
constexpr const char* kServedKinds[] = {"bredrle", "bredr", "le", "amp", "mon"};
constexpr const char* kControllers[] = {"bredrle", "bredr", "le"};

}  // namespace

BtVirt::BtVirt(const std::string& emulator) : mEmulator(emulator) {
    // The shim must be reachable at /tmp inside the namespace, where this directory is mounted.
    std::filesystem::copy_file(EMD_TEST_AF_ALG_SHIM, mDir.path() + "/" + kShimName);
    if (mEmulator.find('/') != std::string::npos) {
        std::filesystem::copy_file(mEmulator, mDir.path() + "/" + kEmulatorCopyName);
        mEmulator = std::string("/tmp/") + kEmulatorCopyName;
    }
    chmod(mDir.path().c_str(), 0755);
    start();
}

void BtVirt::start() {
    for (const char* kind : kServedKinds) unlink(socketPath(kind).c_str());
    // As in make run, the emulator ignores SIGPIPE: a write to a client that has gone fails for that client only.
    const std::string script = "trap '' PIPE; mount --bind '" + mDir.path() + "' /tmp && LD_PRELOAD=/tmp/" + kShimName +
                               " exec '" + mEmulator + "' -s";
    // As root a mount namespace is enough; otherwise a user namespace maps us to root in it.
    const std::string namespaces = getuid() == 0 ? "-m" : "-Urm";
    mProcess = std::make_unique<BackgroundProcess>(std::vector<std::string>{"unshare", namespaces, "sh", "-c", script},
                                                   std::map<std::string, std::string>{}, "", mDir.path() + "/btvirt.log");
    // A socket's file is there before the emulator listens on it.
    const auto ready = [&]() {
        return std::all_of(std::begin(kControllers), std::end(kControllers),
                           [&](const char* kind) { return acceptsConnections(socketPath(kind)); });
    };
    if (!waitUntil(ready)) throw std::runtime_error("btvirt did not start: " + readFile(mDir.path() + "/btvirt.log"));
}

void BtVirt::stop() { mProcess->stop(SIGTERM); }

std::string BtVirt::transport(const std::string& controller) const { return "unix:" + socketPath(controller); }

std::string BtVirt::socketPath(const std::string& kind) const { return mDir.path() + "/" + kSocketPrefix + kind; }

}  // namespace emd::test
