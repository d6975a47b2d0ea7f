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
# hal_parser reads the .hal files; emit_cxx, emit_operations and emit_xml
# write the files; this script picks what to write and where.
import argparse
import os
import sys

from emit_cxx import gen_header, gen_hw_header, gen_source
from emit_operations import check_summaries, gen_operations
from emit_xml import gen_xml
from hal_parser import HalError, link, newest_versions, read_interface
from output_names import bus_interface, rel_dir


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
