#!/usr/bin/env python3
"""Checks the layering of the companion's folders (src/app/README.md): every
include of an "app/..." header runs down the order below or stays in its own
folder, and no subsystem includes the core's top."""
import os
import re
import sys

ORDER = ['core', 'phones', 'apple', 'service', 'install', 'doctor', 'servers', 'top']
# The core's top: the snapshot, the command table, the window and start-up.
TOP = {'snapshot', 'commands', 'window', 'lib', 'main', 'third_party_licenses'}
INCLUDE = re.compile(r'^\s*#\s*include\s+"app/([^"]+)\.hpp"', re.M)


def layer(rel):
    """The layer of a path below include/app or src: its folder, or core/top."""
    parts = rel.split('/')
    if len(parts) > 1:
        return parts[0]
    name = os.path.splitext(parts[0])[0]
    return 'top' if name in TOP else 'core'


def main(app):
    faults = []
    for base in ('include/app', 'src'):
        for dirpath, _, files in os.walk(os.path.join(app, base)):
            for f in files:
                if not f.endswith(('.cpp', '.hpp')):
                    continue
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, os.path.join(app, base))
                if layer(rel) not in ORDER:
                    faults.append(f'{path}: folder {layer(rel)!r} has no place in the order')
                    continue
                own = ORDER.index(layer(rel))
                with open(path, encoding='utf-8') as text:
                    for m in INCLUDE.finditer(text.read()):
                        target = layer(m.group(1) + '.hpp')
                        if target not in ORDER:
                            faults.append(f'{path}: includes unknown folder {target!r}')
                        elif ORDER.index(target) > own:
                            faults.append(f'{path}: {layer(rel)} includes app/{m.group(1)}.hpp of {target}')
    for fault in faults:
        print(fault)
    print(f'{len(faults)} include(s) against the layering')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..', 'src', 'app')))
