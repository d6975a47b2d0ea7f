"""What the device-build checks share: the tree's top, its Android.bp files
and the way a check reports."""

import os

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
