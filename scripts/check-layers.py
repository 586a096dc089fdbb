#!/usr/bin/env python3
"""Prints the module graph of app/src and fails when it is not one-way.

A node is a module: x.hpp with x.cpp (and x_detail.hpp, what it exports
only for its tests). The helpers in app/src/util/ are one
node, the window shell (app/src/shell/ and app/src/main.cpp, which wires it
to the core) another. An edge is an #include "..." that names a file of
app/src. The check fails on a cycle, and on an include from util/ of any
file outside it: util/ is the bottom layer and knows nothing above it.

Output: one line per node, lowest layer first, with the nodes it includes;
then the layers in one line, each one above everything it depends on.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = ROOT / "app" / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def node_of(path: pathlib.Path) -> str:
    relative = path.relative_to(SOURCE)
    top = relative.parts[0]
    if top == "util":
        return "util"
    if top == "shell" or relative.as_posix() == "main.cpp":
        return "shell"
    name = relative.with_suffix("").as_posix()
    # x_detail.hpp: what module x exports only for its tests.
    return name.removesuffix("_detail")


def resolve(including: pathlib.Path, name: str):
    for base in (SOURCE, including.parent):
        candidate = (base / name).resolve()
        if candidate.is_file() and SOURCE in candidate.parents:
            return candidate
    return None


def read_graph():
    graph = {}
    outward = []
    for path in sorted(SOURCE.rglob("*")):
        if path.suffix not in (".hpp", ".cpp") or not path.is_file():
            continue
        node = node_of(path)
        edges = graph.setdefault(node, set())
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target = resolve(path, name)
            if target is None:
                continue
            other = node_of(target)
            if other == node:
                continue
            edges.add(other)
            if node == "util":
                outward.append(f"{path.relative_to(SOURCE)} includes {target.relative_to(SOURCE)}")
    return graph, outward


def find_cycle(graph):
    """A list of nodes that form a cycle (first repeated last), or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for other in sorted(graph.get(node, ())):
            if state.get(other) == "open":
                return stack[stack.index(other):] + [other]
            if other not in state:
                found = visit(other)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def layers(graph):
    """Each node's layer: one above the highest of the nodes it includes."""
    level = {}

    def depth(node):
        if node not in level:
            level[node] = 1 + max((depth(other) for other in graph.get(node, ())), default=-1)
        return level[node]

    for node in graph:
        depth(node)
    grouped = {}
    for node, value in level.items():
        grouped.setdefault(value, []).append(node)
    return [sorted(grouped[value]) for value in sorted(grouped)]


def print_nodes(graph, order):
    for node in order:
        below = ", ".join(sorted(graph[node])) or "-"
        print(f"{node:14} <- {below}")


def main():
    graph, outward = read_graph()
    failed = False
    for line in outward:
        print(f"util/ reaches outside itself: {line}")
        failed = True
    cycle = find_cycle(graph)
    if cycle:
        print_nodes(graph, sorted(graph))
        print("cycle: " + " -> ".join(cycle))
        failed = True
    if failed:
        return 1
    ordered = layers(graph)
    print_nodes(graph, [node for layer in ordered for node in layer])
    print("layers: " + " < ".join(" | ".join(layer) for layer in ordered))
    return 0


if __name__ == "__main__":
    sys.exit(main())
