"""Writes an interface's methods as emdctl's command-line operations
(I<Name>Operations.inc): name, argument kinds and labels, result kind and one
line on what each does, in .hal order."""
import re

from hal_parser import HalError, chain
from operation_summaries import SUMMARIES
from output_names import GENERATED

# The kind of each type in an operation table.
KINDS = {
    "string": "kString",
    "bool": "kBool",
    "int32_t": "kInt32",
    "vec<uint8_t>": "kBytes",
    "vec<int32_t>": "kInt32List",
}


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
