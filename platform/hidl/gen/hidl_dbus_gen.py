#!/usr/bin/env python3
"""Generates the host C++ interface classes and their D-Bus glue from .hal files.

The .hal files of a package are the one source of the interface: this tool
reads them and writes, for every interface of every version,
  <package path>/<version>/I<Name>.h      the interface class (hidl-gen's API shape)
  <package path>/<version>/IHw<Name>.h    how a reference travels on the bus
  <package path>/<version>/<Name>All.cpp  descriptor, proxy, stub table,
                                          getService and registerAsService
Only the HIDL types this package uses are supported: bool, int32_t, string,
vec<uint8_t>, vec<int32_t> and references to interfaces of the package.
"""
import argparse
import os
import re
import sys

BASE_DESCRIPTOR = "android.hidl.base@1.0::IBase"

SCALARS = {
    "bool": ("bool", "b"),
    "int32_t": ("int32_t", "i"),
}
VECTORS = {
    "vec<uint8_t>": ("uint8_t", "ay"),
    "vec<int32_t>": ("int32_t", "ai"),
}


class HalError(Exception):
    pass


class Interface:
    def __init__(self, package, version, name):
        self.package = package
        self.version = version
        self.name = name
        self.parent = None      # (version, name) or None for IBase
        self.imports = {}       # bare name -> version
        self.methods = []       # own methods, in declaration order

    @property
    def fqname(self):
        return "%s@%s::%s" % (self.package, self.version, self.name)

    @property
    def namespace(self):
        return "::".join(self.package.split(".") + ["V" + self.version.replace(".", "_")])

    @property
    def cxx(self):
        return "::" + self.namespace + "::" + self.name


class Param:
    def __init__(self, hal_type, name, iface=None):
        self.hal_type = hal_type
        self.name = name
        self.iface = iface      # Interface for interface references

    def cxx_in(self):
        if self.iface:
            return "const ::android::sp<%s>&" % self.iface.cxx
        if self.hal_type == "string":
            return "const ::android::hardware::hidl_string&"
        if self.hal_type in VECTORS:
            return "const ::android::hardware::hidl_vec<%s>&" % VECTORS[self.hal_type][0]
        return SCALARS[self.hal_type][0]

    def cxx_value(self):
        if self.hal_type == "string":
            return "::android::hardware::hidl_string"
        if self.hal_type in VECTORS:
            return "::android::hardware::hidl_vec<%s>" % VECTORS[self.hal_type][0]
        return SCALARS[self.hal_type][0]

    def signature(self):
        if self.iface:
            return "o"
        if self.hal_type == "string":
            return "s"
        if self.hal_type in VECTORS:
            return VECTORS[self.hal_type][1]
        return SCALARS[self.hal_type][1]

    def wire_type(self):
        if self.iface:
            return "::sdbus::ObjectPath"
        if self.hal_type == "string":
            return "std::string"
        if self.hal_type in VECTORS:
            return "std::vector<%s>" % VECTORS[self.hal_type][0]
        return SCALARS[self.hal_type][0]


class Method:
    def __init__(self, name, args, results, oneway):
        self.name = name
        self.args = args
        self.results = results
        self.oneway = oneway

    @property
    def direct_return(self):
        """True when the single result is returned as Return<T>."""
        return len(self.results) == 1 and self.results[0].hal_type in SCALARS

    @property
    def uses_callback(self):
        return len(self.results) > 0 and not self.direct_return

    def return_type(self):
        if self.direct_return:
            return "::android::hardware::Return<%s>" % self.results[0].cxx_value()
        return "::android::hardware::Return<void>"

    def params_decl(self):
        parts = ["%s %s" % (a.cxx_in(), a.name) for a in self.args]
        if self.uses_callback:
            parts.append("%s_cb _hidl_cb" % self.name)
        return ", ".join(parts)

    def in_signature(self):
        return "".join(a.signature() for a in self.args)

    def out_signature(self):
        return "".join(r.signature() for r in self.results)


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def parse_params(text, resolve):
    params = []
    text = text.strip()
    if not text:
        return params
    for part in text.split(","):
        match = re.fullmatch(r"\s*(vec\s*<\s*\w+\s*>|[@\w.:]+)\s+(\w+)\s*", part)
        if not match:
            raise HalError("cannot parse parameter '%s'" % part.strip())
        hal_type = re.sub(r"\s+", "", match.group(1))
        name = match.group(2)
        if hal_type in SCALARS or hal_type in VECTORS or hal_type == "string":
            params.append(Param(hal_type, name))
        else:
            params.append(Param(hal_type, name, resolve(hal_type)))
    return params


def read_interface(path, package):
    text = strip_comments(open(path, encoding="utf-8").read())
    pkg = re.search(r"package\s+([\w.]+)@(\d+\.\d+)\s*;", text)
    if not pkg or pkg.group(1) != package:
        raise HalError("%s: missing or foreign package line" % path)
    version = pkg.group(2)
    body = re.search(r"interface\s+(\w+)\s*(extends\s+([@\w.:]+))?\s*\{(.*)\}\s*;", text, re.S)
    if not body:
        raise HalError("%s: no interface found" % path)
    iface = Interface(package, version, body.group(1))
    for imp in re.finditer(r"import\s+(?:@(\d+\.\d+)::)?(\w+)\s*;", text):
        iface.imports[imp.group(2)] = imp.group(1) or version
    iface.raw_parent = body.group(3)
    iface.raw_methods = body.group(4)
    return iface


def link(interfaces):
    by_key = {(i.version, i.name): i for i in interfaces}

    def resolver(owner):
        def resolve(ref):
            match = re.fullmatch(r"(?:@(\d+\.\d+)::)?(\w+)", ref)
            if not match:
                raise HalError("%s: unsupported type '%s'" % (owner.fqname, ref))
            version = match.group(1) or owner.imports.get(match.group(2), owner.version)
            key = (version, match.group(2))
            if key not in by_key:
                raise HalError("%s: unknown type '%s'" % (owner.fqname, ref))
            return by_key[key]
        return resolve

    for iface in interfaces:
        resolve = resolver(iface)
        if iface.raw_parent:
            iface.parent = resolve(iface.raw_parent)
        for decl in iface.raw_methods.split(";"):
            decl = " ".join(decl.split())
            if not decl:
                continue
            match = re.fullmatch(r"(oneway\s+)?(\w+)\s*\(([^)]*)\)\s*(?:generates\s*\(([^)]*)\))?", decl)
            if not match:
                raise HalError("%s: cannot parse method '%s'" % (iface.fqname, decl))
            args = parse_params(match.group(3), resolve)
            results = parse_params(match.group(4) or "", resolve)
            iface.methods.append(Method(match.group(2), args, results, bool(match.group(1))))


def chain(iface):
    """The interface and its ancestors, most derived first."""
    out = []
    while iface:
        out.append(iface)
        iface = iface.parent
    return out


def all_methods(iface):
    methods = []
    for ancestor in reversed(chain(iface)):
        methods.extend(ancestor.methods)
    return methods


def rel_dir(iface):
    return os.path.join(*iface.package.split("."), iface.version)


def include_of(iface, prefix="I"):
    return "%s/%s%s.h" % (rel_dir(iface).replace(os.sep, "/"), prefix, iface.name[1:])


def referenced_interfaces(iface, methods):
    refs = []
    for method in methods:
        for param in method.args + method.results:
            if param.iface and param.iface not in refs and param.iface is not iface:
                refs.append(param.iface)
    return refs


def bus_interface(iface):
    return "%s.%s" % (iface.package, iface.name)


def object_path(iface):
    return "/" + iface.package.replace(".", "/") + "/" + iface.name


def gen_header(iface):
    guard = re.sub(r"\W", "_", include_of(iface)).upper()
    parent = iface.parent.cxx if iface.parent else "::android::hidl::base::V1_0::IBase"
    lines = [
        "// Generated from %s.hal by hidl_dbus_gen.py. Do not edit." % iface.name,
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
        "// Generated from %s.hal by hidl_dbus_gen.py. Do not edit." % iface.name,
        "// How a reference to %s travels on the bus: as an object path." % iface.name,
        "#ifndef %s" % guard,
        "#define %s" % guard,
        "",
        "#include <string>",
        "",
        "#include <%s>" % include_of(iface),
        "",
        "namespace %s {" % iface.namespace,
        "",
        "struct IHw%s {" % iface.name[1:],
        "    // Exports a local object on this process's bus connection (once) and returns",
        "    // its object path; \"/\" for a null reference. Runs on the bus thread.",
        "    static std::string exportToBus(const ::android::sp<%s>& object);" % iface.name,
        "",
        "    // A proxy for the object that `sender` exported at `path`; null for \"/\".",
        "    static ::android::sp<%s> importFromBus(const std::string& sender, const std::string& path);" % iface.name,
        "};",
        "",
        "}  // namespace %s" % iface.namespace,
        "",
        "#endif  // %s" % guard,
        "",
    ])


def wire_out(param):
    """Expression turning a C++ argument into its wire value (bus thread)."""
    if param.iface:
        return "::sdbus::ObjectPath(::%s::IHw%s::exportToBus(%s))" % (param.iface.namespace, param.iface.name[1:], param.name)
    if param.hal_type == "string":
        return "std::string(%s.c_str(), %s.size())" % (param.name, param.name)
    if param.hal_type in VECTORS:
        return "std::vector<%s>(%s.begin(), %s.end())" % (VECTORS[param.hal_type][0], param.name, param.name)
    return param.name


def wire_in(param, var, sender="_hidl_sender"):
    """Expression turning a wire value back into the C++ argument value."""
    if param.iface:
        return "::%s::IHw%s::importFromBus(%s, %s)" % (param.iface.namespace, param.iface.name[1:], sender, var)
    if param.hal_type in VECTORS or param.hal_type == "string":
        return "%s(%s)" % (param.cxx_value(), var)
    return var


def arg_value_type(param):
    if param.iface:
        return "::android::sp<%s>" % param.iface.cxx
    return param.cxx_value()


def gen_proxy_method(method):
    out = ["    %s %s(%s) override {" % (method.return_type(), method.name, method.params_decl())]
    for r in method.results:
        out.append("        %s _hidl_out_%s{};" % (r.wire_type(), r.name))
    encode = " ".join("_hidl_call << %s;" % wire_out(a) for a in method.args)
    decode = " ".join("_hidl_reply >> _hidl_out_%s;" % r.name for r in method.results)
    out.append("        ::android::hardware::Status _hidl_status = ::android::hardware::details::invokeRemote(")
    out.append("            mRemote, \"%s\"," % method.name)
    out.append("            [&](::sdbus::MethodCall& _hidl_call) { %s }," % (encode or "(void)_hidl_call;"))
    out.append("            [&](::sdbus::MethodReply& _hidl_reply) { %s });" % (decode or "(void)_hidl_reply;"))
    if method.direct_return:
        out.append("        if (!_hidl_status.isOk()) return %s(_hidl_status);" % method.return_type())
        out.append("        return %s(_hidl_out_%s);" % (method.return_type(), method.results[0].name))
    else:
        out.append("        if (!_hidl_status.isOk()) return ::android::hardware::Return<void>(_hidl_status);")
        if method.uses_callback:
            args = ", ".join(wire_in(r, "_hidl_out_" + r.name, "mRemote.destination") for r in method.results)
            out.append("        _hidl_cb(%s);" % args)
        out.append("        return ::android::hardware::Void();")
    out.append("    }")
    return out


def gen_stub_entry(iface, method):
    impl_type = "::android::sp<%s>" % iface.cxx
    out = ["    methods.push_back({\"%s\", \"%s\", \"%s\"," % (method.name, method.in_signature(), method.out_signature()),
           "        [impl](::sdbus::MethodCall& _hidl_call) -> ::android::hardware::details::Invocation {"]
    if not method.args:
        out.append("            (void)_hidl_call;")
    if any(a.iface for a in method.args):
        out.append("            const std::string _hidl_sender = _hidl_call.getSender();")
    for a in method.args:
        out.append("            %s _hidl_in_%s{};" % (a.wire_type(), a.name))
    for a in method.args:
        out.append("            _hidl_call >> _hidl_in_%s;" % a.name)
    for a in method.args:
        out.append("            %s %s = %s;" % (arg_value_type(a), a.name, wire_in(a, "_hidl_in_" + a.name)))
    captures = ", ".join(["impl"] + [a.name for a in method.args])
    out.append("            return [%s]() -> ::android::hardware::details::ReplyWriter {" % captures)
    call_args = ", ".join(a.name for a in method.args)
    if method.direct_return:
        r = method.results[0]
        out.append("                %s _hidl_ret = impl->%s(%s);" % (method.return_type(), method.name, call_args))
        out.append("                if (!_hidl_ret.isOk()) return nullptr;")
        out.append("                %s _hidl_out = _hidl_ret;" % r.cxx_value())
        out.append("                return [_hidl_out](::sdbus::MethodReply& _hidl_reply) { _hidl_reply << _hidl_out; };")
    elif method.uses_callback:
        for r in method.results:
            out.append("                %s _hidl_out_%s{};" % (r.wire_type(), r.name))
        out.append("                bool _hidl_called = false;")
        cb_params = ", ".join("const %s& %s" % (r.cxx_value(), r.name) for r in method.results)
        assigns = " ".join("_hidl_out_%s = %s;" % (r.name, wire_out(r)) for r in method.results)
        sep = ", " if call_args else ""
        out.append("                ::android::hardware::Return<void> _hidl_ret = impl->%s(%s%s[&](%s) { %s _hidl_called = true; });"
                   % (method.name, call_args, sep, cb_params, assigns))
        out.append("                if (!_hidl_ret.isOk() || !_hidl_called) return nullptr;")
        caps = ", ".join("_hidl_out_%s" % r.name for r in method.results)
        writes = " ".join("_hidl_reply << _hidl_out_%s;" % r.name for r in method.results)
        out.append("                return [%s](::sdbus::MethodReply& _hidl_reply) { %s };" % (caps, writes))
    else:
        out.append("                ::android::hardware::Return<void> _hidl_ret = impl->%s(%s);" % (method.name, call_args))
        out.append("                if (!_hidl_ret.isOk()) return nullptr;")
        out.append("                return [](::sdbus::MethodReply&) {};")
    out.append("            };")
    out.append("        }});")
    return out


def gen_source(iface):
    methods = all_methods(iface)
    ancestors = chain(iface)
    lines = [
        "// Generated from %s.hal by hidl_dbus_gen.py. Do not edit." % iface.name,
        "#include <%s>" % include_of(iface, "IHw"),
        "",
        "#include <string>",
        "#include <utility>",
        "#include <vector>",
        "",
        "#include <hidl/DBusTransport.h>",
    ]
    for ref in referenced_interfaces(iface, methods):
        lines.append("#include <%s>" % include_of(ref, "IHw"))
    lines += [
        "",
        "namespace %s {" % iface.namespace,
        "",
        "const char* %s::descriptor(\"%s\");" % (iface.name, iface.fqname),
        "",
        "namespace {",
        "",
        "constexpr char kBusInterface[] = \"%s\";" % bus_interface(iface),
        "constexpr char kObjectPath[] = \"%s\";" % object_path(iface),
        "",
        "class BpHw%s : public %s {" % (iface.name[1:], iface.name),
        "  public:",
        "    explicit BpHw%s(::android::hardware::details::RemoteObject remote) : mRemote(std::move(remote)) {}" % iface.name[1:],
        "",
        "    bool isRemote() const override { return true; }",
        "",
    ]
    for method in methods:
        lines += gen_proxy_method(method)
        lines.append("")
    lines += [
        "  private:",
        "    ::android::hardware::details::RemoteObject mRemote;",
        "};",
        "",
        "std::vector<::android::hardware::details::MethodEntry> stubMethods(const ::android::sp<%s>& impl) {" % iface.name,
        "    std::vector<::android::hardware::details::MethodEntry> methods;",
    ]
    for method in methods:
        lines += gen_stub_entry(iface, method)
    lines += [
        "    return methods;",
        "}",
        "",
        "::android::sp<%s> makeProxy(const std::string& destination, const std::string& path) {" % iface.name,
        "    return new BpHw%s(::android::hardware::details::RemoteObject{destination, path, kBusInterface});" % iface.name[1:],
        "}",
        "",
        "}  // namespace",
        "",
        "::android::hardware::Return<void> %s::interfaceChain(interfaceChain_cb _hidl_cb) {" % iface.name,
        "    _hidl_cb({%s});" % ", ".join(["%s::descriptor" % a.cxx for a in ancestors] + ["\"%s\"" % BASE_DESCRIPTOR]),
        "    return ::android::hardware::Void();",
        "}",
        "",
        "::android::hardware::Return<void> %s::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {" % iface.name,
        "    _hidl_cb(descriptor);",
        "    return ::android::hardware::Void();",
        "}",
        "",
        "::android::sp<%s> %s::tryGetService(const std::string& serviceName, bool /*getStub*/) {" % (iface.name, iface.name),
        "    const std::string busName = ::android::hardware::details::serviceBusName(\"%s\", serviceName);" % iface.package,
        "    if (!::android::hardware::details::isServiceRegistered(busName)) return nullptr;",
        "    return makeProxy(busName, kObjectPath);",
        "}",
        "",
        "::android::sp<%s> %s::getService(const std::string& serviceName, bool getStub) {" % (iface.name, iface.name),
        "    return tryGetService(serviceName, getStub);",
        "}",
        "",
        "::android::status_t %s::registerAsService(const std::string& serviceName) {" % iface.name,
        "    return ::android::hardware::details::registerService(",
        "        ::android::hardware::details::serviceBusName(\"%s\", serviceName), kObjectPath, kBusInterface," % iface.package,
        "        this, stubMethods(this));",
        "}",
        "",
        "std::string IHw%s::exportToBus(const ::android::sp<%s>& object) {" % (iface.name[1:], iface.name),
        "    if (object == nullptr) return \"/\";",
        "    return ::android::hardware::details::exportObject(object, kObjectPath, kBusInterface,",
        "        [object]() { return stubMethods(object); });",
        "}",
        "",
        "::android::sp<%s> IHw%s::importFromBus(const std::string& sender, const std::string& path) {" % (iface.name, iface.name[1:]),
        "    if (path == \"/\") return nullptr;",
        "    return makeProxy(sender, path);",
        "}",
        "",
        "}  // namespace %s" % iface.namespace,
        "",
    ]
    return "\n".join(lines)


def outputs_for(iface):
    base = rel_dir(iface)
    short = iface.name[1:]
    return [os.path.join(base, "I%s.h" % short), os.path.join(base, "IHw%s.h" % short),
            os.path.join(base, "%sAll.cpp" % short)]


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path) and open(path, encoding="utf-8").read() == text:
        return
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--package", required=True)
    parser.add_argument("--out", help="output directory")
    parser.add_argument("--list-outputs", action="store_true", help="print the files that would be written")
    parser.add_argument("hal", nargs="+")
    args = parser.parse_args()
    try:
        interfaces = [read_interface(path, args.package) for path in args.hal]
        link(interfaces)
    except HalError as error:
        sys.exit("hidl_dbus_gen: %s" % error)
    if args.list_outputs:
        for iface in interfaces:
            print("\n".join(o.replace(os.sep, "/") for o in outputs_for(iface)))
        return
    for iface in interfaces:
        header, hw_header, source = outputs_for(iface)
        write_if_changed(os.path.join(args.out, header), gen_header(iface))
        write_if_changed(os.path.join(args.out, hw_header), gen_hw_header(iface))
        write_if_changed(os.path.join(args.out, source), gen_source(iface))


if __name__ == "__main__":
    main()
