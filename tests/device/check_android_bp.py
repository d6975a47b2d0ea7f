#!/usr/bin/env python3
"""Checks every Android.bp of the tree against the files beside it: each path
a module names (sources, include directories, init scripts, VINTF fragments,
test data) exists inside the module's directory, each ':module' reference
and each dependency on one of this tree's modules names a module that some
Android.bp defines, and every C/C++ source of a program's directory is named
by a module there (its test sources once a cc_test builds them), so the
device build compiles what the host build compiles."""

import glob
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blueprint  # noqa: E402
from device_checks import TOP, find_blueprints, finish  # noqa: E402

PATH_PROPERTIES = ('srcs', 'exclude_srcs', 'init_rc', 'vintf_fragments', 'local_include_dirs',
                   'export_include_dirs', 'data', 'test_config')
# Properties whose maps hold more of the above (per target, architecture, ...).
NESTED_PROPERTIES = ('target', 'arch', 'multilib', 'product_variables')
DEPENDENCY_PROPERTIES = ('defaults', 'static_libs', 'whole_static_libs', 'shared_libs', 'header_libs',
                         'export_static_lib_headers', 'export_shared_lib_headers', 'export_header_lib_headers')
# Module name prefixes of this tree; other names are the platform's.
OWN_MODULE_PREFIXES = ('libemd_', 'emd_', 'vendor.brixvale.')
SOURCE_SUFFIXES = ('.c', '.cc', '.cpp')


def named_paths(properties):
    """(property, path) for every path-valued property, nested ones included."""
    for key, value in properties.items():
        if key in PATH_PROPERTIES:
            for path in value if isinstance(value, list) else [value]:
                yield key, path
        elif key in NESTED_PROPERTIES and isinstance(value, dict):
            for inner in value.values():
                if isinstance(inner, dict):
                    yield from named_paths(inner)


def main():
    errors = []
    modules = []
    blueprints = find_blueprints()
    for bp in blueprints:
        try:
            modules += [(bp, m) for m in blueprint.read_modules(bp)]
        except blueprint.BlueprintError as e:
            errors.append(str(e))
    names = {m.get('name') for _, m in modules}

    named_files = set()
    program_dirs = set()
    test_dirs = set()
    for bp, module in modules:
        directory = os.path.dirname(bp)
        where = f'{os.path.relpath(bp, TOP)}:{module["line"]} ({module.get("name")})'
        if module['type'] == 'cc_binary':
            program_dirs.add(directory)
        if module['type'] == 'cc_test':
            test_dirs.add(directory)
        for key in DEPENDENCY_PROPERTIES:
            for dependency in module.get(key, []):
                if dependency.startswith(OWN_MODULE_PREFIXES) and dependency not in names:
                    errors.append(f'{where}: {key} names {dependency}, which no Android.bp defines')
        for key, path in named_paths(module):
            if path.startswith(':'):
                if path[1:].split('{')[0] not in names:
                    errors.append(f'{where}: {key} names the module {path}, which no Android.bp defines')
                continue
            full = os.path.normpath(os.path.join(directory, path))
            if not (full + os.sep).startswith(directory + os.sep):
                errors.append(f'{where}: {key} entry {path} lies outside the module directory')
                continue
            matches = glob.glob(full, recursive=True) if any(c in path for c in '*?[') else \
                [full] if os.path.exists(full) else []
            if not matches:
                errors.append(f'{where}: {key} entry {path} does not exist')
            named_files.update(os.path.normpath(m) for m in matches)

    # Program sources the device build would leave out. Test sources are left
    # to the host build where no cc_test builds them.
    bp_dirs = {os.path.dirname(bp) for bp in blueprints}
    for directory in sorted(program_dirs):
        for root, dirs, files in os.walk(directory):
            dirs[:] = [d for d in dirs if os.path.join(root, d) not in bp_dirs]
            for name in files:
                full = os.path.join(root, name)
                in_test_dir = 'test' in os.path.relpath(root, directory).split(os.sep)
                required = not in_test_dir or directory in test_dirs
                if name.endswith(SOURCE_SUFFIXES) and full not in named_files and required:
                    errors.append(f'{os.path.relpath(full, TOP)} is named by no module of '
                                  f'{os.path.relpath(os.path.join(directory, "Android.bp"), TOP)}')

    return finish(errors, f'{len(modules)} modules in {len(blueprints)} Android.bp files name only files that exist')

if __name__ == '__main__':
    sys.exit(main())
