"""The .hal reader: what it makes of a package's files, and what it refuses."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gen"))

from hal_parser import HalError, all_methods, chain, link, newest_versions, read_interface  # noqa: E402

PACKAGE = "vendor.example.gen"


class Package:
    """A package's .hal files in a temporary directory, read and linked."""

    def __init__(self, files):
        self.files = files

    def read(self, package=PACKAGE):
        with tempfile.TemporaryDirectory() as root:
            paths = []
            for relative, text in self.files.items():
                path = os.path.join(root, relative)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as out:
                    out.write(text)
                paths.append(path)
            interfaces = [read_interface(path, package) for path in paths]
            link(interfaces)
            return {"%s::%s" % (i.version, i.name): i for i in interfaces}


def hal(version, body, name="IGen", header=""):
    return "package %s@%s;\n%s\ninterface %s {\n%s\n};\n" % (PACKAGE, version, header, name, body)


def shape(method):
    """A method as (name, [(type, name)...], [(type, name)...])."""
    return (method.name, [(p.hal_type, p.name) for p in method.args], [(p.hal_type, p.name) for p in method.results])


class ReadingMethods(unittest.TestCase):
    def test_each_parameter_form_is_read_with_its_type_and_name(self):
        cases = [
            ("reset();", ("reset", [], [])),
            ("set(bool on);", ("set", [("bool", "on")], [])),
            ("get(int32_t id) generates (string text);", ("get", [("int32_t", "id")], [("string", "text")])),
            ("run(vec< uint8_t >  input) generates (vec<uint8_t> output);",
             ("run", [("vec<uint8_t>", "input")], [("vec<uint8_t>", "output")])),
            ("pick(vec<int32_t> index, string path) generates (bool ok, vec<int32_t> counts);",
             ("pick", [("vec<int32_t>", "index"), ("string", "path")], [("bool", "ok"), ("vec<int32_t>", "counts")])),
            ("spread(int32_t a,\n        int32_t b);", ("spread", [("int32_t", "a"), ("int32_t", "b")], [])),
        ]
        for declaration, expected in cases:
            with self.subTest(declaration=declaration):
                iface = Package({"1.0/IGen.hal": hal("1.0", declaration)}).read()["1.0::IGen"]
                self.assertEqual([shape(m) for m in iface.methods], [expected])

    def test_comments_hide_methods_and_doc_comments_become_one_line(self):
        body = """
    /**
     * Sets the value;
     * answers nothing.
     */
    set(int32_t value);
    // gone(int32_t value);
    /* alsoGone(); */
    get() generates (int32_t value);"""
        iface = Package({"1.0/IGen.hal": hal("1.0", body)}).read()["1.0::IGen"]
        self.assertEqual([m.name for m in iface.methods], ["set", "get"])
        self.assertEqual(iface.docs, {"set": "Sets the value; answers nothing."})

    def test_references_resolve_to_the_interfaces_of_the_package(self):
        package = Package({
            "1.0/IListener.hal": hal("1.0", "heard(string text);", name="IListener"),
            "1.0/IGen.hal": hal("1.0", "listen(IListener listener);"),
            "1.1/IGen.hal": hal("1.1", "listenAgain(IListener listener) generates (bool ok);",
                                header="import @1.0::IListener;\nimport @1.0::IGen;").replace(
                                    "interface IGen {", "interface IGen extends @1.0::IGen {"),
        }).read()
        old, new, listener = package["1.0::IGen"], package["1.1::IGen"], package["1.0::IListener"]
        self.assertIs(old.methods[0].args[0].iface, listener)
        self.assertIs(new.methods[0].args[0].iface, listener)
        self.assertIs(new.parent, old)
        self.assertEqual(chain(new), [new, old])
        self.assertEqual([m.name for m in all_methods(new)], ["listen", "listenAgain"])
        self.assertEqual(new.fqname, "vendor.example.gen@1.1::IGen")
        self.assertEqual(new.cxx, "::vendor::example::gen::V1_1::IGen")
        self.assertEqual([i.fqname for i in newest_versions(package.values())],
                         ["vendor.example.gen@1.1::IGen", "vendor.example.gen@1.0::IListener"])


class Refusals(unittest.TestCase):
    def test_what_cannot_be_read_is_refused_with_why(self):
        cases = [
            ("foreign package", {"1.0/IGen.hal": hal("1.0", "reset();")}, "other.pkg",
             "missing or foreign package line"),
            ("no interface", {"1.0/IGen.hal": "package %s@1.0;\n" % PACKAGE}, PACKAGE, "no interface found"),
            ("unreadable parameter", {"1.0/IGen.hal": hal("1.0", "set(int32_t);")}, PACKAGE,
             "cannot parse parameter 'int32_t'"),
            ("unknown type", {"1.0/IGen.hal": hal("1.0", "set(IMissing other);")}, PACKAGE,
             "vendor.example.gen@1.0::IGen: unknown type 'IMissing'"),
            ("unsupported type", {"1.0/IGen.hal": hal("1.0", "set(android.hidl.base@1.0::IBase other);")}, PACKAGE,
             "vendor.example.gen@1.0::IGen: unsupported type 'android.hidl.base@1.0::IBase'"),
            ("unreadable method", {"1.0/IGen.hal": hal("1.0", "set(int32_t a) returns (bool ok);")}, PACKAGE,
             "vendor.example.gen@1.0::IGen: cannot parse method 'set(int32_t a) returns (bool ok)'"),
            ("oneway method", {"1.0/IGen.hal": hal("1.0", "oneway set(int32_t a);")}, PACKAGE,
             "vendor.example.gen@1.0::IGen: oneway method 'set' is not supported by the host transport"),
        ]
        for name, files, package, why in cases:
            with self.subTest(name):
                with self.assertRaises(HalError) as refused:
                    Package(files).read(package)
                self.assertIn(why, str(refused.exception))


if __name__ == "__main__":
    unittest.main()
