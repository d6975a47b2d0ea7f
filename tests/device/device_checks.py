"""What the device-build checks share: the tree's top, its Android.bp files
and the way a check reports."""

import os
import sys

import blueprint

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))


def find_blueprints():
    """Every Android.bp of the tree, outside version control and CMake build trees."""
    found = []
    for root, dirs, files in os.walk(TOP):
        dirs[:] = [d for d in dirs if not d.startswith('.')
                   and not os.path.exists(os.path.join(root, d, 'CMakeCache.txt'))]
        if 'Android.bp' in files:
            found.append(os.path.join(root, 'Android.bp'))
    return sorted(found)


def tree_modules():
    """Every module of the tree by name, with 'dir' (its directory), 'bp' (its
    Android.bp) and the properties of its defaults merged in."""
    modules = {}
    for bp in find_blueprints():
        for module in blueprint.read_modules(bp):
            modules[module['name']] = {**module, 'dir': os.path.dirname(bp), 'bp': bp}

    def merged(module):
        result = {}
        for layer in [merged(modules[name]) for name in module.get('defaults', [])] + [module]:
            for key, value in layer.items():
                result[key] = result.get(key, []) + value if isinstance(value, list) else value
        return result

    return {name: merged(module) for name, module in modules.items()}


def finish(errors, summary):
    """Prints each error, or the summary when there is none; the exit status."""
    for error in errors:
        print(error)
    if errors:
        return 1
    print(summary)
    return 0


# ctest's SKIP_RETURN_CODE for the checks that need a platform tree.
SKIPPED = 77
AOSP_VARIABLE = 'EMD_AOSP_DIR'


def platform_tree(*required):
    """The root of the Android 12 tree that EMD_AOSP_DIR names. Without it the
    check is skipped (exit status SKIPPED, with the reason); a tree that lacks
    one of the required paths fails the check."""
    root = os.environ.get(AOSP_VARIABLE, '')
    if not root:
        print(f'skipped: {AOSP_VARIABLE} is not set; set it to the root of an Android 12 tree '
              f'($ANDROID_BUILD_TOP) to check the device build against the platform')
        raise SystemExit(SKIPPED)
    root = os.path.abspath(root)
    missing = [path for path in required if not os.path.exists(os.path.join(root, path))]
    if missing:
        raise SystemExit(f'{AOSP_VARIABLE}={root} is not an Android 12 tree: it lacks {", ".join(missing)}')
    return root


def out_dir_argument(usage):
    """The one argument of a check that takes only OUT_DIR, made absolute and
    created; the usage when the command line is not that."""
    if len(sys.argv) != 2:
        raise SystemExit(usage)
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    return out


def resolved(path):
    """path, or the file it links to. A checkout made without symbolic links
    (git's core.symlinks off) holds each link as a one-line file naming its
    target; such a file is followed like the link it stands for."""
    if os.path.getsize(path) < 256:
        with open(path, encoding='utf-8', errors='replace') as f:
            text = f.read()
        target = os.path.normpath(os.path.join(os.path.dirname(path), text.strip()))
        if '\n' not in text.strip() and text.strip() and os.path.isfile(target) and target != path:
            return resolved(target)
    return path
