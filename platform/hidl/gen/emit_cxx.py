"""Writes an interface's C++ files: the interface class (I<Name>.h), its
binding to the bus (IHw<Name>.h) and its descriptor, proxy and method table
(<Name>All.cpp)."""
import re

from hal_parser import all_methods, chain
from output_names import BASE_DEBUG, GENERATED, bus_interface, include_of, object_path

BASE_DESCRIPTOR = "android.hidl.base@1.0::IBase"
# The C++ parameters of IBase's debug.
BASE_DEBUG_PARAMS = ("const ::android::hardware::hidl_handle& fd, "
                     "const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options")


def referenced_interfaces(iface, methods):
    refs = []
    for method in methods:
        for param in method.args + method.results:
            if param.iface and param.iface not in refs and param.iface is not iface:
                refs.append(param.iface)
    return refs


def gen_header(iface):
    guard = re.sub(r"\W", "_", include_of(iface)).upper()
    parent = iface.parent.cxx if iface.parent else "::android::hidl::base::V1_0::IBase"
    lines = [
        GENERATED % (iface.name + ".hal"),
        "#ifndef %s" % guard,
        "#define %s" % guard,
        "",
        "#include <functional>",
        "#include <string>",
        "",
        "#include <android/hidl/base/1.0/IBase.h>",
        "#include <hidl/HidlSupport.h>",
        "#include <hidl/Status.h>",
        "#include <utils/Errors.h>",
        "#include <utils/StrongPointer.h>",
    ]
    if iface.parent:
        lines.append("#include <%s>" % include_of(iface.parent))
    for ref in referenced_interfaces(iface, iface.methods):
        lines.append("#include <%s>" % include_of(ref))
    lines += [
        "",
        "namespace %s {" % iface.namespace,
        "",
        "struct %s : public %s {" % (iface.name, parent),
        "    static const char* descriptor;",
        "",
        "    virtual bool isRemote() const override { return false; }",
        "",
    ]
    for method in iface.methods:
        if method.uses_callback:
            cb_args = ", ".join("const %s& %s" % (r.cxx_value(), r.name) for r in method.results)
            lines.append("    using %s_cb = std::function<void(%s)>;" % (method.name, cb_args))
        lines.append("    virtual %s %s(%s) = 0;" % (method.return_type(), method.name, method.params_decl()))
        lines.append("")
    lines += [
        "    virtual ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;",
        "    virtual ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;",
        "",
        "    // Finds the service registered under serviceName; null when none is.",
        "    static ::android::sp<%s> getService(const std::string& serviceName = \"default\", bool getStub = false);" % iface.name,
        "    static ::android::sp<%s> tryGetService(const std::string& serviceName = \"default\", bool getStub = false);" % iface.name,
        "    // Publishes this object under serviceName; 0 (OK) on success.",
        "    __attribute__((warn_unused_result)) ::android::status_t registerAsService(const std::string& serviceName = \"default\");",
        "};",
        "",
        "}  // namespace %s" % iface.namespace,
        "",
        "#endif  // %s" % guard,
        "",
    ]
    return "\n".join(lines)


def gen_hw_header(iface):
    guard = re.sub(r"\W", "_", include_of(iface, "IHw")).upper()
    return "\n".join([
        GENERATED % (iface.name + ".hal"),
        "// How %s meets the bus: its names, its method table and its proxy." % iface.name,
        "#ifndef %s" % guard,
        "#define %s" % guard,
        "",
        "#include <vector>",
        "",
        "#include <hidl/DBusGlue.h>",
        "#include <%s>" % include_of(iface),
        "",
        "namespace android::hardware::details {",
        "",
        "template <>",
        "struct BusInterface<%s> {" % iface.cxx,
        "    static constexpr const char* kName = \"%s\";" % bus_interface(iface),
        "    static constexpr const char* kObjectPath = \"%s\";" % object_path(iface),
        "    static std::vector<MethodEntry> methods(const wp<%s>& impl);" % iface.cxx,
        "    static sp<%s> proxy(RemoteObject remote);" % iface.cxx,
        "};",
        "",
        "}  // namespace android::hardware::details",
        "",
        "#endif  // %s" % guard,
        "",
    ])


def proxy_method(method):
    """One proxy method: a call of the glue's call() or callBack()."""
    args = "".join(", " + a.name for a in method.args)
    if method.uses_callback:
        body = "return callBack(\"%s\", _hidl_cb%s);" % (method.name, args)
    else:
        result = method.results[0].cxx_value() if method.direct_return else "void"
        body = "return call<%s>(\"%s\"%s);" % (result, method.name, args)
    return "    %s %s(%s) override { %s }" % (method.return_type(), method.name, method.params_decl(), body)


def gen_source(iface):
    methods = all_methods(iface)
    short = iface.name[1:]
    proxy = "BpHw%s" % short
    lines = [GENERATED % (iface.name + ".hal"), "#include <%s>" % include_of(iface, "IHw"), ""]
    lines += ["#include <%s>" % include_of(ref, "IHw") for ref in referenced_interfaces(iface, methods)]
    lines += [
        "",
        "namespace %s {" % iface.namespace,
        "",
        "namespace {",
        "",
        "constexpr char kPackage[] = \"%s\";" % iface.package,
        "",
        "class %s : public %s, public ::android::hardware::details::ProxyBase {" % (proxy, iface.name),
        "  public:",
        "    using ProxyBase::ProxyBase;",
        "    bool isRemote() const override { return true; }",
        "    ::android::hardware::Return<void> ping() override { return pingPeer(); }",
        "    ::android::hardware::Return<void> %s(%s) override { return call<void>(\"%s\", fd, options); }"
        % (BASE_DEBUG, BASE_DEBUG_PARAMS, BASE_DEBUG),
        "",
    ]
    lines += [proxy_method(m) for m in methods]
    lines += [
        "};",
        "",
        "}  // namespace",
        "",
        "const char* %s::descriptor(\"%s\");" % (iface.name, iface.fqname),
        "",
        "::android::hardware::Return<void> %s::interfaceChain(interfaceChain_cb _hidl_cb) {" % iface.name,
        "    _hidl_cb({%s});" % ", ".join(["%s::descriptor" % a.cxx for a in chain(iface)] + ["\"%s\"" % BASE_DESCRIPTOR]),
        "    return ::android::hardware::Void();",
        "}",
        "",
        "::android::hardware::Return<void> %s::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {" % iface.name,
        "    _hidl_cb(descriptor);",
        "    return ::android::hardware::Void();",
        "}",
        "",
        "::android::sp<%s> %s::tryGetService(const std::string& serviceName, bool /*getStub*/) {" % (iface.name, iface.name),
        "    return ::android::hardware::details::getService<%s>(kPackage, serviceName);" % iface.name,
        "}",
        "",
        "::android::sp<%s> %s::getService(const std::string& serviceName, bool getStub) {" % (iface.name, iface.name),
        "    return tryGetService(serviceName, getStub);",
        "}",
        "",
        "::android::status_t %s::registerAsService(const std::string& serviceName) {" % iface.name,
        "    return ::android::hardware::details::registerAsService<%s>(this, kPackage, serviceName);" % iface.name,
        "}",
        "",
        "}  // namespace %s" % iface.namespace,
        "",
        "namespace android::hardware::details {",
        "",
        "std::vector<MethodEntry> BusInterface<%s>::methods(const wp<%s>& impl) {" % (iface.cxx, iface.cxx),
        "    return StubTable<%s>(impl)" % iface.cxx,
    ]
    lines += ["        .add(\"%s\", &%s::%s)" % (m.name, iface.cxx, m.name) for m in methods]
    lines.append("        .add(\"%s\", &%s::%s)" % (BASE_DEBUG, iface.cxx, BASE_DEBUG))
    lines += [
        "        .entries();",
        "}",
        "",
        "sp<%s> BusInterface<%s>::proxy(RemoteObject remote) {" % (iface.cxx, iface.cxx),
        "    return new %s::%s(std::move(remote));" % (iface.cxx[:-len(iface.name)].rstrip(":"), proxy),
        "}",
        "",
        "}  // namespace android::hardware::details",
        "",
    ]
    return "\n".join(lines)
