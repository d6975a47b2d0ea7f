// The NFC receive path fed arbitrary chunk sequences by a stack that then
// closes: every byte is delivered once, in order, in chunks of at most 1024,
// and the loop ends by itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>


#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <emd_base/DevicePath.h>
#include "NfcClient.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

using ::vendor::brixvale::hardware::engineermode::V1_3::IEmNfcResponse;
using ::vendor::brixvale::hardware::engineermode::V1_3::implementation::NfcClient;

class Collector : public IEmNfcResponse {
  public:
    ::android::hardware::Return<void> deliverNfcResponse(const ::android::hardware::hidl_vec<uint8_t>& chunk) override {
        std::lock_guard<std::mutex> guard(mLock);
        if (chunk.size() == 0 || chunk.size() > NfcClient::kReadSize) abort();
        mBytes.insert(mBytes.end(), chunk.begin(), chunk.end());
        return ::android::hardware::Void();
    }
    std::vector<uint8_t> bytes() {
        std::lock_guard<std::mutex> guard(mLock);
        return mBytes;
    }

  private:
    std::mutex mLock;
    std::vector<uint8_t> mBytes;
};

// The NFC stack's listening socket under this run's EMD_ROOT.
int listener() {
    static emd::test::ScopedRoot root;
    static const int fd = [] {
        const std::string path = emd::devicePath(NfcClient::kSocketPath);
        emd::test::writeFile(path, "");
        unlink(path.c_str());
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(s, 4);
        return s;
    }();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (emd::test::discardLog(), true);
    (void)quiet;
    const int server = listener();
    ::android::sp<Collector> collector = new Collector();
    ::android::sp<NfcClient> client = new NfcClient(std::chrono::milliseconds(0));
    if (!client->connect(collector)) abort();
    const int stack = accept(server, nullptr, nullptr);
    FuzzedDataProvider input(data, size);
    std::vector<uint8_t> sent;
    while (input.remaining_bytes() > 0) {
        const std::vector<uint8_t> chunk = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(1, 3000));
        // The fuzzer's own timers may interrupt a blocking send part way.
        for (size_t done = 0; done < chunk.size();) {
            const ssize_t n = send(stack, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) abort();
            done += static_cast<size_t>(n);
        }
        sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    close(stack);  // end of stream ends the loop
    if (!emd::test::waitUntil([&]() { return collector->bytes().size() >= sent.size(); })) abort();
    client->disconnect();
    if (collector->bytes() != sent) abort();
    return 0;
}
