#!/usr/bin/env python3
"""Checks the Java bindings an Android app calls the HAL with, from the
Android 12 tree that EMD_AOSP_DIR names (skipped without it): every
hidl_interface module of the tree sets gen_java: true (Soong then builds its
-java library), and hidl-gen generates the Java sources of every version
against the tree's android.hidl.base: one class for each interface of the
module's srcs.

Usage: check_interface_java.py OUT_DIR
"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from device_checks import TOP, finish, out_dir_argument, platform_tree, tree_modules  # noqa: E402

HIDL_TRANSPORT = 'system/libhidl/transport'
HIDL_PACKAGE_ROOTS = {'android.hidl': HIDL_TRANSPORT}


def package_root_dirs(modules):
    """package root -> directory, from the tree's hidl_package_root modules."""
    return {module['name']: module['dir'] for module in modules.values() if module['type'] == 'hidl_package_root'}


def java_class(module_name, hal):
    """The path hidl-gen gives the class of one .hal: package as folders, then
    V<major>_<minor>/<Interface>.java."""
    package, version = module_name.split('@')
    return os.path.join(*package.split('.'), 'V' + version.replace('.', '_'), os.path.splitext(hal)[0] + '.java')


def main():
    out = out_dir_argument(__doc__)
    tree = platform_tree(HIDL_TRANSPORT)
    modules = tree_modules()
    roots = [flag for package, path in HIDL_PACKAGE_ROOTS.items()
             for flag in ('-r', f'{package}:{os.path.join(tree, path)}')]
    roots += [flag for package, path in package_root_dirs(modules).items() for flag in ('-r', f'{package}:{path}')]
    interfaces = sorted((name, module) for name, module in modules.items() if module['type'] == 'hidl_interface')

    shutil.rmtree(out, ignore_errors=True)
    errors, classes = [], 0
    for name, module in interfaces:
        where = f'{os.path.relpath(module["bp"], TOP)}:{module["line"]} ({name})'
        if module.get('gen_java') is not True:
            errors.append(f'{where}: gen_java is not true: no Java library for an app to call the HAL with')
        result = subprocess.run(['hidl-gen', '-o', out, '-L', 'java', *roots, name], capture_output=True, text=True)
        if result.returncode != 0:
            errors += [f'{where}: hidl-gen does not generate its Java sources:', (result.stdout + result.stderr).rstrip()]
            continue
        for hal in module.get('srcs', []):
            path = java_class(name, hal)
            if os.path.isfile(os.path.join(out, path)):
                classes += 1
            else:
                errors.append(f'{where}: hidl-gen made no {path} for {hal}')
    if not interfaces:
        errors.append('the tree has no hidl_interface module')
    return finish(errors, f'Java generated for {len(interfaces)} interface versions '
                          f'({", ".join(name for name, _ in interfaces)}): {classes} classes in {out}')


if __name__ == '__main__':
    sys.exit(main())
