#!/usr/bin/env python3
"""Checks what the device build asks of the HAL's VINTF files, from the
Android 12 tree that EMD_AOSP_DIR names (skipped without it):

- the product fragment (emd_service/engineermode.mk) adds programs the tree
  builds, the framework matrix fragment and the policy folder, all present;
- the device manifest fragments of those programs (their vintf_fragments) and
  the framework matrix fragment are valid for the platform's schemas
  (system/libvintf/xsd, xmllint);
- libvintf's own code, built from the tree into OUT_DIR, finds every HAL
  instance of the manifests declared by the framework matrices combined for
  the target FCM levels the build checks (HalManifest::checkUnusedHals, as
  check_vintf_compatible runs it); and the same code rejects the matrix with
  the HAL left out, with a version range that excludes the served version,
  with another instance or another package, so the check can fail;
- the init entry lists an interface line for every version the service
  serves, and only those.

Usage: check_vintf.py OUT_DIR
"""

import concurrent.futures
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from device_checks import TOP, finish, out_dir_argument, platform_tree, tree_modules  # noqa: E402

PRODUCT_FRAGMENT = os.path.join(TOP, 'emd_service', 'engineermode.mk')
# The fragment names this tree through this variable.
TREE_VARIABLE = '$(ENGINEERMODE_TREE)'
POLICY_DIR = os.path.join(TOP, 'sepolicy')
CHECKER_SOURCE = os.path.join(TOP, 'tests', 'device', 'vintf', 'vintf_hal_check.cpp')

LIBVINTF = 'system/libvintf'
HIDL_UTILS = 'system/tools/hidl/utils'
HIDL_METADATA = 'system/tools/hidl/metadata/include'
MANIFEST_SCHEMA = os.path.join(LIBVINTF, 'xsd', 'halManifest', 'hal_manifest.xsd')
MATRIX_SCHEMA = os.path.join(LIBVINTF, 'xsd', 'compatibilityMatrix', 'compatibility_matrix.xsd')
# What the slice's README lists for libvintf's parser and matrix logic
# (RuntimeInfo.cpp needs libkver, which the tree's slice lacks).
LIBVINTF_SOURCES = ('parse_xml.cpp', 'parse_string.cpp', 'HalManifest.cpp', 'CompatibilityMatrix.cpp',
                    'ManifestHal.cpp', 'ManifestInstance.cpp', 'MatrixHal.cpp', 'MatrixInstance.cpp',
                    'MatrixKernel.cpp', 'HalInterface.cpp', 'TransportArch.cpp', 'KernelConfigTypedValue.cpp',
                    'KernelInfo.cpp', 'Regex.cpp', 'SystemSdk.cpp', 'XmlFile.cpp', 'utils.cpp', 'FileSystem.cpp',
                    'KernelConfigParser.cpp')
HIDL_UTILS_SOURCES = ('FQName.cpp', 'FqInstance.cpp')
INCLUDES = (f'{LIBVINTF}/include', f'{LIBVINTF}/include/vintf', LIBVINTF, f'{HIDL_UTILS}/include',
            f'{HIDL_UTILS}/include/hidl-util', HIDL_METADATA)
# Android's libc++ includes these headers for the sources; libstdc++ does not.
FORCED_INCLUDES = ('cstring', 'functional', 'memory')
DEBIAN_ANDROID_INCLUDE = '/usr/include/android'
DEBIAN_ANDROID_LIBS = '/usr/lib/x86_64-linux-gnu/android'

# Target FCM levels of an Android 12 device: R (5) for a device that upgraded,
# S (6) for one that launched with it. From R on every HAL must be declared.
TARGET_LEVELS = ('5', '6')
CHECKER_UNDECLARED = 1

INIT_INTERFACE = re.compile(r'^\s*interface\s+(\S+)\s+(\S+)\s*$')
INIT_SERVICE = re.compile(r'^\s*service\s+(\S+)\s')


def product_variables(path):
    """VARIABLE -> [values] of the fragment's 'VARIABLE += ...' assignments
    (continued lines joined), with this tree's variable resolved."""
    with open(path, encoding='utf-8') as f:
        text = re.sub(r'\\\n', ' ', f.read())
    variables = {}
    for line in text.splitlines():
        line = line.split('#', 1)[0]
        match = re.match(r'^\s*([A-Z_]+)\s*\+=\s*(.*)$', line)
        if match:
            values = [value.replace(TREE_VARIABLE, TOP) for value in match.group(2).split()]
            variables.setdefault(match.group(1), []).extend(values)
    return variables


def fragment_errors(variables, modules):
    """What the product fragment names that the tree lacks; the packages'
    manifest fragments and the matrix files."""
    errors, manifests = [], []
    where = os.path.relpath(PRODUCT_FRAGMENT, TOP)
    packages = variables.get('PRODUCT_PACKAGES', []) + variables.get('PRODUCT_PACKAGES_DEBUG', [])
    if not packages:
        errors.append(f'{where}: adds no program to PRODUCT_PACKAGES')
    for package in packages:
        if package not in modules:
            errors.append(f'{where}: {package} is not a module of this tree')
            continue
        module = modules[package]
        manifests += [os.path.join(module['dir'], name) for name in module.get('vintf_fragments', [])]
    matrices = variables.get('DEVICE_FRAMEWORK_COMPATIBILITY_MATRIX_FILE', [])
    if not matrices:
        errors.append(f'{where}: names no DEVICE_FRAMEWORK_COMPATIBILITY_MATRIX_FILE')
    errors += [f'{where}: the matrix {path} does not exist' for path in matrices if not os.path.isfile(path)]
    if variables.get('BOARD_VENDOR_SEPOLICY_DIRS', []) != [POLICY_DIR]:
        errors.append(f'{where}: BOARD_VENDOR_SEPOLICY_DIRS must add this tree\'s sepolicy folder, '
                      f'not {variables.get("BOARD_VENDOR_SEPOLICY_DIRS")}')
    if not manifests:
        errors.append(f'{where}: none of its programs attaches a device manifest fragment (vintf_fragments)')
    return errors, manifests, matrices


def schema_errors(tree, files, schema):
    errors = []
    for path in files:
        result = subprocess.run(['xmllint', '--noout', '--schema', os.path.join(tree, schema), path],
                                capture_output=True, text=True)
        if result.returncode != 0:
            errors += [f'{os.path.relpath(path, TOP)} is not valid for {schema}:', result.stderr.rstrip()]
    return errors


def compile_object(command_prefix, source, obj):
    """Compiles source into obj unless obj is newer; the compiler's output on failure."""
    if os.path.exists(obj) and os.path.getmtime(obj) >= os.path.getmtime(source):
        return ''
    result = subprocess.run([*command_prefix, '-c', source, '-o', obj], capture_output=True, text=True)
    return '' if result.returncode == 0 else f'{source}:\n{result.stderr.rstrip()}'


def build_checker(tree, out):
    """vintf_hal_check from our source and the tree's libvintf; its path and errors."""
    objects_dir = os.path.join(out, 'objects')
    os.makedirs(objects_dir, exist_ok=True)
    prefix = ['g++', '-std=c++17', '-w', *[f'-include{h}' for h in FORCED_INCLUDES],
              *[f'-I{os.path.join(tree, d)}' for d in INCLUDES], '-isystem', DEBIAN_ANDROID_INCLUDE]
    sources = ([os.path.join(tree, LIBVINTF, s) for s in LIBVINTF_SOURCES]
               + [os.path.join(tree, HIDL_UTILS, s) for s in HIDL_UTILS_SOURCES] + [CHECKER_SOURCE])
    objects = [os.path.join(objects_dir, os.path.basename(s) + '.o') for s in sources]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        failures = [f for f in pool.map(compile_object, [prefix] * len(sources), sources, objects) if f]
    if failures:
        return None, ['vintf_hal_check does not build from the tree\'s libvintf:', *failures]
    checker = os.path.join(out, 'vintf_hal_check')
    result = subprocess.run(['g++', *objects, '-o', checker, f'-L{DEBIAN_ANDROID_LIBS}',
                             f'-Wl,-rpath,{DEBIAN_ANDROID_LIBS}', '-lbase', '-ltinyxml2'],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return None, ['vintf_hal_check does not link:', result.stderr.rstrip()]
    return checker, []


def run_checker(checker, level, manifests, matrices):
    return subprocess.run([checker, '--level', level, '--manifest', *manifests, '--matrix', *matrices],
                          capture_output=True, text=True)


def declared_errors(checker, manifests, matrices):
    errors, lines = [], set()
    for level in TARGET_LEVELS:
        result = run_checker(checker, level, manifests, matrices)
        lines.update(result.stdout.splitlines())
        if result.returncode != 0:
            errors += [f'target FCM level {level}: libvintf finds the device manifest not declared '
                       f'by the framework matrix (the build\'s check_vintf_compatible fails):',
                       (result.stdout + result.stderr).rstrip()]
    return errors, sorted(lines)


# Broken copies of the matrix that libvintf must reject: (what is broken,
# how the copy is made from the parsed matrix).
def _without_hals(root):
    for hal in root.findall('hal'):
        root.remove(hal)


def _set_text(path, text):
    def change(root):
        for element in root.findall(path):
            element.text = text
    return change


BROKEN_MATRICES = (
    ('the HAL left out', _without_hals),
    ('a version range that excludes the served version', _set_text('hal/version', '1.0-2')),
    ('another instance', _set_text('hal/interface/instance', 'OtherInstance')),
    ('another package', _set_text('hal/name', 'vendor.brixvale.hardware.engineermod')),
)


def rejection_errors(checker, out, manifests, matrices):
    errors = []
    for number, (what, change) in enumerate(BROKEN_MATRICES):
        broken = []
        for index, path in enumerate(matrices):
            root = ElementTree.parse(path).getroot()
            change(root)
            broken.append(os.path.join(out, f'broken_{number}_{index}.xml'))
            ElementTree.ElementTree(root).write(broken[-1], encoding='unicode')
        result = run_checker(checker, TARGET_LEVELS[0], manifests, broken)
        if result.returncode != CHECKER_UNDECLARED:
            errors += [f'libvintf does not reject the matrix with {what} (exit status {result.returncode}):',
                       (result.stdout + result.stderr).rstrip()]
    return errors


def served_interfaces(manifests):
    """(package@1.N::interface, instance) for every minor version up to the
    one each manifest HAL serves: a HIDL service serves its whole chain."""
    served = set()
    for path in manifests:
        for hal in ElementTree.parse(path).getroot().findall('hal'):
            name = hal.findtext('name')
            for version in hal.findall('version'):
                major, minor = version.text.strip().split('.')
                for interface in hal.findall('interface'):
                    for instance in interface.findall('instance'):
                        for served_minor in range(int(minor) + 1):
                            served.add((f'{name}@{major}.{served_minor}::{interface.findtext("name")}',
                                        instance.text.strip()))
    return served


def init_errors(modules, packages):
    """The interface lines of the .rc files of the modules with a manifest
    fragment against what their manifests serve."""
    errors = []
    for package in packages:
        module = modules.get(package, {})
        own = [os.path.join(module['dir'], m) for m in module.get('vintf_fragments', [])]
        if not own:
            continue
        listed = set()
        for rc in module.get('init_rc', []):
            with open(os.path.join(module['dir'], rc), encoding='utf-8') as f:
                listed |= {m.groups() for m in map(INIT_INTERFACE.match, f) if m}
        expected = served_interfaces(own)
        for fqname, instance in sorted(expected - listed):
            errors.append(f'{package}: its init entry lacks "interface {fqname} {instance}"')
        for fqname, instance in sorted(listed - expected):
            errors.append(f'{package}: its init entry lists "interface {fqname} {instance}", '
                          f'which its manifest does not serve')
    return errors


def main():
    out = out_dir_argument(__doc__)
    tree = platform_tree(MANIFEST_SCHEMA, MATRIX_SCHEMA, *[os.path.join(LIBVINTF, s) for s in LIBVINTF_SOURCES],
                         HIDL_UTILS, HIDL_METADATA)
    if not os.path.isfile(PRODUCT_FRAGMENT):
        return finish([f'the product fragment {os.path.relpath(PRODUCT_FRAGMENT, TOP)} is missing'], '')
    variables = product_variables(PRODUCT_FRAGMENT)
    modules = tree_modules()
    errors, manifests, matrices = fragment_errors(variables, modules)
    if errors:
        return finish(errors, '')
    errors = schema_errors(tree, manifests, MANIFEST_SCHEMA) + schema_errors(tree, matrices, MATRIX_SCHEMA)
    checker, build_failures = build_checker(tree, out)
    if build_failures:
        return finish(errors + build_failures, '')
    declared, lines = declared_errors(checker, manifests, matrices)
    errors += declared + rejection_errors(checker, out, manifests, matrices)
    errors += init_errors(modules, variables.get('PRODUCT_PACKAGES', []))
    return finish(errors, '\n'.join(lines) + f'\nthe manifest and matrix fragments are valid; libvintf finds every '
                          f'manifest HAL declared at target FCM levels {", ".join(TARGET_LEVELS)} and rejects '
                          f'the {len(BROKEN_MATRICES)} broken matrices; the init entry lists every served '
                          f'interface (platform: {tree})')


if __name__ == '__main__':
    sys.exit(main())
