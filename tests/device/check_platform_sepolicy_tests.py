#!/usr/bin/env python3
"""Runs the platform's own policy tests over the policy with ours, from the
Android 12 tree that EMD_AOSP_DIR names (skipped without it), as the
platform build runs them: system/sepolicy/tests' sepolicy_tests.py (every
type of a /vendor, /data, /sys, /proc ... path carries its partition's
attribute, property owners are exclusive) and treble_sepolicy_tests.py's tests
that need no previous release's policy (coredomain and Treble violators,
core data types under /data/vendor), against the compiled policy of VARIANT
and the platform's and our file_contexts.

The tests are Python 2.7 programs that load libsepolwrap (sepol_wrap.cpp,
built here from the tree with Debian's libsepol). Without a Python 2.7
interpreter the check is skipped and says why: $EMD_PYTHON2, python2.7 or
python2 on PATH, or a pyenv 2.7 install is used when it runs.

Usage: check_platform_sepolicy_tests.py OUT_DIR VARIANT   (user or userdebug)
The compiled policy that check_platform_sepolicy.py leaves in OUT_DIR is
read when it is current, else made there.
"""

import glob
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_platform_sepolicy import OURS, SEPOLICY, run, compiled_policy  # noqa: E402
from device_checks import SKIPPED, finish, platform_tree  # noqa: E402

VARIANTS = ('user', 'userdebug')
TESTS = 'system/sepolicy/tests'
WRAP_SOURCE = os.path.join(TESTS, 'sepol_wrap.cpp')
# The treble tests that run on the current policy alone (TrebleCompatMapping
# needs the previous release's policy and mapping files).
TREBLE_TESTS = ('CoredomainViolations', 'CoreDatatypeViolations', 'ViolatorAttributes')
DEBIAN_ANDROID_INCLUDE = '/usr/include/android'
# sepol_wrap.cpp relies on libc++ including <memory> for it.
WRAP_FORCED_INCLUDES = ('memory',)
PYTHON2_VARIABLE = 'EMD_PYTHON2'
PYTHON2_NAMES = ('python2.7', 'python2')
IS_PYTHON27 = 'import sys; sys.exit(0 if sys.version_info[:2] == (2, 7) else 1)'


def pyenv_pythons():
    pyenv = shutil.which('pyenv')
    root = (subprocess.run([pyenv, 'root'], capture_output=True, text=True).stdout.strip() if pyenv
            else os.path.expanduser('~/.pyenv'))
    return sorted(glob.glob(os.path.join(root, 'versions', '2.7*', 'bin', 'python2.7')))


def python27():
    """A Python 2.7 interpreter that runs, or None."""
    candidates = [os.environ.get(PYTHON2_VARIABLE, '')] + [shutil.which(n) or '' for n in PYTHON2_NAMES]
    for candidate in [c for c in candidates if c] + pyenv_pythons():
        try:
            if subprocess.run([candidate, '-c', IS_PYTHON27], capture_output=True).returncode == 0:
                return candidate
        except OSError:
            continue
    return None


def build_wrap(tree, out):
    library = os.path.join(out, 'libsepolwrap.so')
    command = ['g++', '-shared', '-fPIC', '-std=c++17', *[f'-include{h}' for h in WRAP_FORCED_INCLUDES],
               f'-I{os.path.join(tree, TESTS, "include")}', '-isystem', DEBIAN_ANDROID_INCLUDE,
               os.path.join(tree, WRAP_SOURCE), '-o', library, '-l:libsepol.a']
    return library, run(command, f'libsepolwrap does not build from {WRAP_SOURCE}')


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in VARIANTS:
        raise SystemExit(__doc__)
    out, variant = os.path.abspath(sys.argv[1]), sys.argv[2]
    tree = platform_tree(SEPOLICY, WRAP_SOURCE)
    python = python27()
    if python is None:
        print(f'skipped: the platform\'s policy tests are Python 2.7 programs and no Python 2.7 interpreter '
              f'was found (${PYTHON2_VARIABLE}, {" or ".join(PYTHON2_NAMES)} on PATH, pyenv)')
        return SKIPPED
    os.makedirs(out, exist_ok=True)
    policy, errors = compiled_policy(tree, out, variant)
    library, build_errors = ([], []) if errors else build_wrap(tree, out)
    errors += build_errors
    if errors:
        return finish(errors, '')

    tests = os.path.join(tree, TESTS)
    contexts = ['-f', os.path.join(tree, SEPOLICY, 'private', 'file_contexts'), '-f', os.path.join(OURS, 'file_contexts')]
    common = ['-l', library, *contexts, '-p', policy]
    treble = [flag for test in TREBLE_TESTS for flag in ('-t', test)]
    # -B: the tree may be read-only; no bytecode is written beside the tests.
    errors += run([python, '-B', os.path.join(tests, 'sepolicy_tests.py'), *common],
                  f'the platform\'s sepolicy_tests.py fails for the {variant} policy')
    errors += run([python, '-B', os.path.join(tests, 'treble_sepolicy_tests.py'), *common, *treble],
                  f'the platform\'s treble_sepolicy_tests.py fails for the {variant} policy')
    return finish(errors, f'the platform\'s sepolicy_tests.py and treble_sepolicy_tests.py ({", ".join(TREBLE_TESTS)}) '
                          f'pass for the {variant} policy (Python 2.7: {python}; platform: {tree})')


if __name__ == '__main__':
    sys.exit(main())
