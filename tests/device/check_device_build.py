#!/usr/bin/env python3
"""Compiles the device build's C++ modules as the Android.bp files describe
them, against the interface headers that Debian's hidl-gen generates, so that
a method whose signature no longer matches the generated IEmd, IEmCallback or
IEmNfcResponse, a source that includes a host-only header, or a module that
misses a dependency for a header it includes fails here.

Usage: check_device_build.py OUT_DIR [C++ compiler]

Every vendor cc_binary, cc_library_static and cc_test of the tree is
compiled (syntax only) with: its own directory and include directories, the
exported include directories of the tree's modules it depends on, and for
the platform: hidl-gen's output; tests/device/include (what the device
runtime provides and the host runtime lacks); links to exactly those host
runtime headers that hidl-gen's headers include; the vendor Bluetooth library
headers (Bluetooth, NVRAM, NFC factory test) for the modules that depend on
those libraries; Debian's Android
platform headers (liblog, libutils, libcutils) and GoogleTest."""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from device_checks import TOP, finish, tree_modules  # noqa: E402

PACKAGE = 'vendor.brixvale.hardware.engineermode'
HIDL_ROOTS = ['-p', TOP, '-r', 'android.hidl:platform/hidl/base_hal', '-r', f'{PACKAGE}:interface']
HOST_RUNTIME = os.path.join(TOP, 'platform', 'hidl', 'include')
STAND_INS = os.path.join(TOP, 'tests', 'device', 'include')
# Headers of outside vendor libraries, by the module that exports them.
PLATFORM_MODULE_INCLUDES = {
    'libbluetooth_em': os.path.join(TOP, 'platform', 'bt', 'include'),
    'libbluetooth_relayer': os.path.join(TOP, 'platform', 'bt', 'include'),
    'libnvram': os.path.join(TOP, 'platform', 'nvram', 'include'),
    'libqn_factory_test': os.path.join(TOP, 'platform', 'nfc_factory', 'include'),
}
COMPILED_TYPES = ('cc_binary', 'cc_library_static', 'cc_test')
DEPENDENCIES = ('static_libs', 'whole_static_libs', 'shared_libs', 'header_libs')
REEXPORTS = ('export_static_lib_headers', 'export_shared_lib_headers', 'export_header_lib_headers')
INCLUDE = re.compile(r'^#include <([^>]+)>', re.MULTILINE)
# One compiler at a time: ctest counts this test as one process beside the others.
JOBS = 1


def generate_headers(out):
    versions = sorted(d for d in os.listdir(os.path.join(TOP, 'interface')) if re.fullmatch(r'\d+\.\d+', d))
    for version in versions:
        subprocess.run(['hidl-gen', '-o', out, *HIDL_ROOTS, '-L', 'c++-headers', f'{PACKAGE}@{version}'],
                       check=True)
    return versions


def link_runtime_headers(generated, runtime):
    """Links the host runtime headers that the generated headers include,
    directly or through another host runtime header."""
    pending = set()
    for root, _, files in os.walk(generated):
        for name in files:
            with open(os.path.join(root, name), encoding='utf-8') as f:
                pending |= set(INCLUDE.findall(f.read()))
    linked = set()
    while pending:
        header = pending.pop()
        source = os.path.join(HOST_RUNTIME, header)
        if header in linked or not os.path.isfile(source):
            continue
        target = os.path.join(runtime, header)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        os.symlink(source, target)
        linked.add(header)
        with open(source, encoding='utf-8') as f:
            pending |= set(INCLUDE.findall(f.read()))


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


def exported(modules, name):
    if name not in modules:
        return [PLATFORM_MODULE_INCLUDES[name]] if name in PLATFORM_MODULE_INCLUDES else []
    module = modules[name]
    dirs = [os.path.join(module['dir'], d) for d in module.get('export_include_dirs', [])]
    for key in REEXPORTS:
        for other in module.get(key, []):
            dirs += exported(modules, other)
    return dirs


def compile_commands(modules, base_includes, cxx, out):
    for name, module in sorted(modules.items()):
        if module['type'] not in COMPILED_TYPES or not module.get('vendor'):
            continue
        includes = [module['dir']]
        includes += [run_genrule(modules, genrule, out) for genrule in module.get('generated_headers', [])]
        includes += [os.path.join(module['dir'], d) for d in module.get('local_include_dirs', [])]
        includes += [os.path.join(module['dir'], d) for d in module.get('export_include_dirs', [])]
        for key in DEPENDENCIES:
            for dependency in module.get(key, []):
                includes += exported(modules, dependency)
        flags = [f for f in module.get('cflags', []) if f.startswith(('-W', '-D'))]
        include_flags = [flag for d in dict.fromkeys(includes) for flag in ('-I', d)]
        for source in module.get('srcs', []):
            command = [cxx, '-std=c++17', '-fsyntax-only', *flags, *include_flags, *base_includes,
                       os.path.join(module['dir'], source)]
            yield name, os.path.relpath(os.path.join(module['dir'], source), TOP), command


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    out = os.path.abspath(sys.argv[1])
    cxx = sys.argv[2] if len(sys.argv) > 2 else 'c++'
    shutil.rmtree(out, ignore_errors=True)
    generated, runtime = os.path.join(out, 'gen'), os.path.join(out, 'runtime')
    os.makedirs(runtime)
    versions = generate_headers(generated)
    link_runtime_headers(generated, runtime)
    base_includes = ['-I', generated, '-I', STAND_INS, '-I', runtime, '-isystem', '/usr/include/android']

    commands = list(compile_commands(tree_modules(), base_includes, cxx, out))
    if not any(source.startswith('emd_service/') for _, source, _ in commands):
        raise SystemExit('no device module builds emd_service sources: the Android.bp files no longer read')

    def run(entry):
        name, source, command = entry
        result = subprocess.run(command, capture_output=True, text=True)
        return name, source, result.returncode, result.stderr

    failed = []
    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        for name, source, status, errors in pool.map(run, commands):
            if status != 0:
                sys.stdout.write(errors)
                failed.append(f'  {source} ({name})')
    return finish(['do not compile for the device against the generated interface headers:'] + failed if failed else [],
                  f'{len(commands)} sources of the vendor modules compile against hidl-gen\'s headers of '
                  f'{PACKAGE}@{{{",".join(versions)}}}')

if __name__ == '__main__':
    sys.exit(main())
