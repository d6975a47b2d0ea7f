"""Reads the .hal files of a package into interfaces, their methods and
their parameters, each interface linked to its parent and to the interfaces
its methods name.

Only the HIDL types this package uses are supported: bool, int32_t, string,
vec<uint8_t>, vec<int32_t> and references to interfaces of the package.
"""
import re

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
    with open(path, encoding="utf-8") as hal:
        raw = hal.read()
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


def newest_versions(interfaces):
    """The newest version of each interface name: what its bus interface carries."""
    newest = {}
    for iface in interfaces:
        known = newest.get(iface.name)
        if not known or tuple(map(int, iface.version.split("."))) > tuple(map(int, known.version.split("."))):
            newest[iface.name] = iface
    return sorted(newest.values(), key=lambda i: i.name)

