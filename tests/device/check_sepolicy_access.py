#!/usr/bin/python3
"""Checks every access the programs make at run time against the compiled
policy (the platform's and ours, as check_platform_sepolicy.py builds it
from the Android 12 tree that EMD_AOSP_DIR names; skipped without it), with
setools' Python API (Debian's python3-setools, hence /usr/bin/python3).

Usage: check_sepolicy_access.py OUT_DIR VARIANT   (VARIANT: user or userdebug)
The compiled policy that check_platform_sepolicy.py leaves in OUT_DIR is
read when it is current, else made there.

Each row of the table below is one access: who makes it, on what, and the
build variants that allow it; on every other variant it must be denied. A
row names its target by type, by device path (its type from
sepolicy/file_contexts) or by property (its type from
sepolicy/property_contexts), so a relabelled path or property is checked
too. Rows that must stay denied close the table: no capability for the
service, and no property set outside the types of the properties its code
sets, by it or by any domain but init.
"""

import collections
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_platform_sepolicy import SEPOLICY, compiled_policy  # noqa: E402
from check_sepolicy import POLICY, Policy, code_names, vintf_interfaces  # noqa: E402
from device_checks import finish, platform_tree  # noqa: E402

VARIANTS = ('user', 'userdebug')
ALL = VARIANTS
DEBUGGABLE = ('userdebug',)

# The one place that names the engineer-mode app's domain.
APP_POLICY = os.path.join(POLICY, 'engineermode_app.te')
APP_DOMAIN = re.compile(r"define\(`engineermode_app_domain',\s*`(\w+)'\)")

SERVICE = 'emd_service'
TOOLS = ('emdctl', 'pvx_product_info', 'nfc_factory_test')
CLIENTS = ('emdctl', 'app')
HWSERVICE = 'hal_engineermode_hwservice'
# Domains the platform lets set every property.
PROPERTY_SETTERS_OF_ALL = {'init'}

PROPERTY_READ = ('open', 'read', 'getattr', 'map')
SOCKET_STDIO = ('getattr', 'ioctl', 'read', 'write')
TTY_STDIO = ('open', 'read', 'write', 'ioctl', 'getattr')

# A row: what the program does; who does it; the target (a type, 'path:...'
# or 'prop:...'); the class; the permissions; the variants that allow it.
Access = collections.namedtuple('Access', 'what source target tclass perms allowed_in')

SERVICE_ACCESSES = (
    Access('registers IEmd', SERVICE, HWSERVICE, 'hwservice_manager', ('add',), ALL),
    Access('calls hwservicemanager', SERVICE, 'hwservicemanager', 'binder', ('call', 'transfer'), ALL),
    Access('reaches the property service', SERVICE, 'property_socket', 'sock_file', ('write',), ALL),
    Access('reaches the property service', SERVICE, 'init', 'unix_stream_socket', ('connectto',), ALL),
    Access('makes its NFC socket, reads, writes and shuts it down', SERVICE, SERVICE, 'unix_stream_socket',
           ('create', 'connect', 'read', 'write', 'shutdown'), ALL),
    Access('finds the NFC socket', SERVICE, 'vendor_data_file', 'dir', ('search',), ALL),
    Access('finds the NFC socket', SERVICE, 'path:/data/vendor/nfc_socket', 'dir', ('search',), ALL),
    Access('connects to the NFC stack', SERVICE, 'path:/data/vendor/nfc_socket/bxvnfc_server', 'sock_file',
           ('write',), ALL),
    Access('connects to the NFC stack', SERVICE, 'hal_nfc_server', 'unix_stream_socket', ('connectto',), ALL),
    Access('reads the GNSS vendor copy, locked shared as every copy it reads', SERVICE,
           'path:/vendor/etc/MNL_Config.xml', 'file', ('open', 'read', 'getattr', 'lock'), ALL),
    Access('locks the GNSS directory, lists it, adds and removes temporaries', SERVICE, 'path:/data/vendor/gps',
           'dir', ('open', 'read', 'search', 'getattr', 'lock', 'write', 'add_name', 'remove_name'), ALL),
    Access('writes a temporary, locks it, renames it over the GNSS file, removes a stale one', SERVICE,
           'path:/data/vendor/gps/MNL_Config.xml.new.1.0', 'file',
           ('create', 'open', 'read', 'write', 'getattr', 'setattr', 'lock', 'rename', 'unlink'), ALL),
    Access('reads and writes the GNSS data copy in place, locked', SERVICE, 'path:/data/vendor/gps/MNL_Config.xml',
           'file', ('open', 'read', 'write', 'getattr', 'lock', 'unlink'), ALL),
    Access('lists the modem configuration files', SERVICE, 'mnt_vendor_file', 'dir', ('search',), ALL),
    Access('lists the modem configuration files', SERVICE, 'path:/mnt/vendor/mdota', 'dir',
           ('open', 'read', 'search', 'getattr'), ALL),
    Access('takes each file\'s size', SERVICE, 'path:/mnt/vendor/mdota/config.mcf', 'file',
           ('open', 'read', 'getattr'), ALL),
    Access('writes the HCI trace and rotates it', SERVICE, 'path:/data/vendor/em_bt', 'dir',
           ('search', 'write', 'add_name', 'remove_name'), ALL),
    Access('writes the HCI trace and rotates it', SERVICE, 'path:/data/vendor/em_bt/em_btsnoop_hci.log', 'file',
           ('create', 'open', 'write', 'rename', 'unlink'), ALL),
    Access('opens the relayer\'s serial port', SERVICE, 'path:/dev/ttyGS0', 'chr_file',
           ('open', 'read', 'write', 'ioctl', 'getattr'), ALL),
)


def client_accesses(client):
    """A client finds the service, calls it and is called back."""
    return (
        Access('finds IEmd', client, HWSERVICE, 'hwservice_manager', ('find',), ALL),
        Access('calls hwservicemanager', client, 'hwservicemanager', 'binder', ('call', 'transfer'), ALL),
        Access('calls IEmd, handing it callbacks', client, SERVICE, 'binder', ('call', 'transfer'), ALL),
        Access('is called back (IEmCallback, IEmNfcResponse)', SERVICE, client, 'binder', ('call', 'transfer'), ALL),
    )


def tool_accesses(tool):
    """adb shell starts the tool in its own domain on debuggable builds; its
    standard streams are a pty, adbd's socket or the shell's pipes."""
    return (
        Access('is started from the shell', 'shell', f'{tool}_exec', 'file', ('execute', 'open', 'read'), DEBUGGABLE),
        Access('is started from the shell', 'shell', tool, 'process', ('transition',), DEBUGGABLE),
        Access('is started from the shell', tool, f'{tool}_exec', 'file', ('entrypoint',), DEBUGGABLE),
        Access('uses the stdio adbd gave it', tool, 'adbd', 'fd', ('use',), DEBUGGABLE),
        Access('reads and writes adbd\'s socket (adb shell without a pty)', tool, 'adbd', 'unix_stream_socket',
               SOCKET_STDIO, DEBUGGABLE),
        Access('ends as adbd\'s child', tool, 'adbd', 'process', ('sigchld',), DEBUGGABLE),
        Access('uses the shell\'s stdio', tool, 'shell', 'fd', ('use',), DEBUGGABLE),
        Access('reads and writes the shell\'s pipes', tool, 'shell', 'fifo_file', ('read', 'write'), DEBUGGABLE),
        Access('reads and writes the pty (adb shell with a terminal)', tool, 'devpts', 'chr_file', TTY_STDIO,
               DEBUGGABLE),
    )


TOOL_OWN_ACCESSES = (
    Access('finds the NVRAM records', 'pvx_product_info', 'mnt_vendor_file', 'dir', ('search',), ALL),
    Access('finds the NVRAM records', 'pvx_product_info', 'path:/mnt/vendor/nvdata', 'dir', ('search',), ALL),
    Access('reads and writes the product-info record', 'pvx_product_info', 'path:/mnt/vendor/nvdata/PRODUCT_INFO',
           'file', ('open', 'read', 'write', 'getattr'), ALL),
    Access('drives the NFC controller\'s node', 'nfc_factory_test', 'nfc_device', 'chr_file',
           ('open', 'read', 'write', 'ioctl'), ALL),
)


def property_accesses(properties):
    """The service sets (or reads) each property its code names; the app reads
    back every one it sets, and so does getprop from adb shell on debuggable
    builds."""
    rows = []
    for name, (_, access) in sorted(properties.items()):
        if access == 'get':
            rows.append(Access('reads its switch', SERVICE, f'prop:{name}', 'file', PROPERTY_READ, ALL))
            continue
        rows += [Access('sets it', SERVICE, f'prop:{name}', 'property_service', ('set',), ALL),
                 Access('reads back what it set', 'app', f'prop:{name}', 'file', PROPERTY_READ, ALL),
                 Access('shows it (getprop)', 'shell', f'prop:{name}', 'file', PROPERTY_READ, DEBUGGABLE)]
    return rows


def app_domain():
    with open(APP_POLICY, encoding='utf-8') as f:
        match = APP_DOMAIN.search(f.read())
    if match is None:
        raise SystemExit(f'{os.path.relpath(APP_POLICY)} names no engineermode_app_domain')
    return match.group(1)


class CompiledPolicy:
    def __init__(self, path):
        import setools  # Debian's python3-setools
        self.setools = setools
        self.policy = setools.SELinuxPolicy(path)
        self._types = {}
        self._allows = {}

    def granted(self, source, target, tclass):
        """Every permission of tclass that allow rules give source on target,
        through the attributes of either (what a query with both sides
        indirect finds; a class's rules are read once for every row). An
        attribute with no types is given nothing, where setools' query takes
        it for no criterion on its side and answers the other side's rules."""
        sources, targets = self.types_of(source), self.types_of(target)
        return {perm for rule_sources, rule_targets, perms in self.allows(tclass)
                if rule_sources & sources and rule_targets & targets for perm in perms}

    def allows(self, tclass):
        """The allow rules of tclass, each as its source's types, its target's types and its permissions."""
        if tclass not in self._allows:
            query = self.setools.TERuleQuery(self.policy, ruletype=['allow'], tclass=[tclass])
            self._allows[tclass] = [(self.types_of(str(rule.source)), self.types_of(str(rule.target)),
                                     frozenset(rule.perms)) for rule in query.results()]
        return self._allows[tclass]

    def rules(self, **criteria):
        return list(self.setools.TERuleQuery(self.policy, ruletype=['allow'], **criteria).results())

    def types_of(self, name):
        """A type, or the types of an attribute."""
        if name not in self._types:
            found = self.policy.lookup_type_or_attr(name)
            self._types[name] = frozenset(str(t) for t in found.expand()) if hasattr(found, 'expand') \
                else frozenset({str(found)})
        return self._types[name]


def resolve(target, labels, domains):
    """The type a row's target names: itself, a client's domain, a path's or a property's type."""
    kind, _, name = target.partition(':')
    if kind == 'path':
        return labels.file_type(name)
    if kind == 'prop':
        return labels.property_type(name)
    return domains.get(target, target)


def table_errors(policy, variant, rows, labels, domains):
    errors = []
    for row in rows:
        source, target = domains.get(row.source, row.source), resolve(row.target, labels, domains)
        if target is None:
            errors.append(f'{row.source} {row.what}: {row.target} has no label in sepolicy/')
            continue
        granted = policy.granted(source, target, row.tclass)
        missing = sorted(set(row.perms) - granted)
        expected = variant in row.allowed_in
        named = '' if row.target == target or row.target in domains else f' ({row.target})'
        label = f'{source} -> {target}:{row.tclass}{named}'
        if expected and missing:
            errors.append(f'{variant}: {row.source} {row.what}: {label} lacks {{ {" ".join(missing)} }}')
        elif not expected and not missing:
            errors.append(f'{variant}: {row.source} {row.what}: {label} {{ {" ".join(row.perms)} }} is allowed, '
                          f'but only {", ".join(row.allowed_in)} builds may allow it')
    return errors


def denial_errors(policy, variant, setting_types):
    """What must stay denied: no capability for the service; no property it
    sets outside its types; no setter of its types but it and init."""
    errors = []
    for tclass in ('capability', 'capability2'):
        for rule in policy.rules(source=SERVICE, source_indirect=True, tclass=[tclass]):
            errors.append(f'{variant}: {SERVICE} holds a {tclass} permission: {rule}')
    settable = set()
    for rule in policy.rules(source=SERVICE, source_indirect=True, tclass=['property_service'], perms={'set'}):
        settable |= policy.types_of(str(rule.target))
    for extra in sorted(settable - setting_types):
        errors.append(f'{variant}: {SERVICE} may set properties of type {extra}, which none of its properties has')
    for type_ in sorted(setting_types):
        setters = set()
        for rule in policy.rules(target=type_, target_indirect=True, tclass=['property_service'], perms={'set'}):
            setters |= policy.types_of(str(rule.source))
        for setter in sorted(setters - {SERVICE} - PROPERTY_SETTERS_OF_ALL):
            errors.append(f'{variant}: {setter} may set {type_}, which only {SERVICE} sets')
    return errors


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in VARIANTS:
        raise SystemExit(__doc__)
    out, variant = os.path.abspath(sys.argv[1]), sys.argv[2]
    tree = platform_tree(SEPOLICY)
    os.makedirs(out, exist_ok=True)
    binary, errors = compiled_policy(tree, out, variant)
    if errors:
        return finish(errors, '')

    labels = Policy()
    packages = tuple({package for package, _, _ in vintf_interfaces()})
    properties, _ = code_names(packages)
    domains = {'app': app_domain()}
    rows = list(SERVICE_ACCESSES) + property_accesses(properties) + list(TOOL_OWN_ACCESSES)
    rows += [row for client in CLIENTS for row in client_accesses(client)]
    rows += [row for tool in TOOLS for row in tool_accesses(tool)]
    setting_types = {labels.property_type(name) for name, (_, access) in properties.items() if access == 'set'}

    policy = CompiledPolicy(binary)
    errors = table_errors(policy, variant, rows, labels, domains) + denial_errors(policy, variant, setting_types)
    return finish(errors, f'the {variant} policy allows the {len(rows)} accesses of the table where they are due '
                          f'and denies them elsewhere (the app in {domains["app"]}); {SERVICE} holds no capability '
                          f'and sets only the {len(setting_types)} property types of its properties, which no '
                          f'other domain but init sets (platform: {tree})')


if __name__ == '__main__':
    sys.exit(main())
