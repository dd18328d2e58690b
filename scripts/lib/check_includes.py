#!/usr/bin/env python3
"""Checks that every #include "..." of the programs keeps to the layers that the build makes.

The table of layers is the tulvexa_layer() calls of src/CMakeLists.txt and
commands/CMakeLists.txt, read here as the build reads them, so the two cannot disagree. A file
of src/ or commands/ may include the headers of its own layer and of every layer below it that
its layer uses (directly or through another); of another folder of commands/ that EXPORTS
headers, only those. The layers may not use each other in a circle. The tests and the fuzz
targets stand above everything: their includes need only be there.

    check_includes.py [TREE]    TREE: the repository (default: the one holding this script)

Prints each fault as FILE:LINE: WHAT and exits 1; exits 0 when there is none.
"""
import re
import sys
from pathlib import Path

ROOTS = ("src", "commands")    # a layer's files lie under one of these
ABOVE_ALL = ("tests", "fuzz")  # may include anything that is there
SOURCES = (".h", ".cpp")
KEYWORDS = ("PROGRAM", "PATHS", "USES", "EXPORTS")
# The commands talk through their streams and the DOS names: of the program's tree they stand on
# these alone, never on the console or the program's own layers.
COMMANDS_STAND_ON = {"tulvexa_host_system", "tulvexa_host_dos"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LAYER_CALL = re.compile(r"\btulvexa_layer\s*\(([^)]*)\)")


class Layer:
    def __init__(self, name, root, where):
        self.name, self.root, self.where = name, root, where
        self.paths, self.uses, self.exports = [], [], []
        self.program = False


def read_layers(tree, faults):
    """The layers of the CMake files, lowest first, as the build declares them."""
    layers = {}
    for root in ROOTS:
        cmake = tree / root / "CMakeLists.txt"
        if not cmake.is_file():
            faults.append(f"{root}/CMakeLists.txt: not there")
            continue
        # Comments blanked out, line ends kept, so that a match still knows its line.
        text = re.sub(r"#[^\n]*", "", cmake.read_text(encoding="utf-8"))
        for call in LAYER_CALL.finditer(text):
            where = f"{root}/CMakeLists.txt:{text.count(chr(10), 0, call.start()) + 1}"
            words = call.group(1).split()
            if not words:
                faults.append(f"{where}: a layer without a name")
                continue
            layer = Layer(words[0], root, where)
            into = None
            for word in words[1:]:
                if word == "PROGRAM":
                    layer.program = True
                elif word in KEYWORDS:
                    into = {"PATHS": layer.paths, "USES": layer.uses,
                            "EXPORTS": layer.exports}[word]
                elif into is None:
                    faults.append(f"{where}: {layer.name}: {word} follows no keyword")
                else:
                    into.append(word)
            if layer.name in layers:
                faults.append(f"{where}: {layer.name} is declared twice")
            layers[layer.name] = layer
    return layers


def check_table(layers, faults):
    """Every path belongs to one layer; every used layer exists and is a library; no circle."""
    owner = {}
    for layer in layers.values():
        for path in layer.paths:
            first = owner.setdefault((layer.root, path), layer.name)
            if first != layer.name:
                faults.append(f"{layer.where}: {layer.name} names {path}, which {first} holds")
    for layer in layers.values():
        for used in layer.uses:
            if used not in layers:
                faults.append(f"{layer.where}: {layer.name} uses {used}, which is no layer")
            elif layers[used].program:
                faults.append(f"{layer.where}: {layer.name} uses {used}, a program")
    state = {}  # name -> "open" while its uses are walked, "done" after

    def walk(name, trail):
        if state.get(name) == "done" or name not in layers:
            return
        if state.get(name) == "open":
            circle = trail[trail.index(name):] + [name]
            faults.append(f"{layers[name].where}: the layers use each other in a circle: "
                          + " -> ".join(circle))
            return
        state[name] = "open"
        for used in layers[name].uses:
            walk(used, trail + [name])
        state[name] = "done"

    for name in layers:
        walk(name, [])
    for layer in layers.values():
        if layer.root != "commands":
            continue
        for other in sorted(below(layers, layer.name)):
            if layers[other].root != "commands" and other not in COMMANDS_STAND_ON:
                faults.append(f"{layer.where}: {layer.name} stands on {other}; a command"
                              f" stands on {' and '.join(sorted(COMMANDS_STAND_ON))} alone")


def below(layers, name):
    """The layers that `name` stands on, through any number of uses."""
    seen, todo = set(), list(layers[name].uses)
    while todo:
        used = todo.pop()
        if used in seen or used not in layers:
            continue
        seen.add(used)
        todo.extend(layers[used].uses)
    return seen


def layer_of(layers, root, relative):
    """The layer of ROOT/RELATIVE: the one naming the file itself, else the one of its folder."""
    stem = relative.rsplit(".", 1)[0]
    folder = relative.rsplit("/", 1)[0] if "/" in relative else ""
    named = [l for l in layers.values() if l.root == root and stem in l.paths]
    if named:
        return named[0]
    for layer in layers.values():
        if layer.root == root and folder in layer.paths:
            return layer
    return None


def source_files(folder):
    return sorted(p for p in folder.rglob("*") if p.suffix in SOURCES and p.is_file())


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def find_header(tree, header, roots, beside):
    """Where an include lands, as the compiler looks (beside the file first, then the roots):
    (root, path from that root), (None, path) for a header outside them, or None when it is
    nowhere."""
    for folder in [beside] + [tree / root for root in roots]:
        found = (folder / header).resolve()
        if found.is_file():
            for root in ROOTS + ABOVE_ALL:
                if found.is_relative_to(tree / root):
                    return root, found.relative_to(tree / root).as_posix()
            return None, header
    return None


def check_tree(tree):
    faults = []
    layers = read_layers(tree, faults)
    check_table(layers, faults)
    # What each folder of commands/ lets the others include.
    exported = {}
    for layer in layers.values():
        if layer.root == "commands" and layer.exports:
            family = layer.paths[0].split("/")[0]
            exported.setdefault(family, set()).update(layer.exports)

    for root in ROOTS:
        for path in source_files(tree / root):
            relative = path.relative_to(tree / root).as_posix()
            shown = f"{root}/{relative}"
            layer = layer_of(layers, root, relative)
            if layer is None:
                faults.append(f"{shown}: belongs to no layer (tulvexa_layer() in "
                              f"{root}/CMakeLists.txt)")
                continue
            stands_on = below(layers, layer.name)
            for number, header in includes(path):
                found = find_header(tree, header, ROOTS, path.parent)
                at = f"{shown}:{number}"
                if found is None:
                    faults.append(f'{at}: includes "{header}", which is not there')
                    continue
                if found[0] not in ROOTS:
                    faults.append(f'{at}: includes "{header}", which lies outside src/ and'
                                  " commands/")
                    continue
                other = layer_of(layers, found[0], found[1])
                if other is None or other is layer:
                    continue  # a header of no layer is reported as a file above
                if other.name not in stands_on:
                    if layer.name in below(layers, other.name):
                        faults.append(f'{at}: {layer.name} includes "{header}" of {other.name},'
                                      " a layer above it")
                    else:
                        faults.append(f'{at}: {layer.name} includes "{header}" of {other.name},'
                                      f" a layer it does not use (it uses "
                                      f"{', '.join(layer.uses) or 'none'})")
                    continue
                family = found[1].split("/")[0]
                shown_to_others = exported.get(family)
                if found[0] == "commands" and root == "commands" and shown_to_others \
                        and family != relative.split("/")[0] \
                        and found[1].rsplit(".", 1)[0] not in shown_to_others:
                    faults.append(f'{at}: {layer.name} includes "{header}" of {other.name},'
                                  f" a header private to {family}/ (others may include "
                                  f"{', '.join(sorted(h + '.h' for h in exported[family]))})")

    for top in ABOVE_ALL:
        if not (tree / top).is_dir():
            continue
        for path in source_files(tree / top):
            for number, header in includes(path):
                if find_header(tree, header, ROOTS + ABOVE_ALL, path.parent) is None:
                    faults.append(f'{path.relative_to(tree).as_posix()}:{number}: includes '
                                  f'"{header}", which is not there')
    return faults, len(layers)


def main(argv):
    tree = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parents[2]
    faults, count = check_tree(tree.resolve())
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) or layer(s) break the order of the layers")
        return 1
    print(f"Every include keeps to the {count} layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
