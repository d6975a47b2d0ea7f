#!/usr/bin/env python3
"""Reads every Android.bp of the tree with blueprint's own parser, from the
Android 12 tree that EMD_AOSP_DIR names (skipped without it): bpfmt, built
from the tree's build/blueprint into OUT_DIR, must parse each file and leave
it as it is; and every hidl_interface module may set only the properties
Soong's hidl_interface takes.

Usage: check_blueprint_format.py OUT_DIR
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blueprint  # noqa: E402
from device_checks import TOP, find_blueprints, finish, out_dir_argument, platform_tree  # noqa: E402

BLUEPRINT = 'build/blueprint'
# What hidl_interface takes: its own properties and every module's common ones.
HIDL_INTERFACE_PROPERTIES = {
    'name', 'root', 'srcs', 'interfaces', 'types', 'gen_java', 'gen_java_constants', 'gen_vts',
    'apex_available', 'vndk',
    'owner', 'vendor', 'proprietary', 'soc_specific', 'device_specific', 'product_specific',
    'system_ext_specific', 'enabled', 'arch', 'target', 'multilib', 'compile_multilib', 'required',
    'host_required', 'target_required', 'notice', 'licenses', 'visibility', 'dist', 'dists',
    'vintf_fragments', 'init_rc', 'native_bridge_supported',
}
MODULE_KEYS = {'type', 'line'}


def build_bpfmt(tree, out):
    """bpfmt built offline from the tree (Go's caches under out)."""
    tool = os.path.join(out, 'bpfmt')
    env = {**os.environ, 'GOPROXY': 'off', 'GOFLAGS': '-mod=mod', 'GOCACHE': os.path.join(out, 'go-cache'),
           'GOPATH': os.path.join(out, 'go-path'), 'GO111MODULE': 'on'}
    result = subprocess.run(['go', 'build', '-o', tool, './bpfmt'], cwd=os.path.join(tree, BLUEPRINT), env=env,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f'bpfmt does not build from {BLUEPRINT}:\n{result.stdout}{result.stderr}')
    return tool


def format_errors(bpfmt, bp):
    where = os.path.relpath(bp, TOP)
    result = subprocess.run([bpfmt, '-d', bp], capture_output=True, text=True)
    if result.returncode != 0:
        return [f'{where}: blueprint cannot parse it:', result.stderr.rstrip()]
    if result.stdout.strip():
        return [f'{where}: not in bpfmt\'s form (bpfmt -w {where} rewrites it):', result.stdout.rstrip()]
    return []


def hidl_interface_errors(bp):
    errors = []
    for module in blueprint.read_modules(bp):
        if module['type'] != 'hidl_interface':
            continue
        for key in sorted(set(module) - HIDL_INTERFACE_PROPERTIES - MODULE_KEYS):
            errors.append(f'{os.path.relpath(bp, TOP)}:{module["line"]} ({module.get("name")}): '
                          f'hidl_interface does not take the property {key}')
    return errors


def main():
    out = out_dir_argument(__doc__)
    tree = platform_tree(os.path.join(BLUEPRINT, 'bpfmt'), os.path.join(BLUEPRINT, 'parser'))
    bpfmt = build_bpfmt(tree, out)
    blueprints = find_blueprints()
    errors = []
    for bp in blueprints:
        parse_errors = format_errors(bpfmt, bp)
        errors += parse_errors or hidl_interface_errors(bp)
    return finish(errors, f'blueprint parses the {len(blueprints)} Android.bp files, all in bpfmt\'s form; '
                          f'their hidl_interface modules set only properties Soong takes')


if __name__ == '__main__':
    sys.exit(main())
