#!/usr/bin/env python3
"""Compiles every C/C++ source that an Android.bp names, syntax only, as
Soong compiles a vendor module, against the Android 12 tree that
EMD_AOSP_DIR names (skipped without it).

Usage: check_platform_build.py OUT_DIR [PART/PARTS]

With PART/PARTS (1/2, 2/2) it compiles every PARTS-th source from the
PART-th on, so that the parts run as tests of their own beside each other.

Each source of every cc_* module (defaults merged in) is compiled with clang
and libc++, with Soong's device flags (the tree's soong-device-cppflags.txt, or
the file EMD_SOONG_CPPFLAGS names), the module's own cflags (and cppflags for
C++) between Soong's two lists, and the include directories Soong gives it:
its own directory, its local and exported include directories, the headers
its genrules write (run as Soong runs them), and the exported headers of each
module it depends on. The platform's modules export the tree's headers
(libhidl, libhwbinder, libutils, libcutils, liblog, libfmq) and hidl-gen's
interface headers (with -r android.hidl:system/libhidl/transport); nothing
of the host stand-ins is on the include path, and a source that reaches any
other header of the host (beyond its C library and GoogleTest) fails. The
C library is the host's (the tree holds no bionic, and GoogleTest's headers
want bionic's once __ANDROID__ is defined), so the sources compile as for a
glibc target: code under #ifdef __ANDROID__ is not compiled here.
"""

import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from device_checks import TOP, finish, platform_tree, tree_modules  # noqa: E402

FLAGS_FILE = 'soong-device-cppflags.txt'
FLAGS_VARIABLE = 'EMD_SOONG_CPPFLAGS'
NO_OVERRIDE_MARK = '# no-override'
HIDL_TRANSPORT = 'system/libhidl/transport'
HIDL_PLATFORM_PACKAGES = ('android.hidl.base@1.0', 'android.hidl.manager@1.0')
CLANG = 'clang++'
# libc++, as Android 12's: its libc++ does not yet mark std::iterator, which
# libhidl's hidl_vec derives from, deprecated; Debian's newer one does.
CXX_RUNTIME = ['-stdlib=libc++', '-D_LIBCPP_DISABLE_DEPRECATION_WARNINGS']

# Headers of the platform's modules, as the tree's Android.bp files export
# them (with the headers they re-export).
PLATFORM_HEADERS = {
    'liblog': ['system/logging/liblog/include'],
    'libsystem_headers': ['system/core/libsystem/include'],
    'libcutils_headers': ['system/core/libcutils/include', 'system/core/libsystem/include'],
    'libcutils': ['system/core/libcutils/include', 'system/core/libsystem/include'],
    'libutils_headers': ['system/core/libutils/include'],
    'libfmq': ['system/libfmq/base'],
    'libhidlbase': ['system/libhidl/base/include', 'system/libhidl/transport/include',
                    'system/libhwbinder/include', 'system/libfmq/base'],
}
PLATFORM_REEXPORTS = {
    'libutils': ['libutils_headers', 'libcutils', 'liblog'],
    'libutils_headers': ['libcutils_headers', 'liblog', 'libsystem_headers'],
    'libhidlbase': ['libutils', 'libcutils'],
}
# Headers of the outside vendor libraries, by the module that exports them.
VENDOR_LIBRARY_HEADERS = {
    'libbluetooth_em': os.path.join(TOP, 'platform', 'bt', 'include'),
    'libbluetooth_relayer': os.path.join(TOP, 'platform', 'bt', 'include'),
    'libnvram': os.path.join(TOP, 'platform', 'nvram', 'include'),
    'libqn_factory_test': os.path.join(TOP, 'platform', 'nfc_factory', 'include'),
}
DEPENDENCIES = ('static_libs', 'whole_static_libs', 'shared_libs', 'header_libs')
REEXPORTS = ('export_static_lib_headers', 'export_shared_lib_headers', 'export_header_lib_headers')
# The host's headers a device source may use: the C library's and the
# kernel's (the tree holds no bionic) and GoogleTest's (the platform's
# external/googletest), by the Debian packages that install them.
HOST_HEADER_PACKAGES = ('libc6-dev', 'linux-libc-dev', 'libgtest-dev', 'libgmock-dev')
C_SUFFIXES = ('.c',)
CXX_SUFFIXES = ('.cc', '.cpp', '.cxx')


def flags_file(tree):
    """Where Soong's flags are listed: EMD_SOONG_CPPFLAGS, else the tree's
    FLAGS_FILE (a full checkout has none: build/soong holds the flags in Go)."""
    path = os.environ.get(FLAGS_VARIABLE) or os.path.join(tree, FLAGS_FILE)
    if not os.path.isfile(path):
        raise SystemExit(f'{path} does not exist: set {FLAGS_VARIABLE} to a file that lists Soong\'s C++ flags '
                         f'for a vendor module, one a line, the no-override ones after a line "{NO_OVERRIDE_MARK}" '
                         f'(docs/device-build.md)')
    return path


def soong_flags(path):
    """Soong's flags for a vendor C++ module: the list before the module's
    own flags and the list after them."""
    with open(path, encoding='utf-8') as f:
        lines = [line.strip() for line in f]
    mark = lines.index(NO_OVERRIDE_MARK) if NO_OVERRIDE_MARK in lines else len(lines)

    def flags(part):
        return [line for line in part if line and not line.startswith('#')]
    return flags(lines[:mark]), flags(lines[mark:])


def hidl_interface_headers(modules, tree, out):
    """hidl-gen's headers of every hidl_interface of the tree and of the
    platform's android.hidl packages; each interface module's name maps to
    the directory."""
    generated = os.path.join(out, 'hidl-gen')
    root_flags = ['-p', TOP, '-r', f'android.hidl:{os.path.join(tree, HIDL_TRANSPORT)}']
    for name, module in sorted(modules.items()):
        if module['type'] == 'hidl_package_root':
            root_flags += ['-r', f'{name}:{os.path.relpath(module["dir"], TOP)}']
    interfaces = sorted(n for n, m in modules.items() if m['type'] == 'hidl_interface')
    for package in [*HIDL_PLATFORM_PACKAGES, *interfaces]:
        subprocess.run(['hidl-gen', '-o', generated, *root_flags, '-L', 'c++-headers', package], check=True)
    return {name: [generated] for name in interfaces}, interfaces


def source_paths(modules, module):
    """The files a module's srcs name, with ":filegroup" references expanded."""
    paths = []
    for source in module.get('srcs', []):
        if source.startswith(':'):
            paths += source_paths(modules, modules[source[1:]])
        else:
            paths.append(os.path.join(module['dir'], source))
    return paths


def run_genrule(modules, name, out):
    """Runs the genrule name as Soong would, with each of its tools run from
    the tree (a python_binary_host runs its main under python3); the
    directory its headers are written to."""
    module = modules[name]
    gen_dir = os.path.join(out, 'genrules', name)
    os.makedirs(gen_dir, exist_ok=True)
    cmd = module['cmd']
    for tool in module.get('tools', []):
        main = os.path.join(modules[tool]['dir'], modules[tool]['main'])
        cmd = cmd.replace(f'$(location {tool})', f'{sys.executable} {main}')
    cmd = cmd.replace('$(genDir)', gen_dir).replace('$(in)', ' '.join(source_paths(modules, module)))
    subprocess.run(cmd, shell=True, check=True)
    missing = [o for o in module.get('out', []) if not os.path.isfile(os.path.join(gen_dir, o))]
    if missing:
        raise SystemExit(f'genrule {name} did not write {", ".join(missing)}')
    return gen_dir


class Includes:
    """The exported include directories of every module, the tree's and the platform's."""

    def __init__(self, modules, tree, interface_headers):
        self.modules = modules
        self.tree = tree
        self.interface_headers = interface_headers

    def exported(self, name, seen=None):
        seen = set() if seen is None else seen
        if name in seen:
            return []
        seen.add(name)
        if name in self.interface_headers:
            return self.interface_headers[name] + self.exported('libhidlbase', seen)
        if name in VENDOR_LIBRARY_HEADERS:
            return [VENDOR_LIBRARY_HEADERS[name]]
        if name in PLATFORM_HEADERS or name in PLATFORM_REEXPORTS:
            dirs = [os.path.join(self.tree, d) for d in PLATFORM_HEADERS.get(name, [])]
            for other in PLATFORM_REEXPORTS.get(name, []):
                dirs += self.exported(other, seen)
            return dirs
        if name not in self.modules:
            return []
        module = self.modules[name]
        dirs = [os.path.join(module['dir'], d) for d in module.get('export_include_dirs', [])]
        for key in REEXPORTS:
            for other in module.get(key, []):
                dirs += self.exported(other, seen)
        return dirs


def compile_commands(modules, includes, flags, out):
    before, after = flags
    for name, module in sorted(modules.items()):
        if not module['type'].startswith('cc_') or module['type'] == 'cc_defaults':
            continue
        dirs = [module['dir']]
        dirs += [os.path.join(module['dir'], d) for d in module.get('local_include_dirs', [])]
        dirs += [os.path.join(module['dir'], d) for d in module.get('export_include_dirs', [])]
        dirs += [run_genrule(modules, genrule, out) for genrule in module.get('generated_headers', [])]
        for key in DEPENDENCIES:
            for dependency in module.get(key, []):
                dirs += includes.exported(dependency)
        include_flags = [f'-I{d}' for d in dict.fromkeys(dirs)]
        for source in source_paths(modules, module):
            if source.endswith(CXX_SUFFIXES):
                own = module.get('cflags', []) + module.get('cppflags', [])
                language = []
            elif source.endswith(C_SUFFIXES):
                own = module.get('cflags', []) + module.get('conlyflags', [])
                language = ['-x', 'c', '-std=gnu11']
            else:
                continue
            command = [CLANG, *CXX_RUNTIME, '-fsyntax-only', *before, *language, *own, *after,
                       *include_flags, source]
            yield name, os.path.relpath(source, TOP), command


def host_headers():
    """The host headers of HOST_HEADER_PACKAGES, or None where dpkg cannot tell."""
    listing = subprocess.run(['dpkg', '-L', *HOST_HEADER_PACKAGES], capture_output=True, text=True)
    if listing.returncode != 0:
        return None
    return {os.path.realpath(line) for line in listing.stdout.splitlines() if line.startswith('/usr/include/')}


def allowed_roots(modules, tree, out):
    """Where the headers of a device source may lie: the platform tree, the
    check's own output (hidl-gen, genrules), the compiler's own headers, the
    directories of this tree's device modules and the outside vendor
    libraries' headers; never the host stand-ins."""
    compiler_dirs = subprocess.run([CLANG, *CXX_RUNTIME, '-E', '-x', 'c++', '-', '-v'], input='',
                                   capture_output=True, text=True).stderr.splitlines()
    roots = {tree, out, *VENDOR_LIBRARY_HEADERS.values()}
    roots |= {line.strip() for line in compiler_dirs if line.startswith(' /usr/lib/llvm')}
    roots |= {m['dir'] for m in modules.values()
              if m['type'].startswith('cc_') or m['type'].startswith('hidl_')}
    return [os.path.realpath(r) + os.sep for r in roots]


def foreign_headers(dep_file, roots, host):
    """The headers of a compiled source that lie outside roots and host."""
    with open(dep_file, encoding='utf-8') as f:
        headers = f.read().replace('\\\n', ' ').split()[2:]
    foreign = []
    for header in headers:
        real = os.path.realpath(header)
        if not any(real.startswith(root) for root in roots) and (host is None or real not in host):
            foreign.append(header)
    return foreign


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    out = os.path.abspath(sys.argv[1])
    part, parts = (int(n) for n in (sys.argv[2] if len(sys.argv) > 2 else '1/1').split('/'))
    tree = platform_tree(HIDL_TRANSPORT, *{d for dirs in PLATFORM_HEADERS.values() for d in dirs})
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)

    modules = tree_modules()
    interface_headers, interfaces = hidl_interface_headers(modules, tree, out)
    commands = list(compile_commands(modules, Includes(modules, tree, interface_headers), soong_flags(flags_file(tree)), out))
    if not any(source.startswith('emd_service/') for _, source, _ in commands):
        raise SystemExit('no module builds emd_service sources: the Android.bp files no longer read')
    commands = commands[part - 1::parts]

    roots, host = allowed_roots(modules, tree, out), host_headers()
    deps = os.path.join(out, 'deps')
    os.makedirs(deps)

    def compile_one(command, dep_file):
        """The exit status and the diagnostics of one compile."""
        result = subprocess.run([*command, '-MD', '-MF', dep_file], capture_output=True, text=True)
        if result.returncode != 0:
            return result.returncode, result.stderr
        foreign = foreign_headers(dep_file, roots, host)
        return (1 if foreign else 0), ''.join(f'includes {h}, which is no header of the device build\n'
                                               for h in foreign)

    failed = []
    for number, (name, source, command) in enumerate(commands):
        status, errors = compile_one(command, os.path.join(deps, f'{number}.d'))
        if status != 0:
            sys.stdout.write(f'--- {source} (module {name}):\n{errors}')
            failed.append(f'  {source} (module {name})')
    modules_built = len({name for name, _, _ in commands})
    which = f' (part {part} of {parts})' if parts > 1 else ''
    return finish([f'{len(failed)} of {len(commands)} sources{which} do not compile as Soong compiles them '
                   f'for the device (clang, libc++, {FLAGS_FILE}):'] + failed if failed else [],
                  f'{len(commands)} sources{which} of {modules_built} modules compile as Soong compiles them for the '
                  f'device, against {tree} and hidl-gen\'s headers of {", ".join(interfaces)}')


if __name__ == '__main__':
    sys.exit(main())
