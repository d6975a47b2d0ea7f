#!/usr/bin/env python3
"""Builds the vendor SELinux policy in sepolicy/ together with the platform's,
as system/sepolicy's build does, from the Android 12 tree that EMD_AOSP_DIR
names (skipped without it).

Usage: check_platform_sepolicy.py OUT_DIR CHECK

CHECK is one of:
  user, userdebug, eng  the whole policy (platform public, private and vendor
                        policy, then ours) through m4 and checkpolicy for that
                        build variant: every neverallow of the platform holds;
  vendor                the vendor policy alone (public, reqd_mask, vendor,
                        ours), compiled to CIL as the split policy is: it uses
                        no private platform type or attribute;
  contexts              our contexts files against the compiled userdebug
                        policy: file_contexts with setfiles -c (after the
                        platform's), property_contexts with the tree's
                        property_info_checker (after the platform's), and
                        every hwservice_contexts type a hwservice_manager_type.
"""

import glob
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from device_checks import TOP, finish, platform_tree, resolved  # noqa: E402

SEPOLICY = 'system/sepolicy'
PROPERTY_SERVICE = 'system/core/property_service'
OURS = os.path.join(TOP, 'sepolicy')

# system/sepolicy's Android.mk: the policy files in the order m4 reads them,
# each name taken from every policy folder in turn.
POLICY_FILES = ('security_classes', 'initial_sids', 'access_vectors', 'global_macros', 'neverallow_macros',
                'mls_macros', 'mls_decl', 'mls', 'policy_capabilities', 'te_macros', 'attributes',
                'ioctl_defines', 'ioctl_macros', '*.te', 'roles_decl', 'roles', 'users',
                'initial_sid_contexts', 'fs_use', 'genfs_contexts', 'port_contexts')
# The defines of transform-policy-to-conf for an arm64 full-Treble device.
M4_DEFINES = {
    'mls_num_sens': '1',
    'mls_num_cats': '1024',
    'target_with_dexpreopt': 'true',
    'target_arch': 'arm64',
    'target_with_asan': 'false',
    'target_with_native_coverage': 'false',
    'target_full_treble': 'true',
    'target_compatible_property': 'true',
    'target_treble_sysprop_neverallow': 'true',
    'target_enforce_sysprop_owner': 'true',
    'target_exclude_build_test': '',
    'target_requires_insecure_execmem_for_swiftshader': '',
    'target_enforce_debugfs_restriction': 'true',
}
POLICY_VERSION = '30'
VARIANTS = ('user', 'userdebug', 'eng')
CONTEXTS_VARIANT = 'userdebug'
HWSERVICE_ATTRIBUTE = 'hwservice_manager_type'

# property_info_checker as system/core/property_service builds it, against
# Debian's libbase (android-libbase-dev) and libsepol (libsepol-dev). Its
# sources rely on libc++ including these headers for them; libstdc++ does
# not, and Debian's libbase is built for libstdc++.
CHECKER_SOURCES = ('property_info_checker/property_info_checker.cpp',
                   'libpropertyinfoparser/property_info_parser.cpp',
                   'libpropertyinfoserializer/*.cpp')
CHECKER_INCLUDES = ('libpropertyinfoparser/include', 'libpropertyinfoserializer/include')
CHECKER_FORCED_INCLUDES = ('algorithm', 'cstring')
DEBIAN_ANDROID_INCLUDE = '/usr/include/android'
DEBIAN_ANDROID_LIBS = '/usr/lib/x86_64-linux-gnu/android'
SYSTEM_TOOL_DIRS = '/usr/sbin:/sbin'


def tool(name):
    """name on PATH, or in the system folders a user's PATH may lack (setfiles)."""
    return shutil.which(name) or shutil.which(name, path=SYSTEM_TOOL_DIRS) or name


def policy_files(folders):
    files = []
    for name in POLICY_FILES:
        for folder in folders:
            files += [resolved(path) for path in sorted(glob.glob(os.path.join(folder, name)))]
    return files


def run(command, what):
    """Runs command; on failure the error names what failed, with the tool's output."""
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        return [f'{what}: {os.path.basename(command[0])} failed (exit status {result.returncode}):',
                (result.stdout + result.stderr).rstrip()]
    return []


def build_conf(folders, variant, conf):
    defines = [flag for name, value in {**M4_DEFINES, 'target_build_variant': variant}.items()
               for flag in ('-D', f'{name}={value}')]
    with open(conf, 'w', encoding='utf-8') as out:
        result = subprocess.run(['m4', '--fatal-warnings', *defines, '-s', *policy_files(folders)],
                                stdout=out, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        return [f'm4 over the {variant} policy failed:', result.stderr.rstrip()]
    return []


def whole_policy_folders(tree):
    sepolicy = os.path.join(tree, SEPOLICY)
    return [os.path.join(sepolicy, f) for f in ('public', 'private', 'vendor')] + [OURS]


def whole_policy(tree, out, variant):
    """The platform's policy and ours for one variant; the compiled policy's path."""
    folders = whole_policy_folders(tree)
    conf, binary = os.path.join(out, f'{variant}.conf'), os.path.join(out, f'{variant}.policy')
    errors = build_conf(folders, variant, conf)
    errors = errors or run(['checkpolicy', '-M', '-c', POLICY_VERSION, '-o', binary, conf],
                           f'the {variant} policy (platform and vendor) does not compile')
    return binary, errors


def compiled_policy(tree, out, variant):
    """The compiled policy of variant in out, as whole_policy leaves it: the
    one there when it is newer than every file it is made from (the checks
    that read it run after the check that compiles it), else built anew."""
    binary = os.path.join(out, f'{variant}.policy')
    sources = policy_files(whole_policy_folders(tree)) + [os.path.abspath(__file__)]
    if os.path.exists(binary) and os.path.getmtime(binary) >= max(map(os.path.getmtime, sources)):
        return binary, []
    return whole_policy(tree, out, variant)


def vendor_policy(tree, out):
    sepolicy = os.path.join(tree, SEPOLICY)
    folders = [os.path.join(sepolicy, f) for f in ('public', 'reqd_mask', 'vendor')] + [OURS]
    conf = os.path.join(out, 'vendor.conf')
    errors = build_conf(folders, CONTEXTS_VARIANT, conf)
    return errors or run(['checkpolicy', '-C', '-M', '-c', POLICY_VERSION, '-o', os.path.join(out, 'vendor.cil'),
                          conf], 'the vendor policy alone (public, reqd_mask, vendor and ours) does not compile')


def build_property_info_checker(tree, out):
    source = os.path.join(tree, PROPERTY_SERVICE)
    sources = [path for pattern in CHECKER_SOURCES for path in sorted(glob.glob(os.path.join(source, pattern)))]
    checker = os.path.join(out, 'property_info_checker')
    command = ['g++', '-std=c++17', *[f'-include{h}' for h in CHECKER_FORCED_INCLUDES],
               '-isystem', DEBIAN_ANDROID_INCLUDE, *[f'-I{os.path.join(source, d)}' for d in CHECKER_INCLUDES],
               *sources, '-o', checker, f'-L{DEBIAN_ANDROID_LIBS}', f'-Wl,-rpath,{DEBIAN_ANDROID_LIBS}',
               '-lbase', '-l:libsepol.a']
    return checker, run(command, f'property_info_checker does not build from {PROPERTY_SERVICE}')


def contexts(tree, out):
    sepolicy = os.path.join(tree, SEPOLICY)
    policy, errors = whole_policy(tree, out, CONTEXTS_VARIANT)
    if errors:
        return errors, 0

    file_contexts = os.path.join(out, 'file_contexts')
    with open(file_contexts, 'w', encoding='utf-8') as merged:
        for path in (os.path.join(sepolicy, 'private', 'file_contexts'), os.path.join(OURS, 'file_contexts')):
            with open(path, encoding='utf-8') as part:
                merged.write(part.read() + '\n')
    errors += run([tool('setfiles'), '-c', policy, file_contexts], 'sepolicy/file_contexts is not valid for the policy')

    checker, build_errors = build_property_info_checker(tree, out)
    errors += build_errors or run([checker, policy, os.path.join(sepolicy, 'private', 'property_contexts'),
                                   os.path.join(OURS, 'property_contexts')],
                                  'sepolicy/property_contexts is not valid for the policy')

    listing = subprocess.run(['seinfo', policy, '-a', HWSERVICE_ATTRIBUTE, '-x'], capture_output=True, text=True)
    if listing.returncode != 0:
        return errors + [f'seinfo cannot read the {CONTEXTS_VARIANT} policy:', listing.stderr.rstrip()], 3
    manager_types = set(listing.stdout.split())
    checked = 0
    with open(os.path.join(OURS, 'hwservice_contexts'), encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            fields = line.split('#', 1)[0].split()
            if not fields:
                continue
            checked += 1
            type_ = fields[1].split(':')[2] if len(fields) > 1 and fields[1].count(':') >= 3 else None
            if type_ not in manager_types:
                errors.append(f'sepolicy/hwservice_contexts:{number}: {fields[0]} has type {type_}, '
                              f'which is not a {HWSERVICE_ATTRIBUTE}')
    return errors, checked


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in (*VARIANTS, 'vendor', 'contexts'):
        raise SystemExit(__doc__)
    out, check = os.path.abspath(sys.argv[1]), sys.argv[2]
    tree = platform_tree(SEPOLICY)
    os.makedirs(out, exist_ok=True)
    if check in VARIANTS:
        _, errors = whole_policy(tree, out, check)
        summary = f'the {check} policy (platform and vendor) compiles: no neverallow is violated'
    elif check == 'vendor':
        errors = vendor_policy(tree, out)
        summary = 'the vendor policy compiles alone: it uses no private platform type'
    else:
        errors, count = contexts(tree, out)
        summary = (f'file_contexts and property_contexts are valid for the {CONTEXTS_VARIANT} policy; '
                   f'the {count} hwservice_contexts type(s) are {HWSERVICE_ATTRIBUTE}s')
    return finish(errors, f'{summary} (platform: {tree})')


if __name__ == '__main__':
    sys.exit(main())
