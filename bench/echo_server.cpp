// A bare sdbus-c++ service with one echo method: the reference the binding
// benchmarks compare against.
#include <memory>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

int main() {
    std::unique_ptr<sdbus::IConnection> connection = sdbus::createSessionBusConnection("emd.bench.Echo");
    std::unique_ptr<sdbus::IObject> object = sdbus::createObject(*connection, "/emd/bench/Echo");
    object->registerMethod("Echo").onInterface("emd.bench.Echo").implementedAs([](const std::string& text) {
        return text;
    });
    object->finishRegistration();
    connection->enterEventLoop();
    return 0;
}
