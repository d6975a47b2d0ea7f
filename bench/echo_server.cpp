// A bare sdbus-c++ service: the reference the binding benchmarks compare
// against. Echo answers its text; CallBack first calls the caller's object at
// the path given (Deliver, with the text) and answers what that returned, the
// bare shape of a call whose handler calls its client back.
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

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
    object->finishRegistration();
    connection->enterEventLoop();
    return 0;
}
