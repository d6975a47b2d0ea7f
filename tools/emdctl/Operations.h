// emdctl's operations: the table that the interface generator writes from
// the .hal files (I<Name>Operations.inc), and the templates that turn one
// table entry and its parsed arguments into a call of the method.
#ifndef TOOLS_EMDCTL_OPERATIONS_H
#define TOOLS_EMDCTL_OPERATIONS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/StrongPointer.h>

namespace emdctl {

// The kinds of argument and result an operation has.
enum class Kind { kString, kInt32, kBool, kBytes, kInt32List, kReference, kVoid };

struct Param {
    Kind kind;
    const char* label;
};

// One argument or result; only the member of its kind is set.
struct Value {
    std::string text;
    int32_t number = 0;
    bool flag = false;
    std::vector<uint8_t> bytes;
    std::vector<int32_t> numbers;
};

// One call: its arguments in parameter order, the objects that reference
// arguments name (by interface descriptor; none means null references), and
// what it brought back.
struct Arguments {
    std::vector<Value> values;
    std::map<std::string, ::android::sp<::android::hidl::base::V1_0::IBase>> references;
    Value result;
    std::string failure;  // set when the call did not go through
};

template <typename I>
struct Operation {
    const char* name;
    std::vector<Param> params;
    Kind result;
    // Calls the method on target; false when the call failed in transport.
    bool (*invoke)(const ::android::sp<I>& target, Arguments& call);
    // One line on what the operation does, for --help.
    const char* summary;
};

namespace details {

template <typename T>
struct Tag {};

using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;

inline hidl_string argument(Arguments& call, size_t n, Tag<hidl_string>) { return call.values.at(n).text; }
inline int32_t argument(Arguments& call, size_t n, Tag<int32_t>) { return call.values.at(n).number; }
inline bool argument(Arguments& call, size_t n, Tag<bool>) { return call.values.at(n).flag; }
inline hidl_vec<uint8_t> argument(Arguments& call, size_t n, Tag<hidl_vec<uint8_t>>) { return call.values.at(n).bytes; }
inline hidl_vec<int32_t> argument(Arguments& call, size_t n, Tag<hidl_vec<int32_t>>) {
    return call.values.at(n).numbers;
}
template <typename T>
::android::sp<T> argument(Arguments& call, size_t /*n*/, Tag<::android::sp<T>>) {
    auto it = call.references.find(T::descriptor);
    return it == call.references.end() ? nullptr : static_cast<T*>(it->second.get());
}
// Results delivered through a HIDL result callback.
inline std::function<void(const hidl_vec<uint8_t>&)> argument(Arguments& call, size_t,
                                                               Tag<std::function<void(const hidl_vec<uint8_t>&)>>) {
    return [&call](const hidl_vec<uint8_t>& bytes) { call.result.bytes = bytes; };
}
inline std::function<void(const hidl_vec<int32_t>&)> argument(Arguments& call, size_t,
                                                               Tag<std::function<void(const hidl_vec<int32_t>&)>>) {
    return [&call](const hidl_vec<int32_t>& numbers) { call.result.numbers = numbers; };
}

inline void store(Value& value, bool flag) { value.flag = flag; }
inline void store(Value& value, int32_t number) { value.number = number; }

template <typename I, typename C, typename R, typename... A, size_t... N>
bool call(const ::android::sp<I>& target, ::android::hardware::Return<R> (C::*method)(A...), Arguments& call,
          std::index_sequence<N...>) {
    ::android::hardware::Return<R> result = ((*target).*method)(argument(call, N, Tag<std::decay_t<A>>{})...);
    if (!result.isOk()) {
        call.failure = result.description();
        return false;
    }
    if constexpr (!std::is_void_v<R>) store(call.result, static_cast<R>(result));
    return true;
}

template <typename I, typename C, typename R, typename... A>
bool callMethod(const ::android::sp<I>& target, ::android::hardware::Return<R> (C::*method)(A...), Arguments& args) {
    return call(target, method, args, std::index_sequence_for<A...>{});
}

}  // namespace details

// The invoke of the table entry of Method.
template <auto Method, typename I>
bool invoke(const ::android::sp<I>& target, Arguments& call) {
    return details::callMethod(target, Method, call);
}

}  // namespace emdctl

#endif  // TOOLS_EMDCTL_OPERATIONS_H
