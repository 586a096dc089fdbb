#!/usr/bin/env python3
"""Prints the module graph of app/src and fails when it leaves its layers.

A node is a module: x.hpp with x.cpp, and every x_part.cpp or x_part.hpp
whose name is not a module of its own (x_detail.hpp is what x exports only
for its tests; a large module keeps its parts in files such as
transfer_send.cpp). The node is named by its files, not by the folder they
lie in (features/transfer/transfer_send.cpp is module transfer), and all
files of one module lie in one folder. The helpers in app/src/util/ are one
node, the window shell (app/src/shell/ and app/src/main.cpp, which wires it
to the core) another. An edge is an #include "..." that names a file of
app/src.

Every node has a declared layer (LAYERS below, lowest first). A node may
include only nodes of lower layers: the check fails on an include of a
higher layer, on an include between two nodes of one layer (the features
stand side by side, and what they share sits below them), on a node that no
layer declares, on a declared node that is gone, on a module whose files lie
in more than one folder, and on a cycle.

Every module speaks its own namespace, the one of its name (util's files
speak util and namespaces nested in it, the shell's speak shell); an entry
"module:space" in LAYERS would declare that the module speaks `space`
instead. The check fails on a file that opens any other namespace at its
top. The anonymous namespace is every file's own, and a namespace that only
declares another module's types by name (`namespace network { struct
RequestTable; }`) speaks none of it.

Output: one line per node, lowest layer first, with its folder and the nodes
it includes; then the declared layers in one line.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = ROOT / "app" / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)

# The layers, lowest first; each includes only those before it. Each module
# speaks the namespace of its name unless written "module:namespace".
LAYERS = [
    ["util"],
    ["interface", "protocol", "store"],
    ["model"],
    ["settings"],
    ["interface_list"],
    ["identity"],
    ["network_client"],
    ["discovery"],
    ["network", "storage"],
    ["check_record"],
    ["chat", "speed", "transfer"],
    ["lib"],
    ["shell"],
]


NAMESPACE = {entry.partition(":")[0]: entry.partition(":")[2] or entry.partition(":")[0]
             for layer in LAYERS for entry in layer}
LAYERS = [[entry.partition(":")[0] for entry in layer] for layer in LAYERS]
DECLARED = {node for layer in LAYERS for node in layer}


def node_of(path: pathlib.Path) -> str:
    relative = path.relative_to(SOURCE)
    top = relative.parts[0]
    if top == "util":
        return "util"
    if top == "shell" or relative.as_posix() == "main.cpp":
        return "shell"
    name = path.stem
    if name in DECLARED:
        return name
    # x_part.cpp, x_part.hpp: a file of module x (x_detail.hpp is what x
    # exports only for its tests); the longest declared x wins.
    owners = [node for node in DECLARED if name.startswith(node + "_")]
    return max(owners, key=len) if owners else name


def resolve(including: pathlib.Path, name: str):
    for base in (SOURCE, including.parent):
        candidate = (base / name).resolve()
        if candidate.is_file() and SOURCE in candidate.parents:
            return candidate
    return None


def source_files():
    return [path for path in sorted(SOURCE.rglob("*")) if path.suffix in (".hpp", ".cpp") and path.is_file()]


def read_graph():
    """The nodes with the nodes each includes, and each include as
    (node, other, "including file includes included file")."""
    graph = {}
    includes = []
    for path in source_files():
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
            includes.append((node, other, f"{path.relative_to(SOURCE)} includes {target.relative_to(SOURCE)}"))
    return graph, includes


def layer_faults(graph, includes):
    """One line per node without a declared layer, per declared node that is
    gone, and per include that does not go down."""
    level = {node: index for index, layer in enumerate(LAYERS) for node in layer}
    faults = [f"no layer declared for {node}" for node in sorted(graph) if node not in level]
    faults += [f"declared but not found: {node}" for node in sorted(level) if node not in graph]
    for node, other, line in includes:
        if node not in level or other not in level:
            continue
        if level[other] > level[node]:
            faults.append(f"upward include ({node} is below {other}): {line}")
        elif level[other] == level[node]:
            faults.append(f"sideways include ({node} and {other} share a layer): {line}")
    return faults


def read_folders():
    """Each node with the folders (below app/src) its files lie in; util and
    the shell are a folder with sub-folders of its own each."""
    folders = {"util": {"util/"}, "shell": {"shell/"}}
    for path in source_files():
        node = node_of(path)
        if node not in ("util", "shell"):
            folder = path.parent.relative_to(SOURCE).as_posix()
            folders.setdefault(node, set()).add(f"{folder}/" if folder != "." else "./")
    return folders


def folder_faults(folders):
    """One line per module whose files lie in more than one folder."""
    return [f"files of {node} lie in more than one folder: {', '.join(sorted(places))}"
            for node, places in sorted(folders.items()) if len(places) > 1]


TOKEN = re.compile(r"[A-Za-z_]\w*|::|[{};=]")
RAW_PREFIXES = ("R", "u8R", "uR", "UR", "LR")
CHAR_PREFIXES = ("u8", "u", "U", "L")


def code_of(text: str) -> str:
    """The text without comments, literals and preprocessor lines, so that
    only the code's own braces and words remain."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
        elif c in " \t\r":
            i += 1
        elif line_start and c == "#":
            # A directive runs to the first newline without a backslash before it.
            while i < n and text[i] != "\n":
                i += 2 if text.startswith("\\\n", i) else 1
        elif text.startswith("//", i):
            i = text.find("\n", i) if "\n" in text[i:] else n
        elif text.startswith("/*", i):
            i = text.index("*/", i) + 2
        elif c.isalpha() or c == "_":
            j = i
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            word = text[i:j]
            if j < n and text[j] == '"' and word in RAW_PREFIXES:
                delimiter = text[j + 1:text.index("(", j)]
                i = text.index(")" + delimiter + '"', j) + len(delimiter) + 2
            elif j < n and text[j] in "\"'" and word in CHAR_PREFIXES:
                i = j
            else:
                out.append(" " + word + " ")
                i = j
            line_start = False
        elif c.isdigit():
            # A number, digit separators (1'000) included.
            while i < n and (text[i].isalnum() or text[i] in "_.'"):
                i += 1
            line_start = False
        elif c in "\"'":
            i += 1
            while text[i] != c:
                i += 2 if text[i] == "\\" else 1
            i += 1
            line_start = False
        else:
            out.append(c)
            i += 1
            line_start = False
    return "".join(out)


def is_forward_declaration(tokens) -> bool:
    """Whether a namespace's body only declares types by name (struct X;)."""
    return len(tokens) % 3 == 0 and all(
        tokens[k] in ("struct", "class") and TOKEN.fullmatch(tokens[k + 1]) and tokens[k + 2] == ";"
        for k in range(0, len(tokens), 3))


def opened_namespaces(text: str):
    """The top-level namespaces a file opens, as (name, body tokens); the
    anonymous one is ""; `a::b` counts as `a`. Aliases, using-directives and
    namespaces nested in another are not openings at the top."""
    tokens = TOKEN.findall(code_of(text))
    opened = []
    braces = []  # one entry per open brace: "namespace", "linkage" or "block"
    i = 0
    while i < len(tokens):
        token = tokens[i]
        if token == "namespace" and (i == 0 or tokens[i - 1] != "using"):
            j = i + 1
            while j < len(tokens) and tokens[j] not in ("{", ";", "="):
                j += 1
            if j < len(tokens) and tokens[j] == "{":
                if all(kind == "linkage" for kind in braces):
                    words = [word for word in tokens[i + 1:j] if word not in ("::", "inline")]
                    depth, end = 1, j + 1
                    while depth:
                        depth += {"{": 1, "}": -1}.get(tokens[end], 0)
                        end += 1
                    opened.append((words[0] if words else "", tokens[j + 1:end - 1]))
                braces.append("namespace")
            i = j + 1
            continue
        if token == "{":
            braces.append("linkage" if i and tokens[i - 1] == "extern" else "block")
        elif token == "}" and braces:
            braces.pop()
        i += 1
    return opened


def namespace_faults():
    """One line per top-level namespace a file opens other than its module's
    own. The anonymous namespace is every file's own; a namespace that only
    declares another module's types by name (struct X;) speaks none."""
    faults = []
    for path in source_files():
        node = node_of(path)
        own = NAMESPACE.get(node, node)
        for name, body in opened_namespaces(path.read_text(encoding="utf-8")):
            if name in ("", own) or is_forward_declaration(body):
                continue
            faults.append(f"{path.relative_to(SOURCE)} opens namespace {name}; module {node} speaks {own}")
    return faults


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


def print_nodes(graph, folders, order):
    for node in order:
        below = ", ".join(sorted(graph[node])) or "-"
        folder = ", ".join(sorted(folders.get(node, ())))
        print(f"{node:14} {folder:19} <- {below}")


def main():
    graph, includes = read_graph()
    folders = read_folders()
    failed = False
    for line in layer_faults(graph, includes) + folder_faults(folders) + namespace_faults():
        print(line)
        failed = True
    cycle = find_cycle(graph)
    if cycle:
        print("cycle: " + " -> ".join(cycle))
        failed = True
    order = [node for layer in LAYERS for node in layer if node in graph]
    order += sorted(node for node in graph if node not in order)
    print_nodes(graph, folders, order)
    print("layers: " + " < ".join(" | ".join(layer) for layer in LAYERS))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
