#!/usr/bin/env python3
"""Generates the host C++ interface classes, their D-Bus glue, D-Bus
introspection files and emdctl's operation tables from .hal files.

The .hal files of a package are the one source of the interface: this tool
reads them and, walking every interface of every version, writes
  <package path>/<version>/I<Name>.h      the interface class (hidl-gen's API shape)
  <package path>/<version>/IHw<Name>.h    its binding to the bus (declarations)
  <package path>/<version>/<Name>All.cpp  descriptor, proxy and method table:
                                          one line per method over the templates
                                          of hidl/DBusGlue.h
  <package path>/<version>/I<Name>Operations.inc
                                          the methods as command-line operations
                                          (name, argument kinds and labels,
                                          result kind, one line on what it
                                          does: the method's doc comment, else
                                          its line in operation_summaries.py),
                                          in .hal order
and, with --xml-out, the introspection XML of each bus interface (its newest
version) as <package>.<Name>.xml.
Only the HIDL types this package uses are supported: bool, int32_t, string,
vec<uint8_t>, vec<int32_t> and references to interfaces of the package.
"""
import argparse
import os
import re
import sys

from operation_summaries import SUMMARIES

BASE_DESCRIPTOR = "android.hidl.base@1.0::IBase"
# IBase's debug, which every interface carries: the D-Bus method, its C++
# parameters and its introspection arguments.
BASE_DEBUG = "debug"
BASE_DEBUG_PARAMS = ("const ::android::hardware::hidl_handle& fd, "
                     "const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options")
BASE_DEBUG_XML_ARGS = (("fd", "h"), ("options", "as"))

SCALARS = {
    "bool": ("bool", "b"),
    "int32_t": ("int32_t", "i"),
}
VECTORS = {
    "vec<uint8_t>": ("uint8_t", "ay"),
    "vec<int32_t>": ("int32_t", "ai"),
}
# The kind of each type in an operation table.
KINDS = {
    "string": "kString",
    "bool": "kBool",
    "int32_t": "kInt32",
    "vec<uint8_t>": "kBytes",
    "vec<int32_t>": "kInt32List",
}
GENERATED = "// Generated from %s by hidl_dbus_gen.py. Do not edit."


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


def doc_comments(text):
    """The doc comment (/** ... */) right before each method, as one line."""
    docs = {}
    for match in re.finditer(r"/\*\*(.*?)\*/\s*(?:oneway\s+)?(\w+)\s*\(", text, re.S):
        words = " ".join(re.sub(r"^\s*\*", " ", line) for line in match.group(1).splitlines()).split()
        docs[match.group(2)] = " ".join(words)
    return docs


def read_interface(path, package):
    raw = open(path, encoding="utf-8").read()
    text = strip_comments(raw)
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
    iface.docs = doc_comments(raw)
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
            if match.group(1):
                # Every call here waits for its reply: a oneway method would block its caller.
                raise HalError("%s: oneway method '%s' is not supported by the host transport"
                               % (iface.fqname, match.group(2)))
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


def kind_of(param):
    return "kReference" if param.iface else KINDS[param.hal_type]


def label_of(param):
    """The command-line label of an argument: its .hal name in upper snake case."""
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", param.name).upper()


def result_kind(method):
    if not method.results:
        return "kVoid"
    if len(method.results) > 1 or method.results[0].iface:
        raise HalError("%s: only one plain result can be an operation's result" % method.name)
    return KINDS[method.results[0].hal_type]


def summary_of(owner, method):
    """One line on what the method does: its .hal doc comment, else its line
    in operation_summaries.py."""
    text = owner.docs.get(method.name) or SUMMARIES.get(owner.fqname, {}).get(method.name)
    if not text:
        raise HalError("%s::%s has no doc comment in its .hal file and no line in operation_summaries.py"
                       % (owner.fqname, method.name))
    return text


def check_summaries(interfaces):
    """Every method has a summary, and every line of the table names a method."""
    for iface in interfaces:
        for method in iface.methods:
            summary_of(iface, method)
        names = {m.name for m in iface.methods}
        stale = sorted(set(SUMMARIES.get(iface.fqname, {})) - names)
        if stale:
            raise HalError("operation_summaries.py names no method of %s: %s" % (iface.fqname, ", ".join(stale)))


def c_string(text):
    return "\"%s\"" % text.replace("\\", "\\\\").replace("\"", "\\\"")


def gen_operations(iface):
    lines = [
        GENERATED % ("the .hal files of " + iface.package),
        "// The methods of %s as operations, in .hal order:" % iface.fqname,
        "// name, arguments (kind and label), result kind, the method and one line on",
        "// what it does. The initializer of a table of Operation<%s>; the including" % iface.name,
        "// scope defines Kind and invoke.",
    ]
    for owner in reversed(chain(iface)):
        for m in owner.methods:
            params = ", ".join("{Kind::%s, \"%s\"}" % (kind_of(a), label_of(a)) for a in m.args)
            lines.append("{\"%s\", {%s}, Kind::%s, &invoke<&%s::%s>, %s}," % (
                m.name, params, result_kind(m), iface.cxx, m.name, c_string(summary_of(owner, m))))
    return "\n".join(lines) + "\n"


def xml_arg(param, direction):
    return "      <arg name=\"%s\" type=\"%s\" direction=\"%s\"/>" % (param.name, param.signature(), direction)


def gen_xml(iface):
    lines = [
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"",
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">",
        "<!-- Generated from the .hal files of %s by hidl_dbus_gen.py. Do not edit. -->" % iface.package,
        "<!-- %s: a registered service is at %s under the bus name %s.<instance>;"
        % (iface.fqname, object_path(iface), iface.package),
        "     an object passed as an argument is at %s/<n> on the sender's connection. -->" % object_path(iface),
        "<node>",
        "  <interface name=\"%s\">" % bus_interface(iface),
    ]
    for m in all_methods(iface):
        lines.append("    <method name=\"%s\">" % m.name)
        lines += [xml_arg(a, "in") for a in m.args]
        lines += [xml_arg(r, "out") for r in m.results]
        lines.append("    </method>")
    lines.append("    <method name=\"%s\">" % BASE_DEBUG)
    lines += ["      <arg name=\"%s\" type=\"%s\" direction=\"in\"/>" % arg for arg in BASE_DEBUG_XML_ARGS]
    lines.append("    </method>")
    lines += ["  </interface>", "</node>", ""]
    return "\n".join(lines)


def newest_versions(interfaces):
    """The newest version of each interface name: what its bus interface carries."""
    newest = {}
    for iface in interfaces:
        known = newest.get(iface.name)
        if not known or tuple(map(int, iface.version.split("."))) > tuple(map(int, known.version.split("."))):
            newest[iface.name] = iface
    return sorted(newest.values(), key=lambda i: i.name)


def outputs_for(iface):
    base = rel_dir(iface)
    short = iface.name[1:]
    return {
        "header": os.path.join(base, "I%s.h" % short),
        "hw_header": os.path.join(base, "IHw%s.h" % short),
        "source": os.path.join(base, "%sAll.cpp" % short),
        "operations": os.path.join(base, "I%sOperations.inc" % short),
    }


GENERATORS = {"header": gen_header, "hw_header": gen_hw_header, "source": gen_source, "operations": gen_operations}


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path) and open(path, encoding="utf-8").read() == text:
        return
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--package", required=True)
    parser.add_argument("--out", help="output directory of the C++ files")
    parser.add_argument("--xml-out", help="output directory of the introspection files")
    parser.add_argument("--only", choices=sorted(GENERATORS), action="append",
                        help="write only these kinds of C++ file (repeatable)")
    parser.add_argument("--list-outputs", action="store_true",
                        help="print the files that would be written, relative to --out, then to --xml-out")
    parser.add_argument("hal", nargs="+")
    args = parser.parse_args()
    try:
        interfaces = [read_interface(path, args.package) for path in args.hal]
        link(interfaces)
        check_summaries(interfaces)
        kinds = args.only or sorted(GENERATORS)
        files = [(os.path.join(args.out or "", outputs_for(i)[kind]), GENERATORS[kind], i)
                 for i in interfaces for kind in kinds]
        if args.xml_out:
            files += [(os.path.join(args.xml_out, bus_interface(i) + ".xml"), gen_xml, i)
                      for i in newest_versions(interfaces)]
        if args.list_outputs:
            print("\n".join(path.replace(os.sep, "/") for path, _, _ in files))
            return
        for path, generate, iface in files:
            write_if_changed(path, generate(iface))
    except HalError as error:
        sys.exit("hidl_dbus_gen: %s" % error)


if __name__ == "__main__":
    main()
