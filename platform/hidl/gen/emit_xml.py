"""Writes the introspection XML of a bus interface (<package>.<Name>.xml)."""
from hal_parser import all_methods
from output_names import BASE_DEBUG, bus_interface, object_path

# The introspection arguments of IBase's debug.
BASE_DEBUG_XML_ARGS = (("fd", "h"), ("options", "as"))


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
