#!/usr/bin/env python3
"""Checks the vendor SELinux policy in sepolicy/ against the code it governs:

- every system property named in the service's sources has a
  property_contexts entry whose type emd_service may set;
- every device path named in the service's sources has a file_contexts entry
  whose type emd_service is granted;
- every vendor program of the Android.bp files has a file_contexts entry with
  an exec type; the init service runs in a domain started by init and holds
  SELinux permission for the capabilities its .rc grants;
- the interface of the VINTF fragment has a hwservice_contexts entry that the
  service may add;
- every type the contexts files use is declared by the policy (or is one of
  the platform's types that it names on purpose).

Names are read from the sources, so a property or path added to the code
without policy fails here."""

import os
import re
import sys
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from device_checks import TOP, finish, tree_modules  # noqa: E402

POLICY = os.path.join(TOP, 'sepolicy')
SERVICE_DIR = os.path.join(TOP, 'emd_service')
# Platform types the contexts files use on purpose.
PLATFORM_TYPES = {'vendor_configs_file'}
# init starts services in the root directory: relative paths resolve there.
SERVICE_WORKING_DIRECTORY = '/'

PROPERTY_NAME = re.compile(r'^(persist\.|ro\.)?vendor\.[A-Za-z0-9_]+(\.[A-Za-z0-9_]+)+$')
DEVICE_PATH = re.compile(r'^/?(data|vendor|odm|mnt|dev|sys|proc)/[^\s%]*[^\s%/]$')
C_TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'', re.DOTALL)
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"|\'(?:[^\'\\\n]|\\.)*\'')
# A property command: the operation label, then the properties it sets.
PROPERTY_TABLE = re.compile(r'\bPropertyCommand\s+\w+\s*\{(.*?)\};', re.DOTALL)
# A named property constant, such as kEnableProperty.
PROPERTY_CONSTANT = re.compile(r'\bk\w*Property\w*\s*\[\s*\]\s*=\s*"([^"]*)"')


def read(path):
    with open(path, encoding='utf-8') as f:
        return f.read()


def service_sources():
    for root, dirs, files in os.walk(SERVICE_DIR):
        dirs[:] = [d for d in dirs if d != 'test']
        for name in sorted(files):
            if name.endswith(('.cpp', '.h')):
                yield os.path.join(root, name)


def without_comments(text):
    """The text with every comment blanked (line breaks kept), string and
    character literals untouched."""
    def blank(match):
        token = match.group(0)
        return re.sub(r'[^\n]', ' ', token) if token.startswith('/') else token
    return C_TOKEN.sub(blank, text)


def string_literals(text, start=0, end=None):
    """(offset, text) of every string literal of text[start:end]."""
    for match in LITERAL.finditer(text, start, len(text) if end is None else end):
        if match.group(1) is not None:
            yield match.start(), match.group(1)


def code_names(package):
    """The property names and device paths the service's sources name:
    every property of a PropertyCommand table (after the operation label) and
    of a k...Property constant, every literal that reads as a vendor property
    name, and every literal that reads as a device path. A property named in
    a source that only reads properties (property_get, no property_set) needs
    get_prop; every other one set_prop."""
    properties, paths = {}, {}
    table_properties = 0
    for source in service_sources():
        text = without_comments(read(source))

        access = 'get' if 'property_get' in text and 'property_set' not in text else 'set'

        def where(offset):
            return (f'{os.path.relpath(source, TOP)}:{text.count(chr(10), 0, offset) + 1}', access)

        for table in PROPERTY_TABLE.finditer(text):
            for offset, literal in list(string_literals(text, table.start(1), table.end(1)))[1:]:
                properties.setdefault(literal, where(offset))
                table_properties += 1
        for constant in PROPERTY_CONSTANT.finditer(text):
            properties.setdefault(constant.group(1), where(constant.start(1)))
        for offset, literal in string_literals(text):
            if PROPERTY_NAME.match(literal) and not literal.startswith(package):
                properties.setdefault(literal, where(offset))
            elif DEVICE_PATH.match(literal):
                paths.setdefault(os.path.join(SERVICE_WORKING_DIRECTORY, literal), where(offset)[0])
    if table_properties == 0:
        raise SystemExit('found no PropertyCommand table in the service sources: the scan no longer reads the code')
    return properties, paths


def contexts_lines(name):
    for number, line in enumerate(read(os.path.join(POLICY, name)).splitlines(), 1):
        line = line.split('#', 1)[0].strip()
        if line:
            yield number, line.split()


def context_type(context, where):
    parts = context.split(':')
    if len(parts) < 4 or parts[0] != 'u' or parts[1] != 'object_r':
        raise SystemExit(f'{where}: malformed context {context}')
    return parts[2]


class Policy:
    def __init__(self):
        self.te = {}
        for name in sorted(os.listdir(POLICY)):
            if name.endswith('.te') or name == 'attributes':
                self.te[name] = re.sub(r'#[^\n]*', '', read(os.path.join(POLICY, name)))
        text = '\n'.join(self.te.values())
        self.declared = set(re.findall(r'^\s*type\s+(\w+)', text, re.MULTILINE))
        self.declared |= set(re.findall(r'\bvendor_(?:internal|restricted|public)_prop\((\w+)\)', text))
        self.type_attributes = {m.group(1): {a.strip() for a in m.group(2).split(',')}
                                for m in re.finditer(r'^\s*type\s+(\w+)\s*,([^;]*);', text, re.MULTILINE)}
        self.text = text
        self.properties = []  # (name, exact, type, where)
        for number, fields in contexts_lines('property_contexts'):
            where = f'sepolicy/property_contexts:{number}'
            exact = len(fields) > 2 and fields[2] == 'exact'
            self.properties.append((fields[0], exact, context_type(fields[1], where), where))
        self.files = []  # (compiled regex, type, where)
        for number, fields in contexts_lines('file_contexts'):
            where = f'sepolicy/file_contexts:{number}'
            self.files.append((re.compile(fields[0]), context_type(fields[-1], where), where))
        self.hwservices = {}
        for number, fields in contexts_lines('hwservice_contexts'):
            self.hwservices[fields[0]] = context_type(fields[1], f'sepolicy/hwservice_contexts:{number}')

    def property_type(self, name):
        """The type of name, as the property service picks it: an exact entry,
        else the longest matching prefix."""
        best = None
        for prefix, exact, type_, _ in self.properties:
            if (exact and name == prefix) or (not exact and name.startswith(prefix)):
                if exact:
                    return type_
                if best is None or len(prefix) > len(best[0]):
                    best = (prefix, type_)
        return best[1] if best else None

    def file_type(self, path):
        """The type of the last entry that matches the whole path."""
        found = None
        for regex, type_, _ in self.files:
            if regex.fullmatch(path):
                found = type_
        return found

    def granted(self, domain):
        """Types that the domain's rules name as targets."""
        targets = set()
        for match in re.finditer(r'\ballow\s+' + domain + r'\s+(\w+)\s*:', self.text):
            targets.add(match.group(1))
        for match in re.finditer(r'\b(\w+)\(\s*' + domain + r'\s*,\s*(\w+)', self.text):
            macro, target = match.groups()
            targets.add(target + '_socket' if macro == 'unix_socket_connect' else target)
        return targets

    def has_rule(self, pattern):
        return re.search(pattern, self.text) is not None


def init_services():
    """(name, executable path, capabilities) of every service in the .rc files."""
    services = []
    for root, _, files in os.walk(SERVICE_DIR):
        for name in files:
            if not name.endswith('.rc'):
                continue
            current = None
            for line in read(os.path.join(root, name)).splitlines():
                fields = line.split()
                if fields[:1] == ['service']:
                    current = [fields[1], fields[2], []]
                    services.append(current)
                elif current and fields[:1] == ['capabilities']:
                    current[2] += [c.lower() for c in fields[1:]]
    return services


def vendor_programs():
    for name, module in sorted(tree_modules().items()):
        if module['type'] == 'cc_binary' and module.get('vendor'):
            sub = module.get('relative_install_path')
            path = '/'.join(p for p in ('/vendor/bin', sub, name) if p)
            yield path, f'{os.path.relpath(module["bp"], TOP)}:{module["line"]}'


def vintf_interfaces():
    for name in os.listdir(SERVICE_DIR):
        root = ElementTree.parse(os.path.join(SERVICE_DIR, name)).getroot() if name.endswith('.xml') else None
        # The manifest fragment; the framework matrix fragment beside it names the same HAL.
        if root is not None and root.tag == 'manifest':
            for hal in root.iter('hal'):
                package = hal.findtext('name')
                for interface in hal.iter('interface'):
                    yield package, interface.findtext('name'), f'emd_service/{name}'


def main():
    policy = Policy()
    errors = []
    services = init_services()
    if len(services) != 1:
        raise SystemExit(f'expected one init service under emd_service, found {len(services)}')
    _, service_path, capabilities = services[0]
    exec_type = policy.file_type(service_path)
    domain = exec_type[:-len('_exec')] if exec_type and exec_type.endswith('_exec') else None
    if domain is None:
        raise SystemExit(f'{service_path} has no file_contexts entry with an exec type')
    granted = policy.granted(domain)

    interfaces = list(vintf_interfaces())
    packages = {package for package, _, _ in interfaces}
    properties, paths = code_names(tuple(packages))
    if not properties or not paths:
        raise SystemExit('found no property names or device paths in the service sources: '
                         'the scan no longer reads the code')

    for name, (where, access) in sorted(properties.items()):
        type_ = policy.property_type(name)
        if type_ is None:
            errors.append(f'{where}: property {name} has no entry in sepolicy/property_contexts')
        elif not policy.has_rule(rf'\b{access}_prop\(\s*{domain}\s*,\s*{type_}\s*\)'):
            errors.append(f'{where}: property {name} is {type_}, which {domain} may not {access}')

    for path, where in sorted(paths.items()):
        type_ = policy.file_type(path)
        if type_ is None:
            errors.append(f'{where}: path {path} has no entry in sepolicy/file_contexts')
        elif type_ not in granted:
            errors.append(f'{where}: path {path} is {type_}, to which {domain} has no access')

    for path, where in vendor_programs():
        type_ = policy.file_type(path)
        if type_ is None or 'exec_type' not in policy.type_attributes.get(type_, ()):
            errors.append(f'{where}: program {path} has no file_contexts entry with an exec type')
        elif type_[:-len('_exec')] not in policy.declared:
            errors.append(f'{where}: program {path} ({type_}) has no domain {type_[:-len("_exec")]}')

    if not policy.has_rule(rf'\binit_daemon_domain\(\s*{domain}\s*\)'):
        errors.append(f'{domain}: init does not start it in its domain (init_daemon_domain)')
    if capabilities:
        granted_capabilities = set()
        for match in re.finditer(rf'\ballow\s+{domain}\s+self:capability\s+(\{{[^}}]*\}}|\w+)', policy.text):
            granted_capabilities |= set(match.group(1).strip('{}').split())
        for capability in capabilities:
            if capability not in granted_capabilities:
                errors.append(f'{service_path}: the .rc grants {capability}, which {domain} holds no permission for')

    for package, interface, where in interfaces:
        name = f'{package}::{interface}'
        type_ = policy.hwservices.get(name)
        if type_ is None:
            errors.append(f'{where}: {name} has no entry in sepolicy/hwservice_contexts')
        elif not policy.has_rule(rf'\badd_hwservice\(\s*{domain}\s*,\s*{type_}\s*\)'):
            errors.append(f'{where}: {domain} may not add {name} ({type_})')

    used = [(t, w) for _, _, t, w in policy.properties] + [(t, w) for _, t, w in policy.files]
    used += [(t, 'sepolicy/hwservice_contexts') for t in policy.hwservices.values()]
    for type_, where in used:
        if type_ not in policy.declared and type_ not in PLATFORM_TYPES:
            errors.append(f'{where}: type {type_} is not declared in sepolicy/')

    return finish(errors, f'sepolicy covers {len(properties)} properties, {len(paths)} device paths, '
                          f'{len(interfaces)} interface(s) and the vendor programs of the service\'s code')

if __name__ == '__main__':
    sys.exit(main())
