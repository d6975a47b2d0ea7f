// A bare sdbus-c++ service: the reference the binding benchmarks compare
// against. Echo answers its text; CallBack first calls the caller's object at
// the path given (Deliver, with the text) and answers what that returned, the
// bare shape of a call whose handler calls its client back. Bytes answers
// that many bytes of the pattern in EchoBytes.h from a buffer made once, put
// in the reply as the library puts any byte vector and with no copy of its
// own: the bare shape of a call that answers a large vec<uint8_t>.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "EchoBytes.h"

namespace {

constexpr char kInterface[] = "emd.bench.Echo";
constexpr char kClientInterface[] = "emd.bench.Client";

}  // namespace

int main() {
    std::unique_ptr<sdbus::IConnection> connection = sdbus::createSessionBusConnection(kInterface);
    std::unique_ptr<sdbus::IObject> object = sdbus::createObject(*connection, "/emd/bench/Echo");
    sdbus::IObject* self = object.get();
    // One proxy per caller's object, made at its first call back.
    std::map<std::pair<std::string, std::string>, std::unique_ptr<sdbus::IProxy>> clients;
    object->registerMethod("Echo").onInterface(kInterface).implementedAs([](const std::string& text) { return text; });
    object->registerMethod("CallBack")
        .onInterface(kInterface)
        .implementedAs([&connection, &clients, self](const sdbus::ObjectPath& path, const std::string& text) {
            const std::string caller = self->getCurrentlyProcessedMessage()->getSender();
            std::unique_ptr<sdbus::IProxy>& client = clients[{caller, path}];
            if (!client) client = sdbus::createProxy(*connection, caller, path);
            bool delivered = false;
            client->callMethod("Deliver").onInterface(kClientInterface).withArguments(text).storeResultsTo(delivered);
            return delivered;
        });
    std::vector<uint8_t> payload;
    object->registerMethod(kInterface, emd::bench::kEchoBytesMethod, "u", "ay", [&payload](sdbus::MethodCall call) {
        uint32_t count = 0;
        call >> count;
        if (payload.size() != count) payload = emd::bench::patternBytes(count);
        sdbus::MethodReply reply = call.createReply();
        reply << payload;
        reply.send();
    });
    object->finishRegistration();
    connection->enterEventLoop();
    return 0;
}
