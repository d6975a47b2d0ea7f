#include "BtVirt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

namespace emd::test {
namespace {

constexpr char kShimName[] = "af_alg_shim.so";
constexpr char kSocketPrefix[] = "bt-server-";

}  // namespace

BtVirt::BtVirt() {
    // The shim must be reachable at /tmp inside the namespace, where this directory is mounted.
    std::filesystem::copy_file(EMD_TEST_AF_ALG_SHIM, mDir.path() + "/" + kShimName);
    chmod(mDir.path().c_str(), 0755);
    start();
}

void BtVirt::start() {
    for (const char* kind : {"bredrle", "bredr", "le", "amp", "mon"}) unlink((mDir.path() + "/" + kSocketPrefix + kind).c_str());
    // As in make run, the emulator ignores SIGPIPE: a write to a client that has gone fails for that client only.
    const std::string script =
        "trap '' PIPE; mount --bind '" + mDir.path() + "' /tmp && LD_PRELOAD=/tmp/" + kShimName + " exec btvirt -s";
    // As root a mount namespace is enough; otherwise a user namespace maps us to root in it.
    const std::string namespaces = getuid() == 0 ? "-m" : "-Urm";
    mProcess = std::make_unique<BackgroundProcess>(std::vector<std::string>{"unshare", namespaces, "sh", "-c", script},
                                                   std::map<std::string, std::string>{}, "", mDir.path() + "/btvirt.log");
    const std::string socket = mDir.path() + "/" + kSocketPrefix + "bredrle";
    if (!waitUntil([&]() { return access(socket.c_str(), F_OK) == 0; })) {
        throw std::runtime_error("btvirt did not start: " + readFile(mDir.path() + "/btvirt.log"));
    }
}

void BtVirt::stop() { mProcess->stop(SIGTERM); }

std::string BtVirt::transport(const std::string& controller) const {
    return "unix:" + mDir.path() + "/" + kSocketPrefix + controller;
}

}  // namespace emd::test
