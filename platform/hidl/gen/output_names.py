"""Where each generated file goes and the names it gives the bus: shared by
the emitters and the generator's list of outputs."""
import os

GENERATED = "// Generated from %s by hidl_dbus_gen.py. Do not edit."
# IBase's debug, which every interface carries on the bus.
BASE_DEBUG = "debug"


def rel_dir(iface):
    return os.path.join(*iface.package.split("."), iface.version)


def include_of(iface, prefix="I"):
    return "%s/%s%s.h" % (rel_dir(iface).replace(os.sep, "/"), prefix, iface.name[1:])


def bus_interface(iface):
    return "%s.%s" % (iface.package, iface.name)


def object_path(iface):
    return "/" + iface.package.replace(".", "/") + "/" + iface.name
