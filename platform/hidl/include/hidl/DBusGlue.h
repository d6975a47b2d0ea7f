// The wire mapping of the host HIDL runtime: how HIDL types travel on D-Bus,
// and the proxy and stub templates that the code generated from the .hal
// files instantiates (one line per method).
//
//   bool <-> b, int32_t <-> i, hidl_string <-> s, hidl_vec<uint8_t> <-> ay,
//   hidl_vec<int32_t> <-> ai, hidl_vec<hidl_string> <-> as, hidl_handle <->
//   h (its first descriptor, passed as a Unix fd; a null handle cannot be
//   sent), sp<I> <-> o (an object exported on the sender's connection; "/"
//   is the null reference).
// A Return<T> becomes the reply's value; results delivered through a HIDL
// result callback become the reply's values, in order.
#ifndef HIDL_DBUS_GLUE_H
#define HIDL_DBUS_GLUE_H

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include <hidl/DBusTransport.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/StrongPointer.h>

namespace android {
namespace hardware {
namespace details {

// What the generated code says about interface I: its bus names, its
// methods and its proxy class. Specialised once per interface.
template <typename I>
struct BusInterface;

// A HIDL value and its D-Bus form. sender names the connection a message
// came from (references are resolved on it).
template <typename T>
struct Wire {
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, int32_t>, "type not carried by the host transport");
    using type = T;
    static type out(const T& value) { return value; }
    static T in(const type& wire, const std::string& /*sender*/) { return wire; }
};

template <>
struct Wire<hidl_string> {
    using type = std::string;
    static type out(const hidl_string& value) { return std::string(value.c_str(), value.size()); }
    static hidl_string in(const type& wire, const std::string& /*sender*/) { return hidl_string(wire); }
};

template <typename E>
struct Wire<hidl_vec<E>> {
    using type = std::vector<E>;
    static type out(const hidl_vec<E>& value) { return type(value.begin(), value.end()); }
    static hidl_vec<E> in(type& wire, const std::string& /*sender*/) { return hidl_vec<E>(std::move(wire)); }
};

template <>
struct Wire<hidl_vec<hidl_string>> {
    using type = std::vector<std::string>;
    static type out(const hidl_vec<hidl_string>& value) { return type(value.begin(), value.end()); }
    static hidl_vec<hidl_string> in(const type& wire, const std::string& /*sender*/) {
        return hidl_vec<hidl_string>(wire.begin(), wire.end());
    }
};

// The receiver owns the descriptor it was handed: the handle closes it when
// the call is over, as libhidl does with a handle read from a parcel.
template <>
struct Wire<hidl_handle> {
    using type = sdbus::UnixFd;
    static type out(const hidl_handle& value) {
        if (value == nullptr || value->numFds < 1) return type();
        return type(value->data[0]);
    }
    static hidl_handle in(type& wire, const std::string& /*sender*/) {
        hidl_handle handle;
        native_handle_t* native = native_handle_create(1, 0);
        if (native == nullptr) return handle;
        native->data[0] = wire.release();
        handle.setTo(native, true /* shouldOwn */);
        return handle;
    }
};

template <typename I>
struct Wire<sp<I>> {
    using type = sdbus::ObjectPath;
    static constexpr const char* kNull = "/";
    static type out(const sp<I>& value) {
        if (value == nullptr) return type(kNull);
        return type(exportObject(value, BusInterface<I>::kObjectPath, BusInterface<I>::kName,
                                 [weak = wp<I>(value)]() { return BusInterface<I>::methods(weak); }));
    }
    // The proxy holds a remote strong reference on the sender's object, as a
    // binder proxy does.
    static sp<I> in(const type& wire, const std::string& sender) {
        if (wire == kNull) return nullptr;
        RemoteObject remote{sender, wire, BusInterface<I>::kName, nullptr};
        remote.reference = holdRemoteObject(remote);
        return BusInterface<I>::proxy(std::move(remote));
    }
};

template <typename T>
using WireOf = typename Wire<std::decay_t<T>>::type;

template <typename T>
struct IsReference : std::false_type {};
template <typename I>
struct IsReference<sp<I>> : std::true_type {};

template <typename... T>
constexpr Route routeFor() {
    return (IsReference<std::decay_t<T>>::value || ...) ? Route::kShared : Route::kDirect;
}

template <typename... T>
std::string signatureOf() {
    std::string signature;
    ((signature += sdbus::signature_of<WireOf<T>>::str()), ...);
    return signature;
}

template <typename... T>
struct LastOf {
    using type = void;
};
template <typename H, typename... T>
struct LastOf<H, T...> {
    using type = std::conditional_t<sizeof...(T) == 0, H, typename LastOf<T...>::type>;
};

// A HIDL result callback: std::function<void(const R&...)>.
template <typename T>
struct ResultCallback : std::false_type {};
template <typename... R>
struct ResultCallback<std::function<void(const R&...)>> : std::true_type {
    using Results = std::tuple<R...>;
};

// Base of the generated proxies: each method is one call of call().
class ProxyBase {
  public:
    explicit ProxyBase(RemoteObject remote) : mRemote(std::move(remote)) {}

  protected:
    // IBase::ping: the peer's connection answers org.freedesktop.DBus.Peer.Ping.
    Return<void> pingPeer() const {
        const Status status = invokeRemote(RemoteObject{mRemote.destination, mRemote.path, "org.freedesktop.DBus.Peer", nullptr},
                                           "Ping", Route::kDirect, [](sdbus::MethodCall&) {}, [](sdbus::MethodReply&) {});
        return status.isOk() ? Void() : Return<void>(status);
    }

    // A method whose result (if any) is its Return value.
    template <typename R, typename... A>
    Return<R> call(const char* method, const A&... args) const {
        if constexpr (std::is_void_v<R>) {
            const Status status = invokeRemote(mRemote, method, routeFor<A...>(), encoder(args...),
                                               [](sdbus::MethodReply&) {});
            return status.isOk() ? Void() : Return<void>(status);
        } else {
            WireOf<R> result{};
            const Status status = invokeRemote(mRemote, method, routeFor<A...>(), encoder(args...),
                                               [&](sdbus::MethodReply& reply) { reply >> result; });
            if (!status.isOk()) return Return<R>(status);
            return Return<R>(Wire<R>::in(result, mRemote.destination));
        }
    }

    // A method whose results go to a HIDL result callback, called once on success.
    template <typename... R, typename... A>
    Return<void> callBack(const char* method, const std::function<void(const R&...)>& resultCallback,
                          const A&... args) const {
        std::tuple<WireOf<R>...> results;
        const Status status = invokeRemote(
            mRemote, method, routeFor<A...>(), encoder(args...), [&](sdbus::MethodReply& reply) {
                std::apply([&](auto&... result) { ((reply >> result), ...); }, results);
            });
        if (!status.isOk()) return Return<void>(status);
        deliver<R...>(resultCallback, results, std::index_sequence_for<R...>{});
        return Void();
    }

  private:
    template <typename... A>
    static std::function<void(sdbus::MethodCall&)> encoder(const A&... args) {
        return [&args...](sdbus::MethodCall& message) { ((message << Wire<A>::out(args)), ...); };
    }

    template <typename... R, typename Results, size_t... N>
    void deliver(const std::function<void(const R&...)>& resultCallback, Results& results,
                 std::index_sequence<N...>) const {
        resultCallback(Wire<R>::in(std::get<N>(results), mRemote.destination)...);
    }

    RemoteObject mRemote;
};

// The method table of an exported object of interface I; the object is held
// weakly (a call to an object that has gone fails).
template <typename I>
class StubTable {
  public:
    explicit StubTable(wp<I> impl) : mImpl(std::move(impl)) {}

    template <typename C, typename R, typename... A>
    StubTable& add(const char* name, Return<R> (C::*method)(A...)) {
        static_assert(std::is_base_of_v<C, I>, "method of another interface");
        using Last = std::decay_t<typename LastOf<A...>::type>;
        if constexpr (ResultCallback<Last>::value) {
            addWithCallback<C, A...>(name, method, std::make_index_sequence<sizeof...(A) - 1>{},
                                     typename ResultCallback<Last>::Results{});
        } else {
            addDirect<C, R, A...>(name, method);
        }
        return *this;
    }

    std::vector<MethodEntry> entries() { return std::move(mEntries); }

  private:
    template <typename... A>
    using Values = std::tuple<std::decay_t<A>...>;

    // Reads the arguments; the references among them resolve on the sender.
    template <typename... A>
    static Values<A...> readArguments(sdbus::MethodCall& message) {
        std::string sender;
        if constexpr (routeFor<A...>() == Route::kShared) sender = message.getSender();
        std::tuple<WireOf<A>...> wire;
        std::apply([&](auto&... value) { ((message >> value), ...); }, wire);
        return std::apply(
            [&](auto&... value) { return Values<A...>(Wire<std::decay_t<A>>::in(value, sender)...); }, wire);
    }

    template <typename C, typename R, typename... A>
    void addDirect(const char* name, Return<R> (C::*method)(A...)) {
        std::string out;
        if constexpr (!std::is_void_v<R>) out = signatureOf<R>();
        mEntries.push_back({name, signatureOf<A...>(), out, [impl = mImpl, method](sdbus::MethodCall& message) {
                                Invocation run = [impl, method, args = readArguments<A...>(message)]() -> ReplyWriter {
                                    sp<I> self = impl.promote();
                                    if (self == nullptr) return nullptr;
                                    Return<R> result = std::apply(
                                        [&](auto&... value) { return ((*self).*method)(value...); }, args);
                                    if (!result.isOk()) return nullptr;
                                    if constexpr (std::is_void_v<R>) {
                                        return [](sdbus::MethodReply&) {};
                                    } else {
                                        // R is a scalar (a single result of another kind comes
                                        // through a result callback): nothing here to move.
                                        return [value = Wire<R>::out(result)](sdbus::MethodReply& reply) {
                                            reply << value;
                                        };
                                    }
                                };
                                return run;
                            }});
    }

    template <typename C, typename... A, size_t... N, typename... R>
    void addWithCallback(const char* name, Return<void> (C::*method)(A...), std::index_sequence<N...>,
                         std::tuple<R...>) {
        mEntries.push_back(
            {name, signatureOf<std::tuple_element_t<N, std::tuple<A...>>...>(), signatureOf<R...>(),
             [impl = mImpl, method](sdbus::MethodCall& message) {
                 Invocation run = [impl, method,
                                   args = readArguments<std::tuple_element_t<N, std::tuple<A...>>...>(message)]()
                     -> ReplyWriter {
                     sp<I> self = impl.promote();
                     if (self == nullptr) return nullptr;
                     std::tuple<WireOf<R>...> results;
                     bool delivered = false;
                     // The callback's values live only while it runs: the one copy
                     // of each is into its wire form, which the reply then takes.
                     std::function<void(const R&...)> collect = [&](const R&... value) {
                         results = std::make_tuple(Wire<R>::out(value)...);
                         delivered = true;
                     };
                     Return<void> status = ((*self).*method)(std::get<N>(args)..., collect);
                     if (!status.isOk() || !delivered) return nullptr;
                     return [results = std::move(results)](sdbus::MethodReply& reply) {
                         std::apply([&](const auto&... value) { ((reply << value), ...); }, results);
                     };
                 };
                 return run;
             }});
    }

    wp<I> mImpl;
    std::vector<MethodEntry> mEntries;
};

// The generated static functions of interface I, once for all interfaces.
template <typename I>
sp<I> getService(const char* package, const std::string& instance) {
    const std::string busName = serviceBusName(package, instance);
    if (!isServiceRegistered(busName)) return nullptr;
    return BusInterface<I>::proxy(RemoteObject{busName, BusInterface<I>::kObjectPath, BusInterface<I>::kName, nullptr});
}

// As hidl-gen's registerAsService(this): the strong reference made from the
// raw pointer lasts for the call only, so a refused registration frees an
// object that nothing else holds yet.
template <typename I>
status_t registerAsService(I* impl, const char* package, const std::string& instance) {
    return registerService(serviceBusName(package, instance), BusInterface<I>::kObjectPath, BusInterface<I>::kName,
                           impl, BusInterface<I>::methods(wp<I>(impl)));
}

}  // namespace details
}  // namespace hardware
}  // namespace android

#endif  // HIDL_DBUS_GLUE_H
